// Pool::State: the pool's shared state and its members, inside lib/pg only.
//
// pool.cpp holds the waiting line and the batching (who gets a connection
// that comes free, and which callers' statements go out together), the
// openings of new connections and the health check; drive.cpp holds the
// drivers (the coroutines that lease connections and run statements on them,
// and the held connections of Conn). Everything that reads or changes the
// line, the idle list or the counts does so under `mu`; members named
// ...Locked expect it held.
#pragma once

#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/cancel.hpp"
#include "lib/pg/pool.hpp"
#include "lib/pg/protocol.hpp"

namespace veldrin::pg {

namespace asio = boost::asio;
using core::Error;

namespace detail {

// A waiting coroutine's continuation and the executor it must resume on.
struct Handler {
  asio::any_io_executor ex;
  std::optional<asio::any_completion_handler<void()>> fn;
};

// The statements of waiters served in one round trip by one connection. When
// every caller in it has given up, `cancel` ends the batch's context, which
// cuts the connection's wait short.
struct Batch {
  int live = 0;  // callers still waiting for their results
  core::ContextPtr ctx;
  core::Cancel cancel;
};

// A caller in line. A lease waiter wants a connection of its own (Exec, Ping);
// a statement waiter (Query, QueryBatch) wants only its statements run, and is
// served by whichever connection comes free next, together with the statement
// waiters in line behind it, in one round trip.
struct Waiter {
  bool done = false;
  const asio::execution_context* loop = nullptr;  // the caller's, when connections follow callers
  int passed = 0;  // times callers behind it were served first for their loop
  Error err;
  PoolConn* conn = nullptr;  // a lease waiter's connection
  std::optional<Handler> handler;
  std::weak_ptr<Pool::State> st;

  bool statements = false;   // a statement waiter
  asio::any_io_executor ex;  // where a connection serving it is driven
  core::ContextPtr ctx;
  std::vector<Statement> stmts;
  std::vector<QueryResult> results;  // one per statement, once done without error
  std::shared_ptr<Batch> batch;      // set while its statements are out
  ~Waiter();
};

}  // namespace detail

using detail::Batch;
using detail::CancelOnServer;
using detail::Handler;
using detail::PoolConn;
using detail::Waiter;

// Openings run on threads of their own that nobody waits for: each holds the
// state until it ends, and may be the one to free it, after Close and perhaps
// after the io_context is gone. So the state holds nothing of Asio once the
// pool is closed (Close drops the executor; the health check's timer and
// strand live in Pool::Health), and an opening touches Asio only under the
// lock while the pool is open, when its owner and so the io_context still exist.
struct Pool::State : std::enable_shared_from_this<Pool::State> {
  asio::any_io_executor ex;  // empty once closed
  Config cfg;

  mutable std::mutex mu;
  bool closed = false;
  std::atomic<bool> follow_callers{false};
  std::vector<PoolConn*> idle;  // back = most recently given back
  std::deque<std::shared_ptr<Waiter>> waiters;
  int total = 0, acquired = 0, opening = 0;
  int opening_threads = 0;               // opening threads still running
  std::condition_variable threads_done;  // signalled as each one ends
  std::mt19937_64 rng{std::random_device{}()};

  int abort_fd = -1;  // readable once closed: openings give up

