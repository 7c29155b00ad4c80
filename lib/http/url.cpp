#include "lib/http/url.hpp"

namespace veldrin::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters that a path keeps unescaped besides the unreserved ones.
bool isPathSafe(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreserved(c) || isPathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
      case '/':
        continue;
      default:
        if (!isUnreserved(c)) return false;
    }
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p[0] != '/') {
    in.reserve(p.size() + 1);
    in.push_back('/');
  }
  in.append(p);

  // Lexical clean of a rooted path: walk the segments, keeping a stack in `out`.
  std::string out = "/";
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
      while (i < n && in[i] != '/') out.push_back(in[i++]);
    }
  }
  // A trailing slash stays (the root stays "/").
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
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
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace veldrin::http
