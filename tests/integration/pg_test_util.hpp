// Helpers of the PostgreSQL integration tests: the test server's address
// (from scripts/test_pg.sh; tests skip without it), running a coroutine to its
// end on a loop driven by the test's thread, environment variables set for one
// test, blocking admin statements, and a private schema per test so that tests
// can run in parallel on one database.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "internal/db/db.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::testpg {

namespace asio = boost::asio;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#define VELDRIN_REQUIRE_PG()                                                      \
  do {                                                                            \
    if (::veldrin::testpg::Env("VELDRIN_TEST_DSN").empty())                       \
      GTEST_SKIP() << "VELDRIN_TEST_DSN is not set (scripts/test_pg.sh sets it)"; \
  } while (0)

inline std::string Port() { return Env("VELDRIN_TEST_PGPORT"); }
inline std::string Url(const std::string& user, const std::string& query) {
  return "postgres://" + user + "@127.0.0.1:" + Port() + "/veldrin_test?sslmode=disable" +
         (query.empty() ? "" : "&" + query);
}

// Runs `op` to its end on `ioc`, driving the loop from this thread.
template <class T>
T RunCo(asio::io_context& ioc, asio::awaitable<T> op) {
  std::optional<T> out;
  auto guard = asio::make_work_guard(ioc);
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!out) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  return std::move(*out);
}

// Drives `ioc` for `d` (lets background work such as openings finish).
inline void Drive(asio::io_context& ioc, std::chrono::milliseconds d) {
  auto guard = asio::make_work_guard(ioc);
  ioc.run_for(d);
  ioc.restart();
}

// Restores an environment variable on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One blocking statement on its own connection; returns the first value of
// the first row ("" when none), fails the test on error.
inline std::string Admin(const std::string& sql, const std::string& dsn = Env("VELDRIN_TEST_DSN")) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "admin connect: " << PQerrorMessage(c);
    PQfinish(c);
    return "";
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "admin " << sql << ": " << PQresultErrorMessage(r);
  } else if (s == PGRES_TUPLES_OK && PQntuples(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// A schema of the test's own, first on the search path of the pool's
// connections (a run-time parameter of the connection string), with the
// schema script applied to it.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELDRIN_REQUIRE_PG();
    schema_ = UniqueName("t");
    Admin("CREATE SCHEMA " + schema_);
    auto p = db::Connect(
        ioc_, Url("postgres", "search_path=" + schema_ + ",public&application_name=" + schema_ +
                                  "&" + ExtraQuery()));
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    pool_ = *p;
    ASSERT_FALSE(db::ApplyMigration(ioc_, pool_,
                                    std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    if (!schema_.empty()) Admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  virtual std::string ExtraQuery() { return "pool_max_conns=4"; }

  asio::io_context ioc_;
  std::shared_ptr<pg::Pool> pool_;
  std::string schema_;
};

}  // namespace veldrin::testpg
