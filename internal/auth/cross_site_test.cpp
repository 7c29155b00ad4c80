/*
 * Runs the cross-site check over tables of requests and of public origins. The first test sends
 * what request builds both to IsCrossSite and through the wrapped handler, so that the decision
 * and the reply are shown to agree. The second passes a SiteOrigin and shows that Host stops
 * counting, and the third covers which texts ParsePublicURL takes. Whole tables run inside one
 * test, so the failure messages carry the case's name or input.
 */
#include "internal/auth/cross_site.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/http/recorder.hpp"

namespace veldrin::auth {
namespace {

struct Case {
  const char* name;
  const char* method;
  const char* host;
  // A list of pairs and not a map, because some cases repeat a field name.
  std::vector<std::pair<const char*, const char*>> fields;
  bool refused;
};

http::Request request(const Case& c) {
  http::Request r = http::NewRequest(c.method, "/qa/delete?id=1");
  r.Host = c.host;
  // IsCrossSite reads r.Host; the header field is set as well so that the two agree.
  r.Headers.Set("Host", c.host);
  // Add keeps earlier fields of the same name, which the repeated Sec-Fetch-Site and Origin cases
  // need.
  for (auto [k, v] : c.fields) r.Headers.Add(k, v);
  return r;
}

TEST(CrossSite, WhatTheBrowserSaysDecides) {
  const std::vector<Case> cases = {
      {"no browser fields", "POST", "kb:8080", {}, false},
      {"fetch same-origin", "POST", "kb:8080", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"fetch none", "POST", "kb:8080", {{"Sec-Fetch-Site", "none"}}, false},
      {"fetch same-site", "POST", "kb:8080", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"fetch cross-site", "POST", "kb:8080", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"fetch in capitals", "POST", "kb:8080", {{"Sec-Fetch-Site", "Same-Origin"}}, true},
      {"fetch empty", "POST", "kb:8080", {{"Sec-Fetch-Site", ""}}, true},
      {"fetch repeated, one cross",
       "POST",
       "kb:8080",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"fetch decides over a foreign Origin",
       "POST",
       "kb:8080",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://other:8080"}},
       false},
      {"fetch decides over a matching Origin",
       "POST",
       "kb:8080",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://kb:8080"}},
       true},
      {"origin same", "POST", "kb:8080", {{"Origin", "http://kb:8080"}}, false},
      {"origin host case", "POST", "KB:8080", {{"Origin", "http://kB:8080"}}, false},
      {"origin scheme case", "POST", "kb:8080", {{"Origin", "HTTP://kb:8080"}}, false},
      {"origin default port, Host with it", "POST", "kb:80", {{"Origin", "http://kb"}}, false},
      {"origin with port, Host without", "POST", "kb", {{"Origin", "http://kb:80"}}, false},
      {"https origin, plain Host without port", "POST", "kb", {{"Origin", "https://kb"}}, false},
      {"https origin, Host :443", "POST", "kb:443", {{"Origin", "https://kb"}}, false},
      {"https origin, Host :80", "POST", "kb:80", {{"Origin", "https://kb"}}, true},
      {"http origin, Host without port but on 8080",
       "POST",
       "kb:8080",
       {{"Origin", "http://kb"}},
       true},
      {"origin other host", "POST", "kb:8080", {{"Origin", "http://evil:8080"}}, true},
      {"origin other port", "POST", "kb:8080", {{"Origin", "http://kb:8081"}}, true},
      {"origin null", "POST", "kb:8080", {{"Origin", "null"}}, true},
      {"origin empty", "POST", "kb:8080", {{"Origin", ""}}, true},
      {"origin with a path", "POST", "kb:8080", {{"Origin", "http://kb:8080/"}}, true},
      {"origin with a user", "POST", "kb:8080", {{"Origin", "http://u@kb:8080"}}, true},
      {"origin other scheme", "POST", "kb:8080", {{"Origin", "ftp://kb:8080"}}, true},
      {"origin port too large", "POST", "kb:8080", {{"Origin", "http://kb:65616"}}, true},
      {"origin empty port", "POST", "kb", {{"Origin", "http://kb:"}}, true},
      {"origin suffix of host", "POST", "xkb:8080", {{"Origin", "http://kb:8080"}}, true},
      {"origin repeated, one foreign",
       "POST",
       "kb:8080",
       {{"Origin", "http://kb:8080"}, {"Origin", "http://evil"}},
       true},
      {"ipv6 same", "POST", "[::1]:8080", {{"Origin", "http://[::1]:8080"}}, false},
      {"ipv6 default port", "POST", "[::1]", {{"Origin", "http://[::1]:80"}}, false},
      {"ipv6 other", "POST", "[::1]:8080", {{"Origin", "http://[::2]:8080"}}, true},
      {"no Host", "POST", "", {{"Origin", "http://kb"}}, true},
      {"Host unparsable", "POST", "kb:x", {{"Origin", "http://kb"}}, true},
      {"GET cross-site", "GET", "kb:8080", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD cross-site", "HEAD", "kb:8080", {{"Origin", "http://evil"}}, false},
      {"OPTIONS cross-site", "OPTIONS", "kb:8080", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"get in lower case is unsafe", "get", "kb:8080", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"PUT cross-site", "PUT", "kb:8080", {{"Origin", "http://evil"}}, true},
      {"DELETE cross-site", "DELETE", "kb:8080", {{"Sec-Fetch-Site", "same-site"}}, true},
  };
  for (const Case& c : cases) {
    http::Request r = request(c);
    EXPECT_EQ(IsCrossSite(r, nullptr), c.refused) << c.name;

    // The wrapped handler runs exactly when the request is let through.
    bool ran = false;
    // The flag is captured by reference and read right after Serve returns, so the test relies on
    // Serve running the handler to its end.
    http::Handler check = CrossSiteCheck(
        [&ran](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
          ran = true;
          w.Write("done");
          co_return;
        },
        std::nullopt);
    http::ResponseRecorder w;
    http::Serve(check, w, r);
    EXPECT_EQ(ran, !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(w.Code, 403) << c.name;
      // The text is spelled out instead of taken from kCrossSiteRefused, so a change to the
      // constant shows up here.
      EXPECT_EQ(w.Body, "403 forbidden: cross-site request\n") << c.name;
      EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff") << c.name;
    } else {
      // The handler sets no status itself, so 200 is what a plain Write leads to.
      EXPECT_EQ(w.Code, 200) << c.name;
      EXPECT_EQ(w.Body, "done") << c.name;
    }
  }
}

TEST(CrossSite, APublicOriginReplacesTheHost) {
  auto site = ParsePublicURL("https://KB.example/");
  ASSERT_TRUE(site.Ok());
  // The host comes out in lower case, the slash is gone and the port is filled in from https.
  EXPECT_EQ(*site, (SiteOrigin{"https", "kb.example", 443}));
  const struct {
    const char* host;
    const char* origin;
    bool same;
  } cases[] = {
      {"127.0.0.1:8080", "https://kb.example", true},  // the proxy rewrote Host
      {"127.0.0.1:8080", "https://kb.example:443", true},
      {"kb.example", "https://kb.example", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", false},  // Host no longer counts
      {"kb.example", "http://kb.example", false},          // another scheme, another port
      {"kb.example:443", "http://kb.example:443", false},  // another scheme
      {"127.0.0.1:8080", "https://evil.example", false},
      {"127.0.0.1:8080", "null", false},
  };
  for (const auto& c : cases) {
    // The origin comes first and the host second, the reverse of the table; both are strings, so a
    // swap would still compile.
    EXPECT_EQ(SameSite(c.origin, c.host, &*site), c.same) << c.host << " " << c.origin;
    // With a POST and no Sec-Fetch-Site the result rests on the Origin alone, so IsCrossSite must
    // give the exact opposite of SameSite.
    Case req{"", "POST", c.host, {{"Origin", c.origin}}, !c.same};
    EXPECT_EQ(IsCrossSite(request(req), &*site), !c.same) << c.host << " " << c.origin;
  }
}

TEST(CrossSite, PublicURLMustBeAnOrigin) {
  const struct {
    const char* text;
    bool ok;
    SiteOrigin want;
  } cases[] = {
      {"https://kb.example", true, {"https", "kb.example", 443}},
      {"http://kb.example", true, {"http", "kb.example", 80}},
      {"http://kb.example:8080/", true, {"http", "kb.example", 8080}},
      {"http://[::1]:8080", true, {"http", "[::1]", 8080}},
      {"kb.example", false, {}},
      {"https://", false, {}},
      {"https://kb.example/wiki", false, {}},
      {"https://kb.example//", false, {}},
      {"https://kb.example?x=1", false, {}},
      {"https://kb.example#top", false, {}},
      {"https://user:pw@kb.example", false, {}},
      {"ftp://kb.example", false, {}},
      {"https://kb.example:99999", false, {}},
      {"https://kb example", false, {}},
      {"null", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicURL(c.text);
    EXPECT_EQ(got.Ok(), c.ok) << c.text;
    // Both flags are tested so that a wrongly refused text is reported by the line above and no
    // value is read from an error.
    if (got.Ok() && c.ok) EXPECT_EQ(*got, c.want) << c.text;
    // Part of the message is matched, so the rest of it may be reworded without breaking this
    // test.
    if (!got.Ok()) EXPECT_NE(got.error().Message().find("http or https origin"), std::string::npos);
  }
}

}  // namespace
}  // namespace veldrin::auth
