#include "lib/pg/conn.hpp"

#include <libpq-fe.h>

#include <algorithm>

#include "lib/pg/link.hpp"

namespace veldrin::pg {

namespace asio = boost::asio;
using core::Error;
using detail::DropsConnection;
using detail::Link;

namespace {

// libpq is handed at most this much at once, and its buffer is emptied into
// the socket once this much has been handed to it: so it holds at most about
// twice this, whatever the size of the caller's chunks.
constexpr uint64_t kFlushAt = 64 * 1024;
// What each CopyData message adds to its payload in libpq's buffer.
constexpr uint64_t kMessageHead = 5;

const Error ErrNoCopy = Error::New("no COPY in progress");
const Error ErrCopyRunning = Error::New("COPY in progress");
const Error ErrNotHeld = Error::New("connection not held");

// Whether the link may serve a call of the COPY `id` in `mode`.
Error copyCheck(const std::shared_ptr<Link>& link, uint64_t id, Link::Mode mode) {
  if (link == nullptr) return ErrNotHeld;
  if (link->broken) return link->broken;
  if (link->mode != mode || link->copy_id != id) return ErrNoCopy;
  return Error();
}

// Hands libpq's buffer to the socket, waiting while the socket is full.
asio::awaitable<Error> drain(Link& link, const core::ContextPtr& ctx) {
  for (;;) {
    int f = PQflush(link.pg());
    if (f == 0) co_return Error();
    if (f < 0) co_return link.ConnError();
    if (auto e = co_await link.Wait(ctx, true)) co_return e;
    if (!PQconsumeInput(link.pg())) co_return link.ConnError();
  }
}

// The next result of the statement under way (null once there are no more),
// waiting for it without blocking.
asio::awaitable<Error> nextResult(Link& link, const core::ContextPtr& ctx, PGresult** out) {
  while (PQisBusy(link.pg())) {
    if (auto e = co_await link.Wait(ctx, false)) co_return e;
    if (!PQconsumeInput(link.pg())) co_return link.ConnError();
  }
  *out = PQgetResult(link.pg());
  co_return Error();
}

bool failed(ExecStatusType s) {
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}

// Reads the results of a statement up to its end: the first error, else the
// last command's result in `last` (when given).
asio::awaitable<Error> finishStatement(Link& link, const core::ContextPtr& ctx, QueryResult* last) {
  Error first;
  for (;;) {
    PGresult* r = nullptr;
    if (auto e = co_await nextResult(link, ctx, &r)) co_return e;
    if (r == nullptr) break;
    QueryResult qr(r);
    ExecStatusType s = PQresultStatus(r);
    if (failed(s)) {
      if (!first) first = ServerError(r);
      if (DropsConnection(qr.SqlState())) link.Break(first);
    } else if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      // Another COPY would need its data read or sent: not for this caller.
      co_return link.Fail(Error::New("unexpected COPY"));
    } else if (last != nullptr) {
      *last = std::move(qr);
    }
  }
  if (PQstatus(link.pg()) != CONNECTION_OK) co_return link.ConnError();
  co_return first;
}

}  // namespace

