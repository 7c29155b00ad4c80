/*
 * Steps fibers with Resume and checks what each body left behind. Bodies report through locals
 * captured by reference and declared before the fiber, so they outlive it. Outside the death test,
 * a started body must reach its end before the test returns, since destroying a paused fiber
 * aborts.
 */
#include "lib/core/fiber.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veldrin::core {
namespace {

TEST(Fiber, RunsInStepsBetweenSuspends) {
  std::vector<std::string> log;
  Fiber f([&](Fiber& self) {
    log.push_back("a");
    self.Suspend();
    log.push_back("b");
    self.Suspend();
    log.push_back("c");
  });
  EXPECT_FALSE(f.Done());
  f.Resume();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(f.Done());
  f.Resume();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  f.Resume();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(f.Done());
}

TEST(Fiber, LocalsSurviveAPause) {
  // State on the fiber's own stack is intact when it is resumed, whatever
  // the resuming caller did with its own stack meanwhile.
  int seen = 0;
  Fiber f([&](Fiber& self) {
    std::string local(1000, 'x');
    int counter = 41;
    self.Suspend();
    // 41 + 1 + 1000 gives 1042 only if both locals survived.
    seen = counter + 1 + static_cast<int>(local.size());
  });
  f.Resume();
  std::vector<char> noise(64 << 10, 'y');  // the caller's stack and heap move on
  f.Resume();
  EXPECT_EQ(seen, 1042);
  EXPECT_EQ(noise[100], 'y');
}

TEST(Fiber, ExceptionReachesResumeAndEndsTheFiber) {
  Fiber f([](Fiber& self) {
    self.Suspend();
    throw std::runtime_error("boom");
  });
  f.Resume();
  // The body's throw is caught on the fiber's stack, stored, and rethrown by this Resume after the
  // switch back.
  try {
    f.Resume();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(f.Done());
}

// Without the thread check the second Resume would finish the body and nothing would abort, so the
// test would fail.
TEST(FiberDeathTest, ResumedFromAnotherThreadEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fiber f([](Fiber& self) { self.Suspend(); });
        f.Resume();
        std::thread t([&] { f.Resume(); });
        t.join();
      },
      "");
}

// Recursion that needs about `depth` KiB of stack.
int deep(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  // Reading the volatile frame after the call keeps each level's frame live; the result equals
  // depth, as deep(2) is 0 + 1 + 1.
  return deep(depth - 1) + 1 + frame[0] * 0;
}

TEST(Fiber, ManyPausedAtOnceEachWithItsOwnStack) {
  constexpr int kFibers = 100;
  std::vector<int> results(kFibers, -1);
  std::vector<std::unique_ptr<Fiber>> fibers;
  for (int i = 0; i < kFibers; ++i) {
    fibers.push_back(std::make_unique<Fiber>([&results, i](Fiber& self) {
      int mine = i * 3;
      self.Suspend();
      // deep(200) returns 200, so this stores i * 3 after using some 200 KiB of this fiber's
      // stack.
      results[static_cast<size_t>(i)] = mine + deep(200) - 200;
    }));
    fibers.back()->Resume();
  }
  for (int i = kFibers - 1; i >= 0; --i) fibers[static_cast<size_t>(i)]->Resume();
  for (int i = 0; i < kFibers; ++i) {
    EXPECT_TRUE(fibers[static_cast<size_t>(i)]->Done());
    EXPECT_EQ(results[static_cast<size_t>(i)], i * 3);
  }
}

TEST(Fiber, DeepRecursionFitsTheStack) {
  int got = -1;
  // A 1 MiB stack gives 512 levels, about half of it.
  Fiber f([&](Fiber&) { got = deep(static_cast<int>(Fiber::StackSize() / 1024 / 2)); });
  f.Resume();
  EXPECT_EQ(got, static_cast<int>(Fiber::StackSize() / 1024 / 2));
}

// The destructor aborts only for a started fiber, so this one just gives its stack back.
TEST(Fiber, NeverResumedIsDestroyedQuietly) {
  Fiber f([](Fiber&) { FAIL(); });
}

}  // namespace
}  // namespace veldrin::core
