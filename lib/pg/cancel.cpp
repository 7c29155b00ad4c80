#include "lib/pg/cancel.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace veldrin::pg::detail {

namespace {

// Cancel requests for abandoned statements, sent by one worker thread for the
// whole process. PQcancel blocks (it connects to the server and waits for it
// to hang up), so it cannot run on an event loop; a thread per request would
// let a burst of departing clients start hundreds of threads. The worker is
// process-wide rather than per pool because a request needs nothing of its
// pool (the PGcancel holds the server's address and the backend's key), and
// one queue bounds the threads and the backlog however many pools there are.
//
// The worker starts with the first request and is never stopped: its state is
// allocated once and never freed, and its thread is detached. At process exit
// the thread waits on the condition variable or is inside PQcancel, and
// neither touches anything that exit destroys. Joining it from a static
// destructor would have to wait out a PQcancel that can hang as long as a TCP
// connect to an unreachable server, or else destroy the mutex and queue under
// a thread that still uses them.
class CancelWorker {
 public:
  static CancelWorker& Get() {
    static CancelWorker* const worker = new CancelWorker();  // never freed: see above
    return *worker;
  }

  // Takes over `cancel` and queues it. When the queue is full (or the thread
  // cannot be started) the request is dropped: the statement's connection is
  // closed right after, so the server still ends the statement, though only
  // when it notices the client is gone (at the latest when it sends the result).
  void Send(PGcancel* cancel) {
    bool queued = false;
    {
      std::lock_guard lk(mu_);
      if (queue_.size() < kMaxPending && startLocked()) {
        queue_.push_back(cancel);
        queued = true;
      }
    }
    if (queued)
      cv_.notify_one();
    else
      PQfreeCancel(cancel);
  }

 private:
  static constexpr size_t kMaxPending = 256;

  CancelWorker() = default;

  bool startLocked() {
    if (started_) return true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;  // tried again with the next request
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void run() {
    for (;;) {
      PGcancel* cancel = nullptr;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        cancel = queue_.front();
        queue_.pop_front();
      }
      // A failed request needs nothing more: the connection is closed anyway.
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
  bool started_ = false;
};

}  // namespace

// The cancel object is taken here, while the connection is alive (it is
// closed right after); the request itself goes out on the cancel worker.
[[gnu::noinline]] void CancelOnServer(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel != nullptr) CancelWorker::Get().Send(cancel);
}

}  // namespace veldrin::pg::detail
