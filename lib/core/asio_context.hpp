// Ties a Context to Asio's per-operation cancellation.
//
// ContextCancellation gives a cancellation slot that is emitted (terminal
// cancellation) on the given executor when the context ends; bind it to an
// asynchronous operation with asio::bind_cancellation_slot and the operation
// ends with operation_aborted as soon as the context does. The slot may be
// bound to one operation at a time (Asio's rule for cancellation slots).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "lib/core/context.hpp"

namespace veldrin::core {

class ContextCancellation {
 public:
  ContextCancellation(const ContextPtr& ctx, boost::asio::any_io_executor ex)
      : state_(std::make_shared<State>()) {
    reg_ = ctx->OnDone([state = state_, ex](const Error&) {
      boost::asio::post(ex, [state] {
        state->ended = true;
        state->signal.emit(boost::asio::cancellation_type::terminal);
      });
    });
  }
  // An operation that completed leaves its cancellation handler in the slot,
  // holding the address of the I/O object it ran on; the context may still
  // end later (its emission already posted), when that object may be gone
  // (a pool connection's socket watch moves between loops). So the handler
  // goes with this object. The emission runs on `ex`, where this object is
  // used and destroyed, so the two never race.
  ~ContextCancellation() { state_->signal.slot().clear(); }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
  Registration reg_;
};

}  // namespace veldrin::core
