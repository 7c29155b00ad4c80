/*
 * Checks that case folding stops at ASCII letters and that trimming stops at spaces and tabs.
 */
#include "lib/core/text.hpp"

#include <gtest/gtest.h>

namespace veldrin::core {
namespace {

TEST(Text, EqualFoldIgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"GZIP", "gzip", true},
      {"", "", true},
      {"gzip", "gzip ", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by 32 but are no letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"a", std::string_view("A\0", 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " | " << c.b;
    // Each argument is folded by its own line of code, so the swapped call covers the other one.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " | " << c.a;
  }
}

TEST(Text, TrimBlanksRemovesSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t gzip \t "), "gzip");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  // The front loop empties the view, and the back loop must then stop at once.
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\nx\n"), "\r\nx\n");
}

}  // namespace
}  // namespace veldrin::core
