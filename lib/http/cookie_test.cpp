#include "lib/http/cookie.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::http {
namespace {

TEST(CookieValues, FieldsPairsAndOddInput) {
  struct Case {
    std::vector<std::string> fields;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"s=1"}, {"1"}},
      {{"a=1; s=2; b=3"}, {"2"}},
      {{"a=1;s=2;s=3"}, {"2", "3"}},        // every value, in order
      {{"s=1", "x=0", "s=2"}, {"1", "2"}},  // across fields
      {{"  s = 1 \t"}, {"1"}},              // blanks around name and value
      {{"S=1; ss=2; s"}, {}},               // case kept; no "=" names nothing
      {{"s="}, {""}},                       // an empty value is a value
      {{"s=a=b"}, {"a=b"}},                 // split at the first "="
      {{"s=\"q\""}, {"\"q\""}},             // quotes kept
      {{";;;=;s=1;;"}, {"1"}},              // empty pairs and names passed over
      {{std::string("s=\0x", 4)}, {std::string("\0x", 2)}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const std::string& f : c.fields) h.Add("Cookie", f);
    h.Add("Set-Cookie", "s=never");  // not a request's cookie field
    auto got = CookieValues(h, "s");
    std::vector<std::string> got_s(got.begin(), got.end());
    EXPECT_EQ(got_s, c.want) << (c.fields.empty() ? "" : c.fields[0]);
  }
}

TEST(CookieValues, ManyCookiesAreOnePass) {
  std::string line;
  for (int i = 0; i < 20000; i++) line += "c" + std::to_string(i) + "=v; ";
  line += "s=last";
  Header h;
  h.Add("cookie", line);  // field names ignore case
  auto got = CookieValues(h, "s");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "last");
}

}  // namespace
}  // namespace veldrin::http
