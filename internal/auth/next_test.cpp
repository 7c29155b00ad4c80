#include "internal/auth/next.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::auth {
namespace {

TEST(SafeNext, OnlyPlacesOnThisSite) {
  struct Case {
    std::string next;
    std::string want;
  } cases[] = {
      {"/qa/edit?id=3", "/qa/edit?id=3"},
      {"/", "/"},
      {"/qa?search=a%20b&page=2", "/qa?search=a%20b&page=2"},
      {"", "/qa"},
      {"qa", "/qa"},                 // relative: not a path of this site
      {"//evil.example/qa", "/qa"},  // another host to a browser
      {"/\\evil.example", "/qa"},    // "\" is "/" to a browser
      {"https://evil.example/", "/qa"},
      {"http://kb.example/qa", "/qa"},  // absolute, no public origin set
      {"javascript:alert(1)", "/qa"},
      {"/qa\r\nSet-Cookie: x=1", "/qa"},  // would split the Location field
      {"/qa page", "/qa"},
      {"/caf\xc3\xa9", "/qa"},
      {"/" + std::string(kMaxNext - 1, 'a'), "/" + std::string(kMaxNext - 1, 'a')},
      {"/" + std::string(kMaxNext, 'a'), "/qa"},
      {"/" + std::string(1 << 20, 'a'), "/qa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeNext(c.next, nullptr), c.want) << c.next.substr(0, 40);
  }
}

TEST(SafeNext, AbsoluteURLsOfThePublicOrigin) {
  SiteOrigin site{"https", "kb.example", 443};
  struct Case {
    const char* next;
    const char* want;
  } cases[] = {
      {"https://kb.example/qa/create", "/qa/create"},
      {"https://KB.example:443/qa?page=2", "/qa?page=2"},
      {"http://kb.example/qa/create", "/qa"},  // another scheme
      {"https://kb.example:8443/qa", "/qa"},   // another port
      {"https://kb.example.evil/qa", "/qa"},
      {"https://kb.example//evil/", "/qa"},
      {"https://kb.example", "/qa"},  // no path
      {"/qa/edit?id=1", "/qa/edit?id=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeNext(c.next, &site), c.want) << c.next;
}

}  // namespace
}  // namespace veldrin::auth
