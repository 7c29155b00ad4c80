// Error and Result: how every operation in Veldrin reports failure.
//
// An Error is either empty (success) or carries a message. Errors are values:
// copying one is cheap (a shared pointer), and two copies of the same error
// compare equal, so a named error such as the store's "not found" is
// recognised by identity, never by its text. An error may wrap a cause; Is()
// follows that chain. Result<T> holds either a value or an error, never both;
// reading the value of a Result that holds an error aborts with its text.
// A Result built from an empty error would say Ok and hold nothing: that is
// a fault in the caller, which ends a debug build on the spot; an optimised
// build keeps running with ErrNoValue in its place, so that Ok() is false.
// Both are [[nodiscard]]: a caller that drops one on purpose says so with
// a (void) cast and a comment. Nothing here throws.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veldrin::core {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error value with its own identity.
  static Error New(std::string message) {
    return Error(std::make_shared<Rep>(Rep{std::move(message), {}}));
  }
  // A new error whose text is `message` and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause) {
    return Error(std::make_shared<Rep>(Rep{std::move(message), std::move(cause.rep_)}));
  }

  // True when this is an error, false for success.
  explicit operator bool() const { return rep_ != nullptr; }
  bool Ok() const { return rep_ == nullptr; }

  // The error's text; empty for success.
  const std::string& Message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }
  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
    }
    return !rep_ && !target.rep_;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// What a Result built from an empty error holds instead (see the contract).
inline const Error ErrNoValue =
    Error::New("internal error: a result built from a success holds no value");

namespace detail {
// Reports a Result built from an empty error (a debug build aborts), and
// gives the error it holds instead.
inline Error NotAnError() {
#ifndef NDEBUG
  std::fprintf(stderr, "fatal: Result built from an empty Error: it would hold no value\n");
  std::abort();
#endif
  return ErrNoValue;
}
// Reports a Result read for a value it does not hold, then aborts.
[[noreturn]] inline void NoValue(const Error& error) {
  std::fprintf(stderr, "fatal: Result::value() on an error: %s\n", error.Message().c_str());
  std::abort();
}
}  // namespace detail

// A value of type T or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)                            // NOLINT: implicit by design
      : error_(error ? std::move(error) : detail::NotAnError()) {}

  bool Ok() const { return !error_; }
  const Error& error() const { return error_; }

  // The value; asking for it when there is none is a fault in the caller,
  // and ends the process with the error's text rather than reading garbage.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value_) detail::NoValue(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) detail::NoValue(error_);
    return *value_;
  }
  std::optional<T> value_;
  Error error_;
};

}  // namespace veldrin::core
