/*
 * Checks how connection strings become a Config, how passwords are masked in texts, and how
 * run-time parameters reach libpq's `options`, all without a server. Most tests walk a table of
 * strings and compare whole results or whole error texts, so a change of wording fails here too.
 * The parsed keyword list is turned into a map by `params` before it is looked at. Some tests set
 * PG* environment variables, which the whole process shares, so they clear them around their
 * cases.
 */
#include "lib/pg/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace veldrin::pg {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> params(const Config& c) {
  std::map<std::string, std::string> m;
  // A keyword that occurs twice keeps its last value, which is also the one libpq uses when it is
  // handed such a list.
  for (auto& [k, v] : c.conn_params) m[k] = v;
  return m;
}

// Two marks tell the rules apart. A password found by its place in a URL or by its key becomes
// five x's; text between a colon and an @ elsewhere in a keyword/value string becomes six. In
// "host=a:b:c@d" only the part after the last colon goes, giving "a:b:xxxxxx@d". A quoted value is
// masked as a whole: the backslashed quote in 'se cret\'x' does not end it, and the quotes go with
// it. Blanks around the equals sign are dropped as well.
TEST(MaskPassword, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://bob:secret@db:5432/app", "postgres://bob:xxxxx@db:5432/app"},
      {"postgresql://bob:s%40c@h1,h2/app?sslmode=disable",
       "postgresql://bob:xxxxx@h1,h2/app?sslmode=disable"},
      {"postgres://bob@db/app?password=secret&x=1", "postgres://bob@db/app?password=xxxxx&x=1"},
      {"postgres://db/app", "postgres://db/app"},
      {"host=db password=secret user=bob", "host=db password=xxxxx user=bob"},
      {"host=db password='se cret\\'x' user=bob", "host=db password=xxxxx user=bob"},
      {"host=db password = secret", "host=db password=xxxxx"},
      {"user=bob:secret@db", "user=bob:xxxxxx@db"},
      {"host=a:b:c@d", "host=a:b:xxxxxx@d"},
  };
  for (auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want) << c.in;
}

TEST(ParseConfig, BothFormsAndDatabaseAlias) {
  auto url = ParseConfig("postgres://bob@127.0.0.1:5433/app?sslmode=disable");
  ASSERT_TRUE(url.Ok()) << url.error().Message();
  auto m = params(*url);
  EXPECT_EQ(m["host"], "127.0.0.1");
  EXPECT_EQ(m["port"], "5433");
  EXPECT_EQ(m["dbname"], "app");
  EXPECT_EQ(m["user"], "bob");
  EXPECT_EQ(url->user, "bob");
  EXPECT_EQ(url->database, "app");

  auto kv = ParseConfig("host=127.0.0.1 port=5433 database=app user=bob");
  ASSERT_TRUE(kv.Ok()) << kv.error().Message();
  EXPECT_EQ(params(*kv)["dbname"], "app");
  EXPECT_EQ(kv->database, "app");

  // The path names "app" and the query names "other" under the alias: the query parameter wins, as
  // `dbname` there would.
  auto q = ParseConfig("postgres://bob@127.0.0.1/app?database=other");
  ASSERT_TRUE(q.Ok()) << q.error().Message();
  EXPECT_EQ(q->database, "other");
}

