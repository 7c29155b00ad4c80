/*
 * Checks the lexicon against a small text held in memory: which form a word is found under, what a
 * question yields, and which files are refused with which message.
 */
#include "cmd/answer/lexicon.hpp"

#include <gtest/gtest.h>

namespace veldrin::answer {
namespace {

// The lines must stay sorted by byte or Parse fails. "mouse" has a tab but no synonyms, which is
// allowed.
const char* kText =
    "car\tauto automobile machine\n"
    "copy\treplicate transcript\n"
    "extension\tpropagation +extend\n"
    "history\tchronicle\n"
    "mice\tmouse\n"
    "mouse\t\n"
    "plant\tflora\n"
    "scratch\tabrasion\n"
    "take\tbring\n";

TEST(Lexicon, FindsWordsAndRegularInflections) {
  auto lex = Lexicon::Parse(kText);
  ASSERT_TRUE(lex.Ok()) << lex.error().Message();
  EXPECT_EQ(lex->Size(), 9u);
  // An empty form means not found. "taking" reaches "take" through "ing" replaced by "e", while
  // "taken" has no ending in the table.
  struct Case {
    const char* word;
    const char* form;
  } cases[] = {
      {"car", "car"},
      {"cars", "car"},
      {"copies", "copy"},
      {"mice", "mice"},
      {"plants", "plant"},
      {"scratching", "scratch"},
      {"taking", "take"},
      {"taken", ""},
      {"dishwasher", ""},
      {"s", ""},
      {"", ""},
      {"carz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lex->Find(c.word), c.form) << c.word;
  EXPECT_EQ(lex->Synonyms("cars"),
            (std::vector<std::string_view>{"auto", "automobile", "machine"}));
  EXPECT_EQ(lex->Synonyms("extensions"), (std::vector<std::string_view>{"propagation", "+extend"}));
  // A listed word without synonyms and an unknown word look alike here; only Find tells them
  // apart.
  EXPECT_TRUE(lex->Synonyms("mouse").empty());
  EXPECT_TRUE(lex->Synonyms("pasword").empty());
}

TEST(Lexicon, HintsForAQuestion) {
  auto lex = Lexicon::Parse(kText);
  ASSERT_TRUE(lex.Ok());
  // "car's" loses its "s" and becomes "car'", which is not listed; the second "Copy" is a repeat,
  // and "--" has no letters.
  auto h = lex->For("How do I COPY my car's History? Copy, cars, -- pasword");
  EXPECT_EQ(h.words, (std::vector<std::string>{"copy", "history", "cars"}));
  EXPECT_EQ(h.synonym_of,
            (std::vector<std::string>{"copy", "copy", "history", "cars", "cars", "cars"}));
  EXPECT_EQ(h.synonyms, (std::vector<std::string>{"replicate", "transcript", "chronicle", "auto",
                                                  "automobile", "machine"}));
  // Two pairs for "copy", one for "history" and three for "cars" make six.
  EXPECT_EQ(h.derived, std::vector<bool>(6, false));
  // A derived form comes without its mark, marked as one.
  h = lex->For("extensions");
  EXPECT_EQ(h.synonyms, (std::vector<std::string>{"propagation", "extend"}));
  EXPECT_EQ(h.derived, (std::vector<bool>{false, true}));
  EXPECT_TRUE(lex->For("").words.empty());
}

TEST(Lexicon, RefusesAMalformedFile) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"car\tauto\nbus\n", "line 2: a word, a tab and its synonyms"},
      {"\tauto\n", "line 1: a word, a tab and its synonyms"},
      {"car\tauto\nbus\tcoach\n", "line 2: words out of order"},
      {"car\t\ncar\t\n", "line 2: words out of order"},
  };
  // The last case repeats a word, which the order check reports.
  for (const auto& c : cases) {
    auto lex = Lexicon::Parse(c.text);
    ASSERT_FALSE(lex.Ok()) << c.text;
    EXPECT_EQ(lex.error().Message(), c.error);
  }
  // An empty text is a valid lexicon with no entries.
  EXPECT_TRUE(Lexicon::Parse("").Ok());
  auto missing = Lexicon::Load("/nonexistent/lexicon.txt");
  ASSERT_FALSE(missing.Ok());
  // Load puts the path in front of the reason.
  EXPECT_EQ(missing.error().Message(), "lexicon /nonexistent/lexicon.txt: cannot be read");
}

}  // namespace
}  // namespace veldrin::answer
