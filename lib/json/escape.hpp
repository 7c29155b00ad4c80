// The one-character escapes of JSON strings, shared by this folder's readers.
#pragma once

namespace veldrin::json {

// What the escape "\c" stands for, in *out, for every escape but "\u";
// false for a character that begins no such escape.
constexpr bool ShortEscape(unsigned char c, char* out) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      *out = static_cast<char>(c);
      return true;
    case 'b':
      *out = '\b';
      return true;
    case 'f':
      *out = '\f';
      return true;
    case 'n':
      *out = '\n';
      return true;
    case 'r':
      *out = '\r';
      return true;
    case 't':
      *out = '\t';
      return true;
    default:
      return false;
  }
}

}  // namespace veldrin::json
