/*
 * Cuts each Cookie field into pairs from the front, yielding views that last only as long as the
 * field's text.
 */
#include "lib/http/cookie.hpp"

namespace veldrin::http {

std::vector<std::string_view> CookieValues(const Header& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : headers.Fields()) {
    if (!EqualFold(field, "Cookie")) continue;
    std::string_view line = value;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view pair = TrimBlanks(line.substr(0, semi));
      // Advance before any `continue`; without the npos case, semi + 1 would wrap to 0 and the
      // last pair repeat forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlanks(pair.substr(0, eq)) != name) continue;
      out.push_back(TrimBlanks(pair.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace veldrin::http
