#include "lib/http/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace veldrin::http {
namespace {

// The kernel's ceiling for a soft limit when the hard one is unlimited.
rlim_t kernelMaximum() {
  std::ifstream f("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (f >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;  // the kernel's default for nr_open
}

std::string number(rlim_t n) {
  return n == RLIM_INFINITY ? "unlimited" : std::to_string(static_cast<unsigned long long>(n));
}

// setrlimit and its errno read together, out of line (errno is a
// thread-local).
[[gnu::noinline]] int setSoftLimit(rlimit lim, rlim_t soft) {
  lim.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : errno;
}

[[gnu::noinline]] int getLimit(rlimit& lim) {
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : errno;
}

}  // namespace

std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (int err = getLimit(lim); err != 0)
    return std::string("open file limit unknown; could not read it: ") + std::strerror(err);
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? kernelMaximum() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target)
    return "open file limit is " + number(lim.rlim_cur) + " (the hard limit)";
  if (lim.rlim_cur == RLIM_INFINITY) return "open file limit is unlimited";
  if (int err = setSoftLimit(lim, target); err != 0)
    return "open file limit is " + number(lim.rlim_cur) +
           "; could not raise it: " + std::strerror(err);
  return "open file limit raised from " + number(lim.rlim_cur) + " to " + number(target);
}

}  // namespace veldrin::http
