#include "cmd/answer/unanswered.hpp"

#include <gtest/gtest.h>

#include "cmd/answer/search.hpp"

namespace veldrin::answer {
namespace {

// A match whose score and cover are both `share`.
Match m(int64_t id, double share) {
  Match x;
  x.ID = id;
  x.Question = "q" + std::to_string(id);
  x.Answer = "a";
  x.Score = share;
  x.Cover = share;
  return x;
}

// ReplyFound reads what ReplyJSON writes: an answer is noted as answered,
// anything short of one as unanswered.
TEST(ReplyFound, AgreesWithTheReplyBuilt) {
  struct Case {
    std::vector<Match> matches;
    bool found;
  } cases[] = {
      {{}, false},
      {{m(1, 1.0)}, true},
      {{m(1, 1.0), m(2, 0.9)}, true},
      {{m(1, 0.01)}, false},
      {{m(1, 0.01), m(2, 0.005)}, false},
  };
  for (const Case& c : cases) {
    std::string reply = ReplyJSON(c.matches);
    EXPECT_EQ(ReplyFound(reply), c.found) << reply;
  }
  EXPECT_FALSE(ReplyFound(R"({"error":"invalid request"})"));
  EXPECT_FALSE(ReplyFound(""));
}

}  // namespace
}  // namespace veldrin::answer
