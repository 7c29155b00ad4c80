// Client: the process's one outgoing HTTP client.
//
// Do sends a request and returns the final response, following redirects by
// the rules below. It never blocks the calling coroutine's thread. A plain
// http:// request sent without a proxy runs on the calling coroutine's own
// event loop, over the client's own HTTP/1.1 transport (native.hpp), which
// keeps a waiting request to a few hundred bytes; every other request (https,
// a proxy, credentials in the URL) runs on one thread of the client's own,
// which drives libcurl's multi interface, and its result is posted back to
// the coroutine's executor. Any number of coroutines on any threads may call
// it at once.
//
// Promises:
// - A response is complete, or the result is an error. It is an error when
//   no final response head arrived (connection refused, name not found, TLS
//   failure, a URL that does not parse, a scheme other than http or https, an
//   empty host, a redirect that fails), and when the body does not arrive
//   whole: it ends short of its Content-Length or chunked framing, the
//   connection breaks, its gzip data is damaged or cut. When the context ends
//   first, at any point, the error Is() the context's error. No part of a
//   body is ever returned as the whole.
// - URLs, the caller's and each Location, parse by the rules of url.hpp: an
//   invalid percent-escape ("%zz") in the path, user info or fragment does
//   not parse.
// - Redirects: at most 10 requests per call. 301, 302 and 303 with a Location
//   are followed with a GET (a HEAD stays a HEAD) without a body; 307 and 308
//   with the same method and body. Location is resolved against the current
//   URL. The caller's header fields go with every request; each followed
//   request also carries a Referer naming the previous URL (RefererFor), none
//   from https to http. A 10th redirect reply (ErrTooManyRedirects) or a
//   Location that does not parse fails the call; any other 3xx reply, or one
//   without Location, is the response. A redirect's own body is read and
//   dropped.
// - Proxy: chosen for each request by ProxyFor, from the environment as it is
//   at that moment; libcurl's own reading of the environment plays no part.
// - "Accept-Encoding: gzip" is sent. A body whose Content-Encoding is gzip
//   (or x-gzip) and nothing else is returned decoded; any other body (br,
//   deflate, several codings, an unknown one, or a plain body under any of
//   those names) is returned byte for byte, Content-Encoding and all,
//   whatever the status; Headers stay as received either way.
// - Host and Content-Length are added, and "User-Agent: libcurl/VERSION"
//   unless the caller gives one (whichever transport sends the request). No Accept or
//   Content-Type is sent unless the caller gives one, and never an Expect.
//   The caller's Content-Length, Transfer-Encoding, Accept-Encoding and
//   Expect are dropped: the client frames and decodes bodies itself.
// - Connections are kept and reused (at most 256 idle ones per transport).
//   Nothing is sent twice, with one exception: when a kept connection turns
//   out closed before any byte of the request was written, the request goes
//   once more on a fresh connection. A
//   request written on a connection that then closed without a reply fails.
// - The context bounds the call: when it ends, the transfer ends at once (its
//   connection closed). The client's only time limit of its own is 30 s to
//   connect (TCP and TLS handshakes). Asio cancellation is not watched.
// - https is verified against the system's roots; HTTP/2 is used when the
//   server offers it over TLS.
// - Bodies are held in memory whatever their size: the caller bounds time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace veldrin::httpclient {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;  // empty means GET; otherwise sent as given
  std::string URL;     // absolute http or https URL
  Fields Headers;      // sent in this order; an empty value is sent empty
  std::string Body;    // sent when not empty, and always with POST, PUT and PATCH
};

struct Response {
  int Status = 0;
  std::string URL;  // the URL of the request that got this response
  Fields Headers;   // as received, in order (continuation lines joined)
  std::string Body;
  // The first value of the header field `name` (any case); empty when absent.
  std::string_view Header(std::string_view name) const;
};

// "stopped after 10 redirects": the 10th request got a redirect reply too.
extern const core::Error ErrTooManyRedirects;
// "client closed": the client was destroyed (or the process is exiting)
// while the call was in flight.
extern const core::Error ErrClosed;

class Engine;  // engine.hpp
class Direct;  // native.hpp

class Client {
 public:
  // Makes libcurl's handles; the client's thread starts with the first call.
  Client();
  // Stops the thread; calls still in flight complete with ErrClosed, posted
  // to their executors, which must still exist.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<core::Result<Response>> Do(core::ContextPtr ctx, Request req);

 private:
  friend Client& Default();
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Direct> direct_;
};

// The process-wide client, made on first use and never destroyed; its thread
// is stopped at exit (see client.cpp).
Client& Default();

// The proxy for `url` by the environment: none ("") for a loopback host
// ("localhost", "*.localhost", 127.0.0.0/8, ::1); otherwise HTTP_PROXY, then
// http_proxy, for http URLs, HTTPS_PROXY, then https_proxy, for https URLs
// (empty counts as unset), unless NO_PROXY, then no_proxy, names the host.
// ALL_PROXY plays no part. "" too for a URL that does not parse.
std::string ProxyFor(const std::string& url);

// True when the comma-separated `no_proxy` list covers `host` on `port`: "*"
// covers every host; a domain name ("example.com" or ".example.com") covers
// that host and its subdomains; an IP address covers itself, a CIDR block
// ("10.0.0.0/8") the addresses in it; an entry with ":port" covers only that
// port. Case, blanks around entries, brackets around IPv6 addresses and a
// final "." on names do not matter.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// The Referer for a request to `to` that follows a redirect from `from`:
// `from` without user, password and fragment, or "" when `from` is https and
// `to` is http (or `from` does not parse).
std::string RefererFor(const std::string& from, const std::string& to);

}  // namespace veldrin::httpclient
