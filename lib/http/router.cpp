/*
 * Splits paths into decoded segments and picks the handler whose pattern fits them best. Handle
 * runs patterns through the same SplitPath that Serve uses on requests, so both sides compare in
 * decoded form. Serve cleans the path, splits it, asks match for a route, then redirects, replies
 * not found or awaits the handler. MethodGate folds several handlers into one that can be
 * registered under a single pattern.
 */
#include "lib/http/router.hpp"

#include <algorithm>
#include <cstdint>

#include "lib/http/url.hpp"

namespace veldrin::http {

bool SplitPath(std::string_view escaped, size_t max_segments, std::vector<std::string>* segments,
               size_t* count, bool* trailing_slash) {
  segments->clear();
  *count = 0;
  *trailing_slash = !escaped.empty() && escaped.back() == '/';
  size_t i = (!escaped.empty() && escaped[0] == '/') ? 1 : 0;
  while (i < escaped.size()) {
    size_t end = escaped.find('/', i);
    if (end == std::string_view::npos) end = escaped.size();
    if (segments->size() == max_segments) {
      // The rest is only counted (and its escapes checked), never copied.
      std::string_view rest = escaped.substr(i);
      if (!ValidEscapes(rest)) return false;
      *count += static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
      // A final "/" closes a segment and opens none: "d/e/" has two slashes, so 2 + 1 - 1 = 2
      // segments.
      if (rest.back() == '/') --*count;
      return true;
    }
    auto decoded = PercentDecode(escaped.substr(i, end - i));
    if (!decoded) return false;
    segments->push_back(std::move(*decoded));
    ++*count;
    i = end + 1;
  }
  return true;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  bool trailing = false;
  size_t count = 0;
  SplitPath(pattern, SIZE_MAX, &r.segments, &count, &trailing);
  r.subtree = trailing;
  // Raise this before r is moved from. If it fell below the longest pattern, match would compare
  // against segments that Serve never decoded.
  max_depth_ = std::max(max_depth_, r.segments.size());
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(const std::vector<std::string>& segs, size_t count,
                                   bool trailing_slash, bool* exact) const {
  const Route* best = nullptr;
  *exact = false;
  for (const Route& r : routes_) {
    if (!r.subtree) {
      if (!trailing_slash && count == r.segments.size() && segs == r.segments) {
        *exact = true;
        return &r;
      }
      continue;
    }
    // A subtree covers its own root ("/static/") and everything below it.
    if (count < r.segments.size()) continue;
    if (count == r.segments.size() && !trailing_slash) continue;
    // segs holds the smaller of count and max_depth_ + 1 segments, and neither is below
    // r.segments.size() here, so the comparison stays inside segs.
    if (!std::equal(r.segments.begin(), r.segments.end(), segs.begin())) continue;
    if (!best || r.segments.size() > best->segments.size()) best = &r;
  }
  return best;
}

Task<void> Router::Serve(ResponseWriter& w, Request& r) const {
  std::string escaped = r.EscapedPath();
  std::string path = r.Method == "CONNECT" ? escaped : CleanPath(escaped);

  // Only as many segments as the deepest pattern are decoded (one more tells
  // a longer path from a pattern's own); the rest are counted.
  std::vector<std::string> segs;
  size_t count = 0;
  bool trailing = false;
  bool exact = false;
  const Route* route = nullptr;
  bool valid = SplitPath(path, max_depth_ + 1, &segs, &count, &trailing);
  if (valid) route = match(segs, count, trailing, &exact);

  auto withQuery = [&](std::string target) {
    if (!r.RawQuery.empty()) {
      target.push_back('?');
      target.append(r.RawQuery);
    }
    return target;
  };

  // Tested before the cleaning redirect, so that "//static" reaches "/static/" with one 301
  // instead of two.
  if (valid && !exact && !trailing) {
    // "/static" names the root of the subtree "/static/": send the client there.
    for (const Route& sub : routes_) {
      if (sub.subtree && count == sub.segments.size() && sub.segments == segs) {
        Redirect(w, r, withQuery(path + "/"), 301);
        co_return;
      }
    }
  }
  if (path != escaped) {
    Redirect(w, r, withQuery(path), 301);
    co_return;
  }
  if (!route) {
    NotFound(w);
    co_return;
  }
  // route points into routes_: a Handle call while this handler is suspended could reallocate the
  // vector under it.
  co_await route->handler(w, r);
}

Handler MethodGate(std::vector<std::pair<std::string, Handler>> methods) {
  // The coroutine reads `methods` through the closure, so the closure must outlive every request
  // it is serving.
  return [methods = std::move(methods)](ResponseWriter& w, Request& r) -> Task<void> {
    for (const auto& [name, handler] : methods) {
      if (name == r.Method) {
        co_await handler(w, r);
        co_return;
      }
    }
    PlainError(w, "method not allowed", 405);
  };
}

}  // namespace veldrin::http
