// Connecting: both connection-string forms, run-time parameters, passwords,
// refused and silent servers, pool-key errors, and the schema script.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "lib/log/log.hpp"
#include "pg_test_util.hpp"
#include "service_process.hpp"

namespace veldrin::testpg {
namespace {

core::Result<std::string> One(asio::io_context& ioc, const std::shared_ptr<pg::Pool>& pool,
                              const std::string& sql) {
  auto r = RunCo(ioc, pool->Query(core::Context::Background(), sql, {}));
  if (!r.Ok()) return r.error();
  return std::string(r->Text(0, 0));
}

TEST(PgConnect, BothFormsAndRunTimeParameters) {
  VELDRIN_REQUIRE_PG();
  const std::string forms[] = {
      Url("postgres", "application_name=veldrin_url&statement_timeout=1234ms&pool_max_conns=2"),
      "host=127.0.0.1 port=" + Port() +
          " user=postgres database=veldrin_test sslmode=disable "
          "application_name=veldrin_kv statement_timeout='1234ms' pool_max_conns=2",
      "postgresql://postgres@127.0.0.1:" + Port() +
          "/postgres?dbname=veldrin_test&statement_timeout=1234ms",
  };
  for (const auto& dsn : forms) {
    asio::io_context ioc;
    auto p = db::Connect(ioc, dsn);
    ASSERT_TRUE(p.Ok()) << dsn << ": " << p.error().Message();
    EXPECT_EQ(One(ioc, *p, "SELECT current_database()").value(), "veldrin_test");
    EXPECT_EQ(One(ioc, *p, "SHOW statement_timeout").value(), "1234ms") << dsn;
    // Nothing but the string's own settings: the server's default plan cache.
    EXPECT_EQ(One(ioc, *p, "SHOW plan_cache_mode").value(), "auto") << dsn;
    auto st = (*p)->Stat();
    EXPECT_EQ(st.total, 1);
    EXPECT_EQ(st.idle, 1);
    (*p)->Close();
  }
}

// plan_cache_mode given by the string, as a key or inside its own options.
TEST(PgConnect, PlanCacheModeCanBeChosen) {
  VELDRIN_REQUIRE_PG();
  struct Case {
    std::string query;
    const char* want;
  } cases[] = {
      {"plan_cache_mode=force_custom_plan", "force_custom_plan"},
      {"plan_cache_mode=force_generic_plan&statement_timeout=5s", "force_generic_plan"},
      {"options=-c%20plan_cache_mode%3Dforce_custom_plan", "force_custom_plan"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto p = db::Connect(ioc, Url("postgres", c.query));
    ASSERT_TRUE(p.Ok()) << c.query << ": " << p.error().Message();
    EXPECT_EQ(One(ioc, *p, "SHOW plan_cache_mode").value(), c.want) << c.query;
    (*p)->Close();
  }
}

TEST(PgConnect, PoolKeyErrorsAndUnparsableStrings) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto p = db::Connect(ioc, Url("postgres", "pool_max_conns=0"));
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.error().Message(), "pool_max_conns too small: 0");
  p = db::Connect(ioc, "postgres://u:topsecret@127.0.0.1:" + Port() + "/d?sslmode=bogus");
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.error().Message(),
            "cannot parse `postgres://u:xxxxx@127.0.0.1:" + Port() +
                "/d?sslmode=bogus`: failed to configure TLS (sslmode is invalid)");
}

