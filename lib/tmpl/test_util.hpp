// Helpers shared by the template tests.
#pragma once

#include <string>
#include <string_view>

#include "lib/tmpl/funcs.hpp"
#include "lib/tmpl/template.hpp"

namespace veldrin::tmpl::testing {

// The year the tests' defaultYear falls back to.
inline constexpr int64_t kTestYear = 2031;

inline Set NewSet() {
  return Set(StandardFuncs([] { return kTestYear; }));
}

struct Rendered {
  std::string out;
  core::Error err;
};

// Parses `text` as file "t.html" and executes it.
inline Rendered Render(std::string_view text, const Value& data = {}) {
  Set s = NewSet();
  Rendered r;
  r.err = s.Parse("t.html", text);
  if (r.err) return r;
  StringWriter w;
  r.err = s.Execute(w, "t.html", data);
  r.out = std::move(w.out);
  return r;
}

}  // namespace veldrin::tmpl::testing