Conn::Conn() = default;
Conn::Conn(std::shared_ptr<Link> link) : link_(std::move(link)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

void Conn::Release() { link_.reset(); }

asio::awaitable<core::Result<QueryResult>> Conn::Query(core::ContextPtr ctx, std::string sql,
                                                       std::vector<std::string> params) {
  if (!link_) co_return ErrNotHeld;
  if (link_->broken) co_return link_->broken;
  if (link_->mode != Link::Mode::kIdle) co_return ErrCopyRunning;
  co_return co_await link_->Query(ctx, std::move(sql), std::move(params));
}

asio::awaitable<Error> Conn::Exec(core::ContextPtr ctx, std::string sql) {
  if (!link_) co_return ErrNotHeld;
  if (link_->broken) co_return link_->broken;
  if (link_->mode != Link::Mode::kIdle) co_return ErrCopyRunning;
  co_return co_await link_->Exec(ctx, sql);
}

// Sends the COPY statement and waits for the server to enter the COPY; the
// new COPY's number.
asio::awaitable<core::Result<uint64_t>> Conn::startCopy(const core::ContextPtr& ctx,
                                                        const std::string& sql, bool in) {
  if (!link_) co_return ErrNotHeld;
  Link& link = *link_;
  if (link.broken) co_return link.broken;
  if (link.mode != Link::Mode::kIdle) co_return ErrCopyRunning;
  if (auto why = ctx->Err()) co_return link.Abandon(why);
  PGconn* pg = link.pg();
  // The extended protocol takes exactly one statement: no other statement
  // can run before the COPY or after it in the same message.
  if (!PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    co_return link.ConnError();
  if (auto e = co_await drain(link, ctx)) co_return e;
  PGresult* r = nullptr;
  if (auto e = co_await nextResult(link, ctx, &r)) co_return e;
  if (r == nullptr) co_return link.Fail(Error::New("no result for the COPY statement"));
  const ExecStatusType want = in ? PGRES_COPY_IN : PGRES_COPY_OUT;
  ExecStatusType s = PQresultStatus(r);
  QueryResult head(r);
  if (s == want) {
    link.mode = in ? Link::Mode::kCopyIn : Link::Mode::kCopyOut;
    co_return ++link.copy_id;
  }
  Error err = in ? Error::New("not a COPY FROM STDIN statement")
                 : Error::New("not a COPY TO STDOUT statement");
  if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
    // The other direction: its data cannot be left half read or unsent.
    co_return link.Fail(err);
  }
  if (failed(s)) {
    err = ServerError(r);
    if (DropsConnection(head.SqlState())) link.Break(err);
  }
  if (auto e = co_await finishStatement(link, ctx, nullptr)) co_return e;
  co_return err;
}

asio::awaitable<core::Result<CopyWriter>> Conn::CopyIn(core::ContextPtr ctx, std::string sql) {
  auto id = co_await startCopy(ctx, sql, true);
  if (!id.Ok()) co_return id.error();
  co_return CopyWriter(link_, *id);
}

asio::awaitable<core::Result<CopyReader>> Conn::CopyOut(core::ContextPtr ctx, std::string sql) {
  auto id = co_await startCopy(ctx, sql, false);
  if (!id.Ok()) co_return id.error();
  co_return CopyReader(link_, *id);
}

asio::awaitable<Error> CopyWriter::Write(core::ContextPtr ctx, std::string_view data) {
  std::shared_ptr<Link> held = link_.lock();
  if (auto e = copyCheck(held, id_, Link::Mode::kCopyIn)) co_return e;
  Link& link = *held;
  if (auto why = ctx->Err()) co_return link.Abandon(why);
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), kFlushAt);
    int r = PQputCopyData(link.pg(), data.data(), static_cast<int>(n));
    if (r < 0) co_return link.ConnError();
    if (r > 0) {
      data.remove_prefix(n);
      pending_ += n + kMessageHead;
    }
    // libpq's buffer is emptied once enough went in (or when it could not
    // take the piece): a stalled server then stalls the writer.
    if (r == 0 || pending_ >= kFlushAt) {
      if (auto e = co_await drain(link, ctx)) co_return e;
      pending_ = 0;
    }
  }
  co_return Error();
}

asio::awaitable<core::Result<int64_t>> CopyWriter::Finish(core::ContextPtr ctx) {
  std::shared_ptr<Link> held = link_.lock();
  if (auto e = copyCheck(held, id_, Link::Mode::kCopyIn)) co_return e;
  Link& link = *held;
  if (auto why = ctx->Err()) co_return link.Abandon(why);
  for (;;) {
    int r = PQputCopyEnd(link.pg(), nullptr);
    if (r < 0) co_return link.ConnError();
    if (auto e = co_await drain(link, ctx)) co_return e;
    if (r > 0) break;
  }
  pending_ = 0;
  link.mode = Link::Mode::kIdle;
  QueryResult last;
  if (auto e = co_await finishStatement(link, ctx, &last)) co_return e;
  co_return last.RowsAffected();
}

asio::awaitable<Error> CopyWriter::Abort(core::ContextPtr ctx, std::string reason) {
  std::shared_ptr<Link> held = link_.lock();
  if (auto e = copyCheck(held, id_, Link::Mode::kCopyIn)) co_return e;
  Link& link = *held;
  if (auto why = ctx->Err()) co_return link.Abandon(why);
  for (;;) {
    int r = PQputCopyEnd(link.pg(), reason.c_str());
    if (r < 0) co_return link.ConnError();
    if (auto e = co_await drain(link, ctx)) co_return e;
    if (r > 0) break;
  }
  pending_ = 0;
  link.mode = Link::Mode::kIdle;
  // The server answers with the COPY's failure ("COPY from stdin failed:
  // <reason>"), which is what was asked for: only a failed connection (which
  // breaks the link) is an error here.
  (void)co_await finishStatement(link, ctx, nullptr);
  co_return link.broken;
}

asio::awaitable<core::Result<std::optional<std::string>>> CopyReader::Next(core::ContextPtr ctx) {
  if (done_) co_return std::optional<std::string>();
  std::shared_ptr<Link> held = link_.lock();
  if (auto e = copyCheck(held, id_, Link::Mode::kCopyOut)) co_return e;
  Link& link = *held;
  if (auto why = ctx->Err()) co_return link.Abandon(why);
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(link.pg(), &buf, 1);
    if (n > 0) {
      std::optional<std::string> row(std::in_place, buf, static_cast<size_t>(n));
      PQfreemem(buf);
      co_return row;
    }
    if (n == 0) {
      if (auto e = co_await link.Wait(ctx, false)) co_return e;
      if (!PQconsumeInput(link.pg())) co_return link.ConnError();
      continue;
    }
    if (n == -2) co_return link.ConnError();
    // The end of the data: the statement's outcome follows.
    link.mode = Link::Mode::kIdle;
    done_ = true;
    if (auto e = co_await finishStatement(link, ctx, nullptr)) co_return e;
    co_return std::optional<std::string>();
  }
}

}  // namespace veldrin::pg
