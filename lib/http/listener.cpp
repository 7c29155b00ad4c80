/*
 * Turns a listen address into a bound TCP acceptor and runs a coroutine that takes connections
 * from it. Listen must succeed before Run, since it opens the acceptor the coroutine waits on.
 * Sockets are created on loops picked in rotation, while accepting, pauses and callbacks stay on
 * the home loop. Close ends the coroutine through a flag and by closing the acceptor.
 */
#include "lib/http/listener.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "lib/core/duration.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

core::Result<tcp::endpoint> ResolveListen(const std::string& addr) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return core::Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  // The length test comes first, so stoi sees at most five digits and cannot overflow. A port that
  // is not all digits goes on to getaddrinfo as a service name.
  if (numeric && (port.size() > 5 || std::stoi(port) > 65535)) {
    return core::Error::New("listen tcp " + addr + ": invalid port");
  }
  addrinfo hints{};
  // An empty host asks for the IPv6 wildcard, which Listen opens to IPv4 as well by turning
  // v6_only off.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    const char* why = (rc == EAI_SERVICE || rc == EAI_NONAME) && !port.empty() && host.empty()
                          ? "unknown port"
                          : gai_strerror(rc);
    return core::Error::New("listen tcp " + addr + ": " + why);
  }
  tcp::endpoint ep;
  std::memcpy(ep.data(), res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return ep;
}

Listener::Listener(asio::io_context& home, std::vector<asio::io_context*> loops)
    : acceptor_(home), loops_(std::move(loops)) {}

core::Error Listener::Listen(const std::string& addr) {
  auto ep = ResolveListen(addr);
  if (!ep.Ok()) return ep.error();
  error_code ec;
  acceptor_.open(ep->protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep->protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    acceptor_.bind(*ep, ec);
    if (ec) return core::Error::New("listen tcp " + addr + ": bind: " + ec.message());
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error::New("listen tcp " + addr + ": " + ec.message());
  return core::Error();
}

int Listener::Port() const {
  error_code ec;
  // A failed query yields a default endpoint, so the result is 0 before Listen; after listening on
  // port 0 it is the port the system chose.
  return acceptor_.local_endpoint(ec).port();
}

void Listener::Run(std::function<void(Socket)> accepted, std::function<void(core::Error)> fatal,
                   std::function<void()> done) {
  asio::co_spawn(acceptor_.get_executor(),
                 acceptLoop(std::move(accepted), std::move(fatal), std::move(done)),
                 asio::detached);
}

void Listener::Close() {
  // Set before the close is posted: if the loop is pausing after an error, its next accept fails
  // on a closed acceptor with an error other than operation_aborted, and the flag keeps that from
  // reaching fatal.
  closing_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
}

Task<void> Listener::acceptLoop(std::function<void(Socket)> accepted,
                                std::function<void(core::Error)> fatal,
                                std::function<void()> done) {
  // The destructor calls done on every way out of the coroutine, after fatal where that was
  // called.
  struct Done {
    std::function<void()>& f;
    ~Done() { f(); }
  } on_exit{done};
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // loops_ must not be empty, as its size is the divisor. A failed accept uses up a turn too.
    asio::io_context& loop = *loops_[next_++ % loops_.size()];
    auto [ec, sock] =
        co_await acceptor_.async_accept(loop.get_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closing_ || ec == asio::error::operation_aborted) co_return;
      bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                       ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
      if (!temporary) {
        fatal(core::Error::New("accept tcp: " + ec.message()));
        co_return;
      }
      // Successive failures wait 5, 10, 20 and so on up to 640, then 1000 ms; one accepted
      // connection starts the series over.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::Print("http: accept error: " + ec.message() + "; retrying in " +
                 core::FormatDuration(backoff));
      asio::steady_timer t(acceptor_.get_executor(), backoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    accepted(std::move(sock));
  }
}

}  // namespace veldrin::http
