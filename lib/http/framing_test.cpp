/*
 * Checks FrameReply against a table of replies, and the request-target parser against accepted and
 * refused forms. Each table row gives the facts and handler fields that go in, and the fields and
 * delimiting that must come out. The loop cuts the status line, the Date field and the closing
 * blank line off the head, then compares the rest as one string, so the order of the fields counts
 * as well as their content. Nothing here needs a socket or a running server.
 */
#include "lib/http/framing.hpp"

#include <gtest/gtest.h>

#include "lib/http/handler.hpp"
#include "lib/http/target.hpp"

namespace veldrin::http {
namespace {

// One reply to frame and what is expected of it. want_fields lists fields in the order they are
// sent: the handler's own first, then a length or transfer coding newly set by FrameReply, then
// the Connection line it writes itself.
struct Case {
  const char* name;
  ReplyFacts facts;
  std::vector<Header::Field> fields;
  // The head without its status line, Date field and blank line.
  std::string want_fields;
  bool want_chunked;
  bool want_keep_alive;
  // -1 stands for a reply sent without a Content-Length, as in Framing::length.
  int64_t want_length;
};

// The defaults describe an HTTP/1.1 request that is not HEAD and may keep its connection, so a row
// spells out just what differs. The three flags are positional: head, then http10, then
// keep_alive.
ReplyFacts facts(int status, bool complete, uint64_t len = 0, bool head = false,
                 bool http10 = false, bool keep_alive = true) {
  ReplyFacts f;
  f.status = status;
  f.complete = complete;
  f.body_len = len;
  f.head_request = head;
  f.http10 = http10;
  f.keep_alive = keep_alive;
  return f;
}

TEST(FrameReply, Table) {
  // Two rows worth tracing: for "12abc" the number parser stops at the "a", short of the end, so
  // the length becomes -1, the field is deleted and the reply falls through to chunking. With
  // "Connection: close" from the handler, that field precedes Content-Length because Set appends a
  // new name at the end, and no second Connection line is added.
  const Case cases[] = {
      {"whole body gets its length",
       facts(200, true, 5),
       {},
       "Content-Length: 5\r\n",
       false,
       true,
       5},
      {"the handler's length is replaced by what it wrote",
       facts(200, true, 3),
       {{"Content-Length", "10"}},
       "Content-Length: 3\r\n",
       false,
       true,
       3},
      {"empty body", facts(200, true, 0), {}, "Content-Length: 0\r\n", false, true, 0},
      {"204 sends no length", facts(204, true, 0), {{"Content-Length", "4"}}, "", false, true, -1},
      {"304 drops the transfer coding",
       facts(304, false),
       {{"Transfer-Encoding", "chunked"}, {"ETag", "\"x\""}},
       "ETag: \"x\"\r\n",
       false,
       true,
       -1},
      {"streamed without a length is chunked",
       facts(200, false),
       {},
       "Transfer-Encoding: chunked\r\n",
       true,
       true,
       -1},
      {"streamed with a length keeps it",
       facts(200, false),
       {{"Content-Length", "100"}},
       "Content-Length: 100\r\n",
       false,
       true,
       100},
      {"an unusable length is dropped",
       facts(200, false),
       {{"Content-Length", "12abc"}},
       "Transfer-Encoding: chunked\r\n",
       true,
       true,
       -1},
      {"HTTP/1.0 streamed without a length ends with the connection",
       facts(200, false, 0, false, true),
       {},
       "Connection: close\r\n",
       false,
       false,
       -1},
      {"HTTP/1.0 kept alive says so",
       facts(200, true, 2, false, true),
       {},
       "Content-Length: 2\r\nConnection: keep-alive\r\n",
       false,
       true,
       2},
      {"HEAD tells the length the handler wrote",
       facts(200, true, 7, true),
       {},
       "Content-Length: 7\r\n",
       false,
       true,
       7},
      {"HEAD keeps the length the handler declared",
       facts(200, true, 0, true),
       {{"Content-Length", "99"}},
       "Content-Length: 99\r\n",
       false,
       true,
       99},
      {"HEAD with nothing written and no length",
       facts(200, true, 0, true),
       {},
       "",
       false,
       true,
       -1},
      {"HEAD streamed is not chunked", facts(200, false, 0, true), {}, "", false, true, -1},
      {"the handler's Connection: close ends the connection",
       facts(200, true, 0),
       {{"Connection", "close"}},
       "Connection: close\r\nContent-Length: 0\r\n",
       false,
       false,
       0},
      {"a request that cannot keep the connection",
       facts(200, true, 0, false, false, false),
       {},
       "Content-Length: 0\r\nConnection: close\r\n",
       false,
       false,
       0},
      {"fields with line breaks are not sent",
       facts(200, true, 0),
       {{"X-A", "1\r\nSet-Cookie: x=1"}, {"X\nB", "2"}, {"X-C", "3"}},
       "X-C: 3\r\nContent-Length: 0\r\n",
       false,
       true,
       0},
  };
  for (const Case& c : cases) {
    // A fresh Header for each row, since FrameReply edits the one it is given.
    Header h;
    for (auto& [k, v] : c.fields) h.Add(k, v);
    Framing f = FrameReply(c.facts, h, "Wed, 16 Dec 2026 12:00:00 GMT");
    // Rows must use statuses that StatusText knows. For an unknown one this builds an empty
    // phrase, while FrameReply writes "status code".
    std::string status_line = "HTTP/1.1 " + std::to_string(c.facts.status) + " " +
                              std::string(StatusText(c.facts.status)) + "\r\n";
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    ASSERT_EQ(f.head.rfind(status_line, 0), 0u) << c.name << ": " << f.head;
    std::string rest = f.head.substr(status_line.size());
    const std::string date = "Date: Wed, 16 Dec 2026 12:00:00 GMT\r\n";
    // Date stands between the header's fields and a Connection line added by FrameReply, so it is
    // cut out of the middle and the two sides join up.
    size_t d = rest.find(date);
    ASSERT_NE(d, std::string::npos) << c.name;
    rest.erase(d, date.size());
    // With no fields left, the blank line is all that remains. The check also guarantees the two
    // characters removed next.
    ASSERT_TRUE(rest.ends_with("\r\n\r\n") || rest == "\r\n") << c.name;
    // Drops the blank line and leaves the last field its own line break, as want_fields has it.
    rest.erase(rest.size() - 2);
    EXPECT_EQ(rest, c.want_fields) << c.name;
    EXPECT_EQ(f.chunked, c.want_chunked) << c.name;
    EXPECT_EQ(f.keep_alive, c.want_keep_alive) << c.name;
    EXPECT_EQ(f.length, c.want_length) << c.name;
  }
}

TEST(FrameReply, StatusTextAndDate) {
  Header h;
  h.Set("Date", "yesterday");
  Framing f = FrameReply(facts(599, true, 0), h, "today");
  EXPECT_EQ(f.head, "HTTP/1.1 599 status code\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n");
}

TEST(RequestTarget, Forms) {
  struct T {
    const char* method;
    const char* target;
    bool ok;
    const char* host;  // "-" for none
    const char* path;
    const char* raw_query;
  };
  // The scheme matches in any case while the host keeps its spelling. An absolute target without a
  // path gets "/", but one that goes from host straight to a query is refused.
  const T cases[] = {
      {"GET", "/a%20b?x=1&y", true, "-", "/a b", "x=1&y"},
      {"GET", "/", true, "-", "/", ""},
      {"GET", "HTTP://Example.com:8080/p?q", true, "Example.com:8080", "/p", "q"},
      {"GET", "https://h", true, "h", "/", ""},
      {"GET", "http://h?q", false, "", "", ""},
      {"CONNECT", "h:443", true, "h:443", "", ""},
      {"OPTIONS", "*", true, "-", "*", ""},
      {"GET", "a/b", false, "", "", ""},
      {"GET", "", false, "", "", ""},
      {"GET", "/a b", false, "", "", ""},
      {"GET", "/%zz", false, "", "", ""},
  };
  for (const T& c : cases) {
    RequestTarget t;
    std::string reason;
    bool ok = ParseRequestTarget(c.method, c.target, &t, &reason);
    ASSERT_EQ(ok, c.ok) << c.target << ": " << reason;
    // A refused target must give a reason; the other columns of its row are not compared.
    if (!ok) {
      EXPECT_FALSE(reason.empty());
      continue;
    }
    EXPECT_EQ(t.has_host ? t.host : "-", c.host) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.raw_query, c.raw_query) << c.target;
  }
}

// A version that cannot be read counts as HTTP/1 or malformed, and so does a bare "1."; a readable
// higher major version gives false, with or without a minor number.
TEST(RequestTarget, OtherProtocolVersions) {
  EXPECT_TRUE(IsHTTP1OrMalformed("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(IsHTTP1OrMalformed("GET / HTTP/x\r\n"));
  EXPECT_TRUE(IsHTTP1OrMalformed("GET / HTTP/1.\r\n"));
  EXPECT_FALSE(IsHTTP1OrMalformed("GET / HTTP/2.0\r\n"));
  EXPECT_FALSE(IsHTTP1OrMalformed("GET / HTTP/3\r\n"));
}

}  // namespace
}  // namespace veldrin::http
