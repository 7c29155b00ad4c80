#include "internal/auth/accounts.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "lib/core/utf8.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::auth {

namespace asio = boost::asio;
using core::Error;
using core::Result;

const Error ErrNameTaken = Error::New("name already taken");
const Error ErrNoSuchAccount = Error::New("no such account");
const Error ErrInvalidName = Error::New("invalid name");
const Error ErrInvalidPassword = Error::New("invalid password");

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code points of `s`, or nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = core::DecodeUtf8At(s, i, &cp);
    // A length of zero marks malformed input. Returning here also keeps the loop from standing
    // still, since i advances by n.
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

Error invalidName(const char* why) {
  // Wrapping keeps ErrInvalidName as the cause, so callers can recognise the kind of error
  // whatever the text says.
  return Error::Wrap(std::string("invalid name: ") + why, ErrInvalidName);
}

Error invalidPassword(const char* text) { return Error::Wrap(text, ErrInvalidPassword); }

}  // namespace

// Trims by code point but returns a slice of the original bytes, so it works out positions twice.
// For " ñu " the code points run from start 1 to end 3; the second walk turns these into bytes 1
// to 4, because "ñ" takes two bytes, and the result is the three bytes of "ñu".
Result<std::string> NormalizeName(std::string_view name) {
  auto cps = decode(name);
  if (!cps) return invalidName("not valid UTF-8");
  size_t start = 0, end = cps->size();
  while (start < end && core::IsWhiteSpace((*cps)[start])) start++;
  while (end > start && core::IsWhiteSpace((*cps)[end - 1])) end--;
  if (start == end) return invalidName("empty");
  // The limit applies after trimming, so surrounding white space does not count towards the 64.
  if (end - start > kMaxNameChars) return invalidName("longer than 64 characters");
  for (size_t i = start; i < end; i++) {
    if (isControl((*cps)[i])) return invalidName("control character");
  }
  // Cut the bytes at the same places: re-walk to find the byte offsets.
  size_t byte = 0, from = 0, to = name.size();
  // The walk goes one step past the last code point so that an end equal to the size, where
  // nothing is trimmed on the right, is met too. Decoding cannot fail here, as decode has already
  // accepted the same bytes.
  for (size_t i = 0; i <= cps->size(); i++) {
    if (i == start) from = byte;
    if (i == end) to = byte;
    if (i < cps->size()) {
      char32_t cp;
      byte += core::DecodeUtf8At(name, byte, &cp);
    }
  }
  return std::string(name.substr(from, to - from));
}

Error CheckPassword(std::string_view password) {
  // The byte limit comes first, so an overlong password is refused before it is decoded into
  // memory.
  if (password.size() > kMaxPasswordBytes)
    return invalidPassword("password longer than 4096 bytes");
  auto cps = decode(password);
  if (!cps) return invalidPassword("password is not valid UTF-8");
  // Code points are counted, not bytes: nine "ñ" are 18 bytes and still too short, while ten pass.
  if (cps->size() < kMinPasswordChars) {
    return invalidPassword("password shorter than 10 characters");
  }
  return {};
}

std::string FormatTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The text is 23 characters for a four-digit year, and strftime returns the length without the
  // terminating zero. A value of 0 gives "1970-01-01 00:00:00 UTC".
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

