// Elapsed-time text, written and read.
//
// FormatDuration writes the shortest exact form of a duration, by size:
//   0 -> "0s", 850ns -> "850ns", 1000ns -> "1µs" (U+00B5), 1.5µs,
//   3.456789ms, 2.5s, 1m30s, 1h0m0s; negative values get a leading "-".
// Decimals carry the value down to the nanosecond with trailing zeros dropped.
//
// ParseDuration reads one or more decimal numbers (fractions allowed), each
// followed by a unit: ns, us (or µs, U+00B5 or U+03BC), ms, s, m, h; an
// optional sign; "0" alone. Fractions below a nanosecond are dropped. Fails
// with "invalid duration \"text\"" (also beyond the int64 range of
// nanoseconds), "missing unit in duration ..." or "unknown unit \"u\" in
// duration ...".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace veldrin::core {

std::string FormatDuration(std::chrono::nanoseconds d);

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace veldrin::core
