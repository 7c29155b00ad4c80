// Accounts: the store of editors' accounts, the only code that writes the
// table accounts.
//
// A valid name, after NormalizeName has trimmed leading and trailing Unicode
// white space, is well-formed UTF-8 of 1 to 64 characters (code points)
// with no control character (U+0000 to U+001F, U+007F to U+009F; inner
// spaces are allowed). Names are compared exactly, byte for byte: "Ada" and
// "ada" are two accounts. A valid password is well-formed UTF-8 of at least
// 10 characters (code points, not bytes: "ñ" counts once) and at most 4096
// bytes; it is taken as given (nothing trimmed).
//
// Every operation runs under the caller's context and sends fixed statement
// texts whose values travel as parameters. Add and SetPassword hash the
// password (Argon2id, see password.hpp) on the executor given at
// construction, never on the caller's thread, and resume on the caller's
// executor. Errors: ErrNameTaken, ErrNoSuchAccount (both by identity), name
// and password errors wrapping ErrInvalidName / ErrInvalidPassword (texts
// "invalid name: ...", "password shorter than 10 characters", ...), and
// the database client's errors as they came. Nothing returns or logs a
// password or a hash.
//
// Delete also ends the account's sessions (the foreign key's cascade), and
// so does SetPassword (a new password is most often set because the old one
// got out). List gives names and last sign-in times, never hashes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/password.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace veldrin::pg {
class Pool;
}

namespace veldrin::auth {

inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMinPasswordChars = 10;
inline constexpr size_t kMaxPasswordBytes = 4096;

// "name already taken"
extern const core::Error ErrNameTaken;
// "no such account"
extern const core::Error ErrNoSuchAccount;
// "invalid name": the cause of every name error.
extern const core::Error ErrInvalidName;
// "invalid password": the cause of every password error.
extern const core::Error ErrInvalidPassword;

// The name trimmed of white space, or why it is not valid: "invalid name:
// empty", "invalid name: longer than 64 characters", "invalid name: control
// character", "invalid name: not valid UTF-8".
core::Result<std::string> NormalizeName(std::string_view name);

// Empty when `password` is valid, else "password shorter than 10
// characters", "password longer than 4096 bytes" or "password is not valid
// UTF-8".
core::Error CheckPassword(std::string_view password);

struct AccountInfo {
  std::string Name;
  // Seconds since the Unix epoch of the last sign-in; empty for never.
  std::optional<int64_t> LastSignIn;
};

// "2024-05-01 12:34:56 UTC" for a time in seconds since the Unix epoch.
std::string FormatTime(int64_t unixSeconds);

class Accounts {
 public:
  // `hashing` runs the password hashes: a thread pool of the service's own
  // (or the admin tool's), not an event loop that serves requests.
  Accounts(std::shared_ptr<pg::Pool> db, boost::asio::any_io_executor hashing,
           HashCost cost = DefaultCost())
      : db_(std::move(db)), hashing_(std::move(hashing)), cost_(cost) {}

  // A new account; the name is normalised first.
  boost::asio::awaitable<core::Error> Add(core::ContextPtr ctx, std::string name,
                                          std::string password);
  // Replaces the password and ends the account's sessions.
  boost::asio::awaitable<core::Error> SetPassword(core::ContextPtr ctx, std::string name,
                                                  std::string password);
  // Removes the account and its sessions.
  boost::asio::awaitable<core::Error> Delete(core::ContextPtr ctx, std::string name);
  // Whether an account of this (normalised) name exists.
  boost::asio::awaitable<core::Result<bool>> Exists(core::ContextPtr ctx, std::string name);
  // Every account, ordered by name (byte order).
  boost::asio::awaitable<core::Result<std::vector<AccountInfo>>> List(core::ContextPtr ctx);
  // How many accounts exist: one prepared count over a table of a few rows.
  boost::asio::awaitable<core::Result<int64_t>> Count(core::ContextPtr ctx);
  // Whether any account exists: what the pages ask at each request; the
  // server stops at the first row.
  boost::asio::awaitable<core::Result<bool>> Any(core::ContextPtr ctx);
  // The id and normalised name of the account `name` when `password` is its
  // password; empty when it is not, and when there is no such account or the
  // name is not valid. Either way one hash is verified, so that an unknown
  // name takes as long as a wrong password: an absent account is checked
  // against a stand-in hash of the same cost, made once (WarmUp makes it
  // ahead of the first sign-in).
  boost::asio::awaitable<core::Result<std::optional<std::pair<int64_t, std::string>>>> Verify(
      core::ContextPtr ctx, std::string name, std::string password);
  // Makes the stand-in hash on the hashing executor, in the background.
  void WarmUp();

 private:
  boost::asio::awaitable<core::Result<std::string>> hash(std::string password);
  // The normalised name and the password's hash, as the two parameters of a
  // statement, or the error of whichever rule refuses them.
  boost::asio::awaitable<core::Result<std::vector<std::string>>> nameAndHash(std::string name,
                                                                             std::string password);

  // The stand-in hash, made on the hashing executor at first need.
  struct StandIn {
    std::once_flag once;
    std::string hash;
  };
  static const std::string& standIn(StandIn& s, HashCost cost);

  std::shared_ptr<pg::Pool> db_;
  boost::asio::any_io_executor hashing_;
  HashCost cost_;
  std::shared_ptr<StandIn> stand_in_ = std::make_shared<StandIn>();
};

}  // namespace veldrin::auth
