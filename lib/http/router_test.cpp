/*
 * Checks which handler a request reaches, what the router answers by itself, and the plain error
 * reply. Most tests send a method and target through serve, which runs a Router against a
 * ResponseRecorder and returns the result as a Reply. The handlers made by named write their own
 * name, so the body tells which route won. Two checks go lower: SplitPath is called directly for
 * its counts, and PlainError writes straight to a recorder.
 */
#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include "lib/http/recorder.hpp"

namespace veldrin::http {
namespace {

Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> Task<void> {
    w.Write(name);
    co_return;
  };
}

// The service's own table, registered in its own order.
Router serviceRoutes() {
  // The longest patterns here have two segments, so Serve decodes at most three of any path. "/"
  // catches whatever no other pattern takes, which is why misses below expect "home" and not 404.
  Router r;
  r.Handle("/static/", named("static"));
  r.Handle("/", named("home"));
  r.Handle("/ask", named("ask"));
  r.Handle("/qa", named("list"));
  r.Handle("/qa/create", MethodGate({{"GET", named("create-form")}, {"POST", named("create")}}));
  r.Handle("/api/ask", MethodGate({{"POST", named("ask-api")}}));
  return r;
}

struct Reply {
  int code;
  std::string location, type, body;
};

Reply serve(const Router& router, const std::string& method, const std::string& target) {
  Request req = NewRequest(method, target);
  ResponseRecorder w;
  // The lambda's w and r are the ones the free Serve passes in, and its w hides the recorder
  // outside. The result is read right after, so this call has to run the handler to its end.
  Serve([&](ResponseWriter& w, Request& r) { return router.Serve(w, r); }, w, req);
  return {w.Code, std::string(w.Sent.Get("Location")), std::string(w.Sent.Get("Content-Type")),
          w.Body};
}

TEST(Router, MatchesTheMostSpecificPattern) {
  Router router = serviceRoutes();
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  } cases[] = {
      {"GET", "/", "home"},
      {"POST", "/", "home"},
      {"GET", "/index.html", "home"},
      {"GET", "/qa", "list"},
      {"HEAD", "/qa", "list"},
      {"GET", "/qa/", "home"},
      {"GET", "/ask/", "home"},
      {"GET", "/api/ask/x", "home"},
      {"GET", "/qa?page=2&sort=id_asc", "list"},
      {"GET", "/static/", "static"},
      {"GET", "/static/css/site.css", "static"},
      {"GET", "/static/a%20b.css", "static"},
      {"GET", "/st%61tic/x", "static"},  // segments compare decoded
      {"GET", "/QA", "home"},            // case-sensitive
      {"GET", "/qa/create", "create-form"},
      {"POST", "/qa/create", "create"},
  };
  // The HEAD row expects the body "list": the recorder keeps what a handler writes even for HEAD.
  for (const auto& c : cases) {
    Reply r = serve(router, c.method, c.target);
    EXPECT_EQ(r.code, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.handler) << c.method << " " << c.target;
  }

  // Registration order plays no part.
  Router reversed;
  reversed.Handle("/", named("home"));
  reversed.Handle("/static/", named("static"));
  reversed.Handle("/static/img/", named("img"));
  EXPECT_EQ(serve(reversed, "GET", "/static/x").body, "static");
  // All three patterns cover this path, with zero, one and two segments; the one with two wins
  // although it was registered last.
  EXPECT_EQ(serve(reversed, "GET", "/static/img/a.png").body, "img");
}

