#include "lib/pg/pool.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>
#include <thread>

#include "lib/pg/connect.hpp"
#include "lib/pg/pool_state.hpp"

namespace veldrin::pg {

using Clock = std::chrono::steady_clock;
using detail::AbandonedError;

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

// A duplicate of `fd` (close-on-exec), or the system's reason why not. The
// call and its errno are read in one non-inlined function.
[[gnu::noinline]] core::Result<int> dupSocket(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Error::New(std::system_category().message(errno));
  return d;
}

// Whether the server has sent anything on an idle connection. It has nothing
// to say between statements, so input there is a farewell: the error of a
// terminated backend, or the end of the stream from a server that stopped.
[[gnu::noinline]] bool idleConnHasInput(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

[[gnu::noinline]] void Pool::State::post(std::vector<Handler>& ready) {
  for (auto& h : ready) {
    asio::post(h.ex, [fn = std::move(*h.fn)]() mutable { std::move(fn)(); });
  }
  ready.clear();
}

void Pool::State::putLocked(PoolConn* c, std::vector<Handler>& ready,
                            std::vector<PoolConn*>& doomed, std::vector<Drive>& drives) {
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

PoolConn* Pool::State::takeIdleLocked(const asio::execution_context* loop) {
  auto it = !loop ? idle.rend() : std::find_if(idle.rbegin(), idle.rend(), [&](PoolConn* x) {
    return loopOf(x->sd->get_executor()) == loop;
  });
  if (it == idle.rend()) it = idle.rbegin();
  PoolConn* c = *it;
  idle.erase(std::next(it).base());
  acquired++;
  return c;
}

bool Pool::State::needsPing(PoolConn& c) {
  const bool sat_idle = std::exchange(c.sat_idle, false);
  if (Clock::now() - c.last_used > kPingIdle) return true;
  return sat_idle && idleConnHasInput(PQsocket(c.pg));
}

void Pool::State::takeBatchLocked(std::vector<std::shared_ptr<Waiter>>& batch) {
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

void Pool::State::finishWaiterLocked(const std::shared_ptr<Waiter>& w, const Error& err,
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

void Pool::State::maybeOpenLocked() {
  while (!closed && static_cast<int>(waiters.size()) > opening && total < cfg.max_conns) {
    startOpenLocked(waiters[opening]);
  }
}

void Pool::State::startOpenLocked(const std::shared_ptr<Waiter>& w) {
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

void Pool::State::openOne(const std::weak_ptr<Waiter>& w) {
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

PoolConn* Pool::State::wrapLocked(PGconn* pg, Error& err) {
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

void Pool::State::failOpeningLocked(const std::weak_ptr<Waiter>& w, const Error& err,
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

[[gnu::noinline]] void Pool::State::failWaiter(const std::shared_ptr<Waiter>& w, const Error& err) {
  std::vector<Handler> ready;
  {
    std::lock_guard lk(mu);
    finishWaiterLocked(w, err, ready);
  }
  post(ready);
}

[[gnu::noinline]] bool Pool::State::release(PoolConn* c, bool discard,
                                            std::vector<std::shared_ptr<Waiter>>* next) {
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

[[gnu::noinline]] void Pool::State::requeue(std::vector<std::shared_ptr<Waiter>>& batch) {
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

bool Pool::State::healthCheck() {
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

void Pool::State::ensureMinLocked() {
  int target = std::min(cfg.min_conns, cfg.max_conns);
  while (!closed && total < target) startOpenLocked(nullptr);
}

asio::awaitable<void> Pool::State::waitOn(std::shared_ptr<Waiter> w) {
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

const asio::execution_context* Pool::State::loopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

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

detail::Waiter::~Waiter() {
  if (conn == nullptr) return;
  if (auto s = st.lock())
    s->release(conn, false);
  else
    delete conn;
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

}  // namespace veldrin::pg
