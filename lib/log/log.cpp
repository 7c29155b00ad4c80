#include "lib/log/log.hpp"

#include <unistd.h>

#include <array>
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

void writeAll(int fd, std::string_view line) {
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
void writeLines(std::string_view text) {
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
  if (line.size() >= kHoldMax) {
    // A line that would be written at once anyway is not copied into the
    // held text: what is held goes first, then the line, keeping their order.
    if (!h.text.empty()) {
      writeLines(h.text);
      h.text.clear();
    }
    writeLines(line);
    return true;
  }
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

namespace {

// Bytes that end a run of text copied as it is: controls, DEL, the backslash
// and every byte of 0x80 or more (whose sequence is checked apart).
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80;
  return t;
}();

// The length of the well-formed UTF-8 sequence at the front of `s` (whose
// first byte is 0x80 or more), or 0 when there is none. The ranges are those
// of the Unicode standard's table of well-formed byte sequences.
size_t utf8Length(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 4);
}

// The length of the clean sequence at the front of `s` (whose first byte is
// 0x80 or more): a well-formed UTF-8 sequence that is no C1 control, whose
// two-byte forms are C2 80 to C2 9F. 0 when there is none.
size_t cleanSequence(const unsigned char* s, size_t n) {
  size_t len = utf8Length(s, n);
  if (len == 2 && s[0] == 0xC2 && s[1] <= 0x9F) return 0;
  return len;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // The longest run of bytes copied as they are.
    size_t run = i;
    for (;;) {
      while (run < n && !kStops[s[run]]) run++;
      if (run == n || s[run] < 0x80) break;
      size_t len = cleanSequence(s + run, n - run);
      if (len == 0) break;
      run += len;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    unsigned char c = s[i++];
    switch (c) {
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      default:
        // A control, DEL, a byte of no valid sequence, or the first byte of a
        // C1 control (its second byte, 0x80 to 0x9F, follows here as one of
        // no valid sequence).
        appendHex(out, c);
    }
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void SetOutputFd(int fd) { out_fd.store(fd); }

}  // namespace veldrin::log
