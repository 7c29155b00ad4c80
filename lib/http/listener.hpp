// The listening socket: binds an address, accepts connections and hands each
// to the next of the server's event loops in turn.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/connection.hpp"

namespace veldrin::http {

// Splits "host:port" (host may be empty, meaning every interface, or
// bracketed) and resolves the port as a number or a service name.
core::Result<boost::asio::ip::tcp::endpoint> ResolveListen(const std::string& addr);

class Listener {
 public:
  // Accepts on `home`; each accepted socket belongs to the next of `loops`.
  Listener(boost::asio::io_context& home, std::vector<boost::asio::io_context*> loops);

  // Binds and listens; returns the error text of the address as given.
  core::Error Listen(const std::string& addr);
  int Port() const;

  // Accepts until Close, calling `accepted` on the home loop with each
  // socket; `fatal` is called once with an error that ends accepting (other
  // than a temporary shortage, which is retried after a growing pause).
  // `done` is called when the accept loop has ended.
  void Run(std::function<void(Socket)> accepted, std::function<void(core::Error)> fatal,
           std::function<void()> done);
  // Stops accepting; safe from any thread.
  void Close();

 private:
  Task<void> acceptLoop(std::function<void(Socket)> accepted,
                        std::function<void(core::Error)> fatal, std::function<void()> done);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::io_context*> loops_;
  size_t next_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace veldrin::http
