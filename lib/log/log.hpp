// The one logger: every line of the process goes through it to standard error.
//
// A line is "YYYY/MM/DD HH:MM:SS " (local time) followed by the message and a
// line feed (added when the message lacks one). Each line is written whole,
// with one write under a lock, so lines of concurrent requests never mix.
// Fatal writes its line and ends the process with status 1 at once, running
// no clean-up (no destructors, no atexit handlers).
#pragma once

#include <string>
#include <string_view>

namespace veldrin::log {

void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

// Sends lines to `fd` instead of standard error (tests).
void SetOutputFd(int fd);

// The line as it would be written now: prefix, message, line feed.
std::string FormatLine(std::string_view message);

}  // namespace veldrin::log
