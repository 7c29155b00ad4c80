// Server: plain HTTP/1.0 and HTTP/1.1 over TCP. One event loop per thread,
// each run by that thread alone; accepted connections are handed to the
// loops in turn and stay on theirs. A connection is served by a coroutine
// while a request is in progress; between requests it parks, holding only
// its socket, its timer and a small record.
//
// What it promises:
//  - Limits: the request line and headers within `max_head_bytes` (else the
//    fixed 431 reply), the head within `head_timeout` and the whole request
//    within `request_timeout` of its first byte, the reply within
//    `write_timeout` of the head, the next request within `idle_timeout`.
//    A handler may allow its body longer (Request::AllowBodyTime); the
//    reply then has `write_timeout` from the last body byte read.
//    A time-out or the end of input while a head is read closes the
//    connection without a word.
//  - Strict framing: malformed request lines and fields, a missing or bad
//    Host in HTTP/1.1, conflicting or non-numeric Content-Length, and
//    Transfer-Encoding together with Content-Length get 400 and a close; a
//    protocol other than HTTP/1.x 505; a transfer coding other than chunked
//    501; an Expect other than "100-continue" 417.
//  - Bodies are streamed to the handler; "100 Continue" is sent when the
//    handler first reads; an unread remainder is drained within a bound or
//    the connection is closed.
//  - A connection that ends after a reply (or a refusal) shuts its side
//    first and reads what the client still sends for up to half a second,
//    so that unread bytes do not turn the close into a reset that loses the
//    reply.
//  - A handler that throws closes its connection and logs the client and the
//    fault; the process and the other connections go on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrin::http {

struct ServerOptions {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  size_t max_head_bytes = (1 << 20) + 4096;
  // How much of a body the handler left unread is read and dropped to keep
  // the connection; past that the connection is closed instead.
  size_t max_drain_bytes = 256 << 10;
};

// Returned by ListenAndServe after Shutdown: the orderly close.
extern const core::Error ErrServerClosed;

class Server {
 public:
  // The server runs `ioc` as its first event loop, which other parts of the
  // process (the database pool) may share; it makes the others itself.
  Server(boost::asio::io_context& ioc, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` (":port" for every interface, or "host:port") and serves
  // until Shutdown or a fatal error, with `threads` event loops: `ioc` on
  // the calling thread and one more per further thread. Returns ErrServerClosed after Shutdown,
  // otherwise the error (a port in use, a port text that is no port).
  core::Error ListenAndServe(const std::string& addr, int threads);

  // The port actually bound (useful with ":0"); 0 before binding.
  int BoundPort() const { return bound_port_.load(); }

  // Stops accepting, closes every connection and makes ListenAndServe return.
  // Safe from any thread.
  void Shutdown();

  // The orderly end: stops accepting, lets each busy connection finish the
  // request it serves and each idle one bring one more within half a second
  // (their replies say "Connection: close"), then closes them; what is still
  // open after `grace` is closed as by Shutdown.
  // ListenAndServe returns ErrServerClosed once every connection has ended.
  // Safe from any thread.
  void Drain(std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> bound_port_{0};
};

// Makes SIGTERM and SIGINT end `srv` in order (Drain with `grace`), logging
// which came. Keep the returned object for as long as `srv` serves.
std::shared_ptr<void> DrainOnSignals(boost::asio::io_context& ioc, Server& srv,
                                     std::chrono::steady_clock::duration grace);

}  // namespace veldrin::http
