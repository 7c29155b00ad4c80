// The pool against a real server: waiting for a connection, statements cut by
// their deadline or by the client going away (one at a time and in bursts),
// exec modes and the statement cache, recovery after broken connections and a
// server restart, closing while a connection is being opened, and a pool
// given two hosts following the primary to the second.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

using namespace std::chrono_literals;
using core::Context;

std::shared_ptr<pg::Pool> MustConnect(asio::io_context& ioc, const std::string& dsn) {
  auto p = db::Connect(ioc, dsn);
  EXPECT_TRUE(p.Ok()) << p.error().Message();
  return p.Ok() ? *p : nullptr;
}

// Backends whose application_name is `app`, as the server sees them.
int Backends(const std::string& app) {
  return std::stoi(
      Admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'"));
}

// Threads of this process, as the kernel lists them.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// The most threads seen between Arm and Disarm, sampled every millisecond on
// a thread of its own (counted in every figure it gives).
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] { run(); }) {}
  ~ThreadPeak() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    sampler_.join();
  }
  void Arm() {
    int n = ThreadCount();
    std::lock_guard lk(mu_);
    armed_ = true;
    peak_ = n;
  }
  int Disarm() {
    int n = ThreadCount();
    std::lock_guard lk(mu_);
    armed_ = false;
    return std::max(peak_, n);
  }

 private:
  void run() {
    for (;;) {
      int n = ThreadCount();
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        if (armed_) peak_ = std::max(peak_, n);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::mutex mu_;
  bool stop_ = false, armed_ = false;
  int peak_ = 0;
  std::thread sampler_;
};

TEST(PgPool, SecondCallerFailsAtItsDeadlineWhileTheFirstHoldsTheOnlyConnection) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  std::optional<core::Result<pg::QueryResult>> first, second;
  std::chrono::steady_clock::time_point secondDone;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
        first = co_await pool->Query(ctx, "SELECT pg_sleep(0.8)", {});
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
        second = co_await pool->Query(ctx, "SELECT 2", {});
        secondDone = std::chrono::steady_clock::now();
      },
      asio::detached);
  while (!first || !second) ioc.run_one();
  ASSERT_TRUE(first->Ok()) << first->error().Message();
  ASSERT_FALSE(second->Ok());
  EXPECT_EQ(second->error().Message(), "context deadline exceeded");
  EXPECT_TRUE(second->error() == core::ErrDeadlineExceeded);
  EXPECT_GE(secondDone - start, 340ms);
  EXPECT_LT(secondDone - start, 750ms)
      << "failed at its deadline, not when the connection came free";
  // The connection is free again and serves the next caller.
  auto third = RunCo(ioc, pool->Query(Context::Background(), "SELECT 3", {}));
  ASSERT_TRUE(third.Ok());
  EXPECT_EQ(third->Text(0, 0), "3");
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST(PgPool, StatementCutByItsDeadlineIsCancelledAndItsConnectionClosed) {
  VELDRIN_REQUIRE_PG();
  std::string app = UniqueName("cut");
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=2&application_name=" + app));
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = RunCo(ioc, pool->Query(ctx, "SELECT pg_sleep(30)", {}));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error().Message(), "timeout: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded));
  EXPECT_EQ(pool->Stat().total, 0);
  // Cancelled on the server and gone, not left sleeping.
  EXPECT_TRUE(Eventually([&] { return Backends(app) == 0; }, 3s));
  auto again = RunCo(ioc, pool->Query(Context::Background(), "SELECT 1", {}));
  EXPECT_TRUE(again.Ok());

  // A context already ended: no connection is even taken.
  auto [done, c2] = Context::WithTimeout(Context::Background(), 0ms);
  auto late = RunCo(ioc, pool->Query(done, "SELECT 1", {}));
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
}

