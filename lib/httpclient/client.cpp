// How a call goes: Do checks the request, builds each request's header
// lines and chooses its proxy, and hands it to the engine (engine.hpp).
//
// Redirects are followed by Do itself, one transfer per request, so that the
// rules in client.hpp hold exactly and each request's proxy is chosen anew.
//
// The process-wide client is allocated once and never freed, and its thread
// is stopped and joined by an atexit handler. That handler is registered
// after curl_global_init, so it runs before OpenSSL's own exit-time cleanup,
// which would otherwise free what a still-running transfer uses. Destroying
// the client instead would race static destruction: contexts may end, and so
// call into the client, until the very end of exit. The transfers left in
// flight at exit, and their handlers, are left as they are: their io_contexts
// may already be gone, so nothing of theirs is touched.
#include "lib/httpclient/client.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/text.hpp"
#include "lib/httpclient/engine.hpp"
#include "lib/httpclient/native.hpp"
#include "lib/httpclient/url.hpp"

namespace veldrin::httpclient {

namespace asio = boost::asio;
using core::Error;
using core::Result;

const Error ErrTooManyRedirects = Error::New("stopped after 10 redirects");
const Error ErrClosed = Error::New("client closed");

namespace {

constexpr int kMaxRequests = 10;  // the first request and at most 9 redirects

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The header lines libcurl sends for the caller's fields. Framing and
// encoding are the client's, so the caller's fields for them are dropped and
// "Accept-Encoding: gzip" is sent in their place; the empty "Name:" lines
// stop libcurl from adding its own defaults.
std::vector<std::string> headerLines(const Fields& fields, const std::string& referer,
                                     bool followed) {
  std::vector<std::string> lines;
  bool content_type = false, accept = false;
  for (const auto& [name, value] : fields) {
    if (core::EqualFold(name, "Content-Length") || core::EqualFold(name, "Transfer-Encoding") ||
        core::EqualFold(name, "Accept-Encoding") || core::EqualFold(name, "Expect") ||
        (followed && core::EqualFold(name, "Referer"))) {
      continue;
    }
    content_type = content_type || core::EqualFold(name, "Content-Type");
    accept = accept || core::EqualFold(name, "Accept");
    // "Name;" is how libcurl is told to send a field with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!content_type) lines.emplace_back("Content-Type:");
  if (!accept) lines.emplace_back("Accept:");
  lines.emplace_back("Accept-Encoding: gzip");
  lines.emplace_back("Expect:");
  if (!referer.empty()) lines.push_back("Referer: " + referer);
  return lines;
}

}  // namespace

std::string_view Response::Header(std::string_view name) const { return FieldValue(Headers, name); }

Client::Client() : engine_(NewEngine()), direct_(NewDirect()) {}

Client::~Client() {
  Stop(*direct_);
  Stop(*engine_, true);
}

namespace {

// "httpclient: GET "http://host/path": <cause>", which Is() the cause.
Error callError(const std::string& method, const std::string& url, const Error& cause) {
  return Error::Wrap("httpclient: " + method + " \"" + url + "\": " + cause.Message(), cause);
}

// A call between its requests. The steps that do not wait are plain
// functions over it, so that the coroutine's frame, which every call in
// flight holds while it waits, keeps only this and the request in progress.
struct CallState {
  std::string method;
  URL url;
  std::shared_ptr<const std::string> body;
  std::string referer;
  int n = 1;  // the number of the request in progress
};

// Checks the caller's request and makes the call's first state.
Result<CallState> startCall(Request& req) {
  CallState s;
  s.method = req.Method.empty() ? "GET" : req.Method;
  if (!isToken(s.method)) return Error::New("httpclient: invalid method \"" + s.method + "\"");
  for (const auto& [name, value] : req.Headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      return Error::New("httpclient: invalid header field \"" + name + "\"");
    }
  }
  auto first = ParseURL(req.URL);
  if (!first.Ok()) return callError(s.method, req.URL, first.error());
  s.url = std::move(*first);
  if (!req.Body.empty() || s.method == "POST" || s.method == "PUT" || s.method == "PATCH") {
    s.body = std::make_shared<const std::string>(std::move(req.Body));
  }
  return s;
}

// The request in progress, or the call's end when its context has ended.
Result<Hop> nextHop(const CallState& s, const Fields& headers, const core::ContextPtr& ctx) {
  if (Error why = ctx->Err()) return callError(s.method, WithoutCredentials(s.url), why);
  Hop hop;
  hop.method = s.method;
  hop.url = s.url.text;
  hop.proxy = ProxyFor(s.url.text);
  hop.lines = headerLines(headers, s.referer, s.n > 1);
  hop.body = s.body;
  return hop;
}

// What a request came to: the call's response or error, or nothing when a
// redirect is to be followed (the state then names the next request).
std::optional<Result<Response>> settle(CallState& s, Outcome& out) {
  // The URL as error messages show it, made only when one is returned.
  auto shown = [&s] { return WithoutCredentials(s.url); };
  if (out.closed) return callError(s.method, shown(), ErrClosed);
  if (!out.head) {
    if (out.ended) return callError(s.method, shown(), out.ended);
    const std::string why =
        out.failure.empty() ? "connection closed before the reply head was complete" : out.failure;
    return callError(s.method, shown(), Error::New(why));
  }
  if (!out.redirect) {
    // Complete, or an error: a body that ended short of its framing, broke
    // off, stalled past the context or came damaged fails the call.
    if (out.ended) return callError(s.method, shown(), out.ended);
    if (!out.failure.empty()) {
      return callError(s.method, shown(), Error::New("reading the reply body: " + out.failure));
    }
    Response r;
    r.Status = static_cast<int>(out.status);
    r.URL = std::move(s.url.text);
    r.Headers = std::move(out.headers);
    r.Body = std::move(out.body);
    return Result<Response>(std::move(r));
  }
  // A redirect to follow. Its body is dropped, so a failure while reading
  // it does not matter; the context ending does, and ends the call.
  if (out.ended) return callError(s.method, shown(), out.ended);
  if (s.n == kMaxRequests) return callError(s.method, shown(), ErrTooManyRedirects);
  const std::string location(FieldValue(out.headers, "Location"));
  auto next = ResolveURL(s.url, location);
  if (!next.Ok()) {
    return callError(s.method, shown(),
                     Error::New("redirect to \"" + location + "\": " + next.error().Message()));
  }
  s.referer = RefererFor(s.url.text, next->text);
  if (out.status == 301 || out.status == 302 || out.status == 303) {
    if (s.method != "HEAD") s.method = "GET";
    s.body.reset();
  }
  s.url = std::move(*next);
  s.n++;
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Response>> Client::Do(core::ContextPtr ctx, Request req) {
  if (!ctx) ctx = core::Context::Background();
  // The call keeps the client's state alive: ~Client may run while it is in flight.
  std::shared_ptr<Engine> engine = engine_;
  std::shared_ptr<Direct> direct = direct_;
  auto state = startCall(req);
  if (!state.Ok()) co_return state.error();
  for (;;) {
    auto hop = nextHop(*state, req.Headers, ctx);
    if (!hop.Ok()) co_return hop.error();
    // Plain http:// without a proxy goes over the client's own transport;
    // the rest over libcurl. `hop` outlives the direct call, which reads it.
    Outcome out = DirectCanSend(*hop) ? co_await Perform(*direct, ctx, *hop)
                                      : co_await Perform(*engine, ctx, std::move(*hop));
    if (auto done = settle(*state, out)) co_return std::move(*done);
  }
}

Client& Default() {
  // Never destroyed, its thread stopped at exit: see the top of this file.
  static Client* const client = [] {
    auto* c = new Client();  // runs curl_global_init before the registration below
    std::atexit([] { Stop(*Default().engine_, false); });
    return c;
  }();
  return *client;
}

}  // namespace veldrin::httpclient
