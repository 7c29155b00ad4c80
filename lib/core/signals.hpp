// IgnoreSigpipe: a write into a socket whose peer has gone raises SIGPIPE,
// and its default action ends the whole process without a word. Asio's own
// sends pass MSG_NOSIGNAL, but sendfile and writes on other descriptors
// cannot, so every executable calls this first, and the HTTP server calls it
// again when it is made (for programs that embed it, such as tests). The
// failed write then reports EPIPE to its caller instead.
#pragma once

#include <csignal>

namespace veldrin::core {

inline void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace veldrin::core
