// Tracker: what keeps the whole server running. The accept loop and each
// connection Enter it and Leave it when they end; after Close, the last one
// to leave stops every event loop (stops them at once when nothing is
// left), so that an orderly close ends the loops only once all have ended.
// Its counts are atomic. Internal to the server.
#pragma once

#include <atomic>
#include <functional>

namespace veldrin::http {

class Tracker {
 public:
  explicit Tracker(std::function<void()> stop_all) : stop_all_(std::move(stop_all)) {}
  void Enter() { live_++; }
  void Leave() {
    if (--live_ == 0 && closing_) stop_all_();
  }
  // From now on the last Leave stops the loops; stops them at once when
  // nothing is left.
  void Close() {
    closing_ = true;
    if (live_ == 0) stop_all_();
  }

 private:
  std::function<void()> stop_all_;
  std::atomic<int> live_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace veldrin::http
