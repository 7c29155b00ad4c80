#include "lib/http/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace veldrin::http {
namespace {

// Sets the soft limit for one case and puts the process's limits back after.
class OpenFileLimit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlimit Current() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim;
  }
  static void SetSoft(rlim_t soft) {
    rlimit lim = Current();
    lim.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  rlimit saved_{};
};

TEST_F(OpenFileLimit, RaisesTheSoftLimitToTheHardOneAndSaysFromWhatToWhat) {
  rlim_t hard = Current().rlim_max;
  if (hard == RLIM_INFINITY || hard <= 64) GTEST_SKIP() << "hard limit " << hard;
  SetSoft(64);
  EXPECT_EQ(RaiseOpenFileLimit(), "open file limit raised from 64 to " + std::to_string(hard));
  EXPECT_EQ(Current().rlim_cur, hard);
  // Once raised there is nothing left to do, and the line says so.
  EXPECT_EQ(RaiseOpenFileLimit(),
            "open file limit is " + std::to_string(hard) + " (the hard limit)");
  EXPECT_EQ(Current().rlim_cur, hard);
}

}  // namespace
}  // namespace veldrin::http
