#include "lib/http/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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

// The kernel's ceiling for the limit (fs.nr_open).
rlim_t nrOpen() {
  std::ifstream f("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  f >> n;
  return static_cast<rlim_t>(n);
}

// Whether this process may raise its hard limit (root, CAP_SYS_RESOURCE):
// tried in a child, which lowers its hard limit by one and raises it back.
bool mayRaiseHardLimit() {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t hard = lim.rlim_max;
    lim.rlim_max = hard - 1;
    lim.rlim_cur = std::min(lim.rlim_cur, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
    lim.rlim_max = hard;
    std::_Exit(setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(OpenFileLimit, RaisesTheSoftLimitToTheHardOneOrBothToTheCeiling) {
  rlim_t hard = Current().rlim_max;
  if (hard == RLIM_INFINITY || hard <= 64) GTEST_SKIP() << "hard limit " << hard;
  const rlim_t want = mayRaiseHardLimit() ? nrOpen() : hard;
  SetSoft(64);
  EXPECT_EQ(RaiseOpenFileLimit(), want);
  EXPECT_EQ(Current().rlim_cur, want);
  EXPECT_EQ(Current().rlim_max, want);
  // Once raised there is nothing left to do.
  EXPECT_EQ(RaiseOpenFileLimit(), want);
  EXPECT_EQ(Current().rlim_cur, want);
}

// In a child process: lowers the hard limit to 100 and the soft one to 64,
// raises, and exits 0 when the soft limit followed the hard one (without
// the privilege to raise it back) or both went to the kernel's ceiling.
[[noreturn]] void raiseUnderALoweredHardLimit(rlim_t want) {
  rlimit lim{};
  lim.rlim_cur = 64;
  lim.rlim_max = 100;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
  if (RaiseOpenFileLimit() != want) std::_Exit(3);
  getrlimit(RLIMIT_NOFILE, &lim);
  std::_Exit(lim.rlim_cur == want && lim.rlim_max == want ? 0 : 4);
}

TEST_F(OpenFileLimit, FollowsALoweredHardLimit) {
  if (Current().rlim_max != RLIM_INFINITY && Current().rlim_max <= 100)
    GTEST_SKIP() << "hard limit " << Current().rlim_max;
  const rlim_t want = mayRaiseHardLimit() ? nrOpen() : 100;
  EXPECT_EXIT(raiseUnderALoweredHardLimit(want), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veldrin::http
