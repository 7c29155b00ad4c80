#include "lib/httpclient/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldrin::httpclient {
namespace {

using Step = ReplyReader::Step;

struct Read {
  Outcome out;
  Step step = Step::More;
  bool reusable = false;
};

// Feeds `pieces` one by one, then ends the connection when `end` is set.
Read readPieces(const std::vector<std::string>& pieces, bool end = true, bool head = false) {
  Read r;
  ReplyReader reader(r.out, head);
  for (const std::string& p : pieces) r.step = reader.Feed(p);
  if (end) r.step = reader.End();
  r.reusable = reader.Reusable();
  return r;
}

// The same reply whatever the pieces, and reuse only for a reply that ends
// exactly where its framing says, with nothing after it (in the same piece
// or later: a byte the server sent unasked makes the connection unfit).
TEST(ReplyReader, StepBodyAndReuseByTheBytes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool end;
    Step step;
    std::string body;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"whole, kept open", {ok}, false, Step::Done, "ok", true},
      {"byte after, same piece", {ok + "x"}, false, Step::Done, "ok", false},
      {"byte after, next piece", {ok, "x"}, false, Step::Done, "ok", false},
      {"Connection: close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
       false,
       Step::Done,
       "",
       false},
      {"1.0 to the close", {"HTTP/1.0 200 OK\r\n\r\nun", "til"}, true, Step::Done, "until", false},
      {"interim first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 20", "0 OK\r\nContent-Length: 2\r\n\r\nok"},
       false,
       Step::Done,
       "ok",
       true},
      {"cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok"},
       true,
       Step::Failed,
       "ok",
       false},
      {"nothing", {}, true, Step::Failed, "", false},
      {"not HTTP", {"hello\r\n\r\n"}, false, Step::Failed, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;  // the same stream a byte at a time
    for (const std::string& p : c.pieces) {
      for (char ch : p) bytes.emplace_back(1, ch);
    }
    for (const auto& pieces : {c.pieces, bytes}) {
      Read r = readPieces(pieces, c.end);
      EXPECT_EQ(r.step, c.step);
      EXPECT_EQ(r.reusable, c.reusable);
      if (c.step == Step::Done) EXPECT_EQ(r.out.body, c.body);
      if (c.step == Step::Failed) EXPECT_FALSE(r.out.failure.empty());
    }
  }
}

}  // namespace
}  // namespace veldrin::httpclient
