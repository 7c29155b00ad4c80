// Small text helpers for the protocols' ASCII syntax, shared by the server's
// and the client's readers of header fields.
//
// EqualFold compares two texts ignoring the case of ASCII letters only (the
// case-insensitivity of field names, tokens and schemes); any other byte
// must match exactly. TrimBlanks removes spaces and horizontal tabs at both
// ends (HTTP's optional white space), nothing else.
#pragma once

#include <cstddef>
#include <string_view>

namespace veldrin::core {

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace veldrin::core
