// Fiber: a function run on a stack of its own, which can pause itself and be
// resumed later, always from the thread that first resumed it: the compiler
// takes a function to stay on one thread, and may keep a thread-local's
// address (errno, pthread_self) across a pause. Resume from another thread
// ends the process.
//
//   Fiber f([](Fiber& self) { ...; self.Suspend(); ... });
//   f.Resume();              // runs the body until it suspends or returns
//   while (!f.Done()) { ...; f.Resume(); }
//
// It lets synchronous code that produces output in pieces (a template's
// execution) hand each piece to asynchronous code that must send it before
// the next is made, without holding the whole output or blocking a thread.
//
// Resume runs the body until its next Suspend or its end, and rethrows there
// what the body threw (the fiber is then done). The body must run to its end
// before the fiber is destroyed: a paused stack cannot be unwound from
// outside, so ~Fiber of a paused fiber ends the process. Callers arrange for
// a paused body to finish (for a writer, by failing its next write).
//
// The stack (1 MiB of address space, more under the sanitizers; pages are
// committed only as they are touched, with a guard page below) comes from a
// small shared cache, so a fiber costs no system call once the cache is warm.
// Switches are announced to AddressSanitizer and ThreadSanitizer.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace veldrin::core {

class Fiber {
 public:
  explicit Fiber(std::function<void(Fiber&)> body);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From outside the body: runs it until it suspends or returns.
  void Resume();
  // From inside the body: back to the caller of Resume.
  void Suspend();
  bool Done() const { return done_; }

  // The usable size of each fiber's stack.
  static size_t StackSize();

  struct Impl;

 private:
  static void entry(unsigned lo, unsigned hi);
  void run();

  std::function<void(Fiber&)> body_;
  std::unique_ptr<Impl> impl_;
  std::exception_ptr failure_;
  unsigned long thread_ = 0;  // pthread_t of the first Resume
  bool started_ = false;
  bool running_ = false;
  bool done_ = false;
};

}  // namespace veldrin::core
