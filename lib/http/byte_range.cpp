#include "lib/http/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "lib/http/header.hpp"

namespace veldrin::http {
namespace {

std::optional<int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads a Range header against a representation of `size` bytes. Ranges
// that start at or past the end are dropped; when nothing else is left the
// header fails to overlap. A suffix range of zero bytes selects nothing.
RangeStatus ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (header.empty()) return RangeStatus::Ok;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(header.substr(0, eq), "bytes")) {
    return RangeStatus::Invalid;
  }
  bool no_overlap = false;
  std::string_view set = header.substr(eq + 1);
  while (true) {
    size_t comma = set.find(',');
    std::string_view item = TrimBlanks(set.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeStatus::Invalid;
      std::string_view first = TrimBlanks(item.substr(0, dash));
      std::string_view last = TrimBlanks(item.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        auto n = parseDigits(last);
        if (!n) return RangeStatus::Invalid;
        int64_t len = std::min(*n, size);
        if (len == 0) {
          no_overlap = true;
        } else {
          br.start = size - len;
          br.length = len;
          out->push_back(br);
        }
      } else {
        auto a = parseDigits(first);
        if (!a) return RangeStatus::Invalid;
        std::optional<int64_t> b;
        if (!last.empty()) {
          b = parseDigits(last);
          if (!b || *b < *a) return RangeStatus::Invalid;
        }
        if (*a >= size) {
          no_overlap = true;
        } else {
          br.start = *a;
          int64_t end = b ? std::min(*b, size - 1) : size - 1;
          br.length = end - br.start + 1;
          out->push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (no_overlap && out->empty()) return RangeStatus::NoOverlap;
  return RangeStatus::Ok;
}

// The number of ranges a Range header names (empty items not counted).
size_t CountRanges(std::string_view header) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return 0;
  size_t n = 0;
  std::string_view set = header.substr(eq + 1);
  for (;;) {
    size_t comma = set.find(',');
    if (!TrimBlanks(set.substr(0, comma)).empty()) n++;
    if (comma == std::string_view::npos) return n;
    set.remove_prefix(comma + 1);
  }
}

// True when the ranges together ask for more bytes than the file holds.
bool RangesExceed(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& br : ranges) {
    if (br.length > size - sum) return true;
    sum += br.length;
  }
  return false;
}

}  // namespace veldrin::http
