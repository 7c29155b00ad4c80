#include "cmd/answer/unanswered.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/core/context.hpp"

namespace veldrin::answer {
namespace {

namespace asio = boost::asio;

// Gives back a write's place when the write ends, however it ends.
class Place {
 public:
  explicit Place(std::atomic<int>& n) : n_(n) {}
  ~Place() { n_.fetch_sub(1); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

Recorder::Recorder(std::shared_ptr<pg::Pool> primary, Options options)
    : store_(std::move(primary)), options_(options) {}

void Recorder::Note(const asio::any_io_executor& ex, std::string question, bool answered) {
  if (in_flight_.fetch_add(1) >= options_.MaxInFlight) {
    in_flight_.fetch_sub(1);
    dropped_.fetch_add(1);
    return;
  }
  // The coroutine's frame holds the recorder (and so the pool) until it ends.
  auto run = [](std::shared_ptr<Recorder> self, std::string q, bool a) -> asio::awaitable<void> {
    Place place(self->in_flight_);
    co_await self->write(std::move(q), a);
  };
  asio::co_spawn(ex, run(shared_from_this(), std::move(question), answered), asio::detached);
}

asio::awaitable<void> Recorder::write(std::string question, bool answered) {
  // Whatever the caller does next (the reply's send) goes first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), options_.Deadline);
  if (answered) {
    (void)co_await store_.Forget(ctx, std::move(question));
    cancel();
    co_return;
  }
  bool inserted = false;
  core::Error err = co_await store_.Record(ctx, std::move(question), &inserted);
  if (!err && inserted && options_.PruneEvery > 0 &&
      (new_rows_.fetch_add(1) + 1) % options_.PruneEvery == 0) {
    (void)co_await store_.Prune(ctx, options_.Bound);
  }
  cancel();
}

}  // namespace veldrin::answer
