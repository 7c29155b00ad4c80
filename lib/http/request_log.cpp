#include "lib/http/request_log.hpp"

#include <chrono>

#include "lib/core/duration.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

std::string RequestLogLine(const http::Request& r, std::chrono::nanoseconds elapsed) {
  std::string line;
  line.reserve(r.Method.size() + r.Path.size() + r.RawQuery.size() + 24);
  // Every part the client chose is escaped: a decoded path may hold a line
  // feed or a terminal control, which must not forge or colour a line.
  log::AppendEscaped(line, r.Method);
  line += ' ';
  log::AppendEscaped(line, r.Path);
  if (!r.RawQuery.empty()) {
    line += '?';
    log::AppendEscaped(line, r.RawQuery);
  }
  line += ' ';
  line += core::FormatDuration(elapsed);
  return line;
}

http::Handler logging(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    log::Print(RequestLogLine(r, std::chrono::steady_clock::now() - start));
  };
}

}  // namespace veldrin::http
