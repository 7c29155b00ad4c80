#include "lib/pg/pool.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "lib/core/asio_context.hpp"
#include "lib/pg/cancel.hpp"
#include "lib/pg/connect.hpp"
#include "lib/pg/link.hpp"
#include "lib/pg/protocol.hpp"

namespace veldrin::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using core::Error;
using detail::AbandonedError;
using detail::CancelOnServer;
using detail::Io;
using detail::Pipeline;
using detail::PoolConn;
using detail::SimpleQuery;

namespace {

// A connection idle longer than this is pinged before it is handed out.
constexpr auto kPingIdle = std::chrono::seconds(1);
// How far down the line of waiters a connection given back looks for one on
// its own event loop.
constexpr std::ptrdiff_t kLoopWindow = 8;
// How often a waiter may be passed over for callers on another loop before
// it is served first whatever its loop.
constexpr int kMaxPasses = 4;
// At most this many callers' statements go out in one round trip.
constexpr size_t kMaxBatch = 16;
// How long a held connection given back inside a transaction may take to
// roll back before it is closed instead.
constexpr auto kRollbackTime = std::chrono::seconds(5);

// A duplicate of `fd` (close-on-exec), or the system's reason why not. The
// call and its errno are read in one non-inlined function.
[[gnu::noinline]] core::Result<int> dupSocket(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Error::New(std::system_category().message(errno));
  return d;
}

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

// Whether the server has sent anything on an idle connection. It has nothing
// to say between statements, so input there is a farewell: the error of a
// terminated backend, or the end of the stream from a server that stopped.
[[gnu::noinline]] bool idleConnHasInput(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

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
  [[gnu::noinline]] static void post(std::vector<Handler>& ready) {
    for (auto& h : ready) {
      asio::post(h.ex, [fn = std::move(*h.fn)]() mutable { std::move(fn)(); });
    }
    ready.clear();
  }

  // A connection handed to statement waiters: driven on the first one's loop.
  struct Drive {
    PoolConn* conn;
    std::vector<std::shared_ptr<Waiter>> batch;
  };

  // Hands a free connection to the first waiter, or keeps it idle. A
  // statement waiter takes the statement waiters right behind it along.
  void putLocked(PoolConn* c, std::vector<Handler>& ready, std::vector<PoolConn*>& doomed,
                 std::vector<Drive>& drives) {
    if (closed) {
      total--;
      doomed.push_back(c);
      return;
    }
    if (!waiters.empty()) {
      // The first in line, or, when connections follow their callers, the
      // first of the next few in line that runs on the loop already watching
      // this connection, which saves moving the watch. Those passed over
      // stay first, and are passed over at most kMaxPasses times.
      auto pick = waiters.begin();
      if (follow_callers && waiters.front()->passed < kMaxPasses) {
        const asio::execution_context* home = loopOf(c->sd->get_executor());
        auto end = waiters.begin() + std::min<std::ptrdiff_t>(waiters.size(), kLoopWindow);
        auto same = std::find_if(waiters.begin(), end, [&](auto& x) { return x->loop == home; });
        if (same != end) {
          for (auto it = waiters.begin(); it != same; ++it) (*it)->passed++;
          pick = same;
        }
      }
      auto w = *pick;
      waiters.erase(pick);
      acquired++;
      if (w->statements) {
        Drive d{c, {std::move(w)}};
        takeBatchLocked(d.batch);
        drives.push_back(std::move(d));
        return;
      }
      w->done = true;
      w->conn = c;
      if (w->handler) {
        ready.push_back(std::move(*w->handler));
        w->handler.reset();
      }
      return;
    }
    c->sat_idle = true;
    idle.push_back(c);
  }

  // Takes an idle connection out of the list: the most recently used one
  // already watched by `loop` (when connections follow their callers), else
  // the most recently used one.
  PoolConn* takeIdleLocked(const asio::execution_context* loop) {
    auto it = !loop ? idle.rend() : std::find_if(idle.rbegin(), idle.rend(), [&](PoolConn* x) {
      return loopOf(x->sd->get_executor()) == loop;
    });
    if (it == idle.rend()) it = idle.rbegin();
    PoolConn* c = *it;
    idle.erase(std::next(it).base());
    acquired++;
    return c;
  }

  // Whether `c` is to be pinged before it serves: it was last used a while
  // ago, or the server has spoken on it while it sat idle.
  // Either way the connection is no longer idle.
  static bool needsPing(PoolConn& c) {
    const bool sat_idle = std::exchange(c.sat_idle, false);
    if (Clock::now() - c.last_used > kPingIdle) return true;
    return sat_idle && idleConnHasInput(PQsocket(c.pg));
  }

  // The statement waiters at the front of the line join `batch` (whose
  // first member is already out of line), and all are marked as sent.
  void takeBatchLocked(std::vector<std::shared_ptr<Waiter>>& batch) {
    // A connection takes its share of the line: as many as would wait for
    // it anyway, were each connection to take one caller at a time. So slow
    // statements still spread over every connection, and while more can be
    // opened nobody waits behind another. A simple query runs its statements
    // as one transaction, where one caller's failure would undo another's:
    // one caller at a time there.
    size_t cap = 1;
    if (cfg.exec_mode != ExecMode::kSimpleProtocol && total >= cfg.max_conns) {
      size_t line = batch.size() + waiters.size();
      size_t conns = static_cast<size_t>(std::max(cfg.max_conns, 1));
      cap = std::min(kMaxBatch, (line + conns - 1) / conns);
    }
    // When connections follow their callers, the batch takes the callers on
    // the loop it is driven on: their replies then wake no other thread.
    // Those passed over keep their place, up to kMaxPasses times; one passed
    // over that often ends the batch, and the next connection serves it.
    const asio::execution_context* home = follow_callers ? batch.front()->loop : nullptr;
    auto it = waiters.begin();
    for (std::ptrdiff_t looked = 0;
         batch.size() < cap && it != waiters.end() && (*it)->statements && looked < kLoopWindow;) {
      if ((*it)->loop != home) {
        if ((*it)->passed >= kMaxPasses) break;
        (*it)->passed++;
        ++it;
        looked++;
        continue;
      }
      batch.push_back(std::move(*it));
      it = waiters.erase(it);
    }
    auto b = std::make_shared<Batch>();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    b->ctx = std::move(ctx);
    b->cancel = std::move(cancel);
    b->live = static_cast<int>(batch.size());
    for (auto& w : batch) w->batch = b;
  }

  void finishWaiterLocked(const std::shared_ptr<Waiter>& w, const Error& err,
                          std::vector<Handler>& ready) {
    if (w->done) return;
    if (w->batch) {
      // Its statements are out: it stops waiting for them, and once nobody
      // in the batch waits, the connection's wait is cut short (and its
      // statement cancelled on the server).
      w->err = AbandonedError(err);
      if (--w->batch->live == 0) w->batch->cancel();
    } else {
      for (auto it = waiters.begin(); it != waiters.end(); ++it)
        if (*it == w) {
          waiters.erase(it);
          break;
        }
      w->err = err;
    }
    w->done = true;
    if (w->handler) {
      ready.push_back(std::move(*w->handler));
      w->handler.reset();
    }
  }

  // Opens connections for waiters that no opening serves yet.
  void maybeOpenLocked() {
    while (!closed && static_cast<int>(waiters.size()) > opening && total < cfg.max_conns) {
      startOpenLocked(waiters[opening]);
    }
  }

  // The thread keeps only a weak reference to the waiter it opens for: were it
  // to hold the last one, a connection handed to that waiter would be closed
  // on the thread, perhaps after the io_context is gone.
  void startOpenLocked(const std::shared_ptr<Waiter>& w) {
    total++;
    opening++;
    opening_threads++;
    std::thread([st = shared_from_this(), w = std::weak_ptr<Waiter>(w)] {
      st->openOne(w);
      // libpq's password exchange leaves OpenSSL state in this thread, which
      // OpenSSL frees only as the thread ends, after the count below: the
      // process may end first (a pool's destruction waits for the count),
      // and the state would be lost. Free it before reporting done.
      OPENSSL_thread_stop();
      {
        std::lock_guard lk(st->mu);
        st->opening_threads--;
      }
      st->threads_done.notify_all();
    }).detach();
  }

  void openOne(const std::weak_ptr<Waiter>& w) {
    auto r = OpenConnection(cfg, abort_fd);
    PGconn* late = nullptr;  // opened after Close: closed below, outside the lock
    {
      std::lock_guard lk(mu);
      if (closed) {
        // Close counted this opening out; nothing of Asio may be touched now.
        if (r.Ok()) late = *r;
      } else {
        opening--;
        Error err = r.Ok() ? Error() : r.error();
        PoolConn* c = r.Ok() ? wrapLocked(*r, err) : nullptr;
        std::vector<Handler> ready;
        std::vector<Drive> drives;
        if (c) {
          std::vector<PoolConn*> doomed;  // stays empty while the pool is open
          putLocked(c, ready, doomed, drives);
        } else {
          total--;
          failOpeningLocked(w, err, ready);
        }
        maybeOpenLocked();
        // Posted under the lock: Close cannot run meanwhile, so the io_context
        // is still there.
        post(ready);
        startDrives(drives);
      }
    }
    if (late) PQfinish(late);
  }

  // A new connection with its socket watched through Asio; null, with `err`
  // set, when that fails.
  PoolConn* wrapLocked(PGconn* pg, Error& err) {
    auto c = std::make_unique<PoolConn>();
    c->pg = pg;
    auto fd = dupSocket(PQsocket(pg));
    if (!fd.Ok()) {
      err = Error::New("cannot watch connection: " + fd.error().Message());
      return nullptr;
    }
    try {
      c->sd = std::make_unique<asio::posix::stream_descriptor>(ex, *fd);
    } catch (const std::exception& e) {
      ::close(*fd);
      err = Error::New(std::string("cannot watch connection: ") + e.what());
      return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    c->tcp = ::getsockname(PQsocket(pg), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
             (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
    c->created = c->last_used = Clock::now();
    c->expires = c->created + cfg.max_conn_lifetime;
    if (cfg.max_conn_lifetime_jitter.count() > 0) {
      std::uniform_int_distribution<int64_t> d(0, cfg.max_conn_lifetime_jitter.count());
      c->expires += std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d(rng)));
    }
    return c.release();
  }

  // A failed opening: the caller it was opened for hears why, if it still
  // waits; failing that, the first in line. The waiter is looked up among
  // those in line by ownership instead of by locking `w`.
  void failOpeningLocked(const std::weak_ptr<Waiter>& w, const Error& err,
                         std::vector<Handler>& ready) {
    std::shared_ptr<Waiter> target;
    for (auto& x : waiters) {
      if (!x.owner_before(w) && !w.owner_before(x)) {
        target = x;
        break;
      }
    }
    if (!target && !waiters.empty() && err != ErrClosedPool) target = waiters.front();
    // Should `target` end up the waiter's last owner, the waiter has no
    // connection, and freeing it takes no lock and frees nothing of Asio.
    if (target) finishWaiterLocked(target, err, ready);
  }

  [[gnu::noinline]] void failWaiter(const std::shared_ptr<Waiter>& w, const Error& err) {
    std::vector<Handler> ready;
    {
      std::lock_guard lk(mu);
      finishWaiterLocked(w, err, ready);
    }
    post(ready);
  }

  // Takes back a connection from its user. When `next` is given (by the
  // connection's driver) and the connection is to serve statement waiters
  // next, they are put there for the driver to go on with; true then.
  [[gnu::noinline]] bool release(PoolConn* c, bool discard,
                                 std::vector<std::shared_ptr<Waiter>>* next = nullptr) {
    std::vector<Handler> ready;
    std::vector<PoolConn*> doomed;
    std::vector<Drive> drives;
    auto now = Clock::now();
    bool bad = discard || PQstatus(c->pg) != CONNECTION_OK ||
               PQtransactionStatus(c->pg) != PQTRANS_IDLE || now >= c->expires;
    bool more = false;
    {
      std::lock_guard lk(mu);
      acquired--;
      if (bad || closed) {
        total--;
        doomed.push_back(c);
        maybeOpenLocked();
      } else {
        c->last_used = now;
        putLocked(c, ready, doomed, drives);
        if (next != nullptr && !drives.empty()) {
          *next = std::move(drives.back().batch);
          drives.pop_back();
          more = true;
        }
      }
    }
    post(ready);
    startDrives(drives);
    for (PoolConn* d : doomed) delete d;
    return more;
  }

  // Statement waiters whose connection failed before their statements went
  // out go back to the front of the line, in their order, and are served by
  // idle connections or new ones.
  [[gnu::noinline]] void requeue(std::vector<std::shared_ptr<Waiter>>& batch) {
    std::vector<Handler> ready;
    std::vector<PoolConn*> doomed;
    std::vector<Drive> drives;
    {
      std::lock_guard lk(mu);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        auto& w = *it;
        w->batch.reset();
        if (w->done) continue;
        if (closed) {
          finishWaiterLocked(w, ErrClosedPool, ready);
        } else {
          waiters.push_front(w);
        }
      }
      while (!closed && !waiters.empty() && !idle.empty()) {
        PoolConn* c = idle.back();
        idle.pop_back();
        putLocked(c, ready, doomed, drives);
      }
      maybeOpenLocked();
    }
    post(ready);
    startDrives(drives);
    for (PoolConn* d : doomed) delete d;
  }

  // Closes idle connections past their lifetime or idle time (keeping the
  // minimum), then opens connections up to the minimum. False once closed.
  bool healthCheck() {
    std::vector<PoolConn*> doomed;
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        PoolConn* c = *it;
        bool expired = now >= c->expires;
        bool idleTooLong = now - c->last_used >= cfg.max_conn_idle_time && total > cfg.min_conns;
        if (expired || idleTooLong) {
          doomed.push_back(c);
          it = idle.erase(it);
          total--;
        } else {
          ++it;
        }
      }
      ensureMinLocked();
    }
    for (PoolConn* c : doomed) delete c;
    return true;
  }

  void ensureMinLocked() {
    int target = std::min(cfg.min_conns, cfg.max_conns);
    while (!closed && total < target) startOpenLocked(nullptr);
  }

  asio::awaitable<void> waitOn(std::shared_ptr<Waiter> w) {
    auto self = shared_from_this();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [self, w](auto handler) {
          std::unique_lock lk(self->mu);
          if (w->done) {
            lk.unlock();
            asio::post(std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, self->ex);
          w->handler.emplace();
          w->handler->ex = ex;
          w->handler->fn.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }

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
  static const asio::execution_context* loopOf(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context);
  }

  // Moves the connection's socket watch to the caller's event loop, so that
  // its readiness wakes the caller's own thread rather than another loop's,
  // which would then have to hand the completion over. Only for a connection
  // with no wait in progress (one just leased).
  static void moveToLoop(PoolConn& c, const asio::any_io_executor& ex) {
    if (loopOf(c.sd->get_executor()) == loopOf(ex)) return;
    int fd = c.sd->release();
    c.sd = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
  }

  asio::awaitable<core::Result<Lease>> acquire(core::ContextPtr ctx) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    const bool follow = follow_callers;
    const asio::execution_context* loop = follow ? loopOf(ex) : nullptr;
    for (;;) {
      if (auto why = ctx->Err()) co_return why;
      PoolConn* c = nullptr;
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lk(mu);
        if (closed) co_return ErrClosedPool;
        if (!idle.empty()) {
          c = takeIdleLocked(loop);
        } else {
          w = std::make_shared<Waiter>();
          w->st = self;
          w->loop = loop;
          waiters.push_back(w);
          maybeOpenLocked();
        }
      }
      if (w) {
        core::Registration reg = ctx->OnDone([weak = weak_from_this(), w](const Error& why) {
          if (auto st = weak.lock()) st->failWaiter(w, why);
        });
        co_await waitOn(w);
        reg.Reset();
        std::lock_guard lk(mu);
        if (w->err) co_return w->err;
        c = std::exchange(w->conn, nullptr);
      }
      Lease lease(self, c);
      if (follow) moveToLoop(*c, ex);
      // Recently used and silent since: handed out as it is. Otherwise
      // pinged first.
      if (!needsPing(*c)) co_return lease;
      core::ContextCancellation cc(ctx, ex);
      Io io{*c, ctx, cc};
      auto r = co_await SimpleQuery(io, "-- ping");
      if (r.Ok()) co_return lease;
      lease.Discard(true);
      if (auto why = ctx->Err()) co_return why;
      // A broken connection: close it and take or open another.
    }
  }

  // Runs fn on a leased connection, closing it if the statement was abandoned.
  // R is what fn's awaitable gives: an Error or a Result.
  template <class R, class Fn>
  asio::awaitable<R> withConn(core::ContextPtr ctx, Fn fn) {
    auto lease = co_await acquire(ctx);
    if (!lease.Ok()) co_return R(lease.error());
    auto ex = co_await asio::this_coro::executor;
    core::ContextCancellation cc(ctx, ex);
    Io io{lease->conn(), ctx, cc};
    R r = co_await fn(io);
    if (io.discard) lease->Discard(true);
    co_return r;
  }

  // A held connection given back inside a transaction: ROLLBACK is sent on
  // its own loop, and it rejoins the pool once the server has answered, or
  // is closed when it cannot be rolled back within kRollbackTime.
  [[gnu::noinline]] void rollBackThenRelease(PoolConn* c) {
    bool open;
    {
      std::lock_guard lk(mu);
      open = !closed;
    }
    if (!open) {
      release(c, true);
      return;
    }
    asio::co_spawn(c->sd->get_executor(), rollBack(shared_from_this(), c), asio::detached);
  }

  static asio::awaitable<void> rollBack(std::shared_ptr<State> self, PoolConn* c) {
    Driven held{self.get(), c};
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kRollbackTime);
    auto ex = co_await asio::this_coro::executor;
    core::ContextCancellation cc(ctx, ex);
    Io io{*c, ctx, cc};
    auto r = co_await SimpleQuery(io, "ROLLBACK");
    bool keep = r.Ok() && !io.discard && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
    if (!keep && PQtransactionStatus(c->pg) == PQTRANS_ACTIVE) CancelOnServer(c->pg);
    held.c = nullptr;
    self->release(c, !keep);
  }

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

  [[gnu::noinline]] void startDrives(std::vector<Drive>& drives) {
    for (auto& d : drives) {
      asio::any_io_executor ex = d.batch.front()->ex;
      asio::co_spawn(ex, drive(shared_from_this(), d.conn, std::move(d.batch)), asio::detached);
    }
    drives.clear();
  }

  static asio::awaitable<void> drive(std::shared_ptr<State> self, PoolConn* c,
                                     std::vector<std::shared_ptr<Waiter>> batch) {
    Driven held{self.get(), c};
    auto ex = co_await asio::this_coro::executor;
    if (self->follow_callers) moveToLoop(*c, ex);
    for (;;) {
      bool keep = co_await self->runBatch(*c, batch, ex);
      batch.clear();
      held.c = nullptr;
      if (!self->release(c, !keep, &batch)) co_return;
      held.c = c;
    }
  }

  // Runs the batch's statements on `c` and gives each waiter its results;
  // false when the connection is not to be used again. When it is found
  // broken before anything went out, the waiters go back in line, to be
  // served by another.
  asio::awaitable<bool> runBatch(PoolConn& c, std::vector<std::shared_ptr<Waiter>>& batch,
                                 const asio::any_io_executor& ex) {
    std::shared_ptr<Batch> b = batch.front()->batch;
    core::ContextCancellation cc(b->ctx, ex);
    Io io{c, b->ctx, cc};
    // A connection idle for a while, or one the server has spoken on while
    // idle, is pinged first, as a leased one is.
    if (needsPing(c)) {
      auto r = co_await SimpleQuery(io, "-- ping");
      if (!r.Ok()) {
        if (PQtransactionStatus(c.pg) == PQTRANS_ACTIVE) CancelOnServer(c.pg);
        if (!b->ctx->Err()) requeue(batch);
        co_return false;
      }
    }
    // The statements of those still waiting, and where each one's begin.
    std::vector<const Statement*> stmts;
    std::vector<size_t> first;
    {
      std::lock_guard lk(mu);
      for (auto& w : batch) {
        first.push_back(stmts.size());
        if (w->done) continue;  // gave up in the meantime
        for (const Statement& st : w->stmts) stmts.push_back(&st);
      }
    }
    first.push_back(stmts.size());
    std::vector<QueryResult> out(stmts.size());
    std::vector<Error> errs(stmts.size());
    // Each waiter hears as soon as its last statement is settled, or, for
    // those left when the connection fails, with that failure.
    size_t next = 0;  // the first waiter not yet told
    auto tell = [&](size_t upto, const Error& all) {
      std::vector<Handler> ready;
      {
        std::lock_guard lk(mu);
        for (; next < upto; next++) {
          Waiter& w = *batch[next];
          if (w.done) continue;
          Error err = all;
          for (size_t k = first[next]; k < first[next + 1] && !err; k++) err = errs[k];
          if (err) {
            w.err = std::move(err);
          } else {
            w.results.assign(std::make_move_iterator(out.begin() + first[next]),
                             std::make_move_iterator(out.begin() + first[next + 1]));
          }
          w.done = true;
          w.batch->live--;
          if (w.handler) {
            ready.push_back(std::move(*w.handler));
            w.handler.reset();
          }
        }
      }
      post(ready);
    };
    std::function<void(size_t)> settled = [&](size_t i) {
      size_t upto = next;
      while (upto < batch.size() && first[upto + 1] <= i + 1) upto++;
      if (upto > next) tell(upto, Error());
    };
    Error all;
    if (!stmts.empty()) all = co_await Pipeline(io, cfg, stmts, out, errs, settled);
    if (io.discard && PQtransactionStatus(c.pg) == PQTRANS_ACTIVE) CancelOnServer(c.pg);
    tell(batch.size(), all);
    co_return !io.discard;
  }

  // Query and QueryBatch: the statements' results, in order, or the first error.
  asio::awaitable<core::Result<std::vector<QueryResult>>> run(core::ContextPtr ctx,
                                                              std::vector<Statement> stmts) {
    if (auto why = ctx->Err()) co_return why;
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>();
    w->st = self;
    w->statements = true;
    w->ex = ex;
    w->ctx = ctx;
    w->stmts = std::move(stmts);
    w->loop = follow_callers ? loopOf(ex) : nullptr;
    PoolConn* c = nullptr;
    {
      std::lock_guard lk(mu);
      if (closed) co_return ErrClosedPool;
      if (!idle.empty()) {
        c = takeIdleLocked(w->loop);
        std::vector<std::shared_ptr<Waiter>> one{w};
        takeBatchLocked(one);
      } else {
        waiters.push_back(w);
        maybeOpenLocked();
      }
    }
    core::Registration reg = ctx->OnDone([weak = weak_from_this(), w](const Error& why) {
      if (auto st = weak.lock()) st->failWaiter(w, why);
    });
    if (c) {
      // Served on the caller's own coroutine; whoever lines up meanwhile is
      // served by a driver of its own once the connection is given back.
      Driven held{this, c};
      if (follow_callers) moveToLoop(*c, ex);
      std::vector<std::shared_ptr<Waiter>> batch{w};
      bool keep = co_await runBatch(*c, batch, ex);
      held.c = nullptr;
      release(c, !keep);
    }
    bool done;
    {
      std::lock_guard lk(mu);
      done = w->done;
    }
    if (!done) co_await waitOn(w);
    reg.Reset();
    std::lock_guard lk(mu);
    if (w->err) co_return w->err;
    co_return std::move(w->results);
  }
};

