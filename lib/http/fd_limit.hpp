// RaiseOpenFileLimit: every connection the server holds is a descriptor, and
// the usual soft limit (often 1,024) is far below what one process may keep
// open. Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited) and returns the one line that
// says what happened, for the start-up log:
//   "open file limit raised from N to M"
//   "open file limit is N (the hard limit)"            nothing to raise
//   "open file limit is N; could not raise it: ..."    the system refused
// Called once per process, before the server binds.
#pragma once

#include <string>

namespace veldrin::http {

std::string RaiseOpenFileLimit();

}  // namespace veldrin::http
