// Interpolate: a statement's text with its parameters written in as quoted
// literals, for sending as one simple query.
//
// Each $N outside string literals ('...', E'...' with its backslash escapes),
// quoted identifiers, dollar-quoted strings and comments (-- to the end of the
// line, nested /* */) is replaced by libpq's quoting of the N-th value in the
// connection's client encoding; everything else is copied as it is. A $ that
// follows a letter, digit, _ or $ is part of a name and left alone. Fails,
// writing nothing, on a $N with N 0 or beyond the values ("missing parameter
// $N"), on a value holding a NUL byte ("NUL byte in parameter": libpq's
// quoting would cut it there), and on a value that libpq cannot quote (bytes
// invalid in the client encoding: libpq's message). The caller then sends
// the values apart from the text instead.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

struct pg_conn;

namespace veldrin::pg::detail {

core::Result<std::string> Interpolate(pg_conn* pg, std::string_view sql,
                                      std::span<const std::string> params);

}  // namespace veldrin::pg::detail
