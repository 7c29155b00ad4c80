#include "lib/http/url.hpp"

#include <algorithm>
#include <array>

#include "lib/core/hex.hpp"

namespace veldrin::http {
namespace {

// Every function here makes one linear pass over its input and copies runs of
// plain bytes in one piece: a request target may be a megabyte long, and its
// handling must stay a few milliseconds whatever its shape.

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr bool contains(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

// Characters that EscapePath keeps: the unreserved ones and "$&+,/:;=@".
constexpr std::array<bool, 256> kPathKeeps = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] =
        isUnreserved(static_cast<unsigned char>(c)) || contains("$&+,/:;=@", static_cast<char>(c));
  }
  return t;
}();

constexpr char kHex[] = "0123456789ABCDEF";

// The same two sets as branch-free tests, for the whole-text checks below:
// written this way the compiler checks many bytes per instruction.
inline unsigned char isAlpha(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26;
}
inline unsigned char pathKeeps(unsigned char c) {
  // "$" to ";" holds "$%&'()*+,-./0123456789:;"; of these "%'()*" are escaped.
  unsigned char punct = static_cast<unsigned char>(c - '$') < 24;
  unsigned char escaped = (c == '%') | (c == '\'') | (c == '(') | (c == ')') | (c == '*');
  return isAlpha(c) | (punct & (escaped ^ 1)) | (c == '=') | (c == '@') | (c == '_') | (c == '~');
}
inline unsigned char rawPathAllows(unsigned char c) {
  // "!" to ";" less the double quote and "#", which always need escaping.
  unsigned char punct = static_cast<unsigned char>(c - '!') < 27;
  unsigned char never = (c == '"') | (c == '#');
  return isAlpha(c) | (punct & (never ^ 1)) | (c == '=') | (c == '@') | (c == '[') | (c == ']') |
         (c == '_') | (c == '~');
}

// True when `pred` holds for every byte. Checked a block at a time with no
// branch inside a block, so that the loop is vectorised.
template <class Pred>
bool allBytes(std::string_view s, Pred pred) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n; i += 4096) {
    size_t end = std::min(n, i + 4096);
    unsigned char bad = 0;
    for (size_t k = i; k < end; k++) bad |= pred(p[k]) ^ 1;
    if (bad) return false;
  }
  return true;
}

}  // namespace

// The loop below looks for the next "%" only after a run of plain bytes, so
// that a text made of escapes alone costs no search per escape.

bool DecodesTo(std::string_view escaped, std::string_view decoded) {
  size_t i = 0, k = 0, n = escaped.size();
  while (i < n) {
    if (escaped[i] == '%') {
      if (i + 2 >= n) return false;
      int hi = core::HexValue(escaped[i + 1]), lo = core::HexValue(escaped[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (k == decoded.size() || decoded[k] != static_cast<char>(hi * 16 + lo)) return false;
      i += 3;
      k++;
      continue;
    }
    // A run without escapes compares as it stands.
    size_t j = escaped.find('%', i);
    if (j == std::string_view::npos) j = n;
    size_t run = j - i;
    if (decoded.size() - k < run || escaped.compare(i, run, decoded.substr(k, run)) != 0)
      return false;
    i = j;
    k += run;
  }
  return k == decoded.size();
}

bool ValidEscapes(std::string_view s) {
  size_t i = s.find('%'), n = s.size();
  while (i != std::string_view::npos) {
    if (i + 2 >= n || core::HexValue(s[i + 1]) < 0 || core::HexValue(s[i + 2]) < 0) return false;
    i += 3;
    if (i < n && s[i] != '%') i = s.find('%', i);
    if (i >= n) break;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  if (allBytes(path, pathKeeps)) return std::string(path);
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && kPathKeeps[static_cast<unsigned char>(path[j])]) j++;
    out.append(path.data() + i, j - i);
    if (j == path.size()) break;
    unsigned char c = static_cast<unsigned char>(path[j]);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    i = j + 1;
  }
  return out;
}

bool IsStandardEscaping(std::string_view raw, std::string_view path) {
  if (raw.size() == path.size()) return raw == path && allBytes(path, pathKeeps);
  size_t k = 0;
  for (unsigned char c : path) {
    if (kPathKeeps[c]) {
      if (k >= raw.size() || static_cast<unsigned char>(raw[k]) != c) return false;
      k++;
    } else {
      if (k + 3 > raw.size() || raw[k] != '%' || raw[k + 1] != kHex[c >> 4] ||
          raw[k + 2] != kHex[c & 15]) {
        return false;
      }
      k += 3;
    }
  }
  return k == raw.size();
}

bool ValidEncodedPath(std::string_view raw) { return allBytes(raw, rawPathAllows); }

bool VisibleText(std::string_view s) {
  return allBytes(s, [](unsigned char c) -> unsigned char { return c > 0x20 && c != 0x7f; });
}

namespace {

// True when the rooted path `p` has no empty, "." or ".." segment (a
// trailing "/" aside), so that cleaning would leave it as it is. A plain
// byte loop: segments may be one byte long, too short for memchr to pay.
bool alreadyClean(std::string_view p) {
  size_t n = p.size();
  if (n == 0 || p[0] != '/') return false;
  // First a vectorised look for any "/" followed by "/" or "."; most paths
  // have none and are done here.
  const auto* b = reinterpret_cast<const unsigned char*>(p.data());
  unsigned char suspect = 0;
  for (size_t i = 0; i + 1 < n; i++)
    suspect |= (b[i] == '/') & ((b[i + 1] == '/') | (b[i + 1] == '.'));
  if (!suspect) return true;
  for (size_t i = 0; i + 1 < n; i++) {
    if (p[i] != '/') continue;
    char a = p[i + 1];
    if (a == '/') return false;
    if (a != '.') continue;
    if (i + 2 == n || p[i + 2] == '/') return false;
    if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/')) return false;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  if (alreadyClean(p)) return std::string(p);
  std::string in;
  if (p[0] != '/') {
    in.reserve(p.size() + 1);
    in.push_back('/');
  }
  in.append(p);

  // Lexical clean of a rooted path: walk the segments, keeping a stack in `out`.
  std::string out = "/";
  out.reserve(in.size());
  size_t i = 1, n = in.size();
  while (i < n) {
    if (in[i] == '/') {
      i++;  // empty segment
    } else if (in[i] == '.' && (i + 1 == n || in[i + 1] == '/')) {
      i++;  // "."
    } else if (in[i] == '.' && in[i + 1] == '.' && (i + 2 == n || in[i + 2] == '/')) {
      i += 2;  // "..": drop the last segment of out, never climbing above the root
      if (out.size() > 1) {
        size_t cut = out.find_last_of('/', out.size() - 1);
        out.resize(cut == 0 ? 1 : cut);
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      size_t end = i;
      while (end < n && in[end] != '/') end++;
      out.append(in, i, end - i);
      i = end;
    }
  }
  // A trailing slash stays (the root stays "/").
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of("&<>\"'", i);
    if (j == std::string_view::npos) j = s.size();
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    switch (s[j]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += "&#39;";
    }
    i = j + 1;
  }
  return out;
}

}  // namespace veldrin::http
