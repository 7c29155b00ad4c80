/*
 * Helpers on both sides of a handler: reading a request body into memory, building requests
 * without a server, and writing small complete replies. The reply helpers go through
 * ResponseWriter in a fixed order, fields first, then WriteHeader, then the body, because field
 * changes made after WriteHeader are not sent. A request's context is made when first asked for
 * and then kept in the request.
 */
#include "lib/http/handler.hpp"

#include "lib/http/recorder.hpp"
#include "lib/http/url.hpp"

namespace veldrin::http {

const core::Error ErrBodyTooLarge = core::Error::New("http: request body too large");

// Collects the stream piece by piece until a read returns 0. An error from the reader is passed on
// and the bytes gathered so far are dropped.
Task<core::Result<std::string>> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await body.Read(buf, sizeof buf);
    if (!n.Ok()) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so the result never grows past the limit, and a body of exactly
    // that size passes. With limit 10 and 8 bytes held, a read of 2 is kept and a read of 3 fails.
    if (out.size() + *n > limit) co_return ErrBodyTooLarge;
    out.append(buf, *n);
  }
}

namespace {

// A body that is always empty: requests built outside the server.
class EmptyBody : public BodyReader {
 public:
  Task<core::Result<size_t>> Read(char*, size_t) override { co_return size_t{0}; }
};

}  // namespace

Request NewRequest(std::string method, std::string_view target) {
  // Body is a plain pointer, so the reader must outlive the request. One static instance serves
  // every request because it holds no state.
  static EmptyBody empty;
  Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  // The first "?" splits the target: "/a%20b?x=1" gives RawPath "/a%20b", RawQuery "x=1" and Path
  // "/a b". Without one, q is npos and substr takes the whole target.
  size_t q = target.find('?');
  r.RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  // If decoding yields no value, Path holds the text still escaped.
  r.Path = PercentDecode(r.RawPath).value_or(r.RawPath);
  r.Host = "example.com";
  r.RemoteAddr = "192.0.2.1:1234";
  r.Body = &empty;
  return r;
}

std::string Request::EscapedPath() const {
  // The comparison with Path matters when a handler has rewritten Path alone: RawPath then no
  // longer spells it, and the escaped form is built from Path.
  if (!RawPath.empty() && ValidEncodedPath(RawPath) && ValidEscapes(RawPath) &&
      DecodesTo(RawPath, Path)) {
    return RawPath;
  }
  return EscapePath(Path);
}

core::ContextPtr Request::Context() const {
  if (!ctx_ && make_context_) {
    ctx_ = make_context_();
    // Cleared so the function runs once, which also frees what it captured. If it returned null,
    // this and later calls give the background context.
    make_context_ = nullptr;
  }
  return ctx_ ? ctx_ : core::Context::Background();
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  // A length set earlier was meant for another body and would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  Header& h = w.Headers();
  // Noted before the type is set below, or the later test would find this function's own field. A
  // caller that chose a type gets no anchor body.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    // The target sits inside a quoted attribute, so it is escaped for HTML here, while Location
    // carries it as given.
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

// The views point at string literals and stay valid for good.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

}  // namespace veldrin::http
