#include "lib/core/fiber.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELDRIN_FIBER_ASAN 1
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_feature(thread_sanitizer)
#define VELDRIN_FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif
#endif

namespace veldrin::core {
namespace {

#if defined(VELDRIN_FIBER_ASAN) || defined(VELDRIN_FIBER_TSAN)
constexpr size_t kStackSize = size_t{8} << 20;  // sanitized frames are much larger
#else
constexpr size_t kStackSize = size_t{1} << 20;
#endif
constexpr size_t kGuard = 64 << 10;  // covers a page of any size in use
constexpr size_t kCacheMax = 32;

// Stacks given back, for the next fibers. Never destroyed: fibers may end
// while the process exits.
struct StackCache {
  std::mutex mu;
  std::vector<char*> free;
};
StackCache& cache() {
  static StackCache* c = new StackCache;
  return *c;
}

// A region of kGuard + kStackSize bytes whose lowest kGuard bytes are
// inaccessible, so that an overflow faults instead of writing elsewhere.
char* takeStack() {
  {
    StackCache& c = cache();
    std::lock_guard lock(c.mu);
    if (!c.free.empty()) {
      char* s = c.free.back();
      c.free.pop_back();
      return s;
    }
  }
  void* p = mmap(nullptr, kGuard + kStackSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(p, kGuard, PROT_NONE) != 0) {
    munmap(p, kGuard + kStackSize);
    throw std::bad_alloc();
  }
  return static_cast<char*>(p);
}

void giveStack(char* s) {
  {
    StackCache& c = cache();
    std::lock_guard lock(c.mu);
    if (c.free.size() < kCacheMax) {
      c.free.push_back(s);
      return;
    }
  }
  munmap(s, kGuard + kStackSize);
}

#ifdef VELDRIN_FIBER_ASAN
// AddressSanitizer's own swapcontext writes a warning, once per process, that
// it does not fully support fibers: a stray line in the service's log. What
// it adds besides (clearing the poison left on the stack switched to) is done
// here before each use of a stack, and every switch is announced to it, so
// the C library's swapcontext is called directly.
using SwapFn = int (*)(ucontext_t*, const ucontext_t*);
int swapContext(ucontext_t* from, const ucontext_t* to) {
  static const SwapFn libc = reinterpret_cast<SwapFn>(dlsym(RTLD_NEXT, "swapcontext"));
  return libc ? libc(from, to) : swapcontext(from, to);
}
#else
int swapContext(ucontext_t* from, const ucontext_t* to) { return swapcontext(from, to); }
#endif

}  // namespace

struct Fiber::Impl {
  ucontext_t fiber{};
  ucontext_t caller{};
  char* region = nullptr;  // guard + stack
  // The stack of whoever resumed the fiber, for AddressSanitizer.
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
  void* tsan_fiber = nullptr;
  void* tsan_caller = nullptr;

  char* bottom() const { return region + kGuard; }
};

size_t Fiber::StackSize() { return kStackSize; }

Fiber::Fiber(std::function<void(Fiber&)> body) : body_(std::move(body)), impl_(new Impl) {
  impl_->region = takeStack();
#ifdef VELDRIN_FIBER_TSAN
  impl_->tsan_fiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
  // A paused body holds frames (and what they own) on its stack, which
  // cannot be unwound from here.
  if (started_ && !done_) std::abort();
#ifdef VELDRIN_FIBER_TSAN
  __tsan_destroy_fiber(impl_->tsan_fiber);
#endif
  giveStack(impl_->region);
}

void Fiber::entry(unsigned lo, unsigned hi) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  Impl& im = *self->impl_;
#ifdef VELDRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &im.caller_bottom, &im.caller_size);
#endif
  self->run();
  self->done_ = true;
#ifdef VELDRIN_FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, im.caller_bottom, im.caller_size);
#endif
#ifdef VELDRIN_FIBER_TSAN
  __tsan_switch_to_fiber(im.tsan_caller, 0);
#endif
  setcontext(&im.caller);
  std::abort();  // setcontext returns only on failure
}

void Fiber::run() {
  try {
    body_(*this);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void Fiber::Resume() {
  if (done_ || running_) std::abort();
  Impl& im = *impl_;
  if (started_ && !pthread_equal(static_cast<pthread_t>(thread_), pthread_self())) std::abort();
  if (!started_) {
    started_ = true;
    thread_ = static_cast<unsigned long>(pthread_self());
    if (getcontext(&im.fiber) != 0) std::abort();
    im.fiber.uc_stack.ss_sp = im.bottom();
    im.fiber.uc_stack.ss_size = kStackSize;
    im.fiber.uc_link = nullptr;
#ifdef VELDRIN_FIBER_ASAN
    // Frames of an earlier fiber on this stack left their red zones.
    __asan_unpoison_memory_region(im.bottom(), kStackSize);
#endif
    auto p = reinterpret_cast<uintptr_t>(this);
    makecontext(&im.fiber, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
                static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
  }
  running_ = true;
#ifdef VELDRIN_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, im.bottom(), kStackSize);
#endif
#ifdef VELDRIN_FIBER_TSAN
  im.tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(im.tsan_fiber, 0);
#endif
  if (swapContext(&im.caller, &im.fiber) != 0) std::abort();
#ifdef VELDRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  running_ = false;
  if (failure_) {
    std::exception_ptr f = std::move(failure_);
    failure_ = nullptr;
    std::rethrow_exception(f);
  }
}

void Fiber::Suspend() {
  Impl& im = *impl_;
#ifdef VELDRIN_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, im.caller_bottom, im.caller_size);
#endif
#ifdef VELDRIN_FIBER_TSAN
  __tsan_switch_to_fiber(im.tsan_caller, 0);
#endif
  if (swapContext(&im.fiber, &im.caller) != 0) std::abort();
#ifdef VELDRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, &im.caller_bottom, &im.caller_size);
#endif
}

}  // namespace veldrin::core