// The caller goes away while its statement runs on the server: the call ends
// with "context canceled" and the statement with it. The order is set step by
// step: the statement waits for an advisory lock the test holds, the caller
// goes away once the server shows it waiting, and the lock is still held when
// the statement is seen gone, so nothing but the cancellation ended it.
TEST(PgPool, ClientGoneAwayEndsTheStatement) {
  VELDRIN_REQUIRE_PG();
  std::string app = UniqueName("gone");
  const std::string key = std::to_string(800000 + getpid());
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "application_name=" + app));
  ASSERT_TRUE(pool);
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(Env("VELDRIN_TEST_DSN").c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  PQclear(PQexec(locker.get(), ("SELECT pg_advisory_lock(" + key + ")").c_str()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> waiting{false}, returned{false}, late{false};
  std::thread t([&, c = std::move(cancel)]() mutable {
    waiting = Eventually(
        [&] {
          return Admin(
                     "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
                     "WHERE l.locktype = 'advisory' AND NOT l.granted AND l.objid = " +
                     key + " AND a.application_name = '" + app + "'") == "1";
        },
        10s);
    c();
    // A call that does not end lets the statement through, so that the test
    // fails instead of hanging.
    if (!Eventually([&] { return returned.load(); }, 10s)) {
      late = true;
      locker.reset();
    }
  });
  auto r = RunCo(ioc, pool->Query(ctx, "SELECT pg_advisory_xact_lock(" + key + ")", {}));
  returned = true;
  t.join();
  EXPECT_TRUE(waiting) << "the statement never waited on the server";
  EXPECT_FALSE(late) << "the call did not end when its caller went away";
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error().Message(), "context canceled");
  // Cancelled on the server and gone while the lock is still held.
  EXPECT_TRUE(Eventually([&] { return Backends(app) == 0; }, 10s));
  EXPECT_TRUE(locker) << "the lock was given up before the statement was seen gone";
}

TEST(PgPool, ConnectionOpenedForACallerThatGaveUpJoinsThePool) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto cfg = pg::ParseConfig(Url("postgres", "pool_max_conns=3"));
  ASSERT_TRUE(cfg.Ok());
  auto pool = pg::Pool::New(ioc.get_executor(), *cfg);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<core::Result<pg::QueryResult>> r;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { r = co_await pool->Query(ctx, "SELECT 1", {}); },
      asio::detached);
  // The caller gives up while its connection is being opened.
  while (!r && pool->Stat().opening == 0) ioc.poll();
  cancel();
  while (!r) ioc.run_one();
  ASSERT_FALSE(r->Ok());
  EXPECT_EQ(r->error().Message(), "context canceled");
  EXPECT_TRUE(Eventually([&] {
    Drive(ioc, 10ms);
    return pool->Stat().idle == 1;
  }));
  EXPECT_EQ(pool->Stat().total, 1);
  pool->Close();
}

TEST(PgPool, ServerErrorsAndPipelinedStatements) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  auto r = RunCo(ioc, pool->Query(Context::Background(), "SELECT 1/0", {}));
  EXPECT_EQ(r.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");
  std::vector<pg::Statement> batch;
  batch.emplace_back("SELECT $1::int + 1", std::vector<std::string>{"41"});
  batch.emplace_back("SELECT upper($1)", std::vector<std::string>{"x"});
  auto b = RunCo(ioc, pool->QueryBatch(Context::Background(), batch));
  ASSERT_TRUE(b.Ok()) << b.error().Message();
  EXPECT_EQ((*b)[0].Text(0, 0), "42");
  EXPECT_EQ((*b)[1].Text(0, 0), "X");
  // The first failure is reported; the connection stays usable.
  std::vector<pg::Statement> bad;
  bad.emplace_back("SELECT 1", std::vector<std::string>{});
  bad.emplace_back("SELECT * FROM no_such_table", std::vector<std::string>{});
  auto e = RunCo(ioc, pool->QueryBatch(Context::Background(), bad));
  EXPECT_EQ(e.error().Message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_TRUE(RunCo(ioc, pool->QueryBatch(Context::Background(), batch)).Ok());
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST(PgPool, ExecModesCarryParametersSafely) {
  VELDRIN_REQUIRE_PG();
  const std::string tricky = "it's \"q\" \\ $1 -- /* E'x' $$ ; DROP TABLE x;";
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    asio::io_context ioc;
    auto pool = MustConnect(
        ioc, Url("postgres", std::string("pool_max_conns=1&default_query_exec_mode=") + mode));
    ASSERT_TRUE(pool);
    for (int i = 0; i < 3; i++) {
      auto r = RunCo(
          ioc, pool->Query(Context::Background(),
                           "SELECT $1::text, $2::int8 * 2, '$1' AS lit -- $2", {tricky, "-21"}));
      ASSERT_TRUE(r.Ok()) << mode << ": " << r.error().Message();
      EXPECT_EQ(r->Text(0, 0), tricky) << mode;
      EXPECT_EQ(r->Text(0, 1), "-42") << mode;
      EXPECT_EQ(r->Text(0, 2), "$1") << mode;
    }
    pool->Close();
  }
}

TEST(PgPool, StatementCacheIsBoundedPerConnection) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1&statement_cache_capacity=3"));
  ASSERT_TRUE(pool);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 6; i++) {
      auto r = RunCo(
          ioc, pool->Query(Context::Background(), "SELECT " + std::to_string(i) + " + $1::int",
                           {std::to_string(round)}));
      ASSERT_TRUE(r.Ok()) << r.error().Message();
      EXPECT_EQ(r->Text(0, 0), std::to_string(i + round));
    }
  }
  // Evicted statements are deallocated on the server (one more for the count itself).
  auto n = RunCo(
      ioc, pool->Query(Context::Background(), "SELECT count(*) FROM pg_prepared_statements", {}));
  ASSERT_TRUE(n.Ok());
  EXPECT_LE(std::stoi(std::string(n->Text(0, 0))), 4);
}