TEST(ParseConfig, DefaultsAndPoolKeys) {
  auto c = ParseConfig("host=127.0.0.1");
  ASSERT_TRUE(c.Ok());
  // The default depends on the machine, so it is compared with the function and then with its
  // floor: 2 processors give 4, 16 give 16.
  EXPECT_EQ(c->max_conns, DefaultMaxConns());
  EXPECT_GE(c->max_conns, 4);
  EXPECT_EQ(c->min_conns, 0);
  EXPECT_EQ(c->max_conn_lifetime, 1h);
  EXPECT_EQ(c->max_conn_idle_time, 30min);
  EXPECT_EQ(c->health_check_period, 1min);
  EXPECT_EQ(c->max_conn_lifetime_jitter, 0ns);
  EXPECT_EQ(c->statement_cache_capacity, 512);
  EXPECT_EQ(c->exec_mode, ExecMode::kCacheStatement);
  EXPECT_EQ(c->connect_timeout, std::chrono::minutes(2));

  // The values are chosen to differ from the defaults (90s against 30 minutes, 0 against 512), so
  // that a key which is read but not stored shows up below. A statement cache capacity of 0 is
  // accepted.
  auto p = ParseConfig(
      "postgres://u@127.0.0.1/d?pool_max_conns=7&pool_min_conns=2&pool_max_conn_lifetime=10m"
      "&pool_max_conn_idle_time=90s&pool_health_check_period=5s&pool_max_conn_lifetime_jitter=1m"
      "&statement_cache_capacity=0&description_cache_capacity=3&default_query_exec_mode=simple_"
      "protocol"
      "&connect_timeout=3");
  ASSERT_TRUE(p.Ok()) << p.error().Message();
  EXPECT_EQ(p->max_conns, 7);
  EXPECT_EQ(p->min_conns, 2);
  EXPECT_EQ(p->max_conn_lifetime, 10min);
  EXPECT_EQ(p->max_conn_idle_time, 90s);
  EXPECT_EQ(p->health_check_period, 5s);
  EXPECT_EQ(p->max_conn_lifetime_jitter, 1min);
  EXPECT_EQ(p->statement_cache_capacity, 0);
  EXPECT_EQ(p->exec_mode, ExecMode::kSimpleProtocol);
  EXPECT_EQ(p->connect_timeout, 3s);
  // Pool keys never reach libpq, nor do the cache keys (description_cache_capacity
  // is checked and has nothing to size).
  for (auto& [k, v] : p->conn_params) {
    EXPECT_EQ(k.find("pool_"), std::string::npos) << k;
    EXPECT_EQ(k.find("_cache_capacity"), std::string::npos) << k;
    // Values are searched as well as keys, because a key not taken out would be treated as a
    // run-time parameter and turn up inside `options`, as in "-c description_cache_capacity=3".
    EXPECT_EQ(v.find("_cache_capacity"), std::string::npos) << k << "=" << v;
  }
}

