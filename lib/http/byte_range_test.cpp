/*
 * Checks how Range headers resolve against a size, with a table of headers whose resulting ranges
 * are flattened to text, so that one string comparison covers their number, order and bounds.
 * Counting and the total-size check are tested apart, as neither needs a parse to have run first.
 */
#include "lib/http/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::http {
namespace {

// "start+length" of each range, comma-separated.
std::string show(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.start) + "+" + std::to_string(r.length);
  }
  return out;
}

TEST(ByteRange, ReadsAgainstTheSize) {
  struct Case {
    const char* header;
    int64_t size;
    RangeStatus status;
    const char* ranges;
  } cases[] = {
      {"", 100, RangeStatus::Ok, ""},
      {"bytes=0-9", 100, RangeStatus::Ok, "0+10"},
      {"BYTES=0-9", 100, RangeStatus::Ok, "0+10"},
      {"bytes=90-", 100, RangeStatus::Ok, "90+10"},
      {"bytes=-5", 100, RangeStatus::Ok, "95+5"},
      {"bytes=-500", 100, RangeStatus::Ok, "0+100"},    // a suffix longer than the size
      {"bytes=50-500", 100, RangeStatus::Ok, "50+50"},  // a last past the end is cut
      {"bytes= 0 - 9 ,, 20-29 ,", 100, RangeStatus::Ok, "0+10,20+10"},
      {"bytes=0-9,0-9", 100, RangeStatus::Ok, "0+10,0+10"},  // kept as asked
      {"bytes=100-", 100, RangeStatus::NoOverlap, ""},
      {"bytes=-0", 100, RangeStatus::NoOverlap, ""},
      {"bytes=200-300, 0-0", 100, RangeStatus::Ok, "0+1"},  // only the overlapping one
      {"bytes=0-0", 0, RangeStatus::NoOverlap, ""},
      {"bytes=9-0", 100, RangeStatus::Invalid, ""},
      {"bytes=5", 100, RangeStatus::Invalid, ""},
      {"bytes=+1-2", 100, RangeStatus::Invalid, ""},
      {"bytes=0x1-2", 100, RangeStatus::Invalid, ""},
      {"bytes=-", 100, RangeStatus::Invalid, ""},
      {"lines=0-9", 100, RangeStatus::Invalid, ""},
      {"0-9", 100, RangeStatus::Invalid, ""},
      {"bytes=99999999999999999999-", 100, RangeStatus::Invalid, ""},  // no int64_t
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> out{{1, 1}};  // cleared first
    EXPECT_EQ(ParseRange(c.header, c.size, &out), c.status) << c.header;
    // Each Invalid row is refused before a range is pushed, so the seeded range must be gone there
    // too.
    EXPECT_EQ(show(out), c.ranges) << c.header;
  }
  // The last position is inclusive: 10 + 5 - 1 = 14.
  EXPECT_EQ(ByteRange({10, 5}).ContentRange(100), "bytes 10-14/100");
}

TEST(ByteRange, CountsItemsAndTellsWhenRangesAskTooMuch) {
  // Splitting at commas gives five items; the blank one and the empty one are skipped, which
  // leaves three.
  EXPECT_EQ(CountRanges("bytes=0-1, ,2-3,,-4"), 3u);
  EXPECT_EQ(CountRanges("bytes="), 0u);
  EXPECT_EQ(CountRanges("no equals sign"), 0u);
  EXPECT_FALSE(RangesExceed({{0, 50}, {50, 50}}, 100));
  // Overlap does not matter, only the sum: after the first range 100 - 50 = 50 bytes are left, and
  // 51 is more. Exactly 50, as above, still fits.
  EXPECT_TRUE(RangesExceed({{0, 50}, {0, 51}}, 100));
  EXPECT_FALSE(RangesExceed({}, 0));
}

}  // namespace
}  // namespace veldrin::http
