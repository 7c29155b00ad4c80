// Elapsed-time text: the shortest exact form of a duration, by size.
//
//   0 -> "0s", 850ns -> "850ns", 1000ns -> "1µs" (U+00B5), 1.5µs,
//   3.456789ms, 2.5s, 1m30s, 1h0m0s; negative values get a leading "-".
// Decimals carry the value down to the nanosecond with trailing zeros dropped.
#pragma once

#include <chrono>
#include <string>

namespace veldrin::core {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace veldrin::core