// Syntax and range fail with different texts: "abc" is no integer, 99999999999 is one but exceeds
// int32_t (2147483647), and 0 parses but is below the least pool size. Durations likewise: "5"
// lacks a unit, "1y" has an unknown one, and "0s" parses but is refused as a period.
// description_cache_capacity is refused when empty although its value sizes nothing. Unlike the
// errors of the next test, these do not quote the connection string.
TEST(ParseConfig, PoolKeyErrors) {
  struct Case {
    const char* dsn;
    const char* msg;
  } cases[] = {
      {"host=h pool_max_conns=0", "pool_max_conns too small: 0"},
      {"host=h pool_max_conns=-3", "pool_max_conns too small: -3"},
      {"host=h pool_max_conns=abc", "cannot parse pool_max_conns: invalid integer \"abc\""},
      {"host=h pool_max_conns=99999999999",
       "cannot parse pool_max_conns: integer \"99999999999\" out of range"},
      {"host=h pool_min_conns=x", "cannot parse pool_min_conns: invalid integer \"x\""},
      {"host=h pool_max_conn_lifetime=5",
       "invalid pool_max_conn_lifetime: missing unit in duration \"5\""},
      {"host=h pool_max_conn_idle_time=abc",
       "invalid pool_max_conn_idle_time: invalid duration \"abc\""},
      {"host=h pool_health_check_period=1y",
       "invalid pool_health_check_period: unknown unit \"y\" in duration \"1y\""},
      {"host=h pool_health_check_period=0s",
       "invalid pool_health_check_period: period must be positive, got \"0s\""},
      {"host=h pool_max_conn_lifetime_jitter=x",
       "invalid pool_max_conn_lifetime_jitter: invalid duration \"x\""},
      {"host=h statement_cache_capacity=1.5",
       "cannot parse statement_cache_capacity: invalid integer \"1.5\""},
      {"host=h description_cache_capacity=",
       "cannot parse description_cache_capacity: invalid integer \"\""},
      {"host=h default_query_exec_mode=fast", "invalid default_query_exec_mode: fast"},
      {"postgres://h/d?pool_max_conns=0", "pool_max_conns too small: 0"},
  };
  for (auto& c : cases) {
    auto r = ParseConfig(c.dsn);
    // Stops the test here when a string is accepted, since the next line reads the error, which
    // only a failed result has.
    ASSERT_FALSE(r.Ok()) << c.dsn;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

// Each message quotes the masked string, then gives the reason in parentheses or after a colon.
// The reason can quote the string again: for the unclosed "[::1" libpq repeats the whole URI, so
// that copy needs masking too and carries six x's where the first has five. An unterminated quote
// is masked up to the end of the string. The service case holds only while no service file on the
// machine defines that name.
TEST(ParseConfig, ParseErrorsMaskThePassword) {
  struct Case {
    const char* dsn;
    const char* msg;
  } cases[] = {
      {"host=h password=secret bogus",
       "cannot parse `host=h password=xxxxx bogus`: failed to parse as keyword/value (missing "
       "\"=\" after "
       "\"bogus\" in connection info string)"},
      {"host=h password='secret",
       "cannot parse `host=h password=xxxxx`: failed to parse as keyword/value (unterminated "
       "quoted string in "
       "connection info string)"},
      {"postgres://bob:secret@h/d?x=%zz",
       "cannot parse `postgres://bob:xxxxx@h/d?x=%zz`: failed to parse as URL (invalid "
       "percent-encoded token: "
       "\"x=%zz\")"},
      {"postgres://bob:secret@h/d?sslmode",
       "cannot parse `postgres://bob:xxxxx@h/d?sslmode`: failed to parse as URL (missing key/value "
       "separator "
       "\"=\" in URI query parameter: \"sslmode\")"},
      {"postgres://bob:secret@[::1/d",
       "cannot parse `postgres://bob:xxxxx@[::1/d`: failed to parse as URL (end of string reached "
       "when looking "
       "for matching \"]\" in IPv6 host address in URI: \"postgres://bob:xxxxxx@[::1/d\")"},
      {"host=h port=abc password=pw",
       "cannot parse `host=h port=abc password=xxxxx`: invalid port (invalid port "
       "number: \"abc\")"},
      {"host=h port=70000",
       "cannot parse `host=h port=70000`: invalid port (invalid port number: \"70000\")"},
      {"host=h connect_timeout=-1",
       "cannot parse `host=h connect_timeout=-1`: invalid connect_timeout (invalid integer value "
       "\"-1\")"},
      {"host=h sslmode=sometimes",
       "cannot parse `host=h sslmode=sometimes`: failed to configure TLS (sslmode is "
       "invalid)"},
      {"host=h target_session_attrs=maybe",
       "cannot parse `host=h target_session_attrs=maybe`: unknown target_session_attrs value: "
       "maybe"},
      {"host=h service=no_such_service_here",
       "cannot parse `host=h service=no_such_service_here`: failed to read service (definition of "
       "service "
       "\"no_such_service_here\" not found)"},
  };
  for (auto& c : cases) {
    auto r = ParseConfig(c.dsn);
    ASSERT_FALSE(r.Ok()) << c.dsn;
    EXPECT_EQ(r.error().Message(), c.msg);
    // Looks for the password apart from the exact comparison, so a new row whose expected text
    // itself contained "secret" would still fail.
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  }
}

TEST(ParseConfig, UnknownKeysBecomeRunTimeParameters) {
  // The given `options` come first, wherever they stand in the string; the unknown keys follow in
  // their own order. Backslashes pass through two layers: the string holds x\\y, keyword/value
  // parsing reads it as x\y, and escaping for `options` doubles the backslash again to x\\y.
  auto c = ParseConfig("host=h search_path='a b' options='-c work_mem=8MB' my.setting=x\\\\y");
  ASSERT_TRUE(c.Ok()) << c.error().Message();
  EXPECT_EQ(params(*c)["options"], "-c work_mem=8MB -c search_path=a\\ b -c my.setting=x\\\\y");
  auto u = ParseConfig("postgres://h/d?application_name=web&statement_timeout=5s&lock%20x=a%20b");
  ASSERT_TRUE(u.Ok()) << u.error().Message();
  auto m = params(*u);
  EXPECT_EQ(m["application_name"], "web");  // libpq sends it itself
  EXPECT_EQ(m["options"], "-c statement_timeout=5s -c lock\\ x=a\\ b");
}

// The server's settings are the string's alone: nothing is added to
// `options` unless the string gives run-time parameters (plan_cache_mode among
// them) or options of its own.
TEST(ParseConfig, OptionsHoldOnlyWhatTheStringGives) {
  struct Case {
    std::string dsn;
    const char* options;  // nullptr: no `options` passed to libpq
  } cases[] = {
      {"host=h dbname=app", nullptr},
      {"postgres://h/app?sslmode=disable", nullptr},
      {"host=h options='-c geqo=off'", "-c geqo=off"},
      {"host=h plan_cache_mode=force_custom_plan", "-c plan_cache_mode=force_custom_plan"},
      {"postgres://h/app?plan_cache_mode=force_generic_plan",
       "-c plan_cache_mode=force_generic_plan"},
      {"host=h options='-c plan_cache_mode=auto' work_mem=1MB",
       "-c plan_cache_mode=auto -c work_mem=1MB"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.dsn);
    ASSERT_TRUE(r.Ok()) << c.dsn << ": " << r.error().Message();
    auto m = params(*r);
    // Absence is tested with count, since reading m["options"] adds an empty entry and could not
    // tell a missing keyword from an empty one.
    if (c.options == nullptr) {
      EXPECT_EQ(m.count("options"), 0u) << c.dsn << ": " << m["options"];
    } else {
      EXPECT_EQ(m["options"], c.options) << c.dsn;
    }
  }
}

// An added parameter goes before the options the connection already has
// (its own, else PGOPTIONS), so that theirs win over it.
TEST(AddRuntimeParam, GoesBeforeTheConnectionsOwnOptions) {
  unsetenv("PGOPTIONS");
  struct Case {
    std::string dsn;
    const char* pgoptions;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"host=h", nullptr, "-c jit=off"},
      {"host=h", "-c work_mem=8MB", "-c jit=off -c work_mem=8MB"},
      {"host=h options='-c jit=on'", "-c work_mem=8MB", "-c jit=off -c jit=on"},
      {"postgres://h/d?search_path=a%20b", nullptr, "-c jit=off -c search_path=a\\ b"},
  };
  for (const auto& c : cases) {
    if (c.pgoptions != nullptr) setenv("PGOPTIONS", c.pgoptions, 1);
    auto r = ParseConfig(c.dsn);
    ASSERT_TRUE(r.Ok()) << c.dsn;
    AddRuntimeParam(*r, "jit", "off");
    EXPECT_EQ(params(*r)["options"], c.want) << c.dsn;
    // Cleared after each case, so that a row with nullptr does not see the value of the row before
    // it.
    unsetenv("PGOPTIONS");
  }
}

TEST(ParseConfig, MergesEnvironmentAndDefaultsToLoopback) {
  // Each of these could name a host, directly or through a service, and the loopback default
  // applies only when no source does.
  unsetenv("PGHOST");
  unsetenv("PGHOSTADDR");
  unsetenv("PGSERVICE");
  auto c = ParseConfig("dbname=app");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(params(*c)["host"], "localhost");

  setenv("PGHOST", "db.example", 1);
  setenv("PGUSER", "envuser", 1);
  auto e = ParseConfig("dbname=app");
  ASSERT_TRUE(e.Ok());
  EXPECT_EQ(params(*e).count("host"), 0u);  // libpq takes PGHOST itself
  EXPECT_EQ(e->user, "envuser");
  auto s = ParseConfig("dbname=app user=given");
  // A user in the string goes before PGUSER, which is still set here.
  EXPECT_EQ(s->user, "given");

  // A bad value from the environment fails the parse as one in the string does, though the quoted
  // string does not contain it.
  setenv("PGPORT", "nope", 1);
  auto p = ParseConfig("dbname=app");
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.error().Message(),
            "cannot parse `dbname=app`: invalid port (invalid port number: \"nope\")");
  // Left set, this port would fail later parses in the same process that name no port themselves.
  unsetenv("PGPORT");
  unsetenv("PGHOST");
  unsetenv("PGUSER");
}

}  // namespace
}  // namespace veldrin::pg
