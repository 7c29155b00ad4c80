#include "internal/auth/store_clock.hpp"

#include <cstdio>
#include <ctime>

namespace veldrin::auth {

std::string ClockParam(const StoreClock& clock) {
  if (!clock) return "now";
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock().time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(us);
  long long frac = (us - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string IntervalParam(std::chrono::seconds d) { return std::to_string(d.count()) + " seconds"; }

}  // namespace veldrin::auth