// A statement planned per execution is sent unnamed and never prepared, alone
// or in a batch beside cached ones, in every exec mode; the others keep the
// statement cache (and so the server's generic plan) in kCacheStatement mode.
TEST(PgPool, PerExecutionStatementsAreNeverPrepared) {
  VELDRIN_REQUIRE_PG();
  using pg::Planning;
  for (const char* mode : {"cache_statement", "cache_describe", "simple_protocol"}) {
    asio::io_context ioc;
    auto pool = MustConnect(
        ioc, Url("postgres", std::string("pool_max_conns=1&default_query_exec_mode=") + mode));
    ASSERT_TRUE(pool);
    // More executions than the server's five custom plans before it weighs a
    // generic one.
    for (int i = 0; i < 7; i++) {
      std::string n = std::to_string(i);
      auto one = RunCo(ioc, pool->Query(Context::Background(), "SELECT $1::int + 100 AS per_value",
                                        {n}, Planning::kPerExecution));
      ASSERT_TRUE(one.Ok()) << mode << ": " << one.error().Message();
      EXPECT_EQ(one->Text(0, 0), std::to_string(i + 100)) << mode;
      std::vector<pg::Statement> batch;
      batch.emplace_back("SELECT $1::int + 200 AS cached", std::vector<std::string>{n});
      batch.emplace_back("SELECT $1::int + 300 AS per_value", std::vector<std::string>{n},
                         Planning::kPerExecution);
      auto both = RunCo(ioc, pool->QueryBatch(Context::Background(), std::move(batch)));
      ASSERT_TRUE(both.Ok()) << mode << ": " << both.error().Message();
      ASSERT_EQ(both->size(), 2u);
      EXPECT_EQ((*both)[0].Text(0, 0), std::to_string(i + 200)) << mode;
      EXPECT_EQ((*both)[1].Text(0, 0), std::to_string(i + 300)) << mode;
    }
    auto prepared = RunCo(ioc, pool->Query(Context::Background(),
                                           "SELECT coalesce(string_agg(statement || ' ' || "
                                           "generic_plans, '; ' ORDER BY statement), '') FROM "
                                           "pg_prepared_statements",
                                           {}));
    ASSERT_TRUE(prepared.Ok()) << prepared.error().Message();
    std::string got(prepared->Text(0, 0));
    EXPECT_EQ(got.find("per_value"), std::string::npos) << mode << ": " << got;
    if (std::string(mode) == "cache_statement") {
      EXPECT_NE(got.find("SELECT $1::int + 200 AS cached"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.find("AS cached"), std::string::npos) << mode << ": " << got;
    }
    pool->Close();
  }
}

// A connection whose backend was terminated is replaced before the next
// statement, whether it sat idle past the ping threshold or the server's
// farewell is already waiting on its socket; no call fails.
TEST(PgPool, TerminatedConnectionIsReplacedBeforeTheNextStatement) {
  VELDRIN_REQUIRE_PG();
  const struct {
    const char* name;
    std::chrono::milliseconds idle;
  } cases[] = {
      {"idle past a second: pinged", 1100ms},
      {"used a moment ago: its socket says it is closed", 0ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string app = UniqueName("broken");
    asio::io_context ioc;
    auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=2&application_name=" + app));
    ASSERT_TRUE(pool);
    auto pid = RunCo(ioc, pool->Query(Context::Background(), "SELECT pg_backend_pid()", {}));
    ASSERT_TRUE(pid.Ok());
    Admin("SELECT pg_terminate_backend(" + std::string(pid->Text(0, 0)) + ")");
    ASSERT_TRUE(Eventually([&] { return Backends(app) == 0; }));
    std::this_thread::sleep_for(tc.idle);
    auto r = RunCo(ioc, pool->Query(Context::Background(), "SELECT pg_backend_pid()", {}));
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    EXPECT_NE(r->Text(0, 0), pid->Text(0, 0));
    EXPECT_EQ(pool->Stat().total, 1);
    EXPECT_EQ(Backends(app), 1);
    pool->Close();
  }
}

// A connection refused a write because its server is read-only (as after a
// demotion) is closed, not given back: the next statement gets a new one.
// Both ways of sending: pipelined statements and a simple query.
TEST(PgPool, ReadOnlyRefusalClosesTheConnection) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  const std::string write = "CREATE TEMP TABLE IF NOT EXISTS ro_probe(x int)";
  auto backend = [&] {
    auto r = RunCo(ioc, pool->Query(Context::Background(), "SELECT pg_backend_pid()", {}));
    return r.Ok() ? std::string(r->Text(0, 0)) : "error: " + r.error().Message();
  };
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "simple query");
    std::string before = backend();
    ASSERT_FALSE(RunCo(
        ioc, pool->Exec(Context::Background(), "SET SESSION default_transaction_read_only = on")));
    core::Error err = pipelined ? RunCo(ioc, pool->Query(Context::Background(), write, {})).error()
                                : RunCo(ioc, pool->Exec(Context::Background(), write));
    EXPECT_NE(err.Message().find("read-only transaction (SQLSTATE 25006)"), std::string::npos)
        << err.Message();
    EXPECT_EQ(pool->Stat().total, 0);
    EXPECT_FALSE(RunCo(ioc, pool->Exec(Context::Background(), write)));
    EXPECT_NE(backend(), before);
  }
  pool->Close();
}

