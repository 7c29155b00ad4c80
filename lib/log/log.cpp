#include "lib/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace veldrin::log {
namespace {

// Lines must come out whole. A write(2) of at most PIPE_BUF bytes is never
// split by another writer (pipes promise it; Linux also writes to a regular
// file under its own lock), so short lines, nearly all of them, go out side
// by side under a shared lock; a longer line, written in pieces, holds the
// lock alone. Event-loop threads logging a line per request then never wait
// for each other.
std::shared_mutex mu;
std::atomic<int> out_fd{STDERR_FILENO};

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whole lines, written with the rule above: text of at most PIPE_BUF bytes
// goes out in one write beside others, longer text holds the lock alone.
void writeLines(const std::string& text) {
  if (text.size() <= PIPE_BUF) {
    std::shared_lock lk(mu);
    writeAll(out_fd.load(), text);
  } else {
    std::unique_lock lk(mu);
    writeAll(out_fd.load(), text);
  }
}

// Lines held by an event-loop thread until its loop has run what was ready.
// Reached only through the out-of-line functions below: a thread-local's
// address must not be kept across a coroutine's suspension.
constexpr size_t kHoldMax = 16 * 1024;
struct Held {
  void (*schedule)(void*) = nullptr;
  void* arg = nullptr;
  bool scheduled = false;
  std::string text;
};
thread_local Held held;

[[gnu::noinline]] bool hold(std::string_view line) {
  Held& h = held;
  if (h.schedule == nullptr) return false;
  h.text.append(line);
  if (h.text.size() >= kHoldMax) {
    writeLines(h.text);
    h.text.clear();
  } else if (!h.scheduled) {
    h.scheduled = true;
    h.schedule(h.arg);
  }
  return true;
}

}  // namespace

void HoldLines(void (*schedule)(void*), void* arg) {
  Held& h = held;
  h.schedule = schedule;
  h.arg = arg;
  h.scheduled = false;
}

void Flush(bool stop) {
  Held& h = held;
  if (!h.text.empty()) {
    writeLines(h.text);
    h.text.clear();
  }
  h.scheduled = false;
  if (stop) h.schedule = nullptr;
}

std::string FormatLine(std::string_view message) {
  // The "2026/12/16 12:00:00 " prefix, made at most once a second per thread
  // (a busy server logs a line per request).
  thread_local time_t cached = -1;
  thread_local char prefix[32];
  thread_local int n = 0;
  time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    localtime_r(&now, &tm);
    n = snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  std::string line = FormatLine(message);
  if (!hold(line)) writeLines(line);
}

void Fatal(std::string_view message) {
  Print(message);
  Flush(true);
  std::_Exit(1);
}

void SetOutputFd(int fd) { out_fd.store(fd); }

}  // namespace veldrin::log
