/*
 * Scans the statement once from left to right, with i as the read position and out as the text
 * built so far. Quoted, commented and dollar-quoted stretches are located whole and copied in one
 * go, so a $ inside them never reaches the parameter branch. An error returns at once and drops
 * the partial text.
 */
#include "lib/pg/interpolate.hpp"

#include <libpq-fe.h>

#include <algorithm>

#include "lib/pg/result.hpp"

namespace veldrin::pg::detail {

using core::Error;

namespace {

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80 || c == '$';
}

}  // namespace

core::Result<std::string> Interpolate(PGconn* pg, std::string_view s,
                                      std::span<const std::string> params) {
  std::string out;
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    out.append(s, i, end - i);
    i = end;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      // The E is a prefix only if no name character precedes it: in name'\' the e ends a name and
      // the backslash is plain.
      bool escapes = c == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                     (i < 2 || !isIdentChar(s[i - 2]));
      size_t j = i + 1;
      while (j < s.size()) {
        if (escapes && s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      // An escape at the very end can carry j past the text, hence the cap.
      copyUntil(std::min(j + 1, s.size()));
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i);
      copyUntil(nl == std::string::npos ? s.size() : nl);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = i + 2;
      int depth = 1;
      while (j < s.size() && depth > 0) {
        if (s.compare(j, 2, "/*") == 0)
          depth++, j += 2;
        else if (s.compare(j, 2, "*/") == 0)
          depth--, j += 2;
        else
          j++;
      }
      copyUntil(j);
    } else if (c == '$' && (i == 0 || !isIdentChar(s[i - 1]))) {
      size_t j = i + 1;
      if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // A number past the values stays past them: counting stops there,
        // before the digits could wrap around to a value's number.
        size_t n = 0;
        bool past = false;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          // With one value, $18 goes 1, then 18, which sets past; later digits leave n alone.
          if (n <= params.size()) n = n * 10 + (s[j] - '0');
          if (n > params.size()) past = true;
          j++;
        }
        if (past)
          return Error::New("missing parameter $" + std::string(s.substr(i + 1, j - i - 1)));
        if (n == 0) return Error::New("missing parameter $0");
        const std::string& v = params[n - 1];
        // libpq's quoting stops at a NUL byte: such a value cannot be written
        // as a literal without being cut.
        if (v.find('\0') != std::string::npos) return Error::New("NUL byte in parameter");
        char* lit = PQescapeLiteral(pg, v.data(), v.size());
        if (lit == nullptr) return Error::New(FirstLine(PQerrorMessage(pg)));
        out += lit;
        PQfreemem(lit);
        // Resumes after the digits in the input, so a $2 inside the inserted value is not
        // expanded.
        i = j;
        continue;
      }
      while (j < s.size() && s[j] != '$' && isIdentChar(s[j])) j++;
      if (j < s.size() && s[j] == '$') {
        std::string tag(s.substr(i, j - i + 1));
        // The tag includes both dollar signs, and the search starts after the opening one, so $x$
        // cannot close $t$.
        size_t end = s.find(tag, j + 1);
        copyUntil(end == std::string::npos ? s.size() : end + tag.size());
      } else {
        copyUntil(j);
      }
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

}  // namespace veldrin::pg::detail
