/*
 * Pins the exact reply text, the verdict that goes with it and the clean-up of a question, each
 * through a table of cases. The first two tests feed hand-built matches, best first, to ReplyJSON
 * and Answers, so no database is needed.
 */
#include "cmd/answer/search.hpp"

#include <gtest/gtest.h>

namespace veldrin::answer {
namespace {

// Cover defaults to 1, so a case that leaves it out expects an answer when this pair comes first.
Match m(int64_t id, std::string q, std::string a, double score, double cover = 1) {
  Match x;
  x.ID = id;
  x.Question = std::move(q);
  x.Answer = std::move(a);
  x.Score = score;
  x.Cover = cover;
  return x;
}

constexpr const char* kNotFound =
    "\"answer\":\"Sorry, no stored answer fits this question closely enough. Try other words, or "
    "add the question and its answer to the knowledge base.\"";

// Found or not by the best pair's cover, whatever its score.
TEST(ReplyJSON, FoundOrNotByTheCoverWithRelatedPairs) {
  // The cases follow the bound: t is found, t - 0.001 is not. There the later pairs keep cover 1
  // and still nothing is found, so only the first pair's cover decides.
  const double t = kFoundCover;
  struct Case {
    const char* name;
    std::vector<Match> matches;
    std::string want;
  } cases[] = {
      {"empty knowledge base",
       {},
       std::string("{\"found\":false,") + kNotFound + ",\"related\":[]}"},
      {"best cover exactly at the bound, low score",
       {m(7, "Q7", "A7", 0.1, t), m(3, "Q3", "A3", 0.05)},
       R"({"found":true,"id":7,"question":"Q7","answer":"A7","score":0.100,)"
       R"("related":[{"id":3,"question":"Q3"}]})"},
      {"best cover just below, high score: the closest questions are related",
       {m(7, "Q7", "A7", 0.9, t - 0.001), m(3, "Q3", "A3", 0.2), m(4, "Q4", "A4", 0.1),
        m(5, "Q5", "A5", 0.05)},
       std::string("{\"found\":false,") + kNotFound +
           R"(,"related":[{"id":7,"question":"Q7"},{"id":3,"question":"Q3"},{"id":4,"question":"Q4"}]})"},
      {"at most three related",
       {m(1, "a", "x", 1), m(2, "b", "x", 0.9), m(3, "c", "x", 0.8), m(4, "d", "x", 0.7),
        m(5, "e", "x", 0.6)},
       R"({"found":true,"id":1,"question":"a","answer":"x","score":1.000,"related":)"
       R"([{"id":2,"question":"b"},{"id":3,"question":"c"},{"id":4,"question":"d"}]})"},
      {"texts escaped for JSON inside HTML",
       {m(9, "<b>\"Q\"</b> & \\", "line\nnext\t</script>", 0.5)},
       R"({"found":true,"id":9,"question":"\u003cb\u003e\"Q\"\u003c/b\u003e \u0026 \\",)"
       R"("answer":"line\nnext\t\u003c/script\u003e","score":0.500,"related":[]})"},
  };
  // Whole strings are compared, so member order and the score's three decimals count. A found pair
  // stays out of related; one not found takes a place there, so of 7, 3, 4 and 5 the last drops
  // out.
  for (const auto& c : cases) EXPECT_EQ(ReplyJSON(c.matches), c.want) << c.name;
}

// Answers decides as the reply says: an answer is noted as answered,
// anything short of one as unanswered.
TEST(Answers, AgreesWithTheReplyBuilt) {
  struct Case {
    std::vector<Match> matches;
    bool found;
  } cases[] = {
      {{}, false},
      {{m(1, "a", "x", 1.0)}, true},
      {{m(1, "a", "x", 1.0), m(2, "b", "x", 0.9)}, true},
      {{m(1, "a", "x", 0.01, 0.01)}, false},
      {{m(1, "a", "x", 0.01, 0.01), m(2, "b", "x", 0.005, 0.005)}, false},
  };
  for (const Case& c : cases) {
    std::string reply = ReplyJSON(c.matches);
    EXPECT_EQ(Answers(c.matches), c.found) << reply;
    // Relies on found being the reply's first member.
    EXPECT_EQ(reply.starts_with(R"({"found":true)"), c.found) << reply;
  }
}

TEST(CleanQuestion, TrimsAndTurnsControlsIntoSpaces) {
  // Controls at the ends are trimmed like spaces, so the trailing \x7f vanishes. The NUL case
  // passes its length, 3, or the string would end at the a.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  How?  ", "How?"},
      {"\t\r\n", ""},
      {std::string("a\0b", 3), "a b"},
      {"line\nnext\x7f", "line next"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},  // UTF-8 kept
  };
  for (const auto& c : cases) EXPECT_EQ(CleanQuestion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veldrin::answer
