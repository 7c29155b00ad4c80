// AppendQuoted and WriteStringMemberObject.
#include "lib/json/json.hpp"

namespace veldrin::json {

// Appends text as quoted JSON strings to a caller's buffer, and builds a one-member object out of
// two of them. Each byte leaves the switch in one of two ways: `continue` once its short escape or
// the byte itself is written, or `break` to reach the numeric escape at the foot of the loop.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        break;
      default:
        if (c >= 0x20) {
          // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in older JavaScript.
          if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
              (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // The loop's own `i++` passes the sequence's first byte, so all three are consumed.
            i += 2;
          } else {
            out += static_cast<char>(c);
          }
          continue;
        }
    }
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += '"';
}

std::string WriteStringMemberObject(std::string_view name, std::string_view value) {
  std::string out = "{";
  AppendQuoted(out, name);
  out += ':';
  AppendQuoted(out, value);
  out += '}';
  return out;
}

}  // namespace veldrin::json
