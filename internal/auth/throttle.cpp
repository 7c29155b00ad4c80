#include "internal/auth/throttle.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "internal/auth/accounts.hpp"
#include "internal/auth/password.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::auth {

namespace asio = boost::asio;
using core::Error;
using core::Result;

namespace {

std::string hashedKey(std::string_view s) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char out[2 * sizeof h + 1];
  sodium_bin2hex(out, sizeof out, h, sizeof h);
  return "#" + std::string(out, 2 * sizeof h);
}

// A run is over once the window has passed since it started (no block yet)
// or since its last block ended; the statements below all say it this way.
std::string runOver(const char* now, const char* window) {
  return std::string("COALESCE(f.blocked_until, f.window_start) + ") + window +
         "::interval <= " + now + "::timestamptz";
}

}  // namespace

std::string SignInThrottle::NameKey(std::string_view name) {
  auto n = NormalizeName(name);
  if (n.Ok()) return *n;
  (void)InitSodium();
  return hashedKey(name);
}

std::string SignInThrottle::AddressKey(std::string_view address) {
  bool plain = address.size() <= 64 && std::all_of(address.begin(), address.end(),
                                                   [](char c) { return c > 0x20 && c < 0x7f; });
  if (plain) return std::string(address);
  (void)InitSodium();
  return hashedKey(address);
}

asio::awaitable<Result<int64_t>> SignInThrottle::Check(core::ContextPtr ctx, std::string name,
                                                       std::string address) {
  std::vector<std::string> args{NameKey(name), AddressKey(address), ClockParam(clock_)};
  auto r = co_await db_->Query(
      ctx,
      "SELECT COALESCE(max(ceil(extract(epoch FROM blocked_until - $3::timestamptz))), 0)::bigint "
      "FROM signin_failures WHERE ((kind = 'name' AND key = $1::text) OR "
      "(kind = 'address' AND key = $2::text)) AND blocked_until > $3::timestamptz",
      std::move(args));
  if (!r.Ok()) co_return r.error();
  int64_t wait = 0;
  if (auto err = r->ScanInt64(0, 0, &wait)) co_return err;
  co_return wait;
}

asio::awaitable<Result<int64_t>> SignInThrottle::RecordFailure(core::ContextPtr ctx,
                                                               std::string name,
                                                               std::string address) {
  std::vector<std::string> args{NameKey(name),
                                AddressKey(address),
                                ClockParam(clock_),
                                IntervalParam(limits_.window),
                                std::to_string(limits_.max_failures),
                                std::to_string(limits_.first_wait.count()),
                                std::to_string(limits_.max_wait.count())};
  // A new row is a run of one failure (a block at once only when one failure
  // is the limit). An existing row: a run that is over starts afresh (n);
  // then the failure blocks (b) when the count reaches the limit and no block
  // lasts now, for the first wait doubled once per block before, capped.
  auto r = co_await db_->Query(
      ctx,
      std::string(
          "INSERT INTO signin_failures AS f (kind, key, failures, window_start, blocked_until, "
          "blocks) "
          "SELECT t.k, t.v, 1, $3::timestamptz, "
          "CASE WHEN $5::int <= 1 THEN $3::timestamptz + "
          "LEAST($6::double precision, $7::double precision) * interval '1 second' END, "
          "CASE WHEN $5::int <= 1 THEN 1 ELSE 0 END "
          "FROM (VALUES ('name', $1::text), ('address', $2::text)) AS t(k, v) "
          "ON CONFLICT (kind, key) DO UPDATE SET (failures, window_start, blocks, blocked_until) = "
          "(SELECT n.nf, n.nw, CASE WHEN b.block THEN n.nb + 1 ELSE n.nb END, "
          "CASE WHEN b.block THEN $3::timestamptz + LEAST($6::double precision * "
          "power(2::double precision, LEAST(n.nb, 40)), $7::double precision) * interval '1 "
          "second' "
          "ELSE n.nu END "
          "FROM (SELECT ") +
          runOver("$3", "$4") +
          ") AS o(over) "
          "CROSS JOIN LATERAL (SELECT "
          "CASE WHEN o.over THEN 1 ELSE f.failures + 1 END, "
          "CASE WHEN o.over THEN $3::timestamptz ELSE f.window_start END, "
          "CASE WHEN o.over THEN 0 ELSE f.blocks END, "
          "CASE WHEN o.over THEN NULL ELSE f.blocked_until END) AS n(nf, nw, nb, nu) "
          "CROSS JOIN LATERAL (SELECT n.nf >= $5::int AND "
          "(n.nu IS NULL OR n.nu <= $3::timestamptz)) AS b(block)) "
          "RETURNING GREATEST(0, ceil(extract(epoch FROM f.blocked_until - "
          "$3::timestamptz)))::bigint",
      std::move(args));
  if (!r.Ok()) co_return r.error();
  int64_t wait = 0;
  for (int i = 0; i < r->Rows(); i++) {
    int64_t w = 0;
    if (auto err = r->ScanInt64(i, 0, &w)) co_return err;
    wait = std::max(wait, w);
  }
  co_return wait;
}

asio::awaitable<Error> SignInThrottle::RecordSuccess(core::ContextPtr ctx, std::string name) {
  std::vector<std::string> args{NameKey(name)};
  auto r = co_await db_->Query(
      ctx, "DELETE FROM signin_failures WHERE kind = 'name' AND key = $1::text", std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return Error{};
}

asio::awaitable<Result<int64_t>> SignInThrottle::Purge(core::ContextPtr ctx) {
  std::vector<std::string> args{ClockParam(clock_), IntervalParam(limits_.window)};
  auto r = co_await db_->Query(ctx, "DELETE FROM signin_failures AS f WHERE " + runOver("$1", "$2"),
                               std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return r->RowsAffected();
}

}  // namespace veldrin::auth