asio::awaitable<Result<std::string>> Accounts::hash(std::string password) {
  // The hash runs on hashing_; co_spawn's completion resumes this coroutine
  // on its own executor. An empty string stands for a failure (no hash
  // string is empty), as the completion's value must be default-constructible.
  HashCost cost = cost_;
  std::string out = co_await asio::co_spawn(
      hashing_,
      [p = std::move(password), cost]() mutable -> asio::awaitable<std::string> {
        auto h = HashPassword(p, cost);
        // The password is wiped only once the hash has been computed from it, and whether or not
        // that succeeded.
        sodium_memzero(p.data(), p.size());
        co_return h.Ok() ? std::move(*h) : std::string();
      },
      asio::use_awaitable);
  if (out.empty()) co_return Error::New("cannot hash password: out of memory");
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> Accounts::nameAndHash(std::string name,
                                                                        std::string password) {
  auto n = NormalizeName(name);
  if (!n.Ok()) co_return n.error();
  // The cheap checks come before the hash, which is slow and memory-hungry by design.
  if (auto err = CheckPassword(password)) co_return err;
  auto h = co_await hash(std::move(password));
  if (!h.Ok()) co_return h.error();
  // The order is fixed by the statements that take this vector: the name is $1 and the hash is $2.
  co_return std::vector<std::string>{std::move(*n), std::move(*h)};
}

asio::awaitable<Error> Accounts::Add(core::ContextPtr ctx, std::string name, std::string password) {
  auto args = co_await nameAndHash(std::move(name), std::move(password));
  if (!args.Ok()) co_return args.error();
  auto r = co_await db_->Query(ctx,
                               "INSERT INTO accounts (name, password_hash) VALUES ($1, $2) "
                               "ON CONFLICT (name) DO NOTHING RETURNING id",
                               std::move(*args));
  if (!r.Ok()) co_return r.error();
  // On a conflict the insert does nothing and RETURNING yields no row, so an empty result means
  // the name exists. Leaving this to the database, with no lookup beforehand, means that two
  // simultaneous adds of one name cannot both succeed.
  if (r->Rows() == 0) co_return ErrNameTaken;
  co_return Error{};
}

asio::awaitable<Error> Accounts::SetPassword(core::ContextPtr ctx, std::string name,
                                             std::string password) {
  auto args = co_await nameAndHash(std::move(name), std::move(password));
  if (!args.Ok()) co_return args.error();
  // One statement, one transaction: the new hash and the end of the
  // account's sessions stand or fall together.
  auto r = co_await db_->Query(ctx,
                               "WITH a AS (UPDATE accounts SET password_hash = $2 WHERE name = $1 "
                               "RETURNING id), "
                               "s AS (DELETE FROM sessions WHERE account_id IN (SELECT id FROM a)) "
                               "SELECT count(*) FROM a",
                               std::move(*args));
  if (!r.Ok()) co_return r.error();
  // The count is of the rows updated in a, so zero means that no account has this name. PostgreSQL
  // runs the DELETE in s to completion even though the final SELECT does not read it.
  int64_t changed = 0;
  if (auto err = r->ScanInt64(0, 0, &changed)) co_return err;
  if (changed == 0) co_return ErrNoSuchAccount;
  co_return Error{};
}

asio::awaitable<Error> Accounts::Delete(core::ContextPtr ctx, std::string name) {
  auto n = NormalizeName(name);
  if (!n.Ok()) co_return n.error();
  std::vector<std::string> args{*n};
  auto r = co_await db_->Query(ctx, "DELETE FROM accounts WHERE name = $1", std::move(args));
  if (!r.Ok()) co_return r.error();
  // Deleting a missing name is no error to the database; the row count is what tells the two cases
  // apart.
  if (r->RowsAffected() == 0) co_return ErrNoSuchAccount;
  co_return Error{};
}

asio::awaitable<Result<bool>> Accounts::Exists(core::ContextPtr ctx, std::string name) {
  auto n = NormalizeName(name);
  // An invalid name is reported as an error here, not as false, unlike in Verify.
  if (!n.Ok()) co_return n.error();
  std::vector<std::string> args{*n};
  auto r = co_await db_->Query(ctx, "SELECT EXISTS (SELECT FROM accounts WHERE name = $1)",
                               std::move(args));
  if (!r.Ok()) co_return r.error();
  // PostgreSQL writes a true boolean as "t" in text form, and SELECT EXISTS gives exactly one row,
  // so cell 0, 0 is there to read.
  co_return r->Text(0, 0) == "t";
}

asio::awaitable<Result<std::vector<AccountInfo>>> Accounts::List(core::ContextPtr ctx) {
  auto r = co_await db_->Query(ctx,
                               "SELECT name, extract(epoch FROM last_sign_in)::bigint "
                               "FROM accounts ORDER BY name COLLATE \"C\"",
                               {});
  if (!r.Ok()) co_return r.error();
  std::vector<AccountInfo> out;
  out.reserve(r->Rows());
  for (int i = 0; i < r->Rows(); i++) {
    AccountInfo a;
    if (auto err = r->ScanText(i, 0, &a.Name)) co_return err;
    // A null last_sign_in stays null through extract and the cast, and leaves LastSignIn empty,
    // which keeps "never" distinct from the epoch's 0.
    if (!r->IsNull(i, 1)) {
      int64_t t = 0;
      if (auto err = r->ScanInt64(i, 1, &t)) co_return err;
      a.LastSignIn = t;
    }
    out.push_back(std::move(a));
  }
  co_return out;
}

asio::awaitable<Result<int64_t>> Accounts::Count(core::ContextPtr ctx) {
  auto r = co_await db_->Query(ctx, "SELECT count(*) FROM accounts", {});
  if (!r.Ok()) co_return r.error();
  int64_t n = 0;
  if (auto err = r->ScanInt64(0, 0, &n)) co_return err;
  co_return n;
}

asio::awaitable<Result<bool>> Accounts::Any(core::ContextPtr ctx) {
  auto r = co_await db_->Query(ctx, "SELECT EXISTS (SELECT FROM accounts)", {});
  if (!r.Ok()) co_return r.error();
  co_return r->Text(0, 0) == "t";
}

const std::string& Accounts::standIn(StandIn& s, HashCost cost) {
  // Callers that arrive while the hash is being made wait for it. Afterwards it does not change,
  // so the returned reference can be read without a lock for as long as s lives.
  std::call_once(s.once, [&] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    auto h = HashPassword(std::string_view(reinterpret_cast<char*>(random), sizeof random), cost);
    // Out of memory now: a malformed stand-in still fails every password,
    // only faster; the next hash of a real account fails the same way.
    s.hash = h.Ok() ? std::move(*h) : std::string();
  });
  return s.hash;
}

