/*
 * Runs a background coroutine that wakes at a fixed pause and has both stores delete their
 * outdated rows, logging a failure and carrying on.
 */
#include "internal/auth/purge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.hpp"

namespace veldrin::auth {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> purgeLoop(std::shared_ptr<Sessions> sessions,
                                std::shared_ptr<SignInThrottle> throttle,
                                std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Set anew after each round, so the pause counts from the end of the last one, rounds never
    // overlap, and the first comes one full period after the start.
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // redirect_error turns a cancelled wait into a code instead of an exception, and the loop
    // ends.
    if (ec) co_return;
    // One context serves both purges: time the first uses is gone for the second.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kPurgeDeadline);
    auto s = co_await sessions->Purge(ctx);
    if (!s.Ok()) log::Print("warning: purge failed: " + log::Escape(s.error().Message()));
    auto t = co_await throttle->Purge(ctx);
    if (!t.Ok()) log::Print("warning: purge failed: " + log::Escape(t.error().Message()));
    cancel();
  }
}

}  // namespace

void PurgeEvery(asio::io_context& ioc, std::shared_ptr<Sessions> sessions,
                std::shared_ptr<SignInThrottle> throttle,
                std::chrono::steady_clock::duration period) {
  // The coroutine's frame owns both pointers, keeping the stores alive while it exists.
  asio::co_spawn(ioc, purgeLoop(std::move(sessions), std::move(throttle), period), asio::detached);
}

}  // namespace veldrin::auth
