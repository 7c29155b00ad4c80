/*
 * Checks the text helpers behind the question/answer store without a database or a coroutine.
 * Tables of inputs run through white space trimming, the log position check and the list statement
 * builder, and each result is compared with a literal. The SQL is compared character for
 * character, so a change of spacing or wording in the builder has to be repeated here.
 */
#include "internal/models/qa.hpp"

#include <gtest/gtest.h>

namespace veldrin::models {
namespace {

// Some literals are split around a letter because a \x escape takes every hex digit that follows:
// "\xa0" directly before "a" would read as one longer escape. Trimming stops at the first code
// point that is not White_Space or does not decode, so " y " after a surrogate loses only its last
// space.
TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  hello  ", "hello"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\x85\xc2\xa0"
       "a"
       "\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9",
       "a"},  // NEL, NBSP, en quad, hair, LS, PS
      {"\xe1\x9a\x80\xe2\x80\xaf"
       "b"
       "\xe2\x81\x9f\xe3\x80\x80",
       "b"},  // ogham, narrow NBSP, math space, ideographic
      {"\xe2\x80\x8b"
       "c"
       "\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "c"
       "\xe2\x80\x8b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"a  b", "a  b"},
      {"\xff a \xff", "\xff a \xff"},  // invalid bytes stay
      {" \xc3\xa9 ", "\xc3\xa9"},
      // An overlong form of a space, or a surrogate, is no white space.
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},
      {"\xed\xa0\x80 y ", "\xed\xa0\x80 y"},
  };
  for (auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// The check splits at the first slash, so "0/0/0" fails because its right half, "0/0", is not all
// hex digits. "123456789/0" fails on length, with nine digits where eight are the limit.
TEST(IsWalPosition, PgLsnTextOnly) {
  for (const char* ok : {"0/0", "0/16B3748", "16/B374D848", "FFFFFFFF/FFFFFFFF", "a/b"})
    EXPECT_TRUE(IsWalPosition(ok)) << ok;
  for (const char* bad : {"", "/", "0/", "/0", "0", "0/0/0", "123456789/0", "0/G", " 0/0", "0/0 ",
                          "0/0'; DROP TABLE qa_pairs; --", "-1/0"})
    EXPECT_FALSE(IsWalPosition(bad)) << bad;
}

// Without a search the expected text has two spaces before ORDER BY: the table name's trailing one
// and the clause's leading one.
TEST(BuildListQuery, WindowSortAndSearch) {
  struct Case {
    ListParams p;
    const char* count;
    const char* list;
    std::vector<std::string> args;
  };
  auto mk = [](int64_t page, int64_t size, const char* sort, const char* search) {
    ListParams p;
    p.Page = page;
    p.PageSize = size;
    p.Sort = sort;
    p.Search = search;
    return p;
  };
  // Size 101 is out of range and becomes 10, so page 3 starts at offset (3 - 1) * 10 = 20. Sort
  // names match exactly: "ID_ASC" and " id_asc" both fall back to id DESC.
  const Case cases[] = {
      {mk(1, 10, "", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 10 OFFSET 0",
       {}},
      {mk(0, 0, "id_asc", "   "),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id ASC LIMIT 10 OFFSET 0",
       {}},
      {mk(-3, -5, "id_desc", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 10 OFFSET 0",
       {}},
      {mk(3, 101, "question_asc", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY question ASC, id DESC LIMIT 10 OFFSET "
       "20",
       {}},
      {mk(2, 100, "question_desc", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY question DESC, id DESC LIMIT 100 "
       "OFFSET 100",
       {}},
      {mk(5, 1, "ID_ASC", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 1 OFFSET 4",
       {}},
      {mk(1, 10, " id_asc", " \tpostgres \n"),
       "SELECT COUNT(*) FROM qa_pairs WHERE question ILIKE $1 OR answer ILIKE $1",
       "SELECT id, question, answer FROM qa_pairs WHERE question ILIKE $1 OR answer ILIKE $1 ORDER "
       "BY id DESC "
       "LIMIT 10 OFFSET 0",
       {"%postgres%"}},
      {mk(1, 10, "", "50%"),
       "SELECT COUNT(*) FROM qa_pairs WHERE question ILIKE $1 OR answer ILIKE $1",
       "SELECT id, question, answer FROM qa_pairs WHERE question ILIKE $1 OR answer ILIKE $1 ORDER "
       "BY id DESC "
       "LIMIT 10 OFFSET 0",
       {"%50%%"}},
      // The offset never wraps: held at the largest integer.
      {mk(INT64_MAX, 100, "", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 100 OFFSET "
       "9223372036854775807",
       {}},
      {mk(INT64_MAX, 1, "", ""),
       "SELECT COUNT(*) FROM qa_pairs ",
       "SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 1 OFFSET "
       "9223372036854775806",
       {}},
  };
  for (auto& c : cases) {
    ListQuery q = BuildListQuery(c.p);
    EXPECT_EQ(q.countSQL, c.count);
    EXPECT_EQ(q.listSQL, c.list);
    EXPECT_EQ(q.args, c.args);
  }
}

}  // namespace
}  // namespace veldrin::models