// The health check: a timer on a strand of its own. It lives apart from the
// state so that its Asio objects are freed by their own side, by the pool or
// by the handlers the io_context runs or destroys, never by an opening thread.
struct Pool::Health : std::enable_shared_from_this<Pool::Health> {
  Health(const asio::any_io_executor& ex, std::shared_ptr<State> s)
      : strand(asio::make_strand(ex)), timer(strand), st(std::move(s)) {}

  void schedule() {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(st->cfg.health_check_period));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->st->healthCheck()) self->schedule();
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<State> st;
};

Waiter::~Waiter() {
  if (conn == nullptr) return;
  if (auto s = st.lock())
    s->release(conn, false);
  else
    delete conn;
}

namespace {

// A pool connection held by a Conn. Its destruction gives the connection
// back: as it is when idle, after a ROLLBACK when inside a transaction, and
// closed (what it runs cancelled on the server) when mid-COPY or broken.
class HeldLink final : public detail::Link {
 public:
  HeldLink(std::shared_ptr<Pool::State> st, PoolConn* c) : st_(std::move(st)), c_(c) {}
  ~HeldLink() override {
    PoolConn* c = c_;
    const bool clean = !broken && mode == Mode::kIdle && PQstatus(c->pg) == CONNECTION_OK;
    const PGTransactionStatusType ts = PQtransactionStatus(c->pg);
    if (clean && (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR)) {
      st_->rollBackThenRelease(c);
      return;
    }
    if (!clean && ts == PQTRANS_ACTIVE) CancelOnServer(c->pg);
    st_->release(c, !clean);
  }

