// Reply framing without a socket: from what the handler set and what is
// known of the request, the head to send, how the body is delimited and
// whether the connection stays open afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/header.hpp"

namespace veldrin::http {

// False for 1xx, 204 and 304: replies that never carry a body.
bool BodyAllowed(int status);

struct ReplyFacts {
  int status = 200;
  bool head_request = false;
  bool http10 = false;
  // The connection may stay open as far as the request is concerned (its
  // own Connection field, its body).
  bool keep_alive = true;
  // The handler has returned: `body_len` is the whole body (for HEAD, the
  // bytes it wrote, counted and dropped). Otherwise the head goes out before
  // the body is known (a Flush or a file), and the length must come from the
  // handler's Content-Length or from chunking.
  bool complete = false;
  uint64_t body_len = 0;
};

struct Framing {
  std::string head;        // status line, fields, blank line
  bool chunked = false;    // the body goes out in chunks
  bool keep_alive = true;  // the connection stays open after this reply
  int64_t length = -1;     // the Content-Length sent, -1 when none
};

// Frames the reply. `headers` are the handler's fields; an unusable
// Content-Length is dropped from them. Fields whose name or value holds a
// line break are not sent. `date` is added as Date unless the handler set one.
Framing FrameReply(const ReplyFacts& facts, Header& headers, std::string_view date);

}  // namespace veldrin::http