TEST(PgConnect, RefusedServerNamesTheAttempt) {
  VELDRIN_REQUIRE_PG();
  int port = testing::FreePort();  // nothing listens there
  asio::io_context ioc;
  auto start = std::chrono::steady_clock::now();
  auto p = db::Connect(
      ioc, "postgres://bob:hunter2@127.0.0.1:" + std::to_string(port) + "/app?sslmode=disable");
  ASSERT_FALSE(p.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(p.error().Message(),
            "failed to connect to `user=bob database=app`: 127.0.0.1:" + std::to_string(port) +
                " (127.0.0.1): dial error: Connection refused");
}

TEST(PgConnect, SilentServerEndsAfterFiveSeconds) {
  VELDRIN_REQUIRE_PG();
  // Accepts the TCP connection (backlog) but never answers.
  int port = 0;
  int fd = testing::ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  asio::io_context ioc;
  auto start = std::chrono::steady_clock::now();
  auto p = db::Connect(
      ioc, "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/x?sslmode=disable");
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.error().Message(), "context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST(PgConnect, PasswordFromEnvironmentAndPasswordFile) {
  VELDRIN_REQUIRE_PG();
  const std::string dsn = Url("veldrin_pw", "");
  ScopedEnv noFile("PGPASSFILE", "/nonexistent/pgpass");
  {
    ScopedEnv none("PGPASSWORD", nullptr);
    asio::io_context ioc;
    auto p = db::Connect(ioc, dsn);
    ASSERT_FALSE(p.Ok());
    EXPECT_EQ(p.error().Message(),
              "failed to connect to `user=veldrin_pw database=veldrin_test`: 127.0.0.1:" + Port() +
                  " (127.0.0.1): failed SASL auth: fe_sendauth: no password supplied");
  }
  {
    ScopedEnv wrong("PGPASSWORD", "wrong-one");
    asio::io_context ioc;
    auto p = db::Connect(ioc, dsn);
    ASSERT_FALSE(p.Ok());
    EXPECT_EQ(p.error().Message(),
              "failed to connect to `user=veldrin_pw database=veldrin_test`: 127.0.0.1:" + Port() +
                  " (127.0.0.1): server error: FATAL: password authentication failed for "
                  "user \"veldrin_pw\" (SQLSTATE 28P01)");
  }
  {
    ScopedEnv right("PGPASSWORD", "veldrin-pw-secret");
    asio::io_context ioc;
    auto p = db::Connect(ioc, dsn);
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    EXPECT_EQ(One(ioc, *p, "SELECT current_user").value(), "veldrin_pw");
  }
  {
    // An empty PGPASSWORD counts as unset: the password file is read.
    ScopedEnv empty("PGPASSWORD", "");
    std::string path = "/tmp/" + UniqueName("pgpass");
    {
      std::ofstream f(path);
      f << "127.0.0.1:" << Port() << ":other_db:veldrin_pw:not-this-one\n";
      f << "*:" << Port() << ":veldrin_test:veldrin_pw:veldrin-pw-secret\n";
    }
    chmod(path.c_str(), 0600);
    ScopedEnv file("PGPASSFILE", path.c_str());
    asio::io_context ioc;
    auto p = db::Connect(ioc, dsn);
    unlink(path.c_str());
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    EXPECT_EQ(One(ioc, *p, "SELECT current_user").value(), "veldrin_pw");
  }
  {
    // A password in the string wins, and never shows in a failure.
    ScopedEnv right("PGPASSWORD", "veldrin-pw-secret");
    asio::io_context ioc;
    auto p = db::Connect(
        ioc, "postgres://veldrin_pw:badpass@127.0.0.1:" + Port() + "/veldrin_test?sslmode=disable");
    ASSERT_FALSE(p.Ok());
    EXPECT_EQ(p.error().Message().find("badpass"), std::string::npos);
    EXPECT_NE(p.error().Message().find("SQLSTATE 28P01"), std::string::npos) << p.error().Message();
  }
}

TEST(PgConnect, UnknownDatabaseIsAServerError) {
  VELDRIN_REQUIRE_PG();
  asio::io_context ioc;
  auto p = db::Connect(
      ioc, "host=127.0.0.1 port=" + Port() + " user=postgres dbname=no_such_db sslmode=disable");
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.error().Message(),
            "failed to connect to `user=postgres database=no_such_db`: 127.0.0.1:" + Port() +
                " (127.0.0.1): server error: FATAL: database \"no_such_db\" does not exist "
                "(SQLSTATE 3D000)");
}

