// PurgeEvery: the timer that clears ended sessions and sign-in failures that
// are over out of their tables, so that neither grows with time.
//
// Every `period` it runs Sessions::Purge, then SignInThrottle::Purge, each
// under a deadline of kPurgeDeadline; a failure is logged as "warning:
// purge failed: %v" and the next round tries again. It runs on `ioc` until
// that stops; nothing needs ending it. Purging is an optimisation only:
// ended sessions are refused and finished runs forgotten whether or not
// their rows are still there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "internal/auth/sessions.hpp"
#include "internal/auth/throttle.hpp"

namespace veldrin::auth {

inline constexpr std::chrono::minutes kPurgeEvery{10};
inline constexpr std::chrono::seconds kPurgeDeadline{30};

void PurgeEvery(boost::asio::io_context& ioc, std::shared_ptr<Sessions> sessions,
                std::shared_ptr<SignInThrottle> throttle,
                std::chrono::steady_clock::duration period);

}  // namespace veldrin::auth
