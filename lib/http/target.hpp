// The request line's target and protocol, read without a socket: what the
// server needs to turn a parsed head into a Request.
#pragma once

#include <string>
#include <string_view>

namespace veldrin::http {

// The parts of a request target.
struct RequestTarget {
  std::string host;  // the authority, when the target names one (absolute or authority form)
  bool has_host = false;
  std::string path;       // percent-decoded, without the query
  std::string raw_path;   // as received, still escaped
  std::string raw_query;  // after "?", as received
};

// Splits `target` as sent with `method`: origin form ("/p?q"), absolute form
// ("http://host/p?q", scheme case ignored), authority form for CONNECT
// ("host:port"), or "*". Returns false with the reason ("invalid request
// target", "invalid URL escape") for anything else.
bool ParseRequestTarget(std::string_view method, std::string_view target, RequestTarget* out,
                        std::string* reason);

// False when the request line (`head` starts with it) names a well-formed
// protocol version other than HTTP/1.x ("HTTP/2.0", "HTTP/3"), which is
// answered 505 where other malformed lines get 400.
bool IsHTTP1OrMalformed(std::string_view head);

}  // namespace veldrin::http
