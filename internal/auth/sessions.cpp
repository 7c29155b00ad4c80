/*
 * Issues, looks up and ends sessions, and derives the form token bound to each. Token text passes
 * through parseToken first, then hashParam turns the raw bytes into the key used in the table, so
 * the methods agree on one form of the token. The form token is computed by formTag from the
 * session's token alone and touches no table. Raw token bytes are wiped once the hash or tag has
 * been made.
 */
#include "internal/auth/sessions.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include "internal/auth/password.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::auth {

namespace asio = boost::asio;
using core::Error;
using core::Result;

namespace {

using Bytes32 = std::array<unsigned char, 32>;
// These equalities let Bytes32 serve as token, hash, key and tag alike; a different size would
// overrun the arrays.
static_assert(crypto_hash_sha256_BYTES == 32 && crypto_auth_KEYBYTES == 32 &&
              crypto_auth_BYTES == 32);

// The label the form token authenticates: any fixed text will do, as the key
// (the session's token) is what makes it secret.
constexpr std::string_view kFormLabel = "veldrin form token";

std::string hex(const Bytes32& b) {
  // 64 digits and the NUL that sodium_bin2hex writes; the returned string leaves the NUL out.
  char out[2 * 32 + 1];
  sodium_bin2hex(out, sizeof out, b.data(), b.size());
  return std::string(out, 2 * 32);
}

// The 32 bytes of a token's text: exactly 64 lowercase hex digits.
std::optional<Bytes32> parseToken(std::string_view text) {
  if (text.size() != kTokenTextLength) return std::nullopt;
  for (char c : text) {
    // sodium_hex2bin would also take upper case, which would give one token several spellings, so
    // the digits are checked here first.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  Bytes32 out;
  size_t n = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr) != 0 ||
      n != out.size())
    return std::nullopt;
  return out;
}

// The token's hash as a bytea parameter ("\x" and hex).
std::string hashParam(const Bytes32& token) {
  // The hash covers the 32 raw bytes, not the 64 digits. Start, Lookup and End all come through
  // here; a change would leave stored rows unfindable.
  Bytes32 h;
  crypto_hash_sha256(h.data(), token.data(), token.size());
  return "\\x" + hex(h);
}

// The key is the token's 32 decoded bytes; text that parseToken refuses gives no tag.
std::optional<Bytes32> formTag(std::string_view sessionToken) {
  auto key = parseToken(sessionToken);
  if (!key) return std::nullopt;
  Bytes32 tag;
  crypto_auth(tag.data(), reinterpret_cast<const unsigned char*>(kFormLabel.data()),
              kFormLabel.size(), key->data());
  sodium_memzero(key->data(), key->size());
  return tag;
}

}  // namespace

asio::awaitable<Result<std::string>> Sessions::Start(core::ContextPtr ctx, int64_t accountId) {
  // libsodium must be initialised before the random bytes are drawn; if that fails, no session is
  // made.
  if (auto err = InitSodium()) co_return err;
  Bytes32 token;
  randombytes_buf(token.data(), token.size());
  std::vector<std::string> args{hashParam(token), std::to_string(accountId), ClockParam(clock_)};
  // The UPDATE takes the account from the inserted row, and both are one statement: if the insert
  // fails, last_sign_in stays as it was.
  auto r = co_await db_->Query(
      ctx,
      "WITH s AS (INSERT INTO sessions (token_hash, account_id, created_at, last_used) "
      "VALUES ($1::bytea, $2::bigint, $3::timestamptz, $3::timestamptz) RETURNING account_id) "
      "UPDATE accounts SET last_sign_in = $3::timestamptz WHERE id IN (SELECT account_id FROM s)",
      std::move(args));
  std::string text = hex(token);
  // Wiped before the result is looked at, so that the failure path is covered too.
  sodium_memzero(token.data(), token.size());
  if (!r.Ok()) co_return r.error();
  co_return text;
}

