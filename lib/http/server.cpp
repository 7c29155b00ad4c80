#include "lib/http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "lib/core/signals.hpp"
#include "lib/http/connection.hpp"
#include "lib/http/listener.hpp"
#include "lib/http/tracker.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

namespace asio = boost::asio;

const core::Error ErrServerClosed = core::Error::New("http: Server closed");

namespace {
constexpr std::chrono::milliseconds kDrainLinger{500};
}

struct Server::Impl {
  Impl(asio::io_context& c, Handler h, ServerOptions o)
      : ioc(c),
        handler(std::move(h)),
        opt(o),
        tracker(std::make_shared<Tracker>([this] { stopLoops(); })) {}
  ~Impl() {
    // The loops go first, outside the lock: destroying one destroys the
    // connections it still holds, whose last Leave takes the lock.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    {
      std::lock_guard lk(loops_mu);
      loops.swap(own_loops);
    }
    loops.clear();
  }

  // Makes every loop's run() return; safe from any thread.
  void stopLoops() {
    std::lock_guard lk(loops_mu);
    ioc.stop();
    for (auto& l : own_loops) l->stop();
  }

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opt;
  // The event loops besides `ioc`, one per further thread. Each is run by
  // exactly one thread, so a connection's work never moves between threads.
  std::mutex loops_mu;
  std::vector<std::unique_ptr<asio::io_context>> own_loops;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Tracker> tracker;

  std::mutex mu;
  std::list<std::weak_ptr<Connection>> conns;
  bool closing = false;  // no more connections are taken
  bool closed = false;   // every connection has been told to close
  uint64_t accepted = 0;
  core::Error serve_error;
  // Expires with the server: a grace timer left in a loop that outlives it
  // does nothing.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(ioc, std::move(handler), options)) {
  core::IgnoreSigpipe();  // a client gone mid-reply must not end the process
}

Server::~Server() = default;

namespace {

// Runs one event loop on this thread until it is stopped. The log lines its
// requests print are written together each time the loop has run what was
// ready (one write for many requests), and all of them before it returns.
void runLoop(asio::io_context& loop) {
  log::HoldLines(
      [](void* l) { asio::post(*static_cast<asio::io_context*>(l), [] { log::Flush(); }); }, &loop);
  auto guard = asio::make_work_guard(loop);
  loop.run();
  log::Flush(true);
}

}  // namespace

core::Error Server::ListenAndServe(const std::string& addr, int threads) {
  Impl& s = *impl_;
  std::vector<asio::io_context*> loops{&s.ioc};
  {
    std::lock_guard lk(s.loops_mu);
    for (int i = 1; i < threads; i++) {
      s.own_loops.push_back(std::make_unique<asio::io_context>(1));
      loops.push_back(s.own_loops.back().get());
    }
  }
  s.listener = std::make_unique<Listener>(s.ioc, loops);
  if (core::Error err = s.listener->Listen(addr)) return err;
  bound_port_ = s.listener->Port();

  s.tracker->Enter();
  s.listener->Run(
      [&s](Socket sock) {
        auto conn = std::make_shared<Connection>(std::move(sock), s.handler, s.opt, s.tracker);
        {
          std::lock_guard lk(s.mu);
          if (s.closing) return;
          // Forget connections that have ended, now and then.
          if (++s.accepted % 256 == 0) s.conns.remove_if([](auto& w) { return w.expired(); });
          s.conns.push_back(conn);
        }
        asio::post(conn->socket().get_executor(), [conn] { conn->Start(); });
      },
      [&s](core::Error err) {
        std::lock_guard lk(s.mu);
        s.serve_error = err;
        s.closing = true;
        s.tracker->Close();
        s.stopLoops();
      },
      [&s] { s.tracker->Leave(); });

  // Work guards keep every loop running while it has nothing to do (the
  // first one too: its connections may end before the others'), until the
  // tracker stops them all.
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); i++) {
    pool.emplace_back([loop = loops[i]] { runLoop(*loop); });
  }
  runLoop(s.ioc);
  s.stopLoops();
  for (auto& t : pool) t.join();
  std::lock_guard lk(s.mu);
  if (s.serve_error) return s.serve_error;
  return ErrServerClosed;
}

void Server::Shutdown() {
  Impl& s = *impl_;
  std::list<std::weak_ptr<Connection>> conns;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closing = s.closed = true;
    conns.swap(s.conns);
  }
  if (s.listener) s.listener->Close();
  for (auto& weak : conns) {
    if (auto c = weak.lock()) {
      asio::post(c->socket().get_executor(), [c] { c->Close(); });
    }
  }
  // The event loops stop once the accept loop and every connection have
  // ended; at once when none is left.
  s.tracker->Close();
}

void Server::Drain(std::chrono::steady_clock::duration grace) {
  Impl& s = *impl_;
  // How long an idle kept-open connection may still bring a last request.
  const auto linger = std::min<std::chrono::steady_clock::duration>(grace, kDrainLinger);
  std::list<std::weak_ptr<Connection>> conns;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return;
    s.closing = true;
    conns = s.conns;  // kept for the Shutdown that ends the grace period
  }
  if (s.listener) s.listener->Close();
  for (auto& weak : conns) {
    if (auto c = weak.lock()) {
      asio::post(c->socket().get_executor(), [c, linger] { c->Drain(linger); });
    }
  }
  s.tracker->Close();
  // The grace period runs on the first loop; the loops stopping first (every
  // connection has ended) drops the timer unrun.
  auto timer = std::make_shared<asio::steady_timer>(s.ioc, grace);
  timer->async_wait(
      [this, timer, alive = std::weak_ptr<int>(s.alive)](boost::system::error_code ec) {
        if (!ec && !alive.expired()) Shutdown();
      });
}

std::shared_ptr<void> DrainOnSignals(asio::io_context& ioc, Server& srv,
                                     std::chrono::steady_clock::duration grace) {
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGTERM, SIGINT);
  signals->async_wait([&srv, grace](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::Print(std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
               ": finishing the requests in flight");
    srv.Drain(grace);
  });
  return signals;
}

}  // namespace veldrin::http
