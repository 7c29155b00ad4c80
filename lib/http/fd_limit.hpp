// RaiseOpenFileLimit: every connection the server holds is a descriptor, and
// the usual soft limit (often 1,024) is far below what one process may keep
// open. Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited; with the privilege to raise
// the hard limit, as root, both go to fs.nr_open) and returns the soft limit
// in force afterwards (kUnlimitedFiles for no limit, 0 when it cannot be read).
// It writes nothing: the start-up log stays as it is whether the limit was
// raised, already at its ceiling, or refused; a process left with a low limit
// still serves, since the server pauses accepting while it runs out of
// descriptors. Called once per process, before the server binds.
#pragma once

#include <cstdint>
#include <limits>

namespace veldrin::http {

inline constexpr uint64_t kUnlimitedFiles = std::numeric_limits<uint64_t>::max();

uint64_t RaiseOpenFileLimit();

}  // namespace veldrin::http