TEST(PgPool, LifetimeMinimumAndHealthCheck) {
  VELDRIN_REQUIRE_PG();
  std::string app = UniqueName("health");
  asio::io_context ioc;
  auto pool =
      MustConnect(ioc, Url("postgres",
                           "pool_max_conns=4&pool_min_conns=2&pool_health_check_period=50ms"
                           "&pool_max_conn_lifetime=300ms&pool_max_conn_lifetime_jitter=50ms"
                           "&application_name=" +
                               app));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(Eventually([&] {
    Drive(ioc, 20ms);
    return pool->Stat().idle == 2;
  }));
  auto first = RunCo(ioc, pool->Query(Context::Background(), "SELECT pg_backend_pid()", {}));
  ASSERT_TRUE(first.Ok());
  // Past their lifetime the connections are replaced, the minimum kept.
  Drive(ioc, 600ms);
  EXPECT_TRUE(Eventually([&] {
    Drive(ioc, 20ms);
    return pool->Stat().idle == 2;
  }));
  auto later = RunCo(ioc, pool->Query(Context::Background(), "SELECT pg_backend_pid()", {}));
  ASSERT_TRUE(later.Ok());
  EXPECT_NE(later->Text(0, 0), first->Text(0, 0));
  EXPECT_LE(pool->Stat().total, 4);
  pool->Close();
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_TRUE(Eventually([&] { return Backends(app) == 0; }));
  auto closed = RunCo(ioc, pool->Query(Context::Background(), "SELECT 1", {}));
  EXPECT_EQ(closed.error().Message(), "closed pool");
}

TEST(PgPool, ManyCallersShareFewConnections) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=3"));
  ASSERT_TRUE(pool);
  int ok = 0, done = 0;
  for (int i = 0; i < 40; i++) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
          auto r = co_await pool->Query(ctx, "SELECT $1::int", {std::to_string(i)});
          if (r.Ok() && r->Text(0, 0) == std::to_string(i)) ok++;
          done++;
        },
        asio::detached);
  }
  while (done < 40) ioc.run_one();
  EXPECT_EQ(ok, 40);
  auto st = pool->Stat();
  EXPECT_LE(st.total, 3);
  EXPECT_EQ(st.acquired, 0);
}

