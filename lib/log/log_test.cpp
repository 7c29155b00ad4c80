#include "lib/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace veldrin::log {
namespace {

TEST(Log, PrefixAndLineEnd) {
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(FormatLine("hello"), form));
  EXPECT_TRUE(std::regex_match(FormatLine("hello\n"), form));  // no second line feed
}

TEST(Escape, ControlsBackslashAndMalformedUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Ordinary text, ASCII or not, stays as it is.
      {"", ""},
      {"/qa?page=2&sort=id_asc", "/qa?page=2&sort=id_asc"},
      {"/static/a b.css", "/static/a b.css"},
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/~",
       "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/~"},
      {"\xc2\xa0\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      // Short escapes, the backslash, other controls and DEL.
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\\", "\\\\"},
      {"\\x41", "\\\\x41"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\0"s, "\\x00"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      // A forged second line.
      {"/x\n2026/01/01 00:00:00 forged", "/x\\n2026/01/01 00:00:00 forged"},
      // C1 controls, valid UTF-8 but controls all the same (U+009B is CSI).
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
      // Bytes of no valid sequence: stray continuations, bytes that never
      // begin one, overlong forms, surrogates, past U+10FFFF, cut short.
      {"\xff", "\\xff"},
      {"a\x80"
       "b",
       "a\\x80b"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xc1\xbf", "\\xc1\\xbf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82x\xe2\x82\xac", "\\xe2\\x82x\xe2\x82\xac"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.in;
    std::string out = "kept ";
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, "kept " + c.want);
  }
}

TEST(Escape, EveryByteAloneIsCleanOrEscaped) {
  // Whatever the input, the output holds no control, no DEL and only valid
  // UTF-8, and each lone byte maps one way.
  for (int b = 0; b < 256; b++) {
    std::string in(1, static_cast<char>(b));
    std::string out = Escape(in);
    bool printable = b >= 0x20 && b < 0x7F && b != '\\';
    if (printable) {
      EXPECT_EQ(out, in);
    } else if (b == '\t' || b == '\n' || b == '\r' || b == '\\') {
      EXPECT_EQ(out.size(), 2u) << b;
    } else {
      char want[8];
      snprintf(want, sizeof want, "\\x%02x", b);
      EXPECT_EQ(out, want);
    }
  }
}

TEST(Log, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetOutputFd(fds[1]);
  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, n);
  });
  std::vector<std::thread> writers;
  // Lines longer than a pipe's atomic write, which go out in pieces, and
  // short ones, which go out side by side: none may split another.
  const std::string long_a(5000, 'a'), long_b(5000, 'b'), short_c(100, 'c');
  // Every fourth writer holds its lines as an event loop does, and writes
  // them a few at a time.
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      bool holding = t % 4 == 3;
      if (holding) HoldLines([](void*) {}, nullptr);
      for (int i = 0; i < 200; i++) {
        Print(t % 3 == 2 ? short_c : t % 2 ? long_a : long_b);
        if (holding && i % 3 == 2) Flush();
      }
      Flush(true);
    });
  }
  for (auto& w : writers) w.join();
  SetOutputFd(STDERR_FILENO);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string body = captured.substr(pos + 20, end - pos - 20);
    EXPECT_TRUE(body == long_a || body == long_b || body == short_c) << "mixed line " << lines;
    pos = end + 1;
    lines++;
  }
  EXPECT_EQ(lines, 1600u);
}

// What is in the pipe now, without waiting.
std::string Drain(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  return got;
}

TEST(Log, HeldLinesWaitForTheirFlushInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  SetOutputFd(fds[1]);
  int scheduled = 0;
  HoldLines([](void* n) { ++*static_cast<int*>(n); }, &scheduled);
  Print("one");
  Print("two");
  EXPECT_EQ(Drain(fds[0]), "");
  EXPECT_EQ(scheduled, 1);  // once for the lines held together
  Flush();
  std::string got = Drain(fds[0]);
  EXPECT_NE(got.find("one\n"), std::string::npos);
  EXPECT_LT(got.find("one\n"), got.find("two\n"));
  Print("three");
  EXPECT_EQ(scheduled, 2);
  Print(std::string(20000, 'x'));  // past the bound: written at once
  got = Drain(fds[0]);
  EXPECT_NE(got.find("three\n"), std::string::npos);
  EXPECT_NE(got.find(std::string(20000, 'x') + "\n"), std::string::npos);
  EXPECT_LT(got.find("three\n"), got.find(std::string(20000, 'x')));  // what was held goes first
  EXPECT_EQ(got.find(std::string(20000, 'x')), got.rfind(std::string(20000, 'x')));  // once
  Flush(true);
  Print("four");  // no longer held
  EXPECT_NE(Drain(fds[0]).find("four\n"), std::string::npos);
  EXPECT_EQ(scheduled, 2);
  SetOutputFd(STDERR_FILENO);
  close(fds[0]);
  close(fds[1]);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("db connect error: boom"), testing::ExitedWithCode(1),
              "db connect error: boom");
  // Lines held by the thread go out before it ends.
  EXPECT_EXIT(
      {
        HoldLines([](void*) {}, nullptr);
        Print("held before");
        Fatal("the end");
      },
      testing::ExitedWithCode(1), "held before\n.*the end");
}

}  // namespace
}  // namespace veldrin::log