  PGconn* pg() override { return c_->pg; }

  asio::awaitable<Error> Wait(const core::ContextPtr& ctx, bool write) override {
    auto ex = co_await asio::this_coro::executor;
    core::ContextCancellation cc(ctx, ex);
    Io io{*c_, ctx, cc};
    Error e = co_await io.wait(write ? asio::posix::descriptor_base::wait_write
                                     : asio::posix::descriptor_base::wait_read);
    if (e) {
      if (auto why = ctx->Err()) co_return Abandon(why);
      co_return Fail(e);
    }
    co_return Error();
  }

  asio::awaitable<core::Result<QueryResult>> Query(const core::ContextPtr& ctx, std::string sql,
                                                   std::vector<std::string> params) override {
    auto ex = co_await asio::this_coro::executor;
    core::ContextCancellation cc(ctx, ex);
    Io io{*c_, ctx, cc};
    Statement st(std::move(sql), std::move(params));
    const Statement* one[] = {&st};
    QueryResult out[1];
    Error errs[1];
    Error all = co_await Pipeline(io, st_->cfg, one, out, errs, {});
    if (io.discard) {
      Break(all ? all : errs[0] ? errs[0] : Error::New("connection lost"));
    }
    if (all) co_return all;
    if (errs[0]) co_return errs[0];
    co_return std::move(out[0]);
  }

