#include "lib/http/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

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

TEST_F(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlim_t hard = Current().rlim_max;
  if (hard == RLIM_INFINITY || hard <= 64) GTEST_SKIP() << "hard limit " << hard;
  SetSoft(64);
  EXPECT_EQ(RaiseOpenFileLimit(), hard);
  EXPECT_EQ(Current().rlim_cur, hard);
  // Once raised there is nothing left to do.
  EXPECT_EQ(RaiseOpenFileLimit(), hard);
  EXPECT_EQ(Current().rlim_cur, hard);
}

// In a child process: lowers the hard limit to 100 (which cannot be undone
// without privilege) and the soft one to 64, raises, and exits 0 when the
// soft limit followed the hard one.
[[noreturn]] void raiseUnderALoweredHardLimit() {
  rlimit lim{};
  lim.rlim_cur = 64;
  lim.rlim_max = 100;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
  if (RaiseOpenFileLimit() != 100) std::_Exit(3);
  getrlimit(RLIMIT_NOFILE, &lim);
  std::_Exit(lim.rlim_cur == 100 ? 0 : 4);
}

TEST_F(OpenFileLimit, FollowsALoweredHardLimit) {
  if (Current().rlim_max != RLIM_INFINITY && Current().rlim_max <= 100)
    GTEST_SKIP() << "hard limit " << Current().rlim_max;
  EXPECT_EXIT(raiseUnderALoweredHardLimit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veldrin::http
