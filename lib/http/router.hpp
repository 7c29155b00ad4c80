// Router: sends each request to the handler of the most specific pattern.
//
// A pattern ending in "/" names a subtree (its own path and every path below
// it); any other pattern names one path. Paths are matched in their escaped
// form, cleaned first (except for CONNECT), segment by segment with each
// segment percent-decoded, case-sensitively. An exact pattern beats every
// subtree, a longer subtree beats a shorter one; registration order plays no
// part. The router answers two things itself, with 301:
//   - a path that only falls into a subtree but names that subtree's root
//     without its trailing "/" ("/static" -> "/static/");
//   - a path that cleaning changed ("//qa" -> "/qa", "/qa/../ask" -> "/ask").
// The raw query is carried over to the target. Registration is not
// synchronised: register everything before serving, then only read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/http/handler.hpp"

namespace veldrin::http {

class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);
  Task<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // decoded, without the trailing empty one
    bool subtree = false;
    Handler handler;
  };
  // The best route for a cleaned escaped path, or nullptr; `exact` tells
  // whether an exact pattern took it.
  const Route* match(const std::vector<std::string>& segs, size_t count, bool trailing_slash,
                     bool* exact) const;

  std::vector<Route> routes_;
  size_t max_depth_ = 0;  // segments of the longest pattern
};

// Splits an escaped path into its first `max_segments` segments, decoded;
// `count` is the number of all its segments, `trailing_slash` tells whether
// it ends in "/" (the root "/" has no segments and a trailing slash). False
// when a segment holds a malformed escape.
bool SplitPath(std::string_view escaped, size_t max_segments, std::vector<std::string>* segments,
               size_t* count, bool* trailing_slash);

// Dispatch on the exact method name; every other method (HEAD and lower-case
// names included) gets the plain error reply 405 "method not allowed".
Handler MethodGate(std::vector<std::pair<std::string, Handler>> methods);

}  // namespace veldrin::http
