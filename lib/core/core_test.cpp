#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "lib/core/context.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/error.hpp"
#include "lib/core/percent.hpp"

namespace veldrin::core {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, EveryMagnitude) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12us, "12\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {3456789ns, "3.456789ms"},
      {1ms, "1ms"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {-1500ns, "-1.5\u00b5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  // The micro sign is U+00B5 (C2 B5), not the Greek mu (CE BC).
  EXPECT_EQ(FormatDuration(1us), std::string("1\xc2\xb5s"));
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},           {"1h", 1h},
      {"30m", 30min},       {"1.5s", 1500ms},
      {"1h30m", 90min},     {"250ms", 250ms},
      {"10us", 10us},       {"10\xc2\xb5s", 10us},
      {"7ns", 7ns},         {".5s", 500ms},
      {"-2s", -2s},         {"+3m", 3min},
      {"1m0.25s", 60250ms}, {"2562047h", 2562047h},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.Ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"5", "missing unit in duration \"5\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"1h5", "missing unit in duration \"1h5\""},
      {".s", "invalid duration \".s\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
  };
  for (auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.Ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

TEST(PercentDecode, EscapesAndPlusByMode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"%00%25", false, std::string("\0%", 2)},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"\xff+", true, "\xff "},
      {"%", false, std::nullopt},
      {"a%2", true, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%\xe2%82", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in;
}

TEST(Error, IdentityAndWrapping) {
  Error named = Error::New("qa pair not found");
  Error same_text = Error::New("qa pair not found");
  Error copy = named;
  EXPECT_TRUE(copy == named);
  EXPECT_FALSE(same_text == named);
  Error wrapped = Error::Wrap("outer: qa pair not found", named);
  EXPECT_TRUE(wrapped.Is(named));
  EXPECT_FALSE(wrapped.Is(same_text));
  EXPECT_EQ(wrapped.Message(), "outer: qa pair not found");
  EXPECT_TRUE(Error().Ok());
  EXPECT_EQ(Error().Message(), "");

  Result<int> ok = 5;
  Result<int> bad = named;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.error() == named);
}

// A Result built from an empty error would say Ok with no value to read: a
// debug build ends there; an optimised one holds ErrNoValue instead.
TEST(Error, AResultBuiltFromAnEmptyErrorIsRefused) {
  std::optional<Result<std::string>> r;
  EXPECT_DEBUG_DEATH(r.emplace(Error()), "Result built from an empty Error");
#ifdef NDEBUG
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Ok());
  EXPECT_TRUE(r->error() == ErrNoValue);
  EXPECT_EQ(r->error().Message(), "internal error: a result built from a success holds no value");
#endif
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> told{0};
  auto reg = child->OnDone([&](const Error& e) {
    EXPECT_EQ(e, ErrCanceled);
    told++;
  });
  cancel_child();
  EXPECT_EQ(child->Err(), ErrCanceled);
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(told, 1);

  auto [child2, cancel_child2] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_EQ(child2->Err(), ErrCanceled);
  // Registering on an ended context calls back at once.
  bool now = false;
  auto r2 = child2->OnDone([&](const Error&) { now = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, DeadlineEndsOnItsOwnAndKeepsTheEarlierOne) {
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 5s);
  auto [inner, c2] = Context::WithTimeout(outer, 30ms);
  std::atomic<bool> fired{false};
  auto reg = inner->OnDone([&](const Error& e) {
    if (e == ErrDeadlineExceeded) fired = true;
  });
  auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);  // ended by the timer thread, nobody polled it
  EXPECT_EQ(inner->Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(outer->Done());

  // A child asking for a later deadline keeps the parent's.
  auto [later, c3] = Context::WithTimeout(outer, 1h);
  EXPECT_EQ(later->Deadline(), outer->Deadline());
  // A deadline already past ends the child at once.
  auto [past, c4] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded);
}

// The timer thread sleeps until the earliest deadline and is woken only for
// an earlier one: deadlines added and removed around it, as a server does per
// request, still end on time.
TEST(Context, DeadlinesEndOnTimeWhateverWasAddedAndRemovedBefore) {
  auto endedWithin = [](const ContextPtr& ctx, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    while (!ctx->Done() && std::chrono::steady_clock::now() - start < 3s)
      std::this_thread::sleep_for(1ms);
    auto took = std::chrono::steady_clock::now() - start;
    return ctx->Err() == ErrDeadlineExceeded && took < limit;
  };
  auto [slow, c1] = Context::WithTimeout(Context::Background(), 1h);
  {
    // The thread now sleeps until this one's time, which goes away.
    auto [gone, c2] = Context::WithTimeout(Context::Background(), 600ms);
  }
  // Later than that sleep: found when the thread wakes for the removed one.
  auto [later, c3] = Context::WithTimeout(Context::Background(), 800ms);
  // Earlier than what it sleeps for now: it must be woken.
  auto [sooner, c4] = Context::WithTimeout(Context::Background(), 40ms);
  EXPECT_TRUE(endedWithin(sooner, 250ms));
  EXPECT_FALSE(later->Done());
  EXPECT_TRUE(endedWithin(later, 1500ms));
  EXPECT_FALSE(slow->Done());
}

TEST(Context, UnregisteredCallbackIsNotCalled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx->OnDone([&](const Error&) { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, ManyThreadsCancellingAtOnce) {
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    std::atomic<int> calls{0};
    std::vector<Registration> regs;
    for (int i = 0; i < 8; i++) regs.push_back(ctx->OnDone([&](const Error&) { calls++; }));
    std::thread t1([&] { ctx->End(ErrCanceled); });
    std::thread t2([&] { ctx->End(ErrCanceled); });
    t1.join();
    t2.join();
    EXPECT_EQ(calls, 8);
  }
}

}  // namespace
}  // namespace veldrin::core
