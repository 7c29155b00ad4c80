// UTF-8 encoding of one code point, shared by the template engine (escape
// sequences in literals, character references, printf's %c and %q) and the
// JSON reader; strict decoding of one code point and Unicode's White_Space
// property, shared by the store's trimming and the accounts' name rules; and
// decoding by bit pattern alone, for the template engine's character
// constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veldrin::core {

// Appends `r` in UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
inline void AppendUtf8(uint32_t r, std::string& out) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the sequence at s[i] by its bit pattern alone into *cp and returns
// its length: a byte below 0x80 is itself; a lead byte 0xC0-0xDF, 0xE0-0xEF
// or 0xF0-0xFF takes one, two or three continuation bytes, and the value is
// the lead's low bits (5, 4, 3) then six bits per continuation byte.
// Returns 0 only for a stray continuation byte, a cut sequence or a missing
// continuation byte: an overlong form, a surrogate or a value past U+10FFFF
// (at most 0x1FFFFF) decodes to its number. For the template engine's
// character constants, which read bytes that way.
inline size_t DecodeUtf8Bits(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  *cp = v;
  return n;
}

// Decodes the code point at s[i] into *cp and returns its length, or returns
// 0 when the bytes there are not well-formed UTF-8 (a stray continuation
// byte, a cut sequence, an overlong form, a surrogate, a value past
// U+10FFFF).
inline size_t DecodeUtf8At(std::string_view s, size_t i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xF8) return 0;
  char32_t v;
  size_t n = DecodeUtf8Bits(s, i, &v);
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (n == 0 || v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Unicode's White_Space property: tab to carriage return, space, next line,
// no-break space, the other Unicode spaces, and the line and paragraph
// separators.
inline bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace veldrin::core
