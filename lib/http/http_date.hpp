// HTTP dates: seconds since the Unix epoch written and read as HTTP's
// date fields hold them (Last-Modified, If-Modified-Since and the like).
// Pure functions, no I/O.
//
// FormatHTTPDate writes the IMF-fixdate form, in GMT: "Sun, 06 Nov 1994
// 08:49:37 GMT". ParseHTTPDate reads any of the three forms a recipient must
// take (IMF-fixdate, the obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37
// GMT", whose two-digit year more than 50 years ahead means the century
// before, and the asctime form "Sun Nov  6 08:49:37 1994"), exactly: names
// in their case, no extra blanks, a date and a time that exist (no leap
// second); nothing for anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veldrin::http {

std::string FormatHTTPDate(int64_t unix_seconds);

std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace veldrin::http
