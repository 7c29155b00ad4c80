/*
 * Checks the COPY text codec from two sides. A table of hand-written rows pins down how each
 * escape decodes, and random columns are encoded, joined with tabs and decoded again, so both
 * functions must agree.
 */
#include "lib/pg/copy_text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace veldrin::pg {
namespace {

std::vector<std::string> texts(const std::vector<CopyColumn>& cols) {
  std::vector<std::string> out;
  for (const CopyColumn& c : cols) out.push_back(c.null ? "<null>" : c.text);
  return out;
}

TEST(CopyText, DecodesRowsAsTheServerWritesThem) {
  struct Case {
    std::string row;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"1\tq\ta", {"1", "q", "a"}},
      {"\t\t", {"", "", ""}},
      {"\\N\t\\\\N\tN", {"<null>", "\\N", "N"}},
      {"a\\tb\\nc\\rd\\\\e", {"a\tb\nc\rd\\e"}},
      {"\\b\\f\\v", {"\b\f\v"}},
      {"\\101\\0615\\7", {"A15\a"}},     // 1 to 3 octal digits
      {"\\x41\\x4g\\xg", {"A\x04gxg"}},  // 1 or 2 hex digits; none: "x"
      {"\\q\\.", {"q."}},                // any other character: itself
      {"caf\xc3\xa9\t\xf0\x9f\x98\x80", {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
  };
  // Shared by all cases, so each decode must clear what the last one left: the row with \N leaves
  // three columns, the first one null, and the next row must yield a single non-null one.
  std::vector<CopyColumn> cols;
  for (const Case& c : cases) {
    ASSERT_TRUE(DecodeCopyRow(c.row, cols)) << c.row;
    EXPECT_EQ(texts(cols), c.want) << c.row;
  }
  EXPECT_FALSE(DecodeCopyRow("a\\", cols));
  EXPECT_FALSE(DecodeCopyRow("a\t\\", cols));
}

TEST(CopyText, AnyTextRoundTrips) {
  std::mt19937 rng(7);
  // Length 12 takes in the literal's terminating NUL, so zero bytes are tried too. A backslash
  // followed by N can also come up, which must return as text, not NULL.
  const std::string alphabet = std::string("ab\\\t\n\r N\x01\xc3\xa9", 12);
  std::vector<CopyColumn> cols;
  for (int trial = 0; trial < 2000; trial++) {
    std::vector<std::string> want(1 + rng() % 3);
    std::string row;
    for (size_t k = 0; k < want.size(); k++) {
      for (size_t n = rng() % 12; n > 0; n--) want[k].push_back(alphabet[rng() % alphabet.size()]);
      if (k > 0) row.push_back('\t');
      AppendCopyField(row, want[k]);
    }
    // A raw line feed would end the row early.
    EXPECT_EQ(row.find('\n'), std::string::npos);
    ASSERT_TRUE(DecodeCopyRow(row, cols)) << row;
    std::vector<std::string> got;
    for (const CopyColumn& c : cols) {
      EXPECT_FALSE(c.null);
      got.push_back(c.text);
    }
    EXPECT_EQ(got, want) << row;
  }
}

}  // namespace
}  // namespace veldrin::pg
