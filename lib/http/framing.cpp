#include "lib/http/framing.hpp"

#include <charconv>

#include "lib/http/handler.hpp"

namespace veldrin::http {

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

namespace {

void appendInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Framing FrameReply(const ReplyFacts& in, Header& h, std::string_view date) {
  Framing f;
  f.keep_alive = in.keep_alive;
  std::string_view cl = h.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    f.length = (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) ? v : -1;
    if (f.length < 0) h.Del("Content-Length");
  }
  if (EqualFold(h.Get("Connection"), "close")) f.keep_alive = false;

  char num[24];
  if (!BodyAllowed(in.status)) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    f.length = -1;
  } else if (in.complete) {
    // The whole body is known: its length is the one sent. A HEAD reply
    // tells the length the handler declared, else the one it wrote.
    uint64_t len = in.body_len;
    if (!in.head_request || (f.length < 0 && len > 0)) {
      auto r = std::to_chars(num, num + sizeof num, len);
      h.Set("Content-Length", std::string_view(num, r.ptr - num));
      f.length = static_cast<int64_t>(len);
    }
  } else if (f.length < 0 && !in.head_request) {
    // A body of unknown length: chunked for HTTP/1.1; HTTP/1.0 can only end
    // it with the connection.
    if (in.http10) {
      f.keep_alive = false;
    } else {
      f.chunked = true;
      h.Set("Transfer-Encoding", "chunked");
    }
  }

  std::string& head = f.head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  appendInt(head, static_cast<uint64_t>(in.status));
  head += ' ';
  std::string_view text = StatusText(in.status);
  head += text.empty() ? std::string_view("status code") : text;
  head += "\r\n";
  for (const auto& [name, value] : h.Fields()) {
    // Field names and values come from handlers: refuse line breaks.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!h.Has("Date")) {
    head += "Date: ";
    head += date;
    head += "\r\n";
  }
  if (!f.keep_alive) {
    if (!h.Has("Connection")) head += "Connection: close\r\n";
  } else if (in.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return f;
}

}  // namespace veldrin::http