// Callers lined up behind the only connection are served together, each with
// its own outcome: a failing statement fails only its caller, results reach
// the right callers, each caller hears as soon as its own statements are done,
// and one that gives up while its statement runs leaves the others' answers
// and the connection alone.
TEST(PgPool, CallersInLineAreServedTogetherEachWithItsOwnOutcome) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  struct Case {
    std::vector<pg::Statement> stmts;
    std::chrono::milliseconds deadline;
    std::string want;                  // the results joined by ",", or the error
    std::chrono::milliseconds within;  // answered this soon after the start
  };
  std::vector<Case> cases;
  cases.push_back({{{"SELECT pg_sleep(0.3)", {}}}, 5s, "", 600ms});  // holds the connection
  cases.push_back({{{"SELECT 1/0", {}}}, 5s, "ERROR: division by zero (SQLSTATE 22012)", 600ms});
  cases.push_back({{{"SELECT $1::int", {"2"}}, {"SELECT 'b'", {}}}, 5s, "2,b", 600ms});
  cases.push_back(
      {{{"SELECT pg_sleep(0.6)", {}}}, 450ms, "timeout: context deadline exceeded", 800ms});
  cases.push_back({{{"SELECT $1::int", {"4"}}}, 5s, "4", 2s});
  cases.push_back({{}, 5s, "", 2s});
  std::vector<std::optional<std::string>> got(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cases.size(); i++) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          if (i > 0) {  // in line behind the first
            asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), cases[i].deadline);
          auto r = co_await pool->QueryBatch(ctx, cases[i].stmts);
          std::string s;
          if (!r.Ok()) {
            s = r.error().Message();
          } else {
            for (auto& q : *r) s += (s.empty() ? "" : ",") + std::string(q.Text(0, 0));
          }
          got[i] = s;
          took[i] = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
  }
  auto all = [&] {
    return std::all_of(got.begin(), got.end(), [](auto& g) { return g.has_value(); });
  };
  while (!all()) ioc.run_one();
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(*got[i], cases[i].want) << "caller " << i;
    EXPECT_LT(took[i], cases[i].within) << "caller " << i;
  }
  // The one that gave up did not cost the connection.
  EXPECT_EQ(pool->Stat().total, 1);
  auto again = RunCo(ioc, pool->Query(Context::Background(), "SELECT 6", {}));
  ASSERT_TRUE(again.Ok()) << again.error().Message();
  EXPECT_EQ(again->Text(0, 0), "6");
}

// Two event loops, each run by a thread of its own until Stop.
struct TwoLoops {
  asio::io_context loops[2];
  std::thread::id ids[2];
  std::vector<std::thread> threads;
  TwoLoops() {
    for (int l = 0; l < 2; l++) {
      threads.emplace_back([this, l] {
        ids[l] = std::this_thread::get_id();
        auto guard = asio::make_work_guard(loops[l]);
        loops[l].run();
      });
    }
  }
  ~TwoLoops() { Stop(); }
  void Stop() {
    for (auto& loop : loops) loop.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Callers on two event loops, each run by a thread of its own, share two
// connections whose socket watches follow them from loop to loop: every
// statement gets its own answer or its deadline, every caller resumes on its
// own loop's thread, no cancellation reaches a watch that has moved (the
// sanitizer build checks), and nothing is left behind when the pool closes
// before the loops go.
TEST(PgPool, ConnectionsFollowCallersAcrossEventLoops) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=2"));
  ASSERT_TRUE(pool);
  pool->FollowCallers(true);
  TwoLoops two;
  auto& loops = two.loops;
  auto& ids = two.ids;
  std::atomic<int> ok{0}, cut{0}, done{0}, elsewhere{0};
  constexpr int kCallers = 60;
  for (int i = 0; i < kCallers; i++) {
    int l = i % 2;
    asio::co_spawn(
        loops[l],
        [&, i, l]() -> asio::awaitable<void> {
          for (int k = 0; k < 5; k++) {
            // Every third statement's deadline falls about when its answer
            // comes, so that contexts also end just after their statement
            // has finished and its connection moved on to another loop.
            auto deadline = (i + k) % 3 == 0 ? std::chrono::microseconds(100 * (i % 20)) : 10s;
            auto [ctx, cancel] = Context::WithTimeout(
                Context::Background(),
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline));
            std::string v = std::to_string(i * 10 + k);
            auto r = co_await pool->Query(ctx, "SELECT $1::int", {v});
            if (std::this_thread::get_id() != ids[l]) elsewhere++;
            if (r.Ok() && r->Text(0, 0) == v) ok++;
            if (!r.Ok() && (i + k) % 3 == 0) cut++;
          }
          done++;
        },
        asio::detached);
  }
  for (int i = 0; i < 1000 && done < kCallers; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kCallers);
  EXPECT_EQ(ok + cut, kCallers * 5);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_LE(pool->Stat().total, 2);
  pool->Close();
  two.Stop();
}

