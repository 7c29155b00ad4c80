/*
 * Checks the text of a request's log line, method, target and duration, on requests built from raw
 * targets.
 */
#include "cmd/server/logging.hpp"

#include <gtest/gtest.h>

#include "lib/http/recorder.hpp"

namespace veldrin::server {
namespace {

TEST(RequestLogLine, PathDecodedQueryRaw) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* method;
    const char* target;
    // The unit follows the size and trailing zeros are dropped: 1234567 gives 1.234567ms,
    // 2500000000 gives 2.5s, and zero is written 0s.
    long long ns;
    const char* want;
  } cases[] = {
      {"GET", "/qa?page=2&sort=id_asc", 1234567, "GET /qa?page=2&sort=id_asc 1.234567ms"},
      {"GET", "/qa?", 850, "GET /qa 850ns"},  // a bare "?" carries no query
      {"GET", "/static/a%20b.css", 1000, "GET /static/a b.css 1\u00b5s"},
      {"GET", "/qa/../ask", 0, "GET /qa/../ask 0s"},  // as received, not cleaned
      {"post", "/x?a=%20b", 2500000000, "post /x?a=%20b 2.5s"},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest(c.method, c.target);
    EXPECT_EQ(RequestLogLine(r, nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace veldrin::server
