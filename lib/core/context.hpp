// Context: the lifetime of one piece of work, with an optional deadline and
// cancellation that flows from parent to child.
//
// A context ends once: when it is cancelled, when its deadline passes, or when
// its parent ends. After that Err() names why: ErrCanceled ("context
// canceled") or ErrDeadlineExceeded ("context deadline exceeded"). Work that
// waits on something registers OnDone() to be told at once. Contexts are
// shared between threads and synchronise themselves; deadlines are watched by
// one process-wide timer thread, so no event loop is needed to make one.
//
// WithCancel/WithTimeout/WithDeadline return the child and a Cancel handle
// that ends the child when called or destroyed: the child's resources (its
// timer and its registration on the parent) are released on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"

namespace veldrin::core {

// "context canceled": the work's owner gave up on it (its client went away).
extern const Error ErrCanceled;
// "context deadline exceeded": the work's deadline passed.
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters an OnDone callback when destroyed. A callback that already
// started may still be running: callbacks must own what they touch.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

// Ends a child context when called or destroyed.
class Cancel {
 public:
  Cancel() = default;
  explicit Cancel(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  Cancel(Cancel&&) noexcept = default;
  Cancel& operator=(Cancel&& o) noexcept {
    if (this != &o) {
      (*this)();
      ctx_ = std::move(o.ctx_);
    }
    return *this;
  }
  ~Cancel() { (*this)(); }
  void operator()();

 private:
  ContextPtr ctx_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends, has no deadline.
  static ContextPtr Background();
  static std::pair<ContextPtr, Cancel> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, Cancel> WithDeadline(const ContextPtr& parent, Clock::time_point at);
  static std::pair<ContextPtr, Cancel> WithTimeout(const ContextPtr& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  // Empty while the context lives; otherwise why it ended.
  Error Err();
  bool Done() { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Calls fn with the reason once the context ends; at once, on this thread,
  // when it already has (the returned registration is then empty). Otherwise
  // fn runs on the thread that ends the context; it must be quick.
  Registration OnDone(std::function<void(const Error&)> fn);

  // Ends the context with `why` (first call wins) and tells every waiter.
  void End(const Error& why);

  Context() = default;  // use the factories
  ~Context();

 private:
  friend class Registration;
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void(const Error&)>>> waiters_;
  Registration parent_reg_;
  uint64_t timer_id_ = 0;
  bool root_ = false;  // Background: never ends, so children need not listen to it
};

}  // namespace veldrin::core
