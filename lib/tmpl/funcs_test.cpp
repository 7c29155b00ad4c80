// The page functions, called through templates as pages call them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/tmpl/test_util.hpp"

namespace veldrin::tmpl {
namespace {

using testing::kTestYear;
using testing::Render;

// Runs the page functions inside real templates and compares the rendered text. Each row pairs a
// template with the value its field A takes; Check renders it with a one-entry map and requires
// success before the output counts. Failing calls have a table of their own, matched on part of
// the message. One test builds a Set itself, so that the system clock answers instead of the fixed
// test year.
struct Case {
  const char* tmpl;
  Value a;
  std::string want;
};

void Check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    auto r = Render(c.tmpl, Value::Map{{"A", c.a}});
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

TEST(Funcs, ArithmeticWrapsAround) {
  // INT64_MIN added to itself is -2^64, which wraps to 0. 0 minus INT64_MIN is 2^63, one above the
  // largest integer, and so wraps back to INT64_MIN.
  const Case cases[] = {
      {"{{add 2 3}} {{sub 2 3}} {{add -4 4}}", {}, "5 -1 0"},
      {"{{add .A 1}}", INT64_MAX, std::to_string(INT64_MIN)},
      {"{{sub .A 1}}", INT64_MIN, std::to_string(INT64_MAX)},
      {"{{add .A .A}}", INT64_MIN, "0"},
      {"{{sub 0 .A}}", INT64_MIN, std::to_string(INT64_MIN)},
  };
  Check(cases, std::size(cases));
}

TEST(Funcs, MaxAndDivCeil) {
  // -5 by 2 truncates to -2, the remainder makes it -1, and the floor of 1 applies. INT64_MAX by 2
  // is 4611686018427387903 with a remainder, hence the last digit 4.
  const Case cases[] = {
      {"{{max 3 7}} {{max 7 3}} {{max -1 -1}}", {}, "7 7 -1"},
      {"{{divCeil 25 10}} {{divCeil 20 10}} {{divCeil 0 10}} {{divCeil 25 0}} {{divCeil -5 2}} "
       "{{divCeil 5 -1}}",
       {},
       "3 2 1 1 1 1"},
      {"{{divCeil 1 10}} {{divCeil -25 10}} {{divCeil .A 1}} {{divCeil .A -1}}", INT64_MIN,
       "1 1 1 1"},
      {"{{divCeil .A 2}} {{divCeil .A .A}}", INT64_MAX, "4611686018427387904 1"},
  };
  Check(cases, std::size(cases));
}

TEST(Funcs, DefaultYear) {
  const std::string now = std::to_string(kTestYear);
  // 9223372036854774784 is the largest double below 2^63 and must come through exactly; the next
  // double, 2^63 itself, is clamped.
  const Case cases[] = {
      {"{{defaultYear .A}}", int64_t{2031}, "2031"},
      {"{{defaultYear .A}}", int64_t{1999}, "1999"},
      {"{{defaultYear .A}}", int64_t{0}, now},
      {"{{defaultYear .A}}", int64_t{-5}, now},
      {"{{defaultYear .A}}", "2020", now},
      {"{{defaultYear .A}}", true, now},
      {"{{defaultYear .A}}", Value(), now},
      {"{{defaultYear .Missing}}", {}, now},
      {"{{defaultYear .A}}", Value::List{2020}, now},
      {"{{defaultYear .A}}", 1999.9, "1999"},
      {"{{defaultYear .A}}", 0.5, "0"},
      {"{{defaultYear .A}}", 0.0, now},
      {"{{defaultYear .A}}", -1999.5, now},
      {"{{defaultYear .A}}", std::nan(""), now},
      {"{{defaultYear .A}}", 9223372036854775808.0, std::to_string(INT64_MAX)},
      {"{{defaultYear .A}}", std::numeric_limits<double>::infinity(), std::to_string(INT64_MAX)},
      {"{{defaultYear .A}}", 9223372036854774784.0, "9223372036854774784"},
  };
  Check(cases, std::size(cases));
}

TEST(Funcs, DefaultYearReadsTheClock) {
  Set s(StandardFuncs());
  // The literal 0 is not above zero, so the call has to ask for the current year.
  ASSERT_TRUE(s.Parse("y.html", "{{defaultYear 0}}").Ok());
  StringWriter w;
  ASSERT_TRUE(s.Execute(w, "y.html", {}).Ok());
  EXPECT_EQ(w.out, std::to_string(CurrentLocalYear()));
  EXPECT_GE(CurrentLocalYear(), 2024);
}

TEST(Funcs, WrongKindOrCountFailsTheExecution) {
  struct ErrCase {
    const char* tmpl;
    const char* want;
  };
  // Argument positions count from 1. A float is refused even when it is whole, as 2.0 is here.
  const ErrCase cases[] = {
      {"{{add \"1\" 2}}", "error calling add: add: argument 1 is text, want integer"},
      {"{{sub 1 2.0}}", "error calling sub: sub: argument 2 is float, want integer"},
      {"{{max true 1}}", "error calling max: max: argument 1 is boolean, want integer"},
      {"{{divCeil 1 .Missing}}",
       "error calling divCeil: divCeil: argument 2 is no value, want integer"},
      {"{{add 1}}", "error calling add: add: want 2 arguments, got 1"},
      {"{{defaultYear 1 2}}", "error calling defaultYear: defaultYear: want 1 argument, got 2"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl, Value::Map{});
    ASSERT_FALSE(r.err.Ok()) << c.tmpl;
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
  }
}

}  // namespace
}  // namespace veldrin::tmpl
