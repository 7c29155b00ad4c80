#include "internal/auth/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrin::auth {
namespace {

const std::string kA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(FormToken, TiedToItsSession) {
  std::string a = Sessions::FormToken(kA);
  std::string b = Sessions::FormToken(kB);
  ASSERT_EQ(a.size(), kTokenTextLength);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, Sessions::FormToken(kA));  // the same for the session's life
  EXPECT_NE(a, b);
  EXPECT_NE(a, kA);
  EXPECT_TRUE(Sessions::CheckFormToken(kA, a));
  EXPECT_TRUE(Sessions::CheckFormToken(kB, b));
  EXPECT_FALSE(Sessions::CheckFormToken(kA, b));  // another session's
  EXPECT_FALSE(Sessions::CheckFormToken(kB, a));
  EXPECT_FALSE(Sessions::CheckFormToken(kA, kA));  // the session's token itself

  std::string flipped = a;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong[] = {"",
                               a.substr(0, 63),
                               a + "0",
                               flipped,
                               std::string(10 * 1024, 'a'),
                               a.substr(0, 63) + "x",
                               std::string(64, '0')};
  for (const auto& w : wrong) EXPECT_FALSE(Sessions::CheckFormToken(kA, w)) << w.size();
  if (upper != a) EXPECT_FALSE(Sessions::CheckFormToken(kA, upper));

  // No session, no form token.
  for (const std::string& s : {std::string(), kA.substr(1), kA + "0", std::string(64, 'g')}) {
    EXPECT_EQ(Sessions::FormToken(s), "") << s;
    EXPECT_FALSE(Sessions::CheckFormToken(s, a)) << s;
    EXPECT_FALSE(Sessions::CheckFormToken(s, "")) << s;
  }
}

}  // namespace
}  // namespace veldrin::auth
