/*
 * Checks the account rules for names, passwords and times by running tables of inputs through
 * NormalizeName and CheckPassword, and two fixed times through FormatTime. Error texts are
 * compared whole, so a changed wording fails here, and the kind of error is checked beside the
 * text. The tests share no state.
 */
#include "internal/auth/accounts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::auth {
namespace {

// The limit of 64 applies after trimming: 32 spaces, 64 letters and one more space make 97 bytes
// and still pass.
TEST(AccountName, ValidNamesAreTrimmed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"  alice\t", "alice"},
      {"Ada Lovelace", "Ada Lovelace"},
      {"\xE3\x80\x80zoë\xC2\xA0", "zoë"},  // ideographic and no-break spaces go
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(32, ' ') + std::string(64, 'y') + " ", std::string(64, 'y')},
      {"é" + std::string(63, 'e'), "é" + std::string(63, 'e')},  // 64 characters, 65 bytes
  };
  for (const auto& c : cases) {
    auto r = NormalizeName(c.in);
    // ASSERT rather than EXPECT, since the next line reads the value, which a failed result does
    // not hold.
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(AccountName, InvalidNamesSayWhy) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "invalid name: empty"},
      {" \t\n", "invalid name: empty"},
      {std::string(65, 'x'), "invalid name: longer than 64 characters"},
      {"a\nb", "invalid name: control character"},
      {"a\x7f", "invalid name: control character"},
      {"a\xC2\x85"
       "b",
       "invalid name: control character"},  // U+0085 inside a name is no trimmed space
      {std::string("a\0b", 3), "invalid name: control character"},
      {"\xff", "invalid name: not valid UTF-8"},
      {"a\xC0\xAF", "invalid name: not valid UTF-8"},     // overlong "/"
      {"\xED\xA0\x80", "invalid name: not valid UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = NormalizeName(c.in);
    ASSERT_FALSE(r.Ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrInvalidName));
  }
}

// The two limits use different units: ten two-byte letters meet the minimum as 10 characters,
// while the maximum is counted in bytes.
TEST(AccountPassword, LengthCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    const char* want;  // "" for valid
  } cases[] = {
      {"0123456789", ""},
      {"012345678", "password shorter than 10 characters"},
      {"", "password shorter than 10 characters"},
      // Nine characters in 18 bytes: still too short.
      {"ééééééééé", "password shorter than 10 characters"},
      {"éééééééééé", ""},
      {"          ", ""},  // spaces are characters like any other
      {std::string(4096, 'p'), ""},
      {std::string(4097, 'p'), "password longer than 4096 bytes"},
      {"0123456789\xff", "password is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    core::Error err = CheckPassword(c.in);
    // A valid password gives an unset error with an empty message, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.Message(), c.want) << c.in;
    if (err) {
      EXPECT_TRUE(err.Is(ErrInvalidPassword));
    }
  }
}

TEST(AccountTime, FormatsUtc) {
  EXPECT_EQ(FormatTime(0), "1970-01-01 00:00:00 UTC");
  // 19844 whole days come to 1714521600 seconds; the 45296 left over are 12 hours, 34 minutes and
  // 56 seconds.
  EXPECT_EQ(FormatTime(1714566896), "2024-05-01 12:34:56 UTC");
}

}  // namespace
}  // namespace veldrin::auth
