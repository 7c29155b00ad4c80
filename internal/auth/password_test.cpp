/*
 * Checks that hashing and verifying agree: a hash accepts its own password and refuses near
 * misses, and damaged or foreign hash strings come back as a plain refusal. The hashes are made at
 * MinimalCost, so the default cost is checked by its values alone.
 */
#include "internal/auth/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::auth {
namespace {

TEST(Password, HashIsArgon2idAndVerifiesOnlyItsPassword) {
  auto h = HashPassword("correct horse battery", MinimalCost());
  ASSERT_TRUE(h.Ok()) << h.error().Message();
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=8,t=1,p=1$", 0), 0u) << *h;
  EXPECT_TRUE(VerifyPassword(*h, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*h, "correct horse batterY"));
  EXPECT_FALSE(VerifyPassword(*h, "correct horse battery "));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  // Salted: the same password hashes to another string each time.
  auto again = HashPassword("correct horse battery", MinimalCost());
  ASSERT_TRUE(again.Ok());
  EXPECT_NE(*h, *again);
  EXPECT_TRUE(VerifyPassword(*again, "correct horse battery"));
}

TEST(Password, BytesAfterANulCount) {
  // The explicit length 10 (6 letters, the NUL, 3 letters) keeps what follows the NUL; without it
  // both strings would be "secret".
  std::string a("secret\0one", 10), b("secret\0two", 10);
  auto h = HashPassword(a, MinimalCost());
  ASSERT_TRUE(h.Ok());
  EXPECT_TRUE(VerifyPassword(*h, a));
  EXPECT_FALSE(VerifyPassword(*h, b));
  EXPECT_FALSE(VerifyPassword(*h, "secret"));
}

TEST(Password, DefaultCostIsInteractive) {
  HashCost c = DefaultCost();
  EXPECT_EQ(c.ops, 2u);
  EXPECT_EQ(c.mem, size_t{64} << 20);
}

TEST(Password, MalformedHashesNeverVerify) {
  auto good = HashPassword("0123456789", MinimalCost());
  ASSERT_TRUE(good.Ok());
  std::string cut = good->substr(0, good->size() - 5);
  std::string withNul = *good;
  // Index 10 is right behind "$argon2id$", so the algorithm's prefix stays intact.
  withNul.insert(10, 1, '\0');
  struct Case {
    const char* what;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"plain text", "0123456789"},
      {"cut short", cut},
      {"a NUL inside", withNul},
      {"unknown algorithm", "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA"},
      {"another scheme", "$2b$12$abcdefghijklmnopqrstuu5y1Jq0l8Hq1O6uYxkqQ4V3x1i8bQ2G"},
      {"longer than a hash string", std::string(200, 'a')},
      {"a trailing character", *good + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifyPassword(c.hash, "0123456789")) << c.what;
  }
  // Shows that the refusals above come from the damage, not from an unusable hash.
  EXPECT_TRUE(VerifyPassword(*good, "0123456789"));
}

}  // namespace
}  // namespace veldrin::auth
