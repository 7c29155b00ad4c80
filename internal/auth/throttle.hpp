// SignInThrottle: slows down guessing of passwords, the only code that
// writes the table signin_failures.
//
// Failed sign-ins are counted per name and per client address, in the
// database so that every instance sees the same counts. Once
// limits.max_failures (5) failures of one name, or from one address, fall in
// one run, that name (or address) is blocked: Check answers the seconds to
// wait. The first wait is limits.first_wait (1 minute); each further
// failure after a wait has ended blocks again for twice the wait before, up
// to limits.max_wait (1 hour). A run starts at its first failure and ends,
// forgotten whole (count and doubling), once limits.window (15 minutes) have
// passed since it started with no block, or since its last block ended.
// Failures recorded while a block lasts count but do not lengthen it.
//
// The caller asks Check before it verifies a password and refuses the
// attempt while the answer is not 0, right password or not; it records the
// outcome after verifying. RecordSuccess forgets the name's run only: the
// address's run stays, so that signing in to an account of one's own does
// not wipe what the address did to others.
//
// Each record is one statement (INSERT ... ON CONFLICT ... DO UPDATE), so
// concurrent failures are all counted, on any number of instances; the name's
// row is always taken before the address's, so two such statements never
// wait on each other in a cycle. A name is kept as NormalizeName gives it; a
// name that is no valid account name, and an address longer than 64 bytes
// or holding bytes outside printable ASCII, are kept as "#" and the hex of
// their SHA-256 (65 characters: longer than any valid name, so no valid name
// is ever taken for one), so that hostile input is stored small and as text.
//
// Time comes from the clock given at construction, by default the database
// server's (see store_clock.hpp). Errors are the database client's as they
// came.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/auth/store_clock.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace veldrin::pg {
class Pool;
}

namespace veldrin::auth {

struct ThrottleLimits {
  int max_failures = 5;
  std::chrono::seconds window = std::chrono::minutes(15);
  std::chrono::seconds first_wait = std::chrono::minutes(1);
  std::chrono::seconds max_wait = std::chrono::hours(1);
};

class SignInThrottle {
 public:
  explicit SignInThrottle(std::shared_ptr<pg::Pool> db, ThrottleLimits limits = {},
                          StoreClock clock = {})
      : db_(std::move(db)), limits_(limits), clock_(std::move(clock)) {}

  // 0 when an attempt for `name` from `address` may go on, else the whole
  // seconds (rounded up) until it may: the longer of the two blocks.
  boost::asio::awaitable<core::Result<int64_t>> Check(core::ContextPtr ctx, std::string name,
                                                      std::string address);
  // Counts a failed attempt against both; the wait it now imposes, as Check.
  boost::asio::awaitable<core::Result<int64_t>> RecordFailure(core::ContextPtr ctx,
                                                              std::string name,
                                                              std::string address);
  // Forgets the name's run.
  boost::asio::awaitable<core::Error> RecordSuccess(core::ContextPtr ctx, std::string name);
  // Deletes the runs that are over; how many.
  boost::asio::awaitable<core::Result<int64_t>> Purge(core::ContextPtr ctx);

  // The stored key of a name and of an address (see above).
  static std::string NameKey(std::string_view name);
  static std::string AddressKey(std::string_view address);

 private:
  std::shared_ptr<pg::Pool> db_;
  ThrottleLimits limits_;
  StoreClock clock_;
};

}  // namespace veldrin::auth
