#include "lib/diff/words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::diff {
namespace {

// The pieces as text: [-removed-] and {+added+}, kept text as it is.
std::string show(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces) {
    if (p.op == Op::kRemoved) out += "[-" + std::string(p.text) + "-]";
    if (p.op == Op::kAdded) out += "{+" + std::string(p.text) + "+}";
    if (p.op == Op::kSame) out += p.text;
  }
  return out;
}

// Both texts come back from the pieces, and no two neighbours share a kind.
void expectWhole(std::string_view a, std::string_view b, const std::vector<Piece>& pieces) {
  std::string ra, rb;
  for (size_t i = 0; i < pieces.size(); i++) {
    const Piece& p = pieces[i];
    EXPECT_FALSE(p.text.empty());
    if (i > 0) EXPECT_NE(pieces[i - 1].op, p.op) << show(pieces);
    if (p.op != Op::kAdded) ra += p.text;
    if (p.op != Op::kRemoved) rb += p.text;
  }
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
}

TEST(Words, MarksWholeWordsAndKeepsTheSpacing) {
  struct Case {
    const char* a;
    const char* b;
    const char* shown;
  } cases[] = {
      {"", "", ""},
      {"same text", "same text", "same text"},
      {"", "new", "{+new+}"},
      {"old", "", "[-old-]"},
      {"How do I reset my password?", "How can I reset my password?",
       "How [-do-]{+can+} I reset my password?"},
      {"one two three", "one three", "one [-two -]three"},
      {"one three", "one two three", "one {+two +}three"},
      {"a  b", "a b", "a[-  -]{+ +}b"},
      {"line one\nline two", "line one\nline 2\nline three",
       "line one\nline [-two-]{+2\nline three+}"},
      {"Run it once a day.", "Run it every hour, compressed.",
       "Run it [-once a day.-]{+every hour, compressed.+}"},
      {"the cat sat on the mat", "the dog sat on a mat",
       "the [-cat-]{+dog+} sat on [-the-]{+a+} mat"},
      {"<b>bold</b> & \"x\"", "<b>bolder</b> & \"x\"", "[-<b>bold</b>-]{+<b>bolder</b>+} & \"x\""},
  };
  for (const auto& c : cases) {
    auto pieces = Words(c.a, c.b);
    EXPECT_EQ(show(pieces), c.shown) << c.a << " | " << c.b;
    expectWhole(c.a, c.b, pieces);
  }
}

// The fewest changes: a long common run between edits is kept whole.
TEST(Words, FindsTheLongestCommonRun) {
  std::string a = "x a b c d e f y", b = "z a b c d e f w";
  EXPECT_EQ(show(Words(a, b)), "[-x-]{+z+} a b c d e f [-y-]{+w+}");
}

// Past the bound, the middle is shown replaced whole, still exactly.
TEST(Words, ABoundedAmountOfWork) {
  std::string a, b;
  for (int i = 0; i < 3000; i++) {
    a += "a" + std::to_string(i) + " ";
    b += "b" + std::to_string(i) + " ";
  }
  a = "start " + a + "end";
  b = "start " + b + "end";
  auto pieces = Words(a, b);
  expectWhole(a, b, pieces);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].text, "start ");
  EXPECT_EQ(pieces[1].op, Op::kRemoved);
  EXPECT_EQ(pieces[2].op, Op::kAdded);
  EXPECT_EQ(pieces[3].text, " end");
  // Within the bound, the same length of text with few changes is exact.
  std::string c = a;
  c.replace(c.find("a1500 "), 6, "changed ");
  pieces = Words(a, c);
  expectWhole(a, c, pieces);
  EXPECT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[1].text, "a1500");
  EXPECT_EQ(pieces[2].text, "changed");
}

}  // namespace
}  // namespace veldrin::diff