  asio::awaitable<Error> Exec(const core::ContextPtr& ctx, const std::string& sql) override {
    auto ex = co_await asio::this_coro::executor;
    core::ContextCancellation cc(ctx, ex);
    Io io{*c_, ctx, cc};
    auto r = co_await SimpleQuery(io, sql);
    if (io.discard) Break(r.Ok() ? Error::New("connection lost") : r.error());
    co_return r.error();
  }

 private:
  std::shared_ptr<Pool::State> st_;
  PoolConn* c_;
};

}  // namespace

asio::awaitable<core::Result<Conn>> Pool::Acquire(core::ContextPtr ctx) {
  auto st = st_;
  auto lease = co_await st->acquire(std::move(ctx));
  if (!lease.Ok()) co_return lease.error();
  co_return Conn(std::make_shared<HeldLink>(st, lease->Take()));
}

std::shared_ptr<Pool> Pool::New(asio::any_io_executor ex, Config cfg) {
  auto st = std::make_shared<State>(ex, std::move(cfg));
  auto health = std::make_shared<Health>(ex, st);
  {
    std::lock_guard lk(st->mu);
    st->ensureMinLocked();
  }
  asio::post(health->strand, [health] { health->schedule(); });
  return std::shared_ptr<Pool>(new Pool(std::move(st), std::move(health)));
}

