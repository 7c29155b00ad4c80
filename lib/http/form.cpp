/*
 * Turns query strings and URL-encoded bodies into ordered key/value pairs, and reads integers and
 * media types from text. ReadForm ties the parts together: ParseMediaType decides whether the body
 * is read, and ParseQuery splits both body and query. Query pairs are appended last, so a lookup,
 * which scans from the front, finds a body value first. ParseInt is separate and works on text the
 * caller already holds.
 */
#include "lib/http/form.hpp"

#include <limits>

#include "lib/http/header.hpp"
#include "lib/http/url.hpp"

namespace veldrin::http {

const core::Error ErrInvalidForm = core::Error::New("invalid form");

// The returned view points into the stored string, so it must not outlive this object or a later
// Add, which may move the entries.
std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return true;
  }
  return false;
}

Values ParseQuery(std::string_view query, size_t* skipped) {
  Values out;
  size_t bad = 0;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Tested before decoding, so an escaped "%3B" is still allowed as data.
    if (piece.find(';') != std::string_view::npos) {
      bad++;
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) {
      bad++;
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  if (skipped) *skipped = bad;
  return out;
}

int64_t ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulated as a negative number, whose range reaches the lower limit.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // The remaining characters are still checked, so a long number with a trailing letter gives 0,
    // not a limit.
    if (saturated) continue;
    int d = c - '0';
    // Tests for overflow before multiplying. With v at -922337203685477580, a digit 8 gives the
    // bound -922337203685477580 and lands exactly on kMin; a digit 9 gives -922337203685477579, so
    // v is below it and saturates.
    if (v < (kMin + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return v;
  // kMin has no positive counterpart, so negating it would overflow.
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

namespace {

// Takes a quoted string from the front of `s`; false when it is unterminated.
bool takeQuoted(std::string_view& s) {
  for (size_t i = 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Steps over the escaped character, so \" does not end the string.
      i++;
      continue;
    }
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c < 0x20 && c != '\t') return false;
  }
  return false;
}

}  // namespace

bool ParseMediaType(std::string_view text, std::string* type) {
  std::string_view s = text;
  SkipBlanks(s);
  std::string_view main = TakeToken(s);
  if (main.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  std::string_view sub = TakeToken(s);
  if (sub.empty()) return false;
  // Written before the parameters are checked, so `type` may be changed even when the result is
  // false.
  type->assign(main);
  type->push_back('/');
  type->append(sub);
  for (char& c : *type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Parameters: "; name=value", where a trailing ";" and blanks are allowed.
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) return true;
    if (TakeToken(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!takeQuoted(s)) return false;
    } else if (TakeToken(s).empty()) {
      return false;
    }
  }
}

Task<core::Result<Values>> ReadForm(Request& r, size_t max_body) {
  Values fields;
  // An empty or blank Content-Type names no type: the same as none at all.
  std::string_view content_type = r.Headers.Get("Content-Type");
  if (content_type.find_first_not_of(" \t") != std::string_view::npos) {
    std::string type;
    if (!ParseMediaType(content_type, &type)) co_return ErrInvalidForm;
    if (type == "application/x-www-form-urlencoded") {
      auto body = co_await ReadAll(*r.Body, max_body);
      if (!body.Ok()) co_return ErrInvalidForm;
      fields = ParseQuery(*body);
    }
  }
  size_t skipped = 0;
  Values query = ParseQuery(r.RawQuery, &skipped);
  if (skipped > 0) co_return ErrInvalidForm;
  for (const auto& [k, v] : query.Entries()) fields.Add(k, v);
  co_return fields;
}

}  // namespace veldrin::http
