#include "lib/pg/interpolate.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace veldrin::pg::detail {
namespace {

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// A connection object that never reached a server (its options do not
// parse): libpq quotes with it in its starting client encoding, SQL_ASCII,
// where every byte is a character of its own.
ConnPtr unconnected() { return ConnPtr(PQconnectStart("veldrin_no_such_option=1"), &PQfinish); }

TEST(Interpolate, WritesParametersAsLiteralsOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {"SELECT $1", {"a"}, "SELECT 'a'"},
      {"$1", {"a"}, "'a'"},
      {"SELECT $1, $2, $1::int", {"x", "7"}, "SELECT 'x', '7', 'x'::int"},
      {"SELECT $10, $1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "SELECT 'ten', '1'"},
      {"SELECT $1", {""}, "SELECT ''"},
      {"SELECT $1", {"it's"}, "SELECT 'it''s'"},
      {"SELECT $1", {"a\\b'c"}, "SELECT  E'a\\\\b''c'"},
      {"SELECT $1", {"caf\xc3\xa9 \xff"}, "SELECT 'caf\xc3\xa9 \xff'"},
      // String literals, with doubled quotes; backslashes escape only in E'...'.
      {"SELECT '$1', $1", {"v"}, "SELECT '$1', 'v'"},
      {"SELECT 'it''s $1', $1", {"v"}, "SELECT 'it''s $1', 'v'"},
      {"SELECT E'\\' $1', $1", {"v"}, "SELECT E'\\' $1', 'v'"},
      {"SELECT e'\\\\', $1", {"v"}, "SELECT e'\\\\', 'v'"},
      {"SELECT '\\', $1", {"v"}, "SELECT '\\', 'v'"},
      {"SELECT name'\\', $1", {"v"}, "SELECT name'\\', 'v'"},
      // Quoted identifiers.
      {"SELECT 1 AS \"$1\", $1", {"v"}, "SELECT 1 AS \"$1\", 'v'"},
      {"SELECT 1 AS \"a\"\"$1\", $1", {"v"}, "SELECT 1 AS \"a\"\"$1\", 'v'"},
      // Comments: to the end of the line, and nested blocks.
      {"SELECT $1 -- $2\n, $2", {"a", "b"}, "SELECT 'a' -- $2\n, 'b'"},
      {"SELECT $1 -- $9", {"a"}, "SELECT 'a' -- $9"},
      {"SELECT /* $9 /* $9 */ $9 */ $1", {"a"}, "SELECT /* $9 /* $9 */ $9 */ 'a'"},
      // Dollar quotes, with and without a tag; a tag of its own inside.
      {"SELECT $$ $1 ' $$, $t$ $1 $x$ $t$, $1", {"a"}, "SELECT $$ $1 ' $$, $t$ $1 $x$ $t$, 'a'"},
      // A $ within a name is no parameter.
      {"SELECT a$1, x_$2 $1", {"v"}, "SELECT a$1, x_$2 'v'"},
      // Unterminated quotes and comments run to the end, copied as they are.
      {"SELECT $1, '$2", {"a"}, "SELECT 'a', '$2"},
      {"SELECT $1, \"$2", {"a"}, "SELECT 'a', \"$2"},
      {"SELECT $1, /* $2", {"a"}, "SELECT 'a', /* $2"},
      {"SELECT $1, $q$ $2", {"a"}, "SELECT 'a', $q$ $2"},
  };
  auto pg = unconnected();
  ASSERT_TRUE(pg);
  for (const Case& c : cases) {
    auto r = Interpolate(pg.get(), c.sql, c.params);
    ASSERT_TRUE(r.Ok()) << c.sql << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.sql;
  }
}

TEST(Interpolate, RefusesWhatCannotBeWrittenAsALiteral) {
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {"SELECT $2", {"a"}, "missing parameter $2"},
      {"SELECT $1", {}, "missing parameter $1"},
      {"SELECT $0", {"a"}, "missing parameter $0"},
      {"SELECT $1, '$3', $3", {"a", "b"}, "missing parameter $3"},
      // Too large for a number: no parameter, however the digits wrap.
      {"SELECT $18446744073709551617", {"a"}, "missing parameter $18446744073709551617"},
      {"SELECT $1", {std::string("a\0b", 3)}, "NUL byte in parameter"},
  };
  auto pg = unconnected();
  ASSERT_TRUE(pg);
  for (const Case& c : cases) {
    auto r = Interpolate(pg.get(), c.sql, c.params);
    ASSERT_FALSE(r.Ok()) << c.sql << " gave " << *r;
    EXPECT_EQ(r.error().Message(), c.want) << c.sql;
  }
}

// Bytes invalid in the client encoding are refused with libpq's message. Only
// a connected client has that encoding, so this needs a server
// (scripts/test_pg.sh).
TEST(Interpolate, RefusesBytesInvalidInTheClientEncoding) {
  const char* dsn = std::getenv("VELDRIN_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "VELDRIN_TEST_DSN is not set";
  ConnPtr pg(PQconnectdb(dsn), &PQfinish);
  ASSERT_EQ(PQstatus(pg.get()), CONNECTION_OK) << PQerrorMessage(pg.get());
  ASSERT_EQ(PQsetClientEncoding(pg.get(), "UTF8"), 0);
  auto ok = Interpolate(pg.get(), "SELECT $1", {{"caf\xc3\xa9"}});
  ASSERT_TRUE(ok.Ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "SELECT 'caf\xc3\xa9'");
  // libpq's wording varies with its version ("invalid ..." or "incomplete
  // multibyte character"); its first line is what the caller gets.
  for (std::string bad : {"\xff", "\xc3(", "caf\xc3"}) {
    auto r = Interpolate(pg.get(), "SELECT $1", {{bad}});
    ASSERT_FALSE(r.Ok()) << *r;
    EXPECT_NE(r.error().Message().find("multibyte character"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find('\n'), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace veldrin::pg::detail