asio::awaitable<Result<std::optional<SessionAccount>>> Sessions::Lookup(core::ContextPtr ctx,
                                                                        std::string token) {
  auto raw = parseToken(token);
  // Malformed text is an empty result, not an error, the same answer as for an unknown token.
  if (!raw) co_return std::optional<SessionAccount>{};
  std::string hash = hashParam(*raw);
  sodium_memzero(raw->data(), raw->size());
  std::string now = ClockParam(clock_);
  std::vector<std::string> args{hash, now, IntervalParam(limits_.idle),
                                IntervalParam(limits_.max_age), IntervalParam(limits_.refresh)};
  // One read on the primary key; the ended and stale flags say whether a
  // write must follow.
  auto r = co_await db_->Query(
      ctx,
      "SELECT a.id, a.name, "
      "s.last_used + $3::interval <= $2::timestamptz "
      "OR s.created_at + $4::interval <= $2::timestamptz, "
      "s.last_used + $5::interval <= $2::timestamptz "
      "FROM sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = $1::bytea",
      std::move(args));
  if (!r.Ok()) co_return r.error();
  if (r->Rows() == 0) co_return std::optional<SessionAccount>{};
  bool ended = r->Text(0, 2) == "t";
  bool stale = r->Text(0, 3) == "t";
  // Tested before stale: an ended session must not have its last use moved forward, which would
  // bring it back to life.
  if (ended) {
    // The same bounds again, so that a use recorded meanwhile by another
    // instance keeps the session.
    std::vector<std::string> del{hash, now, IntervalParam(limits_.idle),
                                 IntervalParam(limits_.max_age)};
    auto d = co_await db_->Query(ctx,
                                 "DELETE FROM sessions WHERE token_hash = $1::bytea AND "
                                 "(last_used + $3::interval <= $2::timestamptz "
                                 "OR created_at + $4::interval <= $2::timestamptz)",
                                 std::move(del));
    if (!d.Ok()) co_return d.error();
    co_return std::optional<SessionAccount>{};
  }
  SessionAccount out;
  if (auto err = r->ScanInt64(0, 0, &out.AccountId)) co_return err;
  if (auto err = r->ScanText(0, 1, &out.Name)) co_return err;
  if (stale) {
    std::vector<std::string> upd{hash, now};
    // The last_used < $2 condition keeps a slower request from moving the time back when another
    // has already recorded a later use.
    auto u = co_await db_->Query(ctx,
                                 "UPDATE sessions SET last_used = $2::timestamptz "
                                 "WHERE token_hash = $1::bytea AND last_used < $2::timestamptz",
                                 std::move(upd));
    // A use that cannot be recorded fails the whole lookup, although the account was found.
    if (!u.Ok()) co_return u.error();
  }
  co_return std::optional<SessionAccount>(std::move(out));
}

asio::awaitable<Error> Sessions::End(core::ContextPtr ctx, std::string token) {
  auto raw = parseToken(token);
  // An empty Error means success: ending something that is no session counts as done.
  if (!raw) co_return Error{};
  std::vector<std::string> args{hashParam(*raw)};
  sodium_memzero(raw->data(), raw->size());
  auto r = co_await db_->Query(ctx, "DELETE FROM sessions WHERE token_hash = $1::bytea",
                               std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return Error{};
}

asio::awaitable<Result<int64_t>> Sessions::EndAllFor(core::ContextPtr ctx, int64_t accountId) {
  std::vector<std::string> args{std::to_string(accountId)};
  auto r = co_await db_->Query(ctx, "DELETE FROM sessions WHERE account_id = $1::bigint",
                               std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return r->RowsAffected();
}

asio::awaitable<Result<int64_t>> Sessions::Purge(core::ContextPtr ctx) {
  // The numbering differs from Lookup's: here $1 is the clock, $2 the idle limit and $3 the
  // maximum age. The bounds must stay the same as there, or Purge would delete sessions that
  // Lookup still accepts.
  std::vector<std::string> args{ClockParam(clock_), IntervalParam(limits_.idle),
                                IntervalParam(limits_.max_age)};
  // Written as comparisons of the columns themselves, so that the index on
  // last_used serves the first.
  auto r =
      co_await db_->Query(ctx,
                          "DELETE FROM sessions WHERE last_used <= $1::timestamptz - $2::interval "
                          "OR created_at <= $1::timestamptz - $3::interval",
                          std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return r->RowsAffected();
}

std::string Sessions::FormToken(std::string_view sessionToken) {
  // An Error tests true when it holds a failure, so this returns empty text, which CheckFormToken
  // in turn refuses.
  if (InitSodium()) return "";
  auto tag = formTag(sessionToken);
  if (!tag) return "";
  return hex(*tag);
}

bool Sessions::CheckFormToken(std::string_view sessionToken, std::string_view formToken) {
  if (InitSodium()) return false;
  auto given = parseToken(formToken);
  auto want = formTag(sessionToken);
  // Both must be present before they are compared; two malformed texts must not count as a match.
  if (!given || !want) return false;
  return sodium_memcmp(given->data(), want->data(), want->size()) == 0;
}

}  // namespace veldrin::auth