// The owner lets go of the pool when start-up fails or the process ends, not
// on the event loop. Close itself does not wait; here openings get a moment
// to see the abort and end, so that none outlives the program's own objects
// (static ones included) by more than a stalled name lookup.
Pool::~Pool() {
  Close();
  std::unique_lock lk(st_->mu);
  st_->threads_done.wait_for(lk, std::chrono::seconds(2),
                             [&] { return st_->opening_threads == 0; });
}

void Pool::Close() {
  std::vector<PoolConn*> doomed;
  std::vector<Handler> ready;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    doomed.swap(st_->idle);
    st_->total -= static_cast<int>(doomed.size());
    // Openings under way are counted out now and not waited for: they see
    // the abort (at once, unless inside name resolution or reading a file)
    // and end on their own threads, closing what they opened.
    st_->total -= st_->opening;
    st_->opening = 0;
    while (!st_->waiters.empty())
      st_->finishWaiterLocked(st_->waiters.front(), ErrClosedPool, ready);
    // The executor is let go here, while the io_context still exists: the
    // state may be freed later by an opening thread.
    st_->ex = asio::any_io_executor();
  }
  uint64_t one = 1;
  if (::write(st_->abort_fd, &one, sizeof one) < 0) {
    // The eventfd cannot be full after one write; nothing to do.
  }
  State::post(ready);
  for (PoolConn* c : doomed) delete c;
  asio::post(health_->strand, [h = health_] { h->timer.cancel(); });
}

