/*
 * Builds the table of functions that templates can call by name, each taking a span of values and
 * returning a value or an error. Every function checks its operand count before it reads an
 * operand. The integer functions share one check, and arithmetic that could overflow is given a
 * defined result. The current year comes from a callback, so the table itself does not read the
 * clock.
 */
#include "lib/tmpl/funcs.hpp"

#include <cmath>
#include <ctime>
#include <string>

namespace veldrin::tmpl {
namespace {

// `i` counts from 0, the message from 1.
core::Error argError(const char* fn, size_t i, const Value& v, const char* want) {
  return core::Error::New(std::string(fn) + ": argument " + std::to_string(i + 1) + " is " +
                          Value::KindName(v.kind()) + ", want " + want);
}

// Checks for exactly two integer arguments.
core::Error twoInts(const char* fn, std::span<const Value> args) {
  if (args.size() != 2) {
    return core::Error::New(std::string(fn) + ": want 2 arguments, got " +
                            std::to_string(args.size()));
  }
  for (size_t i = 0; i < 2; ++i) {
    if (args[i].kind() != Value::Kind::Int) return argError(fn, i, args[i], "integer");
  }
  return {};
}

}  // namespace

int64_t CurrentLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the caller's own `tm`, so concurrent calls share no static buffer.
  localtime_r(&now, &tm);
  return int64_t{tm.tm_year} + 1900;
}

// `currentYear` is kept inside the defaultYear function and called on each fallback, not once
// here, so it must hold a callable.
FuncMap StandardFuncs(std::function<int64_t()> currentYear) {
  FuncMap m;
  // Two's complement wrap-around, computed in unsigned arithmetic so that
  // overflow is defined.
  m["add"] = [](std::span<const Value> a) -> core::Result<Value> {
    if (auto err = twoInts("add", a)) return err;
    return Value(static_cast<int64_t>(static_cast<uint64_t>(a[0].AsInt()) +
                                      static_cast<uint64_t>(a[1].AsInt())));
  };
  m["sub"] = [](std::span<const Value> a) -> core::Result<Value> {
    if (auto err = twoInts("sub", a)) return err;
    return Value(static_cast<int64_t>(static_cast<uint64_t>(a[0].AsInt()) -
                                      static_cast<uint64_t>(a[1].AsInt())));
  };
  m["max"] = [](std::span<const Value> a) -> core::Result<Value> {
    if (auto err = twoInts("max", a)) return err;
    return Value(a[0].AsInt() > a[1].AsInt() ? a[0].AsInt() : a[1].AsInt());
  };
  m["divCeil"] = [](std::span<const Value> a) -> core::Result<Value> {
    if (auto err = twoInts("divCeil", a)) return err;
    int64_t x = a[0].AsInt(), y = a[1].AsInt();
    // The result is at least 1, even for nothing to divide or a divisor that is not positive.
    if (y <= 0 || x == 0) return Value(int64_t{1});
    // y > 0, so x / y cannot overflow (the one overflowing case needs y = -1).
    int64_t q = x / y;
    // Division truncates, so a remainder means one more: 7 by 3 gives 2, then 3. For -7 by 3 it
    // goes from -2 to -1, which the next line lifts to 1.
    if (x % y != 0) ++q;
    return Value(q <= 0 ? int64_t{1} : q);
  };
  m["defaultYear"] = [currentYear =
                          std::move(currentYear)](std::span<const Value> a) -> core::Result<Value> {
    if (a.size() != 1) {
      return core::Error::New("defaultYear: want 1 argument, got " + std::to_string(a.size()));
    }
    const Value& v = a[0];
    if (v.kind() == Value::Kind::Int && v.AsInt() > 0) return Value(v.AsInt());
    if (v.kind() == Value::Kind::Float && v.AsFloat() > 0) {  // false for NaN
      double d = v.AsFloat();
      // 2^63 and above (infinity included) do not fit: give the largest.
      if (d >= 9223372036854775808.0) return Value(INT64_MAX);
      // The fraction is dropped: 2024.9 becomes 2024.
      return Value(static_cast<int64_t>(d));
    }
    // Reached for zero, negative numbers, NaN and every other kind of value, none of which is an
    // error.
    return Value(currentYear());
  };
  return m;
}

}  // namespace veldrin::tmpl
