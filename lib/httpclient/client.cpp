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

}  // namespace

asio::awaitable<Result<Response>> Client::Do(core::ContextPtr ctx, Request req) {
  if (!ctx) ctx = core::Context::Background();
  // The call keeps the client's state alive: ~Client may run while it is in flight.
  std::shared_ptr<Engine> engine = engine_;
  std::shared_ptr<Direct> direct = direct_;
  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!isToken(method)) co_return Error::New("httpclient: invalid method \"" + method + "\"");
  for (const auto& [name, value] : req.Headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      co_return Error::New("httpclient: invalid header field \"" + name + "\"");
    }
  }
  auto first = ParseURL(req.URL);
  if (!first.Ok()) co_return callError(method, req.URL, first.error());
  URL url = std::move(*first);
  std::shared_ptr<const std::string> body;
  if (!req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    body = std::make_shared<const std::string>(std::move(req.Body));
  }
  std::string referer;
  for (int n = 1;; n++) {
    // The URL as error messages show it, made only when one is returned.
    auto shown = [&url] { return WithoutCredentials(url); };
    if (Error why = ctx->Err()) co_return callError(method, shown(), why);
    Hop hop;
    hop.method = method;
    hop.url = url.text;
    hop.proxy = ProxyFor(url.text);
    hop.lines = headerLines(req.Headers, referer, n > 1);
    hop.body = body;
    // Plain http:// without a proxy goes over the client's own transport;
    // the rest over libcurl. `hop` outlives the direct call, which reads it.
    Outcome out = DirectCanSend(hop) ? co_await Perform(*direct, ctx, hop)
                                     : co_await Perform(*engine, ctx, std::move(hop));
    if (out.closed) co_return callError(method, shown(), ErrClosed);
    if (!out.head) {
      if (out.ended) co_return callError(method, shown(), out.ended);
      const std::string why = out.failure.empty()
                                  ? "connection closed before the reply head was complete"
                                  : out.failure;
      co_return callError(method, shown(), Error::New(why));
    }
    if (!out.redirect) {
      // Complete, or an error: a body that ended short of its framing, broke
      // off, stalled past the context or came damaged fails the call.
      if (out.ended) co_return callError(method, shown(), out.ended);
      if (!out.failure.empty()) {
        co_return callError(method, shown(), Error::New("reading the reply body: " + out.failure));
      }
      Response r;
      r.Status = static_cast<int>(out.status);
      r.URL = std::move(url.text);
      r.Headers = std::move(out.headers);
      r.Body = std::move(out.body);
      co_return std::move(r);
    }
    // A redirect to follow. Its body is dropped, so a failure while reading
    // it does not matter; the context ending does, and ends the call.
    if (out.ended) co_return callError(method, shown(), out.ended);
    if (n == kMaxRequests) co_return callError(method, shown(), ErrTooManyRedirects);
    const std::string location(FieldValue(out.headers, "Location"));
    auto next = ResolveURL(url, location);
    if (!next.Ok()) {
      co_return callError(
          method, shown(),
          Error::New("redirect to \"" + location + "\": " + next.error().Message()));
    }
    referer = RefererFor(url.text, next->text);
    if (out.status == 301 || out.status == 302 || out.status == 303) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
    url = std::move(*next);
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