// Several hosts: a first host that does not answer within connect_timeout,
// or whose server refuses the login (as a pooler does once its own server is
// gone), is passed over for the next; a database missing on the first host
// ends the search there, as a wrong password would.
TEST(PgConnect, NextHostAfterASilentOrRefusingOne) {
  VELDRIN_REQUIRE_PG();
  std::string other = Env("VELDRIN_TEST_RESTART_PORT");
  if (other.empty()) GTEST_SKIP() << "no second cluster";
  const std::string admin = "postgres://postgres@127.0.0.1:" + other + "/postgres?sslmode=disable";
  // veldrin_hop exists on both servers; on the first it takes no connections.
  for (const std::string& dsn : {admin, Env("VELDRIN_TEST_DSN")}) {
    Admin("DROP DATABASE IF EXISTS veldrin_hop", dsn);
    Admin("CREATE DATABASE veldrin_hop", dsn);
  }
  Admin("ALTER DATABASE veldrin_hop ALLOW_CONNECTIONS false", admin);
  int silent_port = 0;
  int silent = testing::ListenOnLoopback(&silent_port);  // accepts (backlog), never answers
  ASSERT_GE(silent, 0);
  const std::string silentPort = std::to_string(silent_port);
  const struct {
    const char* name;
    std::string first_port, db;
    std::string want;  // the second host's port, or a piece of the error
  } cases[] = {
      {"silent first host", silentPort, "veldrin_hop", Port()},
      {"first host refuses the login", other, "veldrin_hop", Port()},
      {"database missing on the first host", other, "veldrin_test", "(SQLSTATE 3D000)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    auto start = std::chrono::steady_clock::now();
    auto p =
        db::Connect(ioc, "postgres://postgres@127.0.0.1:" + tc.first_port + ",127.0.0.1:" + Port() +
                             "/" + tc.db + "?sslmode=disable&connect_timeout=1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (!p.Ok()) {
      EXPECT_NE(p.error().Message().find(tc.want), std::string::npos) << p.error().Message();
      EXPECT_EQ(p.error().Message().find(":" + Port() + " "), std::string::npos)
          << "the second host was tried: " << p.error().Message();
      continue;
    }
    auto port = One(ioc, *p, "SELECT current_setting('port')");
    EXPECT_EQ(port.Ok() ? *port : port.error().Message(), tc.want);
    (*p)->Close();
  }
  close(silent);
  for (const std::string& dsn : {admin, Env("VELDRIN_TEST_DSN")})
    Admin("DROP DATABASE IF EXISTS veldrin_hop", dsn);
}

// Captures the log's lines while alive.
class LogCapture {
 public:
  LogCapture() {
    path_ = "/tmp/" + UniqueName("log");
    fd_ = open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    log::SetOutputFd(2);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    std::ifstream f(path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string path_;
  int fd_;
};

class Migration : public SchemaTest {
 protected:
  std::string Script(const std::string& text) {
    std::string path = "/tmp/" + UniqueName("mig") + ".sql";
    std::ofstream(path) << text;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (auto& p : paths_) unlink(p.c_str());
    SchemaTest::TearDown();
  }
  std::vector<std::string> paths_;
};

TEST_F(Migration, MissingEmptyFailingAndSeveralStatements) {
  LogCapture log;
  EXPECT_FALSE(db::ApplyMigration(ioc_, pool_, "/nonexistent/001_init.sql"));
  EXPECT_FALSE(db::ApplyMigration(ioc_, pool_, Script("")));
  EXPECT_FALSE(db::ApplyMigration(ioc_, pool_, Script("-- nothing but a comment\n")));
  EXPECT_EQ(log.Text(), "");

  EXPECT_FALSE(db::ApplyMigration(
      ioc_, pool_,
      Script("CREATE TABLE m1(x int); INSERT INTO m1 VALUES (1);\n"
             "INSERT INTO m1 VALUES (2); CREATE TABLE m2 AS SELECT sum(x) s FROM m1;")));
  EXPECT_EQ(Admin("SELECT s FROM " + schema_ + ".m2"), "3");
  EXPECT_EQ(log.Text(), "");

  auto err = db::ApplyMigration(ioc_, pool_, Script("CREATE TABLE m3(x int); CREAT TABLE oops;"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ERROR: syntax error at or near \"CREAT\" (SQLSTATE 42601)");
  std::string text = log.Text();
  EXPECT_NE(
      text.find(
          " warning: applying migration failed: ERROR: syntax error at or near \"CREAT\" (SQLSTATE "
          "42601)\n"),
      std::string::npos)
      << text;
  // One implicit transaction: nothing of the failed script stays.
  EXPECT_EQ(Admin("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema_ +
                  "' AND tablename = 'm3'"),
            "0");
}

TEST(PgMigration, SucceedsWhereTheExtensionCannotBeCreated) {
  VELDRIN_REQUIRE_PG();
  // A database without pg_trgm and a role that may not create extensions in it.
  std::string dbname = UniqueName("noext");
  Admin("CREATE DATABASE " + dbname);
  Admin(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veldrin_noext') THEN "
      "CREATE ROLE veldrin_noext LOGIN; END IF; END $$");
  std::string owner = "postgres://postgres@127.0.0.1:" + Port() + "/" + dbname + "?sslmode=disable";
  Admin("CREATE SCHEMA app AUTHORIZATION veldrin_noext", owner);
  {
    asio::io_context ioc;
    auto p = db::Connect(ioc, "postgres://veldrin_noext@127.0.0.1:" + Port() + "/" + dbname +
                                  "?sslmode=disable&search_path=app");
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    LogCapture log;
    EXPECT_FALSE(
        db::ApplyMigration(ioc, *p, std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(Admin("SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'", owner), "0");
    EXPECT_EQ(Admin("SELECT count(*) FROM pg_indexes WHERE tablename = 'qa_pairs'", owner),
              "3");  // key + full-text of the questions and of the answers
    (*p)->Close();
  }
  Admin("DROP DATABASE " + dbname + " WITH (FORCE)");
}

}  // namespace
}  // namespace veldrin::testpg
