/*
 * Converts nanosecond counts to text and back, keeping no state between calls. Formatting fills a
 * fixed buffer from its end, smallest unit first, and the helpers share a write index that moves
 * left with each character. Parsing runs left to right, adding each number and unit to an unsigned
 * total checked against the int64 maximum before every addition, and applies the sign last.
 */
#include "lib/core/duration.hpp"

#include <cstdint>
#include <limits>

namespace veldrin::core {
namespace {

// Writes v / 10^prec into the end of buf (moving `w` left) with the decimals
// after the point, trailing zeros and a bare point dropped; returns v / 10^prec.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Stays false through the trailing zeros: 1500 with prec 3 skips two zeros, writes "5" and then
  // ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negate in unsigned arithmetic so that the smallest value does not overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1000000000ULL) {
    // Below one second: one unit, with up to 9 decimals.
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // Filling backwards means the second byte of the pair goes in first.
      buf[--w] = '\xb5';  // MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90s this writes no decimals and returns 90; 90 % 60 gives "30", and the remaining 1
    // becomes the minutes of "1m30s".
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Errors quote the whole input, sign included, because s shrinks as it is read.
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return Error::New("invalid duration " + quoted); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Without this a lone zero would fail for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t nd = 0;
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Tested before multiplying, so whole * 10 plus the digit never exceeds kMax.
      if (whole > (kMax - (s[0] - '0')) / 10)
        overflow = true;
      else
        whole = whole * 10 + (s[0] - '0');
      s.remove_prefix(1);
      nd++;
    }
    if (overflow) return invalid();
    uint64_t frac = 0, scale = 1;
    size_t nf = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Scale stops at 10^18, which keeps frac below it and within 64 bits.
        if (scale <= kMax / 10) {  // further digits add nothing at nanosecond precision
          frac = frac * 10 + (s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        nf++;
      }
    }
    // Rejects a lone point, while "1.s" and ".5s" pass.
    if (nd == 0 && nf == 0) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit.empty()) return Error::New("missing unit in duration " + quoted);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return Error::New("unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    // Dividing avoids overflowing the product: 2562047h fits, 3000000h does not.
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    // In "1.5s" frac is 5 and scale 10, adding 500000000.
    if (frac > 0) {
      // frac/scale of the unit, rounded down to whole nanoseconds.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) / scale;
      uint64_t add = static_cast<uint64_t>(f);
      if (v > kMax - add) return invalid();
      v += add;
    }
    if (total > kMax - v) return invalid();
    total += v;
  }
  // The total is at most kMax, so neither the cast nor the negation can overflow.
  int64_t n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace veldrin::core
