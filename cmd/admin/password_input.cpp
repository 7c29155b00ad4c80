#include "cmd/admin/password_input.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

namespace veldrin::admin {

namespace {

// The terminal's settings while echo is off, for the signal handler.
struct termios savedTerm;
volatile sig_atomic_t echoOff = 0;

void restoreAndExit(int) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  const char nl = '\n';
  (void)!write(STDERR_FILENO, &nl, 1);
  _exit(1);
}

void writeErr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

enum class LineEnd { kNewline, kEof, kTooLong, kError };

// Reads up to the first line feed, one byte at a time so that nothing past
// the line is taken from the descriptor.
LineEnd readLine(std::string* out, size_t maxBytes) {
  out->clear();
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineEnd::kError;
    if (n == 0) return LineEnd::kEof;
    if (c == '\n') break;
    // One byte more than the limit is kept: it may be the carriage return
    // that goes below.
    if (out->size() > maxBytes) return LineEnd::kTooLong;
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->size() > maxBytes) return LineEnd::kTooLong;
  return LineEnd::kNewline;
}

core::Error tooLong(size_t maxBytes) {
  return core::Error::New("password longer than " + std::to_string(maxBytes) + " bytes");
}

// Asks once with echo off.
// The prompt is written once echo is off and pending input flushed, so that
// what is typed after it is neither shown nor dropped.
core::Result<std::string> askSilently(const char* prompt, size_t maxBytes) {
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return core::Error::New("cannot read the terminal");
  savedTerm = t;
  struct sigaction sa {};
  sa.sa_handler = restoreAndExit;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt, oldTerm, oldHup;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGHUP, &sa, &oldHup);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ECHONL;
  echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  writeErr(prompt);
  std::string line;
  LineEnd end = readLine(&line, maxBytes);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerm);
  echoOff = 0;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  // ECHONL echoes the line feed; at the end of input there was none.
  if (end != LineEnd::kNewline) writeErr("\n");
  if (end == LineEnd::kTooLong) return tooLong(maxBytes);
  if (end == LineEnd::kError) return core::Error::New("cannot read the terminal");
  if (end == LineEnd::kEof && line.empty()) return core::Error::New("no password given");
  return line;
}

}  // namespace

core::Result<std::string> ReadNewPassword(size_t maxBytes) {
  if (!isatty(STDIN_FILENO)) {
    std::string line;
    switch (readLine(&line, maxBytes)) {
      case LineEnd::kTooLong:
        return tooLong(maxBytes);
      case LineEnd::kError:
        return core::Error::New("cannot read standard input");
      case LineEnd::kEof:
        if (line.empty()) return core::Error::New("no password on standard input");
        break;
      case LineEnd::kNewline:
        break;
    }
    return line;
  }
  auto first = askSilently("New password: ", maxBytes);
  if (!first.Ok()) return first;
  auto second = askSilently("New password again: ", maxBytes);
  if (!second.Ok()) return second;
  if (*first != *second) return core::Error::New("the passwords differ");
  return first;
}

}  // namespace veldrin::admin
