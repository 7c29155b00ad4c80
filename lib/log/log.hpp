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

// For event-loop threads: lines printed on this thread are held and written
// together once the loop has run what was ready, one write for many requests.
// `schedule(arg)` is called with the first line held after each write and
// must make Flush() run on this thread soon (the loop posts it). Held lines
// are also written when they pass 16 KiB and by Fatal. Lines of one thread
// keep their order; a line of another thread may come between them.
void HoldLines(void (*schedule)(void*), void* arg);
// Writes the lines this thread holds; with `stop`, holds none from now on.
void Flush(bool stop = false);

// Text from a client or a peer, made safe to quote in a line: it can neither
// end the line nor reach a terminal as a control. Written as escapes:
//   \t \n \r                      tab, line feed, carriage return
//   \\                            a backslash
//   \xHH (lower-case hex)         every other byte below 0x20, 0x7F, each
//                                 byte of a C1 control (U+0080 to U+009F,
//                                 two bytes in UTF-8) and each byte that
//                                 does not begin or continue a valid UTF-8
//                                 sequence (overlong forms, surrogates and
//                                 values past U+10FFFF included)
// Everything else, printable ASCII and well-formed UTF-8, is copied as it
// is, so ordinary text reads exactly as before. Runs of such bytes are
// copied whole: escaping clean text costs one scan.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

// Sends lines to `fd` instead of standard error (tests).
void SetOutputFd(int fd);

// The line as it would be written now: prefix, message, line feed.
std::string FormatLine(std::string_view message);

}  // namespace veldrin::log
