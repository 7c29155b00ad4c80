// Recorder: notes each ask's outcome in the unanswered questions
// (models::UnansweredStore) without holding up the ask.
//
// Note returns at once: the write runs on a coroutine of its own, spawned on
// the caller's executor and started only after the caller's current work
// (the handler's return and the reply's send) has run. An unanswered ask is
// recorded (a new row, or one more time on its row); an answered one
// removes its question's row. At most Options::MaxInFlight writes are under
// way at once and each gives up after Options::Deadline: while the database
// is slow, further notes are dropped (counted in Dropped()) rather than
// queued. Every Options::PruneEvery new rows, the writer that made the last
// of them then prunes the table to Options::Bound rows, so the table
// exceeds the bound by at most PruneEvery rows per process between prunes.
// Give it a pool of its own (main.cpp gives kRecorderConns connections):
// the pool pipelines waiting callers on one connection, so a write stalled
// on a lock would otherwise hold up the searches sent with it.
// Failures are dropped in silence: the list of unanswered questions is a
// hint to the editors, never worth a failed ask.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/models/unanswered.hpp"

namespace veldrin::answer {

// The connections of the recorder's own pool (main.cpp).
inline constexpr int kRecorderConns = 2;

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  struct Options {
    int MaxInFlight = 4;
    std::chrono::milliseconds Deadline{2000};
    int64_t Bound = models::kUnansweredBound;
    int64_t PruneEvery = 1000;
  };

  Recorder(std::shared_ptr<pg::Pool> primary, Options options);

  // Records `question` as unanswered, or forgets it when `answered`.
  void Note(const boost::asio::any_io_executor& ex, std::string question, bool answered);

  // Writes under way now (spawned, not yet ended).
  int InFlight() const { return in_flight_.load(); }
  // Notes dropped because MaxInFlight writes were under way.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  boost::asio::awaitable<void> write(std::string question, bool answered);

  models::UnansweredStore store_;
  Options options_;
  std::atomic<int> in_flight_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> new_rows_{0};
};

}  // namespace veldrin::answer