  State(asio::any_io_executor e, Config c) : ex(std::move(e)), cfg(std::move(c)) {
    abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~State() {
    for (PoolConn* c : idle) delete c;
    if (abort_fd >= 0) ::close(abort_fd);
  }

  // Functions that post (Asio allocates through a thread-local cache) are kept
  // out of line: inlined into a coroutine they could use a stale thread's cache.
  [[gnu::noinline]] static void post(std::vector<Handler>& ready);

  // A connection handed to statement waiters: driven on the first one's loop.
  struct Drive {
    PoolConn* conn;
    std::vector<std::shared_ptr<Waiter>> batch;
  };

  // Hands a free connection to the first waiter, or keeps it idle. A
  // statement waiter takes the statement waiters right behind it along.
  void putLocked(PoolConn* c, std::vector<Handler>& ready, std::vector<PoolConn*>& doomed,
                 std::vector<Drive>& drives);

  // Takes an idle connection out of the list: the most recently used one
  // already watched by `loop` (when connections follow their callers), else
  // the most recently used one.
  PoolConn* takeIdleLocked(const asio::execution_context* loop);

  // Whether `c` is to be pinged before it serves: it was last used a while
  // ago, or the server has spoken on it while it sat idle.
  // Either way the connection is no longer idle.
  static bool needsPing(PoolConn& c);

  // The statement waiters at the front of the line join `batch` (whose
  // first member is already out of line), and all are marked as sent.
  void takeBatchLocked(std::vector<std::shared_ptr<Waiter>>& batch);

  void finishWaiterLocked(const std::shared_ptr<Waiter>& w, const Error& err,
                          std::vector<Handler>& ready);

  // Opens connections for waiters that no opening serves yet.
  void maybeOpenLocked();

  // The thread keeps only a weak reference to the waiter it opens for: were it
  // to hold the last one, a connection handed to that waiter would be closed
  // on the thread, perhaps after the io_context is gone.
  void startOpenLocked(const std::shared_ptr<Waiter>& w);

  void openOne(const std::weak_ptr<Waiter>& w);

  // A new connection with its socket watched through Asio; null, with `err`
  // set, when that fails.
  PoolConn* wrapLocked(PGconn* pg, Error& err);

  // A failed opening: the caller it was opened for hears why, if it still
  // waits; failing that, the first in line. The waiter is looked up among
  // those in line by ownership instead of by locking `w`.
  void failOpeningLocked(const std::weak_ptr<Waiter>& w, const Error& err,
                         std::vector<Handler>& ready);

  [[gnu::noinline]] void failWaiter(const std::shared_ptr<Waiter>& w, const Error& err);

  // Takes back a connection from its user. When `next` is given (by the
  // connection's driver) and the connection is to serve statement waiters
  // next, they are put there for the driver to go on with; true then.
  [[gnu::noinline]] bool release(PoolConn* c, bool discard,
                                 std::vector<std::shared_ptr<Waiter>>* next = nullptr);

  // Statement waiters whose connection failed before their statements went
  // out go back to the front of the line, in their order, and are served by
  // idle connections or new ones.
  [[gnu::noinline]] void requeue(std::vector<std::shared_ptr<Waiter>>& batch);

  // Closes idle connections past their lifetime or idle time (keeping the
  // minimum), then opens connections up to the minimum. False once closed.
  bool healthCheck();

  void ensureMinLocked();

  asio::awaitable<void> waitOn(std::shared_ptr<Waiter> w);

  // --- handing out connections ---------------------------------------------

  class Lease {
   public:
    Lease(std::shared_ptr<State> st, PoolConn* c) : st_(std::move(st)), c_(c) {}
    Lease(Lease&& o) noexcept
        : st_(std::move(o.st_)), c_(std::exchange(o.c_, nullptr)), discard_(o.discard_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) st_->release(c_, discard_);
    }
    PoolConn& conn() { return *c_; }
    // The connection, which the lease no longer gives back.
    PoolConn* Take() { return std::exchange(c_, nullptr); }
    // The statement was abandoned or the connection failed: close it (and
    // cancel what it runs on the server) instead of giving it back.
    void Discard(bool cancel) {
      if (cancel && c_ && PQtransactionStatus(c_->pg) == PQTRANS_ACTIVE) CancelOnServer(c_->pg);
      discard_ = true;
    }

   private:
    std::shared_ptr<State> st_;
    PoolConn* c_;
    bool discard_ = false;
  };

  // The event loop (execution context) an executor runs on.
  static const asio::execution_context* loopOf(const asio::any_io_executor& ex);

  // Moves the connection's socket watch to the caller's event loop, so that
  // its readiness wakes the caller's own thread rather than another loop's,
  // which would then have to hand the completion over. Only for a connection
  // with no wait in progress (one just leased).
  static void moveToLoop(PoolConn& c, const asio::any_io_executor& ex);

  asio::awaitable<core::Result<Lease>> acquire(core::ContextPtr ctx);

  // Runs fn on a leased connection, closing it if the statement was abandoned.
  // R is what fn's awaitable gives: an Error or a Result.
  template <class R, class Fn>
  asio::awaitable<R> withConn(core::ContextPtr ctx, Fn fn);

  // A held connection given back inside a transaction: ROLLBACK is sent on
  // its own loop, and it rejoins the pool once the server has answered, or
  // is closed when it cannot be rolled back within kRollbackTime.
  [[gnu::noinline]] void rollBackThenRelease(PoolConn* c);

  static asio::awaitable<void> rollBack(std::shared_ptr<State> self, PoolConn* c);

  // --- statements served in batches ------------------------------------------
  //
  // A caller of Query or QueryBatch takes an idle connection and runs its
  // statements itself, or waits in line. A connection that comes free serves
  // the statement waiters at the front of the line together: their statements
  // go out in one write, each its own implicit transaction as before, and the
  // connection's driver (a coroutine on the first waiter's loop) goes on with
  // whoever has lined up meanwhile. Under load the server so finds the next
  // statements already sent when it finishes one, and a write and a wake-up
  // serve many callers instead of one.

  // Frees what a driver holds should its coroutine be destroyed mid-way.
  struct Driven {
    State* st;
    PoolConn* c;
    ~Driven() {
      if (c) st->release(c, true);
    }
  };

  [[gnu::noinline]] void startDrives(std::vector<Drive>& drives);

  static asio::awaitable<void> drive(std::shared_ptr<State> self, PoolConn* c,
                                     std::vector<std::shared_ptr<Waiter>> batch);

  // Runs the batch's statements on `c` and gives each waiter its results;
  // false when the connection is not to be used again. When it is found
  // broken before anything went out, the waiters go back in line, to be
  // served by another.
  asio::awaitable<bool> runBatch(PoolConn& c, std::vector<std::shared_ptr<Waiter>>& batch,
                                 const asio::any_io_executor& ex);

  // Query and QueryBatch: the statements' results, in order, or the first error.
  asio::awaitable<core::Result<std::vector<QueryResult>>> run(core::ContextPtr ctx,
                                                              std::vector<Statement> stmts);
};

}  // namespace veldrin::pg
