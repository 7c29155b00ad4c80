// libFuzzer target: the connection-string parser.
//
// The input is read as a connection string (URL or keyword/value form),
// as a duration, and masked. Checked besides crashes:
//  - a parsed configuration keeps its pool settings in their ranges;
//  - a password put into the string (in the user part of a URL, or as a
//    last keyword/value pair) shows neither in MaskPassword's text nor in
//    the parser's error.
// The keyword/value case is left out when the input holds a quote or a
// backslash, which could make the appended pair part of another value; a
// pair goes before it, to be the value of an input ending in "key=" (whose
// value begins after the blanks that follow the "=").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/core/duration.hpp"
#include "lib/pg/config.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

constexpr std::string_view kSecret = "Sekr1tPw";

void checkConfig(const std::string& dsn) {
  auto cfg = pg::ParseConfig(dsn);
  if (!cfg.Ok()) return;
  Check(cfg->max_conns >= 1, "pool_max_conns is at least 1");
  Check(cfg->min_conns >= 0, "pool_min_conns is not negative");
  Check(cfg->statement_cache_capacity >= 0, "the statement cache capacity is not negative");
  Check(cfg->health_check_period.count() > 0, "the health check period is positive");
  Check(cfg->connect_timeout.count() > 0, "a connection attempt is bounded");
}

void checkHidden(const std::string& dsn) {
  Check(pg::MaskPassword(dsn).find(kSecret) == std::string::npos, "MaskPassword hides it");
  auto cfg = pg::ParseConfig(dsn);
  if (!cfg.Ok()) {
    Check(cfg.error().Message().find(kSecret) == std::string::npos, "an error never shows it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string::npos) return 0;  // an environment value holds no NUL
  checkConfig(in);
  (void)core::ParseDuration(in);
  (void)pg::MaskPassword(in);

  if (in.find(kSecret) != std::string::npos) return 0;  // it shows where it is no password
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (in.starts_with(scheme)) {
      std::string url = in;
      url.insert(scheme.size(), "u:" + std::string(kSecret) + "@");
      checkHidden(url);
      return 0;
    }
  }
  if (in.find_first_of("'\\\"") == std::string::npos) {
    checkHidden(in + " application_name=x password=" + std::string(kSecret));
  }
  return 0;
}
