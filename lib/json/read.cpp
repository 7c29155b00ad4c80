// ReadStringMember: a strict reader over complete text. Nesting is followed
// with a stack of its own (never the call stack), bounded by kMaxDepth.
#include "lib/core/hex.hpp"
#include "lib/core/utf8.hpp"
#include "lib/json/escape.hpp"
#include "lib/json/json.hpp"

namespace veldrin::json {

const core::Error ErrSyntax = core::Error::New("json: invalid JSON");
const core::Error ErrType = core::Error::New("json: unexpected type");

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
// What an invalid byte of the caller's name decodes to: no code point, so it
// never equals anything decoded from the text.
constexpr uint32_t kNoRune = 0xFFFFFFFF;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The four hexadecimal digits at s[at], or -1.
int32_t hex4(std::string_view s, size_t at) {
  if (s.size() < at + 4) return -1;
  int32_t v = 0;
  for (size_t i = at; i < at + 4; i++) {
    int h = core::HexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at s[at] (at < s.size()) and
// its code point; 0 when the bytes there are none (core::DecodeUtf8At's
// rules: overlong forms, surrogates, values past U+10FFFF, stray
// continuation bytes and truncated sequences refused).
size_t decodeUtf8(std::string_view s, size_t at, uint32_t* rune) {
  char32_t cp;
  size_t len = core::DecodeUtf8At(s, at, &cp);
  if (len > 0) *rune = cp;
  return len;
}

// Simple case folding, for the code points that fold onto ASCII letters.
uint32_t fold(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return r;
}

// The code point at s[*at], moving past it; an invalid byte is kNoRune.
uint32_t nextRune(std::string_view s, size_t* at) {
  uint32_t r;
  size_t len = decodeUtf8(s, *at, &r);
  if (len == 0) {
    ++*at;
    return kNoRune;
  }
  *at += len;
  return r;
}

// `key` is decoded text, hence valid UTF-8.
bool nameMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    if (fold(nextRune(key, &i)) != fold(nextRune(name, &j))) return false;
  }
  return i == key.size() && j == name.size();
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool atEnd() const { return p_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[p_]; }
  bool consume(char c) {
    if (atEnd() || s_[p_] != c) return false;
    p_++;
    return true;
  }
  void skipSpace() {
    while (!atEnd() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      p_++;
    }
  }

  // A string, decoded into `out` when given.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      if (atEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      uint32_t r;
      size_t len = decodeUtf8(s_, p_, &r);
      if (len == 0) {
        if (out) core::AppendUtf8(kReplacement, *out);
        p_++;
      } else {
        if (out) out->append(s_.substr(p_, len));
        p_ += len;
      }
    }
  }

  bool number() {
    consume('-');
    if (!consume('0') && !digits()) return false;
    if (consume('.') && !digits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // One value of any type, checked and skipped; `depth` containers enclose it.
  bool value(size_t depth) {
    std::string open;  // '{' or '[' per container opened here, innermost last
    for (;;) {
      skipSpace();
      char c = peek();
      if (c == '{' || c == '[') {
        if (depth + open.size() >= kMaxDepth) return false;
        p_++;
        open.push_back(c);
        skipSpace();
        if (!consume(c == '{' ? '}' : ']')) {
          if (c == '{' && !memberName()) return false;
          continue;  // the first element's value
        }
        open.pop_back();
      } else if (!scalar()) {
        return false;
      }
      // A value ended: close what it ends, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        bool object = open.back() == '{';
        if (consume(',')) {
          if (object && !memberName()) return false;
          break;
        }
        if (!consume(object ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon, the name decoded into `out` when given.
  bool memberName(std::string* out = nullptr) {
    skipSpace();
    if (!string(out)) return false;
    skipSpace();
    return consume(':');
  }

 private:
  bool digits() {
    size_t from = p_;
    while (!atEnd() && isDigit(s_[p_])) p_++;
    return p_ > from;
  }

  bool scalar() {
    switch (peek()) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return (peek() == '-' || isDigit(peek())) && number();
    }
  }

  // After a backslash in a string. A high surrogate escape followed by a low
  // one is a pair; any other surrogate escape stands alone and becomes
  // U+FFFD, and what follows it is read on its own.
  bool escape(std::string* out) {
    p_++;  // the backslash
    if (atEnd()) return false;
    char c = s_[p_++];
    char plain;
    if (ShortEscape(static_cast<unsigned char>(c), &plain)) {
      if (out) out->push_back(plain);
      return true;
    }
    if (c != 'u') return false;
    int32_t r = hex4(s_, p_);
    if (r < 0) return false;
    p_ += 4;
    if (r >= 0xD800 && r <= 0xDBFF) {
      int32_t low = s_.substr(p_, 2) == "\\u" ? hex4(s_, p_ + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = kReplacement;
      }
    } else if (r >= 0xDC00 && r <= 0xDFFF) {
      r = kReplacement;
    }
    if (out) core::AppendUtf8(static_cast<uint32_t>(r), *out);
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

core::Result<std::string> ReadStringMember(std::string_view value_text, std::string_view name) {
  Reader r(value_text);
  std::string result;
  bool wrong_type = false;
  r.skipSpace();
  if (r.consume('{')) {
    r.skipSpace();
    if (!r.consume('}')) {
      do {
        std::string key;
        if (!r.memberName(&key)) return ErrSyntax;
        r.skipSpace();
        if (!nameMatches(key, name)) {
          if (!r.value(1)) return ErrSyntax;
        } else if (r.peek() == '"') {
          std::string text;
          if (!r.string(&text)) return ErrSyntax;
          result = std::move(text);
        } else if (r.peek() == 'n') {
          if (!r.literal("null")) return ErrSyntax;
        } else {
          wrong_type = true;
          if (!r.value(1)) return ErrSyntax;
        }
        r.skipSpace();
      } while (r.consume(','));
      if (!r.consume('}')) return ErrSyntax;
    }
  } else if (r.peek() == 'n') {
    if (!r.literal("null")) return ErrSyntax;
  } else {
    wrong_type = true;
    if (!r.value(0)) return ErrSyntax;
  }
  r.skipSpace();
  if (!r.atEnd()) return ErrSyntax;
  if (wrong_type) return ErrType;
  return result;
}

}  // namespace veldrin::json
