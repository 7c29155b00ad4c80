// Percent-decoding, as URLs and connection strings spell bytes.
//
// PercentDecode turns every %XX (two hexadecimal digits, either case) into
// its byte and, only when plus_as_space (form bodies and query strings), "+"
// into a blank; every other byte stays as it is. Empty when a "%" is not
// followed by two hexadecimal digits. One linear pass, whatever the input's
// shape: a request target may be a megabyte long.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veldrin::core {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

}  // namespace veldrin::core