// Batches take the callers on their connection's loop first, but a caller
// on the other loop is passed over only a few times: one caller of loop B in
// line before 60 of loop A, all behind a statement holding the only
// connection, is answered before the last batch of A's, on its own thread.
// The line's order is set here, step by step, not left to timers on two
// threads: the holding statement waits for an advisory lock the test holds.
TEST(PgPool, CallerOnAnotherLoopIsPassedOverOnlyAFewTimes) {
  VELDRIN_REQUIRE_PG();
  const std::string key = std::to_string(700000 + getpid());
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool);
  pool->FollowCallers(true);
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(Env("VELDRIN_TEST_DSN").c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  PQclear(PQexec(locker.get(), ("SELECT pg_advisory_lock(" + key + ")").c_str()));
  TwoLoops two;  // A, B
  auto& loops = two.loops;
  auto& ids = two.ids;
  constexpr int kA = 60;
  // Each statement but the holding one takes the next number of a sequence,
  // which tells the order the server ran them in.
  const std::string seq = UniqueName("served");
  Admin("CREATE SEQUENCE " + seq);
  const std::string next = "SELECT nextval('" + seq + "')::text";
  std::atomic<int> asking{0}, finished{0}, b_turn{-1}, wrong{0};
  auto call = [&](int l, std::string sql) {
    asio::co_spawn(
        loops[l],
        [&, l, sql]() -> asio::awaitable<void> {
          asking++;  // the statement joins the line before this coroutine next yields
          auto r = co_await pool->Query(Context::Background(), sql, {});
          if (!r.Ok() || std::this_thread::get_id() != ids[l]) wrong++;
          if (r.Ok() && l == 1) b_turn = std::stoi(std::string(r->Text(0, 0)));
          finished++;
        },
        asio::detached);
  };
  // Waits until `n` callers have asked and loop `l` has run past them, so
  // that they are in line.
  auto settled = [&](int l, int n) {
    ASSERT_TRUE(Eventually([&] { return asking == n; }));
    auto passed = std::make_shared<std::atomic<bool>>(false);
    asio::post(loops[l], [passed] { *passed = true; });
    ASSERT_TRUE(Eventually([&] { return passed->load(); }));
  };
  call(0, "SELECT pg_advisory_xact_lock(" + key + ")");  // holds the connection, on A
  const std::string blocked =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " +
      key;
  ASSERT_TRUE(Eventually([&] { return Admin(blocked) == "1"; }));
  call(1, next);
  settled(1, 2);
  for (int i = 0; i < kA; i++) call(0, next);
  settled(0, kA + 2);
  locker.reset();  // lets the holding statement finish
  EXPECT_TRUE(Eventually([&] { return finished == kA + 2; }, 10s));
  EXPECT_EQ(wrong, 0);
  // At most 16 callers go in one batch: B was not left for the last one.
  EXPECT_GE(b_turn, 1);
  EXPECT_LT(b_turn, kA + 2 - 16);
  pool->Close();
  two.Stop();
  Admin("DROP SEQUENCE " + seq);
}

// Runs `n` callers of `sql` at once, each with its own deadline; the errors'
// texts ("" for a success).
std::vector<std::string> RunMany(asio::io_context& ioc, pg::Pool& pool, int n,
                                 const std::string& sql, std::chrono::milliseconds deadline) {
  std::vector<std::string> errs;
  for (int i = 0; i < n; i++) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deadline);
          auto r = co_await pool.Query(ctx, sql, {});
          errs.push_back(r.Ok() ? "" : r.error().Message());
        },
        asio::detached);
  }
  while (static_cast<int>(errs.size()) < n) ioc.run_one();
  return errs;
}

// 200 statements abandoned in bursts of 50: their cancel requests go out on one
// worker thread, not a thread each, and every statement is cancelled.
TEST(PgPool, BurstOfAbandonedStatementsIsCancelledWithoutAThreadEach) {
  VELDRIN_REQUIRE_PG();
  constexpr int kWaves = 4, kPerWave = 50;  // 50 backends at a time leave the server room
  std::string app = UniqueName("burst");
  asio::io_context ioc;
  auto pool = MustConnect(ioc, Url("postgres", "pool_max_conns=" + std::to_string(kPerWave) +
                                                   "&application_name=" + app));
  ASSERT_TRUE(pool);
  ThreadPeak peak;
  for (int wave = 0; wave < kWaves; wave++) {
    // Statements held at once open one connection each, so that no opening
    // (a thread of its own) starts during the burst.
    int before = ThreadCount();
    for (auto& e : RunMany(ioc, *pool, kPerWave, "SELECT pg_sleep(0.2)", 10s)) ASSERT_EQ(e, "");
    ASSERT_TRUE(Eventually([&] {
      auto st = pool->Stat();
      return st.idle == kPerWave && st.opening == 0 && ThreadCount() <= before;
    }));
    int base = ThreadCount();
    peak.Arm();
    for (auto& e : RunMany(ioc, *pool, kPerWave, "SELECT pg_sleep(10)", 300ms)) {
      EXPECT_EQ(e, "timeout: context deadline exceeded");
    }
    EXPECT_EQ(pool->Stat().total, 0);
    // Cancelled on the server within moments, long before the statements' 10 s.
    EXPECT_TRUE(Eventually([&] { return Backends(app) == 0; })) << "wave " << wave;
    int most = peak.Disarm();
    // The worker itself (started by the first request in the process) at most.
    EXPECT_LE(most - base, 1) << "wave " << wave << ": " << base << " threads before the burst, "
                              << most << " at most during it";
    EXPECT_LE(ThreadCount() - base, 1) << "wave " << wave;
  }
}

