// A connection held across statements, and COPY in and out, against a real
// server: transactions, a million rows in and back byte for byte, bad rows,
// handles let go of mid-transaction and mid-COPY, a stalled server holding
// the writer back until its deadline, and a server that goes away mid-COPY.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/pg/conn.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

// Under AddressSanitizer freed memory waits in a quarantine of hundreds of
// megabytes before it is reused, so the resident size says nothing of what
// the code holds: the bound on it is checked in the other builds only.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryMeans = false;
#else
constexpr bool kResidentMemoryMeans = true;
#endif
#else
constexpr bool kResidentMemoryMeans = true;
#endif

using namespace std::chrono_literals;
using core::Context;

pg::Conn MustAcquire(asio::io_context& ioc, const std::shared_ptr<pg::Pool>& pool) {
  auto c = RunCo(ioc, pool->Acquire(Context::Background()));
  EXPECT_TRUE(c.Ok()) << c.error().Message();
  return c.Ok() ? std::move(*c) : pg::Conn();
}

// The first value of the first row on the held connection; "ERR: ..." on error.
std::string One(asio::io_context& ioc, pg::Conn& c, const std::string& sql) {
  auto r = RunCo(ioc, c.Query(Context::Background(), sql, {}));
  if (!r.Ok()) return "ERR: " + r.error().Message();
  return r->Rows() > 0 ? std::string(r->Text(0, 0)) : "";
}

std::string Exec(asio::io_context& ioc, pg::Conn& c, const std::string& sql) {
  return RunCo(ioc, c.Exec(Context::Background(), sql)).Message();
}

// Row i of the bulk data, in COPY's text form as the server writes it back:
// escapes, a non-ASCII letter and, every seventh row, a NULL.
std::string BulkRow(int64_t i) {
  std::string r = std::to_string(i) + "\tq" + std::to_string(i) + " \\t caf\xc3\xa9\t";
  r += i % 7 == 0 ? "\\N" : "a\\\\" + std::to_string(i * 31) + "\\nline";
  r += '\n';
  return r;
}

// A field of /proc/self/status in kB (VmRSS: resident now; VmHWM: the peak
// since the last ResetPeak), or -1.
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak of resident memory afresh from what is resident now.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class PgCopy : public SchemaTest {};

TEST_F(PgCopy, TransactionHeldAcrossStatements) {
  struct Case {
    const char* end;
    std::string after;  // rows of `kept` seen by another connection afterwards
  };
  const Case cases[] = {{"COMMIT", "2"}, {"ROLLBACK", "0"}};
  ASSERT_EQ(RunCo(ioc_, pool_->Exec(Context::Background(), "CREATE TABLE kept (v int)")).Message(),
            "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.end);
    ASSERT_EQ(RunCo(ioc_, pool_->Exec(Context::Background(), "TRUNCATE kept")).Message(), "");
    pg::Conn c = MustAcquire(ioc_, pool_);
    ASSERT_TRUE(c);
    EXPECT_EQ(Exec(ioc_, c, "BEGIN"), "");
    EXPECT_EQ(Exec(ioc_, c, "CREATE TEMP TABLE tmp (v int) ON COMMIT DROP"), "");
    EXPECT_EQ(Exec(ioc_, c, "INSERT INTO tmp VALUES (1), (2)"), "");
    auto ins = RunCo(ioc_, c.Query(Context::Background(),
                                   "INSERT INTO kept SELECT v FROM tmp "
                                   "WHERE v <= $1",
                                   {"5"}));
    ASSERT_TRUE(ins.Ok()) << ins.error().Message();
    EXPECT_EQ(ins->RowsAffected(), 2);
    // Seen inside the transaction, not outside it.
    EXPECT_EQ(One(ioc_, c, "SELECT count(*) FROM kept"), "2");
    auto out = RunCo(ioc_, pool_->Query(Context::Background(), "SELECT count(*) FROM kept", {}));
    ASSERT_TRUE(out.Ok()) << out.error().Message();
    EXPECT_EQ(out->Text(0, 0), "0");
    EXPECT_EQ(Exec(ioc_, c, k.end), "");
    out = RunCo(ioc_, pool_->Query(Context::Background(), "SELECT count(*) FROM kept", {}));
    ASSERT_TRUE(out.Ok()) << out.error().Message();
    EXPECT_EQ(out->Text(0, 0), k.after);
    EXPECT_EQ(One(ioc_, c, "SELECT to_regclass('pg_temp.tmp') IS NULL"), "t");
  }
}

