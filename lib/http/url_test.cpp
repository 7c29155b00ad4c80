#include "lib/http/url.hpp"

#include <gtest/gtest.h>

#include "lib/http/handler.hpp"
#include "lib/http/recorder.hpp"

namespace veldrin::http {
namespace {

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
  EXPECT_EQ(EscapePath("/a b/\xc3\xa9?#"), "/a%20b/%C3%A9%3F%23");
}

TEST(HTMLEscape, TheFiveCharacters) {
  EXPECT_EQ(HTMLEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace veldrin::http