// Close from a coroutine on the loop while a connection is being opened, and
// the opening stuck where it cannot see the abort: a FIFO in place of the
// service file blocks it until something is written. Close returns without
// waiting for it; the opening ends later on its own thread, after the pool and
// the io_context are gone, and touches nothing of theirs.
TEST(PgPool, CloseOnTheLoopDoesNotWaitForOpenings) {
  VELDRIN_REQUIRE_PG();
  char dir[] = "/tmp/veldrin-pool-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/pg_service.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ScopedEnv env("PGSERVICEFILE", fifo.c_str());
  // Lets the opening read the service file (once); done on every way out.
  bool fed = false;
  auto feed = [&] {
    if (fed) return;
    fed = true;
    int fd = -1;
    Eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    if (fd < 0) return;
    const std::string text = "[veldrin_slow]\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    feed();
    ::unlink(fifo.c_str());
    ::rmdir(dir);
  }};

  auto cfg = pg::ParseConfig(Url("postgres", "pool_max_conns=2"));
  ASSERT_TRUE(cfg.Ok());
  cfg->conn_params.emplace_back("service", "veldrin_slow");
  // A sanitizer's helper thread starts with the first thread the process
  // makes, and stays: one made and joined first is counted in `before`.
  std::thread([] {}).join();
  const int before = ThreadCount();
  auto ioc = std::make_unique<asio::io_context>();
  auto pool = pg::Pool::New(ioc->get_executor(), *cfg);
  std::optional<core::Result<pg::QueryResult>> r;
  asio::co_spawn(
      *ioc,
      [&]() -> asio::awaitable<void> {
        r = co_await pool->Query(Context::Background(), "SELECT 1", {});
      },
      asio::detached);
  ioc->poll();
  ASSERT_EQ(pool->Stat().opening, 1);

  std::optional<std::chrono::steady_clock::duration> took;
  asio::co_spawn(
      *ioc,
      [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        pool->Close();
        took = std::chrono::steady_clock::now() - start;
        co_return;
      },
      asio::detached);
  while (!took || !r) ioc->run_one();
  EXPECT_LT(*took, 100ms) << "Close waited for the opening";
  EXPECT_EQ(r->error().Message(), "closed pool");
  auto st = pool->Stat();
  EXPECT_EQ(st.total, 0);
  EXPECT_EQ(st.opening, 0);
  EXPECT_GT(ThreadCount(), before) << "the opening should still be under way";

  pool.reset();
  ioc.reset();
  feed();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; })) << "the opening never ended";
}

