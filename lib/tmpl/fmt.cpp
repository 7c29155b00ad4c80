// printf-style formatting and quoting of template values; see fmt.hpp.
#include "lib/tmpl/fmt.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "lib/core/utf8.hpp"
#include "lib/tmpl/escapers.hpp"

namespace veldrin::tmpl::internal {
namespace {

// A code point given as a template integer: below zero or past U+10FFFF it is
// U+FFFD before the value is narrowed, so that no high bits are cut away.
void appendRune(int64_t r, std::string& out) {
  core::AppendUtf8(r < 0 || r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r), out);
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string r = "\"";
  // Taking each byte as unsigned keeps values from 0x80 up positive, so they miss the control-byte
  // test and multi-byte UTF-8 passes through untouched.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\r':
        r += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for the four characters of an escape such as \x1b and the closing NUL.
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          r += b;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

// printf: verbs v s d q x X o b c e E f F g G t and %%, with flags
// "-+# 0", width and precision. A verb that does not fit its operand is
// written as %!verb(kind=value), as are missing and extra operands.
std::string Format(std::string_view f, const std::vector<const Value*>& args) {
  std::string out;
  // Index of the next operand, advanced by verbs and by each `*`. A `*` with no operand left still
  // advances it, so it may end up past args.size(); later tests therefore compare with >= or < and
  // not with equality.
  size_t argi = 0;
  std::string tmp;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i == f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    // Flags may come in any order and may repeat. A 0 is a flag only here: once a digit from 1 to
    // 9 or a `*` starts the width, later zeros belong to the number.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        minus = true;
      } else if (c == '+') {
        plus = true;
      } else if (c == '#') {
        sharp = true;
      } else if (c == ' ') {
        space = true;
      } else if (c == '0') {
        zero = true;
      } else {
        break;
      }
    }
    // -1 means not given, which differs from an explicit 0: %f without a precision prints six
    // decimals, %.0f prints none.
    int width = -1, prec = -1;
    // Reads a number or a `*` at `i`, and leaves `n` alone if there is neither. With operands 5
    // and 42, %*d takes 5 as the width and gives three spaces and 42; with -5 the sign turns into
    // the minus flag and the two spaces end up on the right of 42 as padding to width 5.
    auto readNum = [&](int& n) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi]->kind() == Value::Kind::Int) {
          n = static_cast<int>(std::clamp<int64_t>(args[argi]->AsInt(), -1000, 1000));
          if (n < 0) {
            minus = true;
            n = -n;
          }
        }
        // The operand is used up even if it was not an integer, so the verb reads the one after
        // it.
        ++argi;
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // Capping at every step keeps n * 10 from overflowing however many digits follow, and
          // bounds the padding a template can ask for.
          n = std::min(n * 10 + (f[i] - '0'), 1000);
          ++i;
        }
      }
    };
    readNum(width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // Set before reading, so that a dot without digits means precision 0, as in %.f.
      prec = 0;
      readNum(prec);
    }
    if (i == f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // Tested before any operand is fetched, so %% works with an empty list and uses nothing up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& v = *args[argi++];
    std::string s;
    bool numeric = false, bad = false;
    switch (verb) {
      case 'v':
        AppendText(v, s);
        break;
      case 's':
        if (v.kind() == Value::Kind::Text) {
          s.assign(v.AsText());
          // Precision counts bytes here, as does the width further down.
          if (prec >= 0 && s.size() > static_cast<size_t>(prec))
            s.resize(static_cast<size_t>(prec));
        } else {
          bad = true;
        }
        break;
      case 'q':
        if (v.kind() == Value::Kind::Text) {
          s = QuoteText(v.AsText());
        } else if (v.kind() == Value::Kind::Int) {
          s = "'";
          appendRune(v.AsInt(), s);
          s += "'";
        } else {
          bad = true;
        }
        break;
      case 't':
        if (v.kind() == Value::Kind::Bool) {
          s = v.AsBool() ? "true" : "false";
        } else {
          bad = true;
        }
        break;
      case 'c':
        if (v.kind() == Value::Kind::Int) {
          appendRune(v.AsInt(), s);
        } else {
          bad = true;
        }
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        if (v.kind() == Value::Kind::Int) {
          numeric = true;
          int64_t n = v.AsInt();
          // Negating in unsigned arithmetic is defined for INT64_MIN too, whose magnitude 2^63
          // does not fit in int64_t.
          uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
          int base = verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
          const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          std::string d;
          // Digits are collected lowest first, and everything that belongs in front of them is
          // appended after them, then the whole is reversed. For %+.4d and 42, `d` grows from 24
          // to 2400 to 2400+, which reads +0042. The body runs at least once, so zero yields a
          // digit.
          do {
            d += digits[u % static_cast<uint64_t>(base)];
            u /= static_cast<uint64_t>(base);
          } while (u != 0);
          if (prec >= 0) {
            while (d.size() < static_cast<size_t>(prec)) d += '0';
          }
          // Stored backwards, since the reversal below turns x0 into 0x.
          if (sharp && base == 16) d += verb == 'X' ? "X0" : "x0";
          if (sharp && base == 8) d += '0';
          if (n < 0) {
            d += '-';
          } else if (plus) {
            d += '+';
          } else if (space) {
            d += ' ';
          }
          s.assign(d.rbegin(), d.rend());
        } else if ((verb == 'x' || verb == 'X') && v.kind() == Value::Kind::Text) {
          const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          for (unsigned char c : v.AsText()) {
            s += digits[c >> 4];
            s += digits[c & 15];
          }
        } else {
          bad = true;
        }
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (v.kind() == Value::Kind::Float) {
          numeric = true;
          char conv[16];
          // Builds the C conversion from the flags, with the precision left as `*`. The longest
          // result, such as %+ #.*g, is seven characters and fits. Width stays out of it because
          // padding is done below for all verbs alike.
          std::snprintf(conv, sizeof conv, "%%%s%s%s.*%c", plus ? "+" : "", space ? " " : "",
                        sharp ? "#" : "", verb);
          // -1 survives only for g and G without a precision; these take the same text as %v
          // instead of going through snprintf.
          int p = prec >= 0 ? prec : (verb == 'g' || verb == 'G') ? -1 : 6;
          if (p < 0 && (verb == 'g' || verb == 'G')) {
            AppendText(v, s);
            if (plus && v.AsFloat() >= 0) s.insert(s.begin(), '+');
          } else {
            // The first call only measures. The string then gets one byte more for the NUL that
            // the second call writes, and pop_back removes it again.
            int len = std::snprintf(nullptr, 0, conv, p, v.AsFloat());
            s.resize(static_cast<size_t>(len > 0 ? len : 0) + 1);
            std::snprintf(s.data(), s.size(), conv, p, v.AsFloat());
            s.pop_back();
          }
        } else {
          bad = true;
        }
        break;
      default:
        bad = true;
    }
    // The operand has been consumed, so the following verbs stay in step. Width is not applied to
    // this text.
    if (bad) {
      out += "%!";
      out += verb;
      out += '(';
      out += Value::KindName(v.kind());
      out += '=';
      AppendText(v, out);
      out += ')';
      continue;
    }
    if (width > 0 && s.size() < static_cast<size_t>(width)) {
      size_t pad = static_cast<size_t>(width) - s.size();
      // Minus is tested first and so overrides the zero flag. Zeros go to numbers only; texts get
      // spaces.
      if (minus) {
        s.append(pad, ' ');
      } else if (zero && numeric) {
        // Zeros go after a sign: %06d with -42 has a pad of 3 inserted at index 1, giving -00042.
        size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
        s.insert(at, pad, '0');
      } else {
        s.insert(0, pad, ' ');
      }
    }
    out += s;
  }
  // Operands no verb or `*` has used are listed once, after the whole format.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += Value::KindName(args[k]->kind());
      out += '=';
      AppendText(*args[k], out);
    }
    out += ')';
  }
  return out;
}

}  // namespace veldrin::tmpl::internal
