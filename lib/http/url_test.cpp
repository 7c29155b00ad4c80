/*
 * Checks the URL text helpers in three ways: against tables of expected results, against one
 * another, and on long generated paths. The cross-checks take PercentDecode and EscapePath as the
 * reference for the checks that make no copy, so a change to either side that the other does not
 * follow shows up here. EscapedPath is reached through a request built by NewRequest.
 */
#include "lib/http/url.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "lib/http/handler.hpp"
#include "lib/http/recorder.hpp"

namespace veldrin::http {
namespace {

// Covers ".." above the root, which stays at "/", and names that merely start with dots ("...",
// "..b"), which are ordinary segments. A final "." leaves no trailing slash, while "/./" does.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"qa", "/qa"},
      {"//qa", "/qa"},
      {"/qa/./", "/qa/"},
      {"/qa/../ask", "/ask"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a//", "/a/"},
      {"/.../x", "/.../x"},
      {"/a/..b", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PercentDecode, ValidAndMalformed) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_EQ(PercentDecode("%e2%82%AC"), "\xe2\x82\xac");
  // Each of these has a "%" with a missing or non-hexadecimal digit after it.
  for (const char* bad : {"%", "%2", "%zz", "a%g1", "%%"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
}

TEST(EscapedPath, KeepsAValidRawFormElseEscapes) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/static/a%20b.css", "/static/a%20b.css"},
      {"/st%61tic/x", "/st%61tic/x"},  // kept as spelled
      {"/a%2Fb", "/a%2Fb"},            // an escaped slash stays escaped
      {"/caf%C3%A9", "/caf%C3%A9"},
      {"/x\"y", "/x%22y"},  // not valid unescaped: escaped from the decoded path
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewRequest("GET", c.target).EscapedPath(), c.want) << c.target;
  // The two bytes of the accented letter are escaped one by one, and "?" and "#" are escaped so
  // that they cannot end the path.
  EXPECT_EQ(EscapePath("/a b/\xc3\xa9?#"), "/a%20b/%C3%A9%3F%23");
}

TEST(PathText, FastChecksAgreeWithDecodingAndEscaping) {
  // The no-copy checks must say exactly what decoding or escaping and then
  // comparing would say, for plain, escaped, mixed and malformed texts.
  const char* texts[] = {"",          "/",          "/a/b.css",   "/a%20b",       "/a b",
                         "%41%42%43", "%41BC",      "/caf%C3%A9", "/caf\xc3\xa9", "/x%2Fy",
                         "/x/y",      "/%",         "/%4",        "/%zz",         "/a%2",
                         "+a+",       "/~$&+,:;=@", "/!'()*",     "/[x]",         "/a\"b#c"};
  // Pairs each of the 20 texts with all 20, itself included, so both matches and mismatches are
  // tried.
  for (const char* a : texts) {
    for (const char* b : texts) {
      auto decoded = PercentDecode(a);
      // DecodesTo requires valid escapes in its first argument, hence the guard.
      if (ValidEscapes(a)) EXPECT_EQ(DecodesTo(a, b), decoded && *decoded == b) << a << " " << b;
      EXPECT_EQ(IsStandardEscaping(a, b), EscapePath(b) == a) << a << " " << b;
    }
    EXPECT_EQ(ValidEscapes(a), PercentDecode(a).has_value()) << a;
  }

  // Every byte value goes through EscapePath and back.
  std::string all;
  for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
  std::string escaped = EscapePath(all);
  EXPECT_EQ(PercentDecode(escaped), all);
  EXPECT_TRUE(IsStandardEscaping(escaped, all));
  EXPECT_TRUE(ValidEncodedPath(escaped));
  for (int c = 0; c < 256; c++) {
    // A byte is valid unescaped in a path exactly when it is one of these.
    bool allowed =
        std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@[]%/").find(static_cast<char>(c)) !=
                               std::string_view::npos;
    // A lone "%" counts as allowed, because ValidEncodedPath judges single bytes and leaves
    // escapes to the decoder.
    EXPECT_EQ(ValidEncodedPath(std::string(1, static_cast<char>(c))), allowed && c != 0) << c;
  }
}

// Long inputs for both routes through CleanPath: `segments` is already clean and comes back as it
// is, while the dotted shapes go through the segment walk.
TEST(CleanPath, LongPathsOfEveryShape) {
  std::string segments, dots, dotdots;
  for (int i = 0; i < 50000; i++) {
    segments += "/a";
    dots += "/.";
    dotdots += "/a/..";
  }
  EXPECT_EQ(CleanPath(segments), segments);
  EXPECT_EQ(CleanPath(segments + "/"), segments + "/");
  EXPECT_EQ(CleanPath(dots + "/x"), "/x");
  // Every ".." takes back the "/a" before it, so the result is at the root again when "/x/"
  // arrives.
  EXPECT_EQ(CleanPath(dotdots + "/x/"), "/x/");
  EXPECT_EQ(CleanPath(segments + "//b"), segments + "/b");
  // The ".." removes the last "/a", which is two bytes.
  EXPECT_EQ(CleanPath(segments + "/.."), segments.substr(0, segments.size() - 2));
}

TEST(HTMLEscape, TheFiveCharacters) {
  // The "&" of an entity just written must not be escaped again, and the input's own "&" must be
  // escaped once.
  EXPECT_EQ(HTMLEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace veldrin::http
