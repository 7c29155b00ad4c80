// Sessions: the store of signed-in sessions, the only code that writes the
// table sessions, and the form token tied to a session.
//
// A session's token is 32 bytes from the system's random source
// (randombytes_buf), given to the caller once, by Start, as 64 lowercase hex
// digits. The table keeps only its SHA-256 (token_hash): a copy of the table
// lets nobody in, and no operation logs or returns a token it was given.
// Token text that is not exactly 64 lowercase hex digits (empty, too long,
// odd, upper case, any other byte) is no session: Lookup finds nothing and
// End ends nothing, without a statement being sent.
//
// A session lives while it has been used within limits.idle (12 hours) and
// was started within limits.max_age (7 days); at either bound it is over.
// Lookup of an ended session deletes its row; Purge deletes every ended row.
// Lookup records the use (last_used) only when the last record is
// limits.refresh (1 minute) old or more: most lookups are one read-only
// statement on the primary key, and a busy session writes at most once a
// minute; the idle bound is therefore exact to within that minute.
//
// Time comes from the clock given at construction, by default the database
// server's (see store_clock.hpp). Every operation runs under the caller's
// context and sends fixed statement texts whose values travel as
// parameters; errors are the database client's as they came.
//
// FormToken and CheckFormToken need no database: the form token is
// crypto_auth (HMAC-SHA-512-256) of a fixed label keyed by the session's
// token, so it is known only to whoever holds the session, differs from one
// session to the next, and tells nothing of the token. CheckFormToken
// compares in constant time (sodium_memcmp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/store_clock.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace veldrin::pg {
class Pool;
}

namespace veldrin::auth {

inline constexpr std::chrono::seconds kSessionIdle = std::chrono::hours(12);
inline constexpr std::chrono::seconds kSessionMaxAge = std::chrono::hours(24 * 7);
inline constexpr std::chrono::seconds kSessionRefresh = std::chrono::minutes(1);
// Length of a token's and of a form token's text.
inline constexpr size_t kTokenTextLength = 64;

struct SessionLimits {
  std::chrono::seconds idle = kSessionIdle;
  std::chrono::seconds max_age = kSessionMaxAge;
  std::chrono::seconds refresh = kSessionRefresh;
};

// Who a live session belongs to.
struct SessionAccount {
  int64_t AccountId = 0;
  std::string Name;
};

class Sessions {
 public:
  explicit Sessions(std::shared_ptr<pg::Pool> db, SessionLimits limits = {}, StoreClock clock = {})
      : db_(std::move(db)), limits_(limits), clock_(std::move(clock)) {}

  // A new session of the account; its token's text, the only copy there is.
  // Also records the account's last sign-in, in the same statement. An
  // account that does not exist is the database's foreign-key error.
  boost::asio::awaitable<core::Result<std::string>> Start(core::ContextPtr ctx, int64_t accountId);
  // The account of a live session; empty for any token that is not one.
  boost::asio::awaitable<core::Result<std::optional<SessionAccount>>> Lookup(core::ContextPtr ctx,
                                                                             std::string token);
  // Ends the session (nothing when there is none).
  boost::asio::awaitable<core::Error> End(core::ContextPtr ctx, std::string token);
  // Ends every session of the account; how many there were.
  boost::asio::awaitable<core::Result<int64_t>> EndAllFor(core::ContextPtr ctx, int64_t accountId);
  // Deletes every ended session; how many.
  boost::asio::awaitable<core::Result<int64_t>> Purge(core::ContextPtr ctx);

  // The form token of the session whose token is `sessionToken` (64 hex
  // digits); empty when that is no token's text.
  static std::string FormToken(std::string_view sessionToken);
  // Whether `formToken` is the form token of `sessionToken`.
  static bool CheckFormToken(std::string_view sessionToken, std::string_view formToken);

 private:
  std::shared_ptr<pg::Pool> db_;
  SessionLimits limits_;
  StoreClock clock_;
};

}  // namespace veldrin::auth
