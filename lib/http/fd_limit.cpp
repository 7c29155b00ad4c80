#include "lib/http/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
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

uint64_t asCount(rlim_t n) {
  return n == RLIM_INFINITY ? kUnlimitedFiles : static_cast<uint64_t>(n);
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

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getLimit(lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return kUnlimitedFiles;
  const rlim_t ceiling = kernelMaximum();
  // With the privilege for it (root, CAP_SYS_RESOURCE), the hard limit goes
  // up to the kernel's ceiling too; without, the attempt is refused (EPERM)
  // and changes nothing.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < ceiling) {
    rlimit up{ceiling, ceiling};
    if (setrlimit(RLIMIT_NOFILE, &up) == 0) return asCount(ceiling);
  }
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? ceiling : lim.rlim_max;
  if (lim.rlim_cur >= target) return asCount(lim.rlim_cur);
  // Refused (a hard limit lowered meanwhile, a kernel ceiling below it): the
  // process keeps the limit it has.
  if (setSoftLimit(lim, target) != 0) return asCount(lim.rlim_cur);
  return asCount(target);
}

}  // namespace veldrin::http
