// The pool's drivers: the coroutines that run statements on its connections
// (a lease for Exec, Ping and Acquire; batches of callers' statements for
// Query and QueryBatch, each batch driven on the first caller's loop), the
// ROLLBACK of a held connection given back inside a transaction, and the
// held connection behind Conn. The line they take connections from is in
// pool.cpp; the wire work in protocol.cpp.
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "lib/core/asio_context.hpp"
#include "lib/pg/link.hpp"
#include "lib/pg/pool_state.hpp"

namespace veldrin::pg {

using detail::Io;
using detail::Pipeline;
using detail::SimpleQuery;

namespace {

// How long a held connection given back inside a transaction may take to
// roll back before it is closed instead.
constexpr auto kRollbackTime = std::chrono::seconds(5);

}  // namespace

void Pool::State::moveToLoop(PoolConn& c, const asio::any_io_executor& ex) {
  if (loopOf(c.sd->get_executor()) == loopOf(ex)) return;
  int fd = c.sd->release();
  c.sd = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
}

asio::awaitable<core::Result<Pool::State::Lease>> Pool::State::acquire(core::ContextPtr ctx) {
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

template <class R, class Fn>
asio::awaitable<R> Pool::State::withConn(core::ContextPtr ctx, Fn fn) {
  auto lease = co_await acquire(ctx);
  if (!lease.Ok()) co_return R(lease.error());
  auto ex = co_await asio::this_coro::executor;
  core::ContextCancellation cc(ctx, ex);
  Io io{lease->conn(), ctx, cc};
  R r = co_await fn(io);
  if (io.discard) lease->Discard(true);
  co_return r;
}

[[gnu::noinline]] void Pool::State::rollBackThenRelease(PoolConn* c) {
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

asio::awaitable<void> Pool::State::rollBack(std::shared_ptr<State> self, PoolConn* c) {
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

[[gnu::noinline]] void Pool::State::startDrives(std::vector<Drive>& drives) {
  for (auto& d : drives) {
    asio::any_io_executor ex = d.batch.front()->ex;
    asio::co_spawn(ex, drive(shared_from_this(), d.conn, std::move(d.batch)), asio::detached);
  }
  drives.clear();
}

asio::awaitable<void> Pool::State::drive(std::shared_ptr<State> self, PoolConn* c,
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

asio::awaitable<bool> Pool::State::runBatch(PoolConn& c,
                                            std::vector<std::shared_ptr<Waiter>>& batch,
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

asio::awaitable<core::Result<std::vector<QueryResult>>> Pool::State::run(
    core::ContextPtr ctx, std::vector<Statement> stmts) {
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