TEST(Router, RedirectsUncleanPathsAndSubtreeRoots) {
  Router router = serviceRoutes();
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/static", "/static/"},
      {"GET", "/static?v=1", "/static/?v=1"},
      {"GET", "//qa", "/qa"},
      {"GET", "/qa/./", "/qa/"},
      {"GET", "/qa/../ask?x=1", "/ask?x=1"},
      {"GET", "/static/../secret.txt", "/secret.txt"},
      {"GET", "/static/../../../etc/passwd", "/etc/passwd"},
      {"GET", "/a//b/./c/..", "/a/b"},
      {"GET", "/static/./x%20y", "/static/x%20y"},
  };
  for (const auto& c : cases) {
    Reply r = serve(router, c.method, c.target);
    EXPECT_EQ(r.code, 301) << c.target;
    EXPECT_EQ(r.location, c.location) << c.target;
    EXPECT_EQ(r.type, "text/html; charset=utf-8") << c.target;
    // No location in the table holds a character that the anchor escapes, so plain concatenation
    // gives the expected body.
    EXPECT_EQ(r.body, std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n");
  }

  // As the recorder does not drop HEAD bodies, the empty body shows that none was written, while
  // the type is still set as for GET.
  Reply head = serve(router, "HEAD", "/static");
  EXPECT_EQ(head.code, 301);
  EXPECT_EQ(head.location, "/static/");
  EXPECT_EQ(head.type, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // For POST the redirect is just the code and Location, with neither type nor body.
  Reply post = serve(router, "POST", "/static");
  EXPECT_EQ(post.code, 301);
  EXPECT_EQ(post.location, "/static/");
  EXPECT_EQ(post.type, "");
  EXPECT_EQ(post.body, "");

  // The anchor escapes what the target carries.
  Reply amp = serve(router, "GET", "//x?a=1&b='2'");
  // The Location field carries the query unescaped; only the HTML body turns "&" and the quotes
  // into entities.
  EXPECT_EQ(amp.location, "/x?a=1&b='2'");
  EXPECT_EQ(amp.body, "<a href=\"/x?a=1&amp;b=&#39;2&#39;\">Moved Permanently</a>.\n\n");
}

TEST(Router, SubtreeRootRedirectNeedsNoCatchAll) {
  // Without a "/" route nothing else matches "/static", and it must still be
  // sent to its subtree; other paths get 404.
  Router router;
  router.Handle("/static/", named("static"));
  // match returns nullptr here, because a subtree refuses its own root without the slash. The
  // redirect therefore has to come before the 404 check in Serve.
  Reply r = serve(router, "GET", "/static?v=1");
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.location, "/static/?v=1");
  EXPECT_EQ(serve(router, "GET", "/static/x").body, "static");
  EXPECT_EQ(serve(router, "GET", "/other").code, 404);
}

TEST(Router, LongPathsMatchByTheirFirstSegments) {
  // Only the first segments are decoded; the rest must still count, so that
  // an exact pattern never takes a longer path and a subtree takes it whole.
  Router router = serviceRoutes();
  // This path has 100,001 segments: three are decoded and the other 99,998 only counted.
  std::string deep = "/static";
  for (int i = 0; i < 100000; i++) deep += "/a";
  EXPECT_EQ(serve(router, "GET", deep).body, "static");
  EXPECT_EQ(serve(router, "GET", "/qa/create/x").body, "home");
  // Two segments, like the pattern "/qa/create", but the trailing slash rules out an exact match,
  // and no "/qa/create/" subtree exists to take it.
  EXPECT_EQ(serve(router, "GET", "/qa/create/").body, "home");
  EXPECT_EQ(serve(router, "GET", "/api/ask/x/y/z").body, "home");
  EXPECT_EQ(serve(router, "GET", "/st%61tic/a/b/c/d").body, "static");

  std::vector<std::string> segs;
  size_t count = 0;
  bool trailing = false;
  // The limit of 2 stops decoding after "b c"; "d" and "e" are then added to the count, giving 2 +
  // 2 = 4.
  ASSERT_TRUE(SplitPath("/a/b%20c/d/e/", 2, &segs, &count, &trailing));
  EXPECT_EQ(segs, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(trailing);
  EXPECT_FALSE(SplitPath("/a/b/c%zz", 1, &segs, &count, &trailing));  // checked past the limit
}

TEST(MethodGate, ExactNamesOnly) {
  Router router = serviceRoutes();
  // The route itself matches for each of these methods, so the refusal comes from MethodGate as
  // 405, not from the router as 404.
  for (const char* method : {"HEAD", "get", "post", "PUT", "DELETE"}) {
    Reply r = serve(router, method, "/qa/create");
    EXPECT_EQ(r.code, 405) << method;
    EXPECT_EQ(r.body, "method not allowed\n");
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(serve(router, "GET", "/api/ask").code, 405);
  EXPECT_EQ(serve(router, "POST", "/api/ask").body, "ask-api");
}

// A handler may already have described another reply when it fails. A Content-Length of 99 left in
// place would contradict the 19 bytes actually written, newline included.
TEST(PlainError, ReplacesTypeAndDropsLength) {
  ResponseRecorder w;
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Content-Length", "99");
  PlainError(w, "404 page not found", 404);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Sent.Has("Content-Length"));
  EXPECT_EQ(w.Body, "404 page not found\n");
}

}  // namespace
}  // namespace veldrin::http