// A million rows in, fed in chunks of many sizes cut anywhere, then back out
// byte for byte.
TEST_F(PgCopy, MillionRowsInAndBackOut) {
  constexpr int64_t kRows = 1'000'000;
  pg::Conn c = MustAcquire(ioc_, pool_);
  ASSERT_TRUE(c);
  ASSERT_EQ(Exec(ioc_, c, "CREATE TEMP TABLE bulk (id bigint, q text, a text)"), "");
  // About 45 MB go through; neither the writer nor libpq keeps them.
  ASSERT_TRUE(ResetPeak());
  const long before = StatusKb("VmRSS");
  auto copied = RunCo(ioc_, [&]() -> asio::awaitable<core::Result<int64_t>> {
    auto ctx = Context::Background();
    auto w = co_await c.CopyIn(ctx, "COPY bulk FROM STDIN");
    if (!w.Ok()) co_return w.error();
    const size_t sizes[] = {1, 3, 1000, 65536, 1 << 20, 17, 200000};
    size_t next = 0;
    std::string buf;
    int64_t i = 0;
    while (i < kRows || !buf.empty()) {
      while (i < kRows && buf.size() < (2u << 20)) buf += BulkRow(i++);
      size_t n = std::min(buf.size(), sizes[next++ % std::size(sizes)]);
      if (i == kRows && n == buf.size()) n = buf.size();
      if (auto e = co_await w->Write(ctx, std::string_view(buf).substr(0, n))) co_return e;
      buf.erase(0, n);
    }
    co_return co_await w->Finish(ctx);
  }());
  ASSERT_TRUE(copied.Ok()) << copied.error().Message();
  EXPECT_EQ(*copied, kRows);
  if (kResidentMemoryMeans) {
    EXPECT_LT(StatusKb("VmHWM") - before, 16 * 1024) << "kB more resident at the peak";
  }

  int64_t rows = 0, mismatches = 0;
  std::string firstBad;
  auto end = RunCo(ioc_, [&]() -> asio::awaitable<core::Error> {
    auto ctx = Context::Background();
    auto r = co_await c.CopyOut(ctx, "COPY (SELECT id, q, a FROM bulk ORDER BY id) TO STDOUT");
    if (!r.Ok()) co_return r.error();
    for (;;) {
      auto row = co_await r->Next(ctx);
      if (!row.Ok()) co_return row.error();
      if (!*row) break;
      if (**row != BulkRow(rows) && mismatches++ == 0) firstBad = **row;
      rows++;
    }
    // Past the end it stays at the end.
    auto again = co_await r->Next(ctx);
    if (!again.Ok() || *again) co_return core::Error::New("a row past the end");
    co_return core::Error();
  }());
  EXPECT_EQ(end.Message(), "");
  if (kResidentMemoryMeans) {
    EXPECT_LT(StatusKb("VmHWM") - before, 16 * 1024) << "kB more resident at the peak";
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(mismatches, 0) << "first: " << firstBad;
  EXPECT_EQ(One(ioc_, c, "SELECT count(*) FROM bulk"), std::to_string(kRows));
}

// COPY data the server refuses, and a COPY ended by the caller: the server's
// error, and the connection usable after ROLLBACK.
TEST_F(PgCopy, RefusedCopyLeavesTheConnectionUsable) {
  struct Case {
    const char* name;
    std::string data;
    const char* abort;  // ends the COPY with this reason instead of finishing it
    std::string err;
  };
  const Case cases[] = {
      {"bad value", "1\tx\n2\ty\nthree\tz\n", nullptr,
       "ERROR: invalid input syntax for type integer: \"three\" (SQLSTATE 22P02)"},
      {"extra column", "1\tx\textra\n", nullptr,
       "ERROR: extra data after last expected column (SQLSTATE 22P04)"},
      {"missing column", "1\n", nullptr, "ERROR: missing data for column \"t\" (SQLSTATE 22P04)"},
      {"aborted", "1\tx\n", "stopped by the caller",
       "ERROR: current transaction is aborted, commands ignored until end of transaction block "
       "(SQLSTATE 25P02)"},
  };
  ASSERT_EQ(RunCo(ioc_, pool_->Exec(Context::Background(), "CREATE TABLE target (n int, t text)"))
                .Message(),
            "");
  pg::Conn c = MustAcquire(ioc_, pool_);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Exec(ioc_, c, "BEGIN"), "");
    auto w = RunCo(ioc_, c.CopyIn(Context::Background(), "COPY target FROM STDIN"));
    ASSERT_TRUE(w.Ok()) << w.error().Message();
    EXPECT_EQ(One(ioc_, c, "SELECT 1"), "ERR: COPY in progress");
    EXPECT_EQ(RunCo(ioc_, w->Write(Context::Background(), k.data)).Message(), "");
    if (k.abort) {
      EXPECT_EQ(RunCo(ioc_, w->Abort(Context::Background(), k.abort)).Message(), "");
      EXPECT_EQ(One(ioc_, c, "SELECT 1"), "ERR: " + k.err);
    } else {
      auto done = RunCo(ioc_, w->Finish(Context::Background()));
      EXPECT_EQ(done.error().Message(), k.err);
    }
    // The writer is spent.
    EXPECT_EQ(RunCo(ioc_, w->Write(Context::Background(), "9\tz\n")).Message(),
              "no COPY in progress");
    EXPECT_EQ(Exec(ioc_, c, "ROLLBACK"), "");
    EXPECT_EQ(One(ioc_, c, "SELECT count(*) FROM target"), "0");
  }
}

