#include "lib/core/percent.hpp"

#include "lib/core/hex.hpp"

namespace veldrin::core {

// The next "%" (or "+") is looked for only after a run of plain bytes, so
// that a text made of escapes alone costs no search per escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= n) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
      i++;
    } else {
      size_t j = plus_as_space ? s.find_first_of("%+", i) : s.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(s.data() + i, j - i);
      i = j;
    }
  }
  return out;
}

}  // namespace veldrin::core
