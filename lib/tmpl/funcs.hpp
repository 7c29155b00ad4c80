// The functions that page templates may call beyond the built-in ones.
//
//   add a b, sub a b   integers; a + b / a - b, wrapping around on overflow
//   max a b            integers; a when a > b, otherwise b
//   divCeil a b        integers; 1 when b <= 0 or a == 0, else the quotient
//                      truncated toward zero, plus 1 when there is a
//                      remainder; never less than 1
//   defaultYear v      an integer > 0 as itself; a float > 0 truncated
//                      toward zero (0.5 gives 0; 2^63 and above give the
//                      largest integer); anything else (zero, negatives,
//                      NaN, text, booleans, absent, lists...) the current
//                      year
//
// An argument of the wrong kind, or the wrong number of arguments, is an
// error that fails the execution.
#pragma once

#include <cstdint>
#include <functional>

#include "lib/tmpl/template.hpp"

namespace veldrin::tmpl {

// The current year in local time, from the system clock.
int64_t CurrentLocalYear();

// The function table above; `currentYear` is asked when defaultYear falls
// back to the current year.
FuncMap StandardFuncs(std::function<int64_t()> currentYear = CurrentLocalYear);

}  // namespace veldrin::tmpl
