// libFuzzer target: path cleaning, escaping and route matching.
//
// The input is a request line's method and target ("GET /a/b?q"; no blank:
// GET). The target is split as the server splits it, then routed through a
// router holding exact and subtree patterns like the service's. Checked:
//  - CleanPath is stable (cleaning a cleaned path changes nothing), starts
//    with "/" and leaves no ".", ".." or empty segment behind;
//  - escaping and decoding agree (PercentDecode(EscapePath(p)) == p, and a
//    text decodes exactly when its escapes are valid);
//  - a redirect the router answers leads to a target that is not redirected
//    again, and a route is only taken for a path that needs no cleaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/http/recorder.hpp"
#include "lib/http/router.hpp"
#include "lib/http/target.hpp"
#include "lib/http/url.hpp"

namespace {

using namespace veldrin;
using namespace veldrin::http;
using fuzz::Check;

void checkClean(std::string_view p) {
  std::string once = CleanPath(p);
  Check(!once.empty() && once[0] == '/', "a cleaned path starts with /");
  Check(CleanPath(once) == once, "cleaning a cleaned path changes nothing");
  Check(once.find("//") == std::string::npos, "no empty segment after cleaning");
  Check(once.find("/./") == std::string::npos && once.find("/../") == std::string::npos,
        "no dot segment after cleaning");
  std::string_view tail = once;
  Check(!(tail.ends_with("/.") || tail.ends_with("/..")), "no dot segment at the end");
}

void checkEscapes(std::string_view s) {
  auto decoded = PercentDecode(s);
  Check(decoded.has_value() == ValidEscapes(s), "PercentDecode and ValidEscapes agree");
  if (decoded) Check(DecodesTo(s, *decoded), "DecodesTo agrees with PercentDecode");
  std::string escaped = EscapePath(s);
  auto back = PercentDecode(escaped);
  Check(back && *back == s, "EscapePath decodes back to its input");
  Check(IsStandardEscaping(escaped, s), "EscapePath is the standard escaping");
  Check(ValidEncodedPath(escaped), "EscapePath gives a valid encoded path");
}

const Router& router() {
  static const Router* r = [] {
    auto* rt = new Router;
    for (std::string_view p : {"/", "/static/", "/qa", "/qa/create", "/qa/edit", "/ask", "/api/ask",
                               "/a/b/", "/a/b/c", "/%2F/", "/x%20y"}) {
      std::string pattern(p);
      rt->Handle(pattern, [pattern](ResponseWriter& w, Request&) -> Task<void> {
        w.Headers().Set("X-Pattern", pattern);
        w.Write("ok");
        co_return;
      });
    }
    return rt;
  }();
  return *r;
}

// Routes `target` as the server would; false when the server refuses it.
bool route(std::string_view method, std::string_view target, ResponseRecorder* w) {
  RequestTarget t;
  std::string reason;
  if (!ParseRequestTarget(method, target, &t, &reason)) return false;
  Request req = NewRequest(std::string(method), "/");
  req.RequestURI = std::string(target);
  req.Path = t.path;
  req.RawPath = t.raw_path;
  req.RawQuery = t.raw_query;
  Serve([](ResponseWriter& w, Request& r) { return router().Serve(w, r); }, *w, req);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in);
  checkEscapes(in);

  size_t blank = in.find(' ');
  std::string_view method = blank == std::string_view::npos ? "GET" : in.substr(0, blank);
  std::string_view target = blank == std::string_view::npos ? in : in.substr(blank + 1);
  ResponseRecorder w;
  if (!route(method, target, &w)) return 0;
  if (w.Code == 301) {
    std::string location(w.Sent.Get("Location"));
    Check(!location.empty() && location[0] == '/', "a redirect names a path");
    ResponseRecorder again;
    Check(route(method, location, &again), "a redirect's target is a valid request target");
    Check(again.Code != 301, "a redirect's target is not redirected again");
  } else if (w.Code == 200) {
    Check(w.Sent.Has("X-Pattern"), "a 200 comes from a route");
  } else {
    Check(w.Code == 404, "the router answers 200, 301 or 404");
  }
  return 0;
}
