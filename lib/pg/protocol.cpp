#include "lib/pg/protocol.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lib/pg/interpolate.hpp"
#include "lib/pg/link.hpp"

namespace veldrin::pg::detail {

namespace asio = boost::asio;
using core::Error;

// Errors after which the connection is not used again: the server is going
// away (57P01 to 57P03), the connection failed (class 08, which a pooler
// also reports for its lost server connection), or the server no longer
// takes writes (25006: a primary demoted to a standby, or a pooler now
// pointing at one). A new connection goes through the connection string's
// hosts and target_session_attrs again, and so reaches the current primary.
bool DropsConnection(std::string_view sqlstate) {
  return sqlstate == "25006" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" ||
         sqlstate.substr(0, 2) == "08";
}

PoolConn::~PoolConn() {
  sd.reset();  // the duplicate: its watch ends and it is closed
  if (pg) PQfinish(pg);
}

// The error a caller gets when its context ends while the server is awaited.
Error AbandonedError(const Error& why) {
  if (why == core::ErrCanceled) return why;
  return Error::Wrap("timeout: " + why.Message(), why);
}

Error Io::connError() {
  discard = true;
  std::string m = FirstLine(PQerrorMessage(c.pg));
  return Error::New(m.empty() ? "connection lost" : m);
}

Error Io::beforeWait() {
  if (auto why = ctx->Err()) {
    discard = true;
    return AbandonedError(why);
  }
  return Error();
}

Error Io::afterWait(const boost::system::error_code& ec) {
  if (auto why = ctx->Err()) {
    discard = true;
    return AbandonedError(why);
  }
  if (ec) {
    discard = true;
    return Error::New(ec.message());
  }
  return Error();
}

asio::awaitable<Error> Io::wait(asio::posix::descriptor_base::wait_type t) {
  if (auto e = beforeWait()) co_return e;
  auto [ec] = co_await waitOp(t);
  co_return afterWait(ec);
}

asio::awaitable<Error> Io::flush() {
  for (;;) {
    int r = PQflush(c.pg);
    if (r == 0) co_return Error();
    if (r < 0) co_return connError();
    if (auto e = co_await wait(asio::posix::descriptor_base::wait_write)) co_return e;
    if (!PQconsumeInput(c.pg)) co_return connError();
  }
}

asio::awaitable<Error> Io::next(PGresult** out) {
  while (PQisBusy(c.pg)) {
    if (auto e = co_await wait(asio::posix::descriptor_base::wait_read)) co_return e;
    if (!PQconsumeInput(c.pg)) co_return connError();
  }
  *out = PQgetResult(c.pg);
  co_return Error();
}

Error Link::ConnError() {
  std::string m = FirstLine(PQerrorMessage(pg()));
  return Fail(Error::New(m.empty() ? "connection lost" : m));
}

Error Link::Abandon(const Error& why) { return Fail(AbandonedError(why)); }

namespace {

Error tooLate(const Error& why) {
  if (why == core::ErrCanceled) return why;
  return Error::Wrap("timeout: context already done: " + why.Message(), why);
}

void cacheInsert(PoolConn& c, int64_t capacity, const std::string& sql, const std::string& name) {
  c.lru.push_front(sql);
  c.stmts[sql] = {name, c.lru.begin()};
  while (static_cast<int64_t>(c.stmts.size()) > capacity) {
    const std::string& old = c.lru.back();
    auto it = c.stmts.find(old);
    c.to_deallocate.push_back(it->second.first);
    c.stmts.erase(it);
    c.lru.pop_back();
  }
}

void cacheDrop(PoolConn& c, const std::string& sql, bool deallocate) {
  auto it = c.stmts.find(sql);
  if (it == c.stmts.end()) return;
  if (deallocate) c.to_deallocate.push_back(it->second.first);
  c.lru.erase(it->second.second);
  c.stmts.erase(it);
}

bool preparedKnown(PoolConn& c, const std::string& sql) { return c.stmts.count(sql) > 0; }

// Holds a TCP connection's writes back (TCP_CORK) until released.
class Cork {
 public:
  Cork(PoolConn& c, bool wanted) : fd_(wanted && c.tcp ? PQsocket(c.pg) : -1) { set(1); }
  ~Cork() { Release(); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  void Release() {
    set(0);
    fd_ = -1;
  }

 private:
  void set(int on) {
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  int fd_;
};

}  // namespace

// Sends `sql` as one simple query and reads every result; the first error wins.
asio::awaitable<core::Result<std::vector<QueryResult>>> SimpleQuery(Io& io,
                                                                    const std::string& sql) {
  if (auto why = io.ctx->Err()) co_return tooLate(why);
  if (!PQsendQuery(io.c.pg, sql.c_str())) co_return io.connError();
  if (auto e = co_await io.flush()) co_return e;
  std::vector<QueryResult> results;
  Error first;
  for (;;) {
    PGresult* r = nullptr;
    if (auto e = co_await io.next(&r)) co_return e;
    if (r == nullptr) break;
    QueryResult qr(r);
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR) {
      if (!first) first = ServerError(r);
      if (DropsConnection(qr.SqlState())) io.discard = true;
    } else if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      io.discard = true;
      co_return Error::New("COPY is not supported");
    } else {
      results.push_back(std::move(qr));
    }
  }
  if (PQstatus(io.c.pg) != CONNECTION_OK) io.discard = true;
  if (first) co_return first;
  co_return results;
}

asio::awaitable<Error> Pipeline(Io& io, const Config& cfg, std::span<const Statement* const> stmts,
                                std::span<QueryResult> out, std::span<Error> errs,
                                const std::function<void(size_t)>& settled) {
  PoolConn& c = io.c;
  PGconn* pg = c.pg;
  if (auto why = io.ctx->Err()) co_return tooLate(why);
  // A value that cannot be written as a literal (one holding a NUL byte, or
  // bytes invalid in the client encoding) goes out apart from the text, as
  // in exec mode, so that the server judges it and refuses it with its own
  // error rather than the statement being sent with the value cut.
  std::string text;
  bool literal = cfg.exec_mode == ExecMode::kSimpleProtocol;
  for (size_t i = 0; literal && i < stmts.size(); i++) {
    auto t = Interpolate(pg, stmts[i]->sql, stmts[i]->params);
    literal = t.Ok();
    if (!text.empty()) text += ";\n";
    if (literal) text += *t;
  }
  if (literal) {
    auto r = co_await SimpleQuery(io, text);
    if (!r.Ok()) co_return r.error();
    if (r->size() != stmts.size()) co_return Error::New("expected one result per statement");
    std::move(r->begin(), r->end(), out.begin());
    for (size_t i = 0; i < stmts.size(); i++) settled(i);
    co_return Error();
  }
  bool useCache = cfg.exec_mode == ExecMode::kCacheStatement && cfg.statement_cache_capacity > 0;
  if (PQenterPipelineMode(pg) != 1) co_return io.connError();
  // libpq writes at every sync; with the socket corked, several statements
  // still reach the server in one segment, read with one wake-up.
  Cork cork(c, c.to_deallocate.size() + stmts.size() > 1);

  // What went out between two syncs, and what came back for it: the
  // prepare's result (if any), then the execution's.
  struct Unit {
    int cmds = 1;
    int stmt = -1;  // -1: a DEALLOCATE
    bool prepare = false;
    std::string name;  // of the prepared statement; empty when sent unnamed
    int got = 0;
    QueryResult res[2];
  };
  std::vector<Unit> units(c.to_deallocate.size() + stmts.size());
  size_t nunits = 0;
  for (auto& name : c.to_deallocate) {
    std::string q = "DEALLOCATE " + name;
    if (!PQsendQueryParams(pg, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQpipelineSync(pg)) {
      co_return io.connError();
    }
    nunits++;
  }
  c.to_deallocate.clear();
  std::unordered_map<std::string, std::string> preparing;  // in this batch
  std::vector<const char*> many;  // parameter values past the few kept inline
  for (size_t i = 0; i < stmts.size(); i++) {
    const Statement& st = *stmts[i];
    const char* few[8];
    const char** values = few;
    int n = static_cast<int>(st.params.size());
    if (st.params.size() > std::size(few)) {
      many.resize(st.params.size());
      values = many.data();
    }
    for (size_t k = 0; k < st.params.size(); k++) values[k] = st.params[k].c_str();
    // Text values end at their first NUL byte in libpq; a value holding one
    // goes in binary form with its length instead, which the server reads
    // whole and, for a text, refuses as an invalid byte sequence.
    std::vector<int> lengths, formats;
    for (size_t k = 0; k < st.params.size(); k++) {
      if (st.params[k].find('\0') == std::string::npos) continue;
      if (formats.empty()) {
        lengths.assign(st.params.size(), 0);
        formats.assign(st.params.size(), 0);
      }
      lengths[k] = static_cast<int>(st.params[k].size());
      formats[k] = 1;
    }
    const int* plengths = formats.empty() ? nullptr : lengths.data();
    const int* pformats = formats.empty() ? nullptr : formats.data();
    Unit& u = units[nunits];
    u.stmt = static_cast<int>(i);
    bool ok = true;
    if (useCache && st.planning == Planning::kByExecMode) {
      auto it = c.stmts.find(st.sql);
      if (it != c.stmts.end()) {
        u.name = it->second.first;
        c.lru.splice(c.lru.begin(), c.lru, it->second.second);
      } else if (auto pit = preparing.find(st.sql); pit != preparing.end()) {
        u.name = pit->second;
      } else {
        u.name = "veldrin_" + std::to_string(++c.next_stmt);
        u.prepare = true;
        u.cmds = 2;
        preparing[st.sql] = u.name;
        ok = PQsendPrepare(pg, u.name.c_str(), st.sql.c_str(), n, nullptr);
      }
      ok = ok && PQsendQueryPrepared(pg, u.name.c_str(), n, values, plengths, pformats, 0);
    } else {
      ok = PQsendQueryParams(pg, st.sql.c_str(), n, nullptr, values, plengths, pformats, 0);
    }
    if (!ok || !PQpipelineSync(pg)) co_return io.connError();
    nunits++;
  }
  // Usually all of it goes out at once; the socket is waited on only when full.
  if (int f = PQflush(pg); f < 0) {
    co_return io.connError();
  } else if (f > 0) {
    if (auto e = co_await io.flush()) co_return e;
  }
  cork.Release();

  // Results arrive in order: each command's result (then a null), and one
  // PIPELINE_SYNC per unit.
  // A unit's outcome, once its sync has come back.
  auto settle = [&](Unit& u) {
    if (u.stmt < 0) return;
    auto i = static_cast<size_t>(u.stmt);
    const std::string& sql = stmts[i]->sql;
    if (u.got != u.cmds) {
      io.discard = true;
      errs[i] = Error::New("unexpected number of results");
    } else {
      Error err;
      std::string code;
      for (int j = 0; j < u.got && !err; j++) {
        err = u.res[j].StatusError();
        if (err) code = u.res[j].SqlState();
        if (!err && u.prepare && j == 0 && !preparedKnown(c, sql))
          cacheInsert(c, cfg.statement_cache_capacity, sql, u.name);
      }
      if (err) {
        if (DropsConnection(code)) io.discard = true;
        if (!u.name.empty() && (code == "26000" || code == "0A000"))
          cacheDrop(c, sql, code == "0A000");
        errs[i] = std::move(err);
      } else {
        out[i] = std::move(u.res[u.got - 1]);
      }
    }
    if (settled) settled(i);
  };
  size_t unit = 0;
  int nulls = 0;
  while (unit < nunits) {
    while (PQisBusy(pg)) {
      if (auto e = io.beforeWait()) co_return e;
      auto [ec] = co_await io.waitOp(asio::posix::descriptor_base::wait_read);
      if (auto e = io.afterWait(ec)) co_return e;
      if (!PQconsumeInput(pg)) co_return io.connError();
    }
    PGresult* r = PQgetResult(pg);
    if (r == nullptr) {
      if (++nulls > 1 || PQstatus(pg) != CONNECTION_OK) co_return io.connError();
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      settle(units[unit++]);
      continue;
    }
    Unit& u = units[unit];
    if (u.got < 2) {
      u.res[u.got] = QueryResult(r);
    } else {
      PQclear(r);
    }
    u.got++;
  }
  if (PQexitPipelineMode(pg) != 1) io.discard = true;
  if (PQstatus(pg) != CONNECTION_OK) io.discard = true;
  co_return Error();
}

}  // namespace veldrin::pg::detail
