// Byte ranges: the Range header (bytes=...) read against a representation
// of known size, as the file server answers it. Pure functions, no I/O.
//
// ParseRange reads "bytes=first-last, first-, -suffix, ..." (the unit's
// case ignored, blanks around items and numbers skipped, empty items
// ignored): ranges that start at or past the end are dropped, a last past
// the end is cut to it, a suffix longer than the size takes the whole; when
// only dropped ranges were named the header fails to overlap. Anything else
// malformed (no "=", another unit, a range without "-", a last before its
// first, signs or other non-digits) is Invalid. An empty header is Ok with
// no ranges. CountRanges counts the items a header names, without reading
// them; RangesExceed tells whether ranges together ask for more bytes than
// the representation holds (a client asking for the same bytes many times).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeStatus { Ok, Invalid, NoOverlap };

RangeStatus ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out);

size_t CountRanges(std::string_view header);

bool RangesExceed(const std::vector<ByteRange>& ranges, int64_t size);

}  // namespace veldrin::http
