// Reading a new password for the admin tool.
//
// ReadNewPassword reads from standard input. When it is not a terminal (a
// pipe, a file: scripts and CI), the password is its first line, without the
// line feed (and a carriage return before it); bytes after that line are left
// unread. Nothing on standard input fails with "no password on standard
// input". When it is a terminal, it asks on standard error twice, with echo
// off, and fails with "the passwords differ" when the two differ; echo is
// restored on every way out, SIGINT, SIGTERM and SIGHUP included (which then
// end the process with status 1). A line longer than `maxBytes` fails with
// "password longer than N bytes". The password is never written anywhere.
#pragma once

#include <cstddef>
#include <string>

#include "lib/core/error.hpp"

namespace veldrin::admin {

core::Result<std::string> ReadNewPassword(size_t maxBytes);

}  // namespace veldrin::admin