// The second test cluster for as long as it lives: the tests that stop it or
// make it read-only run in processes of their own, perhaps at the same time.
class RestartClusterLock {
 public:
  explicit RestartClusterLock(const std::string& data)
      : fd_(::open((data + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RestartClusterLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  RestartClusterLock(const RestartClusterLock&) = delete;
  RestartClusterLock& operator=(const RestartClusterLock&) = delete;

 private:
  int fd_;
};

// Stops and starts the second test cluster under a running pool.
TEST(PgPool, RecoversWhenTheServerComesBack) {
  VELDRIN_REQUIRE_PG();
  std::string data = Env("VELDRIN_TEST_RESTART_PGDATA"), port = Env("VELDRIN_TEST_RESTART_PORT");
  std::string script = Env("VELDRIN_TEST_CLUSTER_SCRIPT");
  if (data.empty() || port.empty() || script.empty()) GTEST_SKIP() << "no restart cluster";
  RestartClusterLock lock(data);
  std::string dsn = "postgres://postgres@127.0.0.1:" + port +
                    "/postgres?sslmode=disable&pool_max_conns=3"
                    "&application_name=restart";
  asio::io_context ioc;
  auto pool = MustConnect(ioc, dsn);
  ASSERT_TRUE(pool);
  auto query = [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    return RunCo(ioc, pool->Query(ctx, "SELECT 1", {}));
  };
  ASSERT_TRUE(query().Ok());
  ASSERT_EQ(std::system((script + " stop " + data).c_str()), 0);
  for (int i = 0; i < 3; i++) {
    auto r = query();
    ASSERT_FALSE(r.Ok());
    EXPECT_FALSE(r.error().Message().empty());
  }
  auto down = query();
  EXPECT_NE(down.error().Message().find(
                "failed to connect to `user=postgres database=postgres`: 127.0.0.1:" + port),
            std::string::npos)
      << down.error().Message();
  ASSERT_EQ(std::system((script + " start " + data + " " + port + " >/dev/null").c_str()), 0);
  bool back = false;
  for (int i = 0; i < 50 && !back; i++) {
    back = query().Ok();
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
  auto st = pool->Stat();
  EXPECT_EQ(st.acquired, 0);
  EXPECT_LE(st.total, 3);
  EXPECT_EQ(std::to_string(st.total),
            Admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'restart'",
                  "postgres://postgres@127.0.0.1:" + port + "/postgres?sslmode=disable"));
}

// A pool given two hosts with target_session_attrs=read-write: the second
// test cluster first, the main one second. When the first stops taking
// writes (stopped, or made read-only as a demoted primary is), the pool
// drops its connection and reaches the second host by itself.
TEST(PgPool, TwoHostsFollowThePrimary) {
  VELDRIN_REQUIRE_PG();
  std::string data = Env("VELDRIN_TEST_RESTART_PGDATA"), port = Env("VELDRIN_TEST_RESTART_PORT");
  std::string script = Env("VELDRIN_TEST_CLUSTER_SCRIPT");
  if (data.empty() || port.empty() || script.empty()) GTEST_SKIP() << "no restart cluster";
  RestartClusterLock lock(data);
  const std::string first = "postgres://postgres@127.0.0.1:" + port + "/postgres?sslmode=disable";
  auto stop = [&] { ASSERT_EQ(std::system((script + " stop " + data).c_str()), 0); };
  auto start = [&] {
    ASSERT_EQ(std::system((script + " start " + data + " " + port + " >/dev/null").c_str()), 0);
  };
  auto readOnly = [&](bool on) {
    Admin(on ? "ALTER SYSTEM SET default_transaction_read_only = on"
             : "ALTER SYSTEM RESET default_transaction_read_only",
          first);
    Admin("SELECT pg_reload_conf()", first);
    // The server has read its configuration again once a new session sees it.
    ASSERT_TRUE(Eventually(
        [&] { return Admin("SHOW default_transaction_read_only", first) == (on ? "on" : "off"); }));
  };
  const struct {
    const char* name;
    std::function<void()> fail, restore;
    bool first_write_refused;  // the connection in hand learns it by its refusal
  } cases[] = {
      {"first host stopped", stop, start, false},
      {"first host read-only", [&] { readOnly(true); }, [&] { readOnly(false); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    auto pool = MustConnect(ioc, "postgres://postgres@127.0.0.1:" + port + ",127.0.0.1:" + Port() +
                                     "/postgres?sslmode=disable&target_session_attrs=read-write"
                                     "&pool_max_conns=2");
    ASSERT_TRUE(pool);
    auto write = [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
      std::vector<pg::Statement> stmts;
      stmts.emplace_back("CREATE TEMP TABLE IF NOT EXISTS failover_probe(x int)",
                         std::vector<std::string>{});
      stmts.emplace_back("SELECT current_setting('port')", std::vector<std::string>{});
      auto r = RunCo(ioc, pool->QueryBatch(ctx, std::move(stmts)));
      return r.Ok() ? std::string((*r)[1].Text(0, 0)) : "error: " + r.error().Message();
    };
    ASSERT_EQ(write(), port);
    tc.fail();
    std::string got = write();
    if (tc.first_write_refused) {
      EXPECT_NE(got.find("(SQLSTATE 25006)"), std::string::npos) << got;
      got = write();
    }
    EXPECT_EQ(got, Port());
    EXPECT_EQ(write(), Port());
    EXPECT_EQ(pool->Stat().total, 1);
    pool->Close();
    tc.restore();
  }
  // The first host takes writes again (the other tests use it).
  EXPECT_EQ(Admin("SHOW default_transaction_read_only", first), "off");
}

}  // namespace
}  // namespace veldrin::testpg