void Accounts::WarmUp() {
  asio::post(hashing_, [s = stand_in_, cost = cost_] { (void)standIn(*s, cost); });
}

asio::awaitable<Result<std::optional<std::pair<int64_t, std::string>>>> Accounts::Verify(
    core::ContextPtr ctx, std::string name, std::string password) {
  using Found = std::optional<std::pair<int64_t, std::string>>;
  std::optional<int64_t> id;
  std::string stored;
  auto n = NormalizeName(name);
  // An invalid name skips the query but not the hash below, so it ends as a failed sign-in. A
  // database error, by contrast, returns at once without any hashing.
  if (n.Ok()) {
    std::vector<std::string> args{*n};
    auto r = co_await db_->Query(ctx, "SELECT id, password_hash FROM accounts WHERE name = $1",
                                 std::move(args));
    if (!r.Ok()) co_return r.error();
    if (r->Rows() == 1) {
      int64_t v = 0;
      if (auto err = r->ScanInt64(0, 0, &v)) co_return err;
      if (auto err = r->ScanText(0, 1, &stored)) co_return err;
      id = v;
    }
  }
  // The verification runs on hashing_, against the stand-in when there is
  // no account; co_spawn's completion resumes here on the caller's executor.
  bool ok = co_await asio::co_spawn(
      hashing_,
      [s = stand_in_, cost = cost_, stored = std::move(stored), p = std::move(password),
       known = id.has_value()]() mutable -> asio::awaitable<bool> {
        // standIn is called inside this task, so when WarmUp has not run yet, the cost of making
        // the hash falls on hashing_ as well.
        bool match = VerifyPassword(known ? stored : standIn(*s, cost), p);
        sodium_memzero(p.data(), p.size());
        co_return known&& match;
      },
      asio::use_awaitable);
  if (!ok) co_return Found{};
  // Reaching this line means id was set, which happens only inside the branch where n is valid, so
  // both can be dereferenced. The caller gets the normalised name, not the one typed.
  co_return Found{std::make_pair(*id, std::move(*n))};
}

}  // namespace veldrin::auth
