#include "lib/core/context.hpp"

#include <condition_variable>
#include <map>
#include <thread>

namespace veldrin::core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One thread that ends contexts when their deadlines pass. Deadlines are
// kept in time order; removing one that is no longer needed is O(log n).
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may end during static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  uint64_t Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    auto it = queue_.emplace(at, Entry{id, std::move(ctx)});
    index_.emplace(id, it);
    // Wake the thread only when it sleeps past this deadline. Removing a
    // deadline never wakes it: it then wakes at the old time, finds nothing
    // due and sleeps again, so a server adding and removing a deadline per
    // request wakes it about once per deadline length, not per request.
    if (at < waiting_until_) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context> ctx;
  };
  using Queue = std::multimap<Context::Clock::time_point, Entry>;

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        waiting_until_ = Context::Clock::time_point::max();
        cv_.wait(lk);
        waiting_until_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while the lock is released.
      const Context::Clock::time_point at = first->first;
      if (Context::Clock::now() < at) {
        waiting_until_ = at;
        cv_.wait_until(lk, at);
        waiting_until_ = Context::Clock::time_point::min();
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second.ctx);
      index_.erase(first->second.id);
      queue_.erase(first);
      lk.unlock();
      if (auto ctx = weak.lock()) ctx->End(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> index_;
  uint64_t next_id_ = 1;
  // When the thread sleeps, the time it will wake; min() while it is awake
  // (it looks at the queue again before sleeping).
  Context::Clock::time_point waiting_until_ = Context::Clock::time_point::min();
};

}  // namespace

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->unregister(id_);
    id_ = 0;
  }
  ctx_.reset();
}

void Cancel::operator()() {
  if (ctx_) {
    ctx_->End(ErrCanceled);
    ctx_.reset();
  }
}

ContextPtr Context::Background() {
  static const ContextPtr root = [] {
    auto c = std::make_shared<Context>();
    c->root_ = true;
    return c;
  }();
  return root;
}

std::pair<ContextPtr, Cancel> Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  child->deadline_ = parent->deadline_;
  // A child of the root has nothing to listen to: the root never ends (and
  // every request's context would otherwise register with it under one lock).
  if (parent->root_) return {child, Cancel(child)};
  std::weak_ptr<Context> weak = child;
  // Register after the child is complete: the parent may already have ended,
  // in which case the callback runs now and ends the child at once.
  auto reg = parent->OnDone([weak](const Error& why) {
    if (auto c = weak.lock()) c->End(why);
  });
  {
    std::lock_guard lk(child->mu_);
    child->parent_reg_ = std::move(reg);
  }
  return {child, Cancel(child)};
}

std::pair<ContextPtr, Cancel> Context::WithDeadline(const ContextPtr& parent,
                                                    Clock::time_point at) {
  if (parent->deadline_ && *parent->deadline_ <= at) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child->mu_);
    child->deadline_ = at;
  }
  if (Clock::now() >= at) {
    child->End(ErrDeadlineExceeded);
  } else {
    uint64_t id = DeadlineTimer::Instance().Add(at, child);
    std::lock_guard lk(child->mu_);
    if (child->err_) {
      DeadlineTimer::Instance().Remove(id);
    } else {
      child->timer_id_ = id;
    }
  }
  return {child, std::move(cancel)};
}

Error Context::Err() {
  {
    std::lock_guard lk(mu_);
    if (err_ || !deadline_ || Clock::now() < *deadline_) return err_;
  }
  // The deadline has passed but the timer thread has not got here yet.
  End(ErrDeadlineExceeded);
  std::lock_guard lk(mu_);
  return err_;
}

Registration Context::OnDone(std::function<void(const Error&)> fn) {
  Error already;
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      waiters_.emplace_back(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
    already = err_;
  }
  fn(already);
  return {};
}

void Context::End(const Error& why) {
  if (root_) return;  // the root never ends
  std::vector<std::pair<uint64_t, std::function<void(const Error&)>>> waiters;
  Registration parent;
  uint64_t timer = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
    waiters.swap(waiters_);
    parent = std::move(parent_reg_);
    timer = std::exchange(timer_id_, 0);
  }
  if (timer != 0) DeadlineTimer::Instance().Remove(timer);
  for (auto& [id, fn] : waiters) fn(why);
  // `parent` unregisters from the parent as it goes out of scope.
}

void Context::unregister(uint64_t id) {
  std::function<void(const Error&)> dropped;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      waiters_.erase(it);
      return;
    }
  }
}

Context::~Context() {
  if (timer_id_ != 0) DeadlineTimer::Instance().Remove(timer_id_);
}

}  // namespace veldrin::core