// Statements that are no COPY of the asked direction, or that the server
// refuses: an error, and the connection usable afterwards.
TEST_F(PgCopy, StatementThatIsNoCopyOfThatDirection) {
  struct Case {
    bool in;
    const char* sql;
    std::string err;
  };
  const Case cases[] = {
      {true, "SELECT 1", "not a COPY FROM STDIN statement"},
      {false, "SELECT 1", "not a COPY TO STDOUT statement"},
      {true, "COPY no_such_table FROM STDIN",
       "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)"},
      {false, "COPY (SELECT 1/0) TO STDOUT", "ERROR: division by zero (SQLSTATE 22012)"},
      {true, "SELECT 1; COPY x FROM STDIN",
       "ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)"},
  };
  pg::Conn c = MustAcquire(ioc_, pool_);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    core::Error err;
    if (k.in) {
      err = RunCo(ioc_, c.CopyIn(Context::Background(), k.sql)).error();
    } else {
      auto r = RunCo(ioc_, c.CopyOut(Context::Background(), k.sql));
      // A failing COPY TO may fail at its first row rather than at its start.
      err = r.Ok() ? RunCo(ioc_, r->Next(Context::Background())).error() : r.error();
    }
    EXPECT_EQ(err.Message(), k.err);
    EXPECT_EQ(One(ioc_, c, "SELECT 2"), "2");
  }
}

class PgCopyOneConn : public SchemaTest {
 protected:
  std::string ExtraQuery() override { return "pool_max_conns=1"; }
};