void Pool::FollowCallers(bool on) { st_->follow_callers = on; }

PoolStats Pool::Stat() const {
  std::lock_guard lk(st_->mu);
  PoolStats s;
  s.total = st_->total;
  s.idle = static_cast<int>(st_->idle.size());
  s.acquired = st_->acquired;
  s.opening = st_->opening;
  return s;
}

const Config& Pool::config() const { return st_->cfg; }

asio::awaitable<core::Result<QueryResult>> Pool::Query(core::ContextPtr ctx, std::string sql,
                                                       std::vector<std::string> params,
                                                       Planning planning) {
  std::vector<Statement> stmts;
  stmts.emplace_back(std::move(sql), std::move(params), planning);
  auto r = co_await st_->run(std::move(ctx), std::move(stmts));
  if (!r.Ok()) co_return r.error();
  co_return std::move(r->front());
}

asio::awaitable<core::Result<std::vector<QueryResult>>> Pool::QueryBatch(
    core::ContextPtr ctx, std::vector<Statement> stmts) {
  co_return co_await st_->run(std::move(ctx), std::move(stmts));
}

asio::awaitable<Error> Pool::Exec(core::ContextPtr ctx, std::string sql) {
  auto st = st_;
  auto r = co_await st->withConn<core::Result<std::vector<QueryResult>>>(
      std::move(ctx), [&sql](Io& io) { return SimpleQuery(io, sql); });
  co_return r.error();
}

asio::awaitable<Error> Pool::Ping(core::ContextPtr ctx) {
  co_return co_await Exec(std::move(ctx), "-- ping");
}

}  // namespace veldrin::pg
