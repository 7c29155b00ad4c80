// The interpreter (internal): executes one analysed template.
//
// Execute writes the Instance's output for `data` (dot) to `out`, escaped as
// the analysis chose, and returns the first error: a failed function, a
// wrong kind of operand, nesting deeper than 500 walks, or the writer's own
// error. Output produced before an error is written first; nothing is
// written after a failed Write. Reads `in` and `data` only, so any number of
// executions may share them.
#pragma once

#include "lib/core/error.hpp"
#include "lib/tmpl/escape.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl::internal {

core::Error Execute(Writer& out, const Instance& in, const Value& data);

}  // namespace veldrin::tmpl::internal