// A handle let go of in the middle of things: the next one gets a clean
// connection, the same one rolled back, or a new one when it was mid-COPY.
TEST_F(PgCopyOneConn, HandleLetGoMidWayGivesTheNextACleanConnection) {
  struct Case {
    const char* name;
    std::function<void(pg::Conn&)> leave;
    bool same;  // the same backend serves the next handle
  };
  auto begin = [&](pg::Conn& c) {
    EXPECT_EQ(Exec(ioc_, c, "BEGIN"), "");
    EXPECT_EQ(Exec(ioc_, c, "CREATE TEMP TABLE left_over (v int)"), "");
    EXPECT_EQ(Exec(ioc_, c, "INSERT INTO left_over VALUES (1)"), "");
    EXPECT_NE(One(ioc_, c, "SELECT txid_current_if_assigned()"), "");
  };
  const Case cases[] = {
      {"in a transaction", begin, true},
      {"in a failed transaction",
       [&](pg::Conn& c) {
         begin(c);
         EXPECT_NE(One(ioc_, c, "SELECT 1/0"), "1");
       },
       true},
      {"mid-COPY in",
       [&](pg::Conn& c) {
         begin(c);
         auto w = RunCo(ioc_, c.CopyIn(Context::Background(), "COPY left_over FROM STDIN"));
         ASSERT_TRUE(w.Ok()) << w.error().Message();
         EXPECT_EQ(RunCo(ioc_, w->Write(Context::Background(), "2\n3\n")).Message(), "");
       },
       false},
      {"mid-COPY out",
       [&](pg::Conn& c) {
         begin(c);
         auto r = RunCo(ioc_, c.CopyOut(Context::Background(),
                                        "COPY (SELECT generate_series(1, 10000000)) TO STDOUT"));
         ASSERT_TRUE(r.Ok()) << r.error().Message();
         auto row = RunCo(ioc_, r->Next(Context::Background()));
         ASSERT_TRUE(row.Ok() && *row) << row.error().Message();
         EXPECT_EQ(**row, "1\n");
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string pid;
    {
      pg::Conn c = MustAcquire(ioc_, pool_);
      ASSERT_TRUE(c);
      pid = One(ioc_, c, "SELECT pg_backend_pid()");
      k.leave(c);
    }
    pg::Conn next = MustAcquire(ioc_, pool_);
    ASSERT_TRUE(next);
    EXPECT_EQ(One(ioc_, next, "SELECT pg_backend_pid()") == pid, k.same);
    EXPECT_EQ(One(ioc_, next, "SELECT txid_current_if_assigned() IS NULL"), "t");
    EXPECT_EQ(One(ioc_, next, "SELECT to_regclass('pg_temp.left_over') IS NULL"), "t");
    EXPECT_EQ(pool_->Stat().total, 1);
    if (!k.same) {
      EXPECT_TRUE(Eventually(
          [&] { return Admin("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0"; },
          10s));
    }
  }
}

// The server stops reading (a row trigger waits for a lock the test holds):
// the writer waits with at most the socket's buffers filled, not taking the
// caller's data into memory, until its deadline; then the COPY is cancelled
// on the server and the connection closed.
TEST_F(PgCopy, StalledServerHoldsTheWriterBackUntilItsDeadline) {
  const std::string key = std::to_string(810000 + getpid());
  ASSERT_EQ(RunCo(ioc_, pool_->Exec(Context::Background(),
                                    "CREATE TABLE slow (v int);"
                                    "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql "
                                    "AS $$ BEGIN PERFORM pg_advisory_lock_shared(" +
                                        key +
                                        "); RETURN NEW; END $$;"
                                        "CREATE TRIGGER slow_row BEFORE INSERT ON slow "
                                        "FOR EACH ROW EXECUTE FUNCTION slow_row()"))
                .Message(),
            "");
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(Env("VELDRIN_TEST_DSN").c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  PQclear(PQexec(locker.get(), ("SELECT pg_advisory_lock(" + key + ")").c_str()));

  pg::Conn c = MustAcquire(ioc_, pool_);
  ASSERT_TRUE(c);
  const std::string pid = One(ioc_, c, "SELECT pg_backend_pid()");
  auto w = RunCo(ioc_, c.CopyIn(Context::Background(), "COPY slow FROM STDIN"));
  ASSERT_TRUE(w.Ok()) << w.error().Message();
  constexpr size_t kChunk = 1 << 20, kTotal = 96 * kChunk;
  std::string chunk;
  while (chunk.size() < kChunk) chunk += "1\n";
  size_t accepted = 0;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  auto err = RunCo(ioc_, [&]() -> asio::awaitable<core::Error> {
    while (accepted < kTotal) {
      if (auto e = co_await w->Write(ctx, chunk)) co_return e;
      accepted += chunk.size();
    }
    co_return core::Error();
  }());
  EXPECT_EQ(err.Message(), "timeout: context deadline exceeded");
  EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded));
  EXPECT_LT(accepted, 16 * kChunk) << "the writer took the data in without the server reading it";
  // The handle is spent: later calls give the same error.
  EXPECT_EQ(RunCo(ioc_, w->Finish(Context::Background())).error().Message(),
            "timeout: context deadline exceeded");
  EXPECT_EQ(One(ioc_, c, "SELECT 1"), "ERR: timeout: context deadline exceeded");
  c.Release();
  EXPECT_EQ(pool_->Stat().acquired, 0);
  EXPECT_EQ(RunCo(ioc_, w->Write(Context::Background(), "1\n")).Message(), "connection not held");
  // Cancelled and gone while the lock is still held.
  EXPECT_TRUE(Eventually(
      [&] { return Admin("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0"; },
      10s));
  EXPECT_EQ(Admin("SELECT count(*) FROM " + schema_ + ".slow"), "0");
}

// The caller goes away while the reader waits for the server (the second
// row waits for a lock the test holds): Next ends with "context canceled",
// and the statement is cancelled on the server once the handle lets go,
// while the lock is still held. The caller leaves once the server shows the
// row waiting.
TEST_F(PgCopy, ClientGoneWhileTheReaderWaits) {
  const std::string key = std::to_string(820000 + getpid());
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(Env("VELDRIN_TEST_DSN").c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  PQclear(PQexec(locker.get(), ("SELECT pg_advisory_lock(" + key + ")").c_str()));
  pg::Conn c = MustAcquire(ioc_, pool_);
  ASSERT_TRUE(c);
  const std::string pid = One(ioc_, c, "SELECT pg_backend_pid()");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> waiting{false}, returned{false}, late{false};
  std::thread t([&, pid, leave = std::move(cancel)]() mutable {
    waiting = Eventually(
        [&] {
          return Admin(
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                     "AND pid = " +
                     pid) == "1";
        },
        10s);
    leave();
    // A call that does not end lets the row through, so that the test fails
    // instead of hanging.
    if (!Eventually([&] { return returned.load(); }, 10s)) {
      late = true;
      locker.reset();
    }
  });
  auto err = RunCo(ioc_, [&]() -> asio::awaitable<core::Error> {
    auto r =
        co_await c.CopyOut(ctx, "COPY (SELECT v, CASE WHEN v = 2 THEN pg_advisory_lock_shared(" +
                                    key + ")::text END FROM generate_series(1, 2) v) TO STDOUT");
    if (!r.Ok()) co_return r.error();
    for (;;) {
      auto row = co_await r->Next(ctx);
      if (!row.Ok()) co_return row.error();
      if (!*row) co_return core::Error();
    }
  }());
  returned = true;
  t.join();
  EXPECT_TRUE(waiting) << "the row never waited on the server";
  EXPECT_FALSE(late) << "the call did not end when its caller went away";
  EXPECT_EQ(err.Message(), "context canceled");
  c.Release();
  EXPECT_TRUE(Eventually(
      [&] { return Admin("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0"; },
      10s));
  EXPECT_TRUE(locker) << "the lock was given up before the statement was seen gone";
}

// The server ends the backend mid-COPY: the COPY fails with an error, never
// hangs (the call's own 30 s deadline would show a hang as a timeout).
TEST_F(PgCopy, ServerGoneMidCopyIsAnError) {
  ASSERT_EQ(RunCo(ioc_, pool_->Exec(Context::Background(), "CREATE TABLE sink (v int)")).Message(),
            "");
  for (bool in : {true, false}) {
    SCOPED_TRACE(in ? "in" : "out");
    pg::Conn c = MustAcquire(ioc_, pool_);
    ASSERT_TRUE(c);
    const std::string pid = One(ioc_, c, "SELECT pg_backend_pid()");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto err = RunCo(ioc_, [&]() -> asio::awaitable<core::Error> {
      std::string chunk;
      while (chunk.size() < 65536) chunk += "7\n";
      if (in) {
        auto w = co_await c.CopyIn(ctx, "COPY sink FROM STDIN");
        if (!w.Ok()) co_return core::Error::New("start: " + w.error().Message());
        if (auto e = co_await w->Write(ctx, chunk))
          co_return core::Error::New("early: " + e.Message());
        Admin("SELECT pg_terminate_backend(" + pid + ")");
        for (int i = 0; i < 4096; i++)
          if (auto e = co_await w->Write(ctx, chunk)) co_return e;
        co_return (co_await w->Finish(ctx)).error();
      }
      auto r = co_await c.CopyOut(ctx, "COPY (SELECT generate_series(1, 100000000)) TO STDOUT");
      if (!r.Ok()) co_return core::Error::New("start: " + r.error().Message());
      auto first = co_await r->Next(ctx);
      if (!first.Ok()) co_return core::Error::New("early: " + first.error().Message());
      Admin("SELECT pg_terminate_backend(" + pid + ")");
      for (;;) {
        auto row = co_await r->Next(ctx);
        if (!row.Ok()) co_return row.error();
        if (!*row) co_return core::Error();
      }
    }());
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(core::ErrDeadlineExceeded)) << err.Message();
    EXPECT_EQ(err.Message().find("early"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("start"), std::string::npos) << err.Message();
    c.Release();
    // The pool serves on with a new connection.
    auto again = RunCo(ioc_, pool_->Query(Context::Background(), "SELECT 3", {}));
    ASSERT_TRUE(again.Ok()) << again.error().Message();
  }
}

}  // namespace
}  // namespace veldrin::testpg
