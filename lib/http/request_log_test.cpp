#include "lib/http/request_log.hpp"

#include <gtest/gtest.h>

#include "lib/http/recorder.hpp"

namespace veldrin::http {
namespace {

TEST(RequestLogLine, PathDecodedQueryRaw) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* method;
    const char* target;
    long long ns;
    const char* want;
  } cases[] = {
      {"GET", "/qa?page=2&sort=id_asc", 1234567, "GET /qa?page=2&sort=id_asc 1.234567ms"},
      {"GET", "/qa?", 850, "GET /qa 850ns"},  // a bare "?" carries no query
      {"GET", "/static/a%20b.css", 1000, "GET /static/a b.css 1\u00b5s"},
      {"GET", "/qa/../ask", 0, "GET /qa/../ask 0s"},  // as received, not cleaned
      {"post", "/x?a=%20b", 2500000000, "post /x?a=%20b 2.5s"},
      // What the client chose cannot forge a line or reach a terminal raw.
      {"GET", "/x%0A2026/01/01%2000:00:00%20forged%1B[31m", 1000,
       "GET /x\\n2026/01/01 00:00:00 forged\\x1b[31m 1\u00b5s"},
      {"GET", "/a%5Cn%09%0D%7F%FF%C3%A9?q=%0A\\", 1000,
       "GET /a\\\\n\\t\\r\\x7f\\xff\u00e9?q=%0A\\\\ 1\u00b5s"},
      {"G\nET", "/caf%C3%A9", 1000, "G\\nET /caf\u00e9 1\u00b5s"},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest(c.method, c.target);
    EXPECT_EQ(RequestLogLine(r, nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace veldrin::http
