// Engine: the HTTP client's libcurl transport, for https, proxies and
// credentials in the URL (plain http goes over native.hpp). One thread per
// client drives libcurl's multi interface and sends one request at a time
// for Client::Do, which owns the rest (checks of the request, the header lines,
// redirects, the proxy of each request; see client.cpp). Do hands the
// engine a Hop (method, URL, proxy, the header lines to send, the body) and
// gets back what that one request came to (Outcome): a reply that libcurl
// reports complete, with a gzip body inflated, or why it is not. How the
// engine runs is written at the top of engine.cpp. Internal to the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/httpclient/client.hpp"

namespace veldrin::httpclient {

// One request of a call, built by Do.
struct Hop {
  std::string method;
  std::string url;
  std::string proxy;  // "" for none
  std::vector<std::string> lines;
  std::shared_ptr<const std::string> body;  // null: no body
};

// What one request came to.
struct Outcome {
  bool head = false;  // the final status and header fields arrived
  long status = 0;
  Fields headers;
  std::string body;
  bool redirect = false;  // a redirect Do follows; its body is dropped
  core::Error ended;      // the context's error, when it ended the transfer
  std::string failure;    // why the transfer failed: libcurl's account, or a damaged body
  bool closed = false;    // the client stopped first
};

// Makes libcurl's handles; the engine's thread starts with the first request.
std::shared_ptr<Engine> NewEngine();

// Sends one request; completes when it has ended one way or another (the
// context ending it, or the engine stopping first, included).
boost::asio::awaitable<Outcome> Perform(Engine& engine, core::ContextPtr ctx, Hop hop);

// Stops the thread. With `complete_pending`, also completes every request in
// flight (closed) and frees libcurl's handles; without it (at process exit)
// leaves them all as they are.
void Stop(Engine& engine, bool complete_pending);

// "libcurl/VERSION": the User-Agent sent when the caller gives none.
std::string UserAgent();

// The first value of the field `name` (ASCII case ignored); empty when absent.
std::string_view FieldValue(const Fields& fields, std::string_view name);

}  // namespace veldrin::httpclient
