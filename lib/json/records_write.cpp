// PairWriter and AppendPairText: runs of bytes that need no escape are
// appended in one piece.
#include <string>

#include "lib/core/utf8.hpp"
#include "lib/json/records.hpp"

namespace veldrin::json {

// Appends `s` as a quoted JSON string and leaves what `out` already holds in place.
void AppendPairText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Enough for the text and its two quotes when nothing is escaped; escapes may still make the
  // string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // where the bytes not yet appended begin
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      i++;
      continue;
    }
    uint32_t escape;  // the code point written as \u, if any
    size_t len = 1;
    if (c >= 0x80) {
      char32_t cp;
      len = core::DecodeUtf8At(s, i, &cp);
      if (len == 0) {  // no valid sequence starts here
        flush();
        out += "\xEF\xBF\xBD";
        // Skips one byte only, so a broken three-byte sequence can give three replacement
        // characters.
        run = ++i;
        continue;
      }
      // What passes here is copied raw. The code points left to escape are at most 0x2029, so four
      // hex digits are enough.
      if (cp > 0x9F && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      escape = cp;
    } else {
      escape = c;
    }
    flush();
    switch (escape) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u";
        out += kHex[(escape >> 12) & 0xF];
        out += kHex[(escape >> 8) & 0xF];
        out += kHex[(escape >> 4) & 0xF];
        out += kHex[escape & 0xF];
    }
    i += len;
    run = i;
  }
  flush();
  out += '"';
}

void PairWriter::Add(std::string& out, int64_t id, std::string_view question,
                     std::string_view answer) {
  // The separator goes before a pair, so no comma follows the last one.
  if (format_ == Format::Json) out += any_ ? ",\n" : "[\n";
  any_ = true;
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"question\":";
  AppendPairText(out, question);
  out += ",\"answer\":";
  AppendPairText(out, answer);
  out += '}';
  if (format_ == Format::JsonLines) out += '\n';
}

void PairWriter::Finish(std::string& out) {
  // Call once, after the last Add. Without pairs the opening bracket has not been written yet.
  if (format_ == Format::Json) out += any_ ? "\n]\n" : "[\n]\n";
}

}  // namespace veldrin::json
