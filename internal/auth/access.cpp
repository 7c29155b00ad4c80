/*
 * Works out who sends a request and lets it through, redirects it or refuses it accordingly. Learn
 * reads the session cookies, asks the stores and leaves a Viewer in the request. Page calls it
 * loosely, while signedInOnly and manage call it with exact set, because there the answer can bar
 * the way. Two pieces of shared state spare the database: presence_, held in atomics, and recent_,
 * a map under a mutex. For a signed-in request with an unsafe method, manage also checks the form
 * token before the handler runs.
 */
#include "internal/auth/access.hpp"

#include <tuple>

#include "internal/auth/cross_site.hpp"
#include "internal/auth/post_token.hpp"
#include "lib/http/cookie.hpp"

namespace veldrin::auth {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr auto kStoreDeadline = std::chrono::seconds(5);

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string EscapeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned so that both halves index kHex within 0 to 15; a negative char
  // would index before it. For example "?" is 0x3F: 3 and 15 give "%3F", so "/a?b=1" becomes
  // "/a%3Fb%3D1".
  for (unsigned char c : s) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ReturnTarget(const Request& r) {
  std::string t = r.EscapedPath();
  if (!r.RawQuery.empty()) t += "?" + r.RawQuery;
  return t;
}

// The pointer form of any_cast gives null instead of throwing when Local holds something else. The
// result points into r.Local, so it is good only until Local is assigned again.
const Viewer* ViewerOf(const Request& r) { return std::any_cast<Viewer>(&r.Local); }

void Access::Forget(const std::string& token) const {
  std::lock_guard lock(recent_->mu);
  recent_->live.erase(token);
}

void Access::NoteAccountsExist() const {
  presence_->exist.store(true, std::memory_order_relaxed);
  presence_->fresh_until.store(steadyNow() + std::chrono::nanoseconds(kPresenceMaxAge).count(),
                               std::memory_order_relaxed);
}

// The request's store deadline, made when a statement is first to be sent:
// a page that sends none (no session cookie, presence fresh) pays nothing.
class Access::StoreContext {
 public:
  explicit StoreContext(const Request& r) : r_(r) {}
  // Later calls return the same context, so all the statements of one request share a single five
  // seconds, counted from the first.
  const core::ContextPtr& get() {
    if (!ctx_) std::tie(ctx_, cancel_) = core::Context::WithTimeout(r_.Context(), kStoreDeadline);
    return ctx_;
  }

 private:
  const Request& r_;
  core::ContextPtr ctx_;
  core::Cancel cancel_;  // ends the deadline on every way out
};

Task<bool> Access::accountsExist(StoreContext& ctx) const {
  Presence& p = *presence_;
  bool stale = steadyNow() >= p.fresh_until.load(std::memory_order_relaxed);
  // Fresh, or another request is refreshing it: the value as last seen.
  if (!stale || p.refreshing.exchange(true)) co_return p.exist.load(std::memory_order_relaxed);
  // Freshness counts from before the query, since the answer may be as old as that moment: asked
  // at 10.0 s and answered at 10.3 s, it is fresh until 11.0 s.
  int64_t asked = steadyNow();
  auto any = co_await accounts_->Any(ctx.get());
  p.refreshing.store(false);
  // A failure leaves fresh_until as it was, so a later request asks again; the flag is already
  // released for it.
  if (!any.Ok()) co_return p.exist.load(std::memory_order_relaxed);
  p.exist.store(*any, std::memory_order_relaxed);
  p.fresh_until.store(asked + std::chrono::nanoseconds(kPresenceMaxAge).count(),
                      std::memory_order_relaxed);
  co_return *any;
}

std::optional<SessionAccount> Access::recalled(const std::string& token) const {
  std::lock_guard lock(recent_->mu);
  auto it = recent_->live.find(token);
  // An expired entry is passed over but stays in the map until remember overwrites it, Forget
  // erases it or a full map is cleared.
  if (it == recent_->live.end() || steadyNow() >= it->second.second) return std::nullopt;
  return it->second.first;
}

void Access::remember(const std::string& token, const SessionAccount& account) const {
  std::lock_guard lock(recent_->mu);
  // Dropping everything costs no more than a fresh lookup per session, and it keeps the map at
  // 1024 entries or fewer without tracking their age.
  if (recent_->live.size() >= kMaxRecentSessions) recent_->live.clear();
  recent_->live[token] = {account,
                          steadyNow() + std::chrono::nanoseconds(kRecentSessionMaxAge).count()};
}

Task<core::Result<Viewer>> Access::Learn(Request& r, bool exact) const {
  Viewer v;
  StoreContext ctx(r);
  size_t tried = 0;
  for (std::string_view value : http::CookieValues(r.Headers, kSessionCookie)) {
    if (value.size() != kTokenTextLength) continue;  // no token: no statement
    // Only values of token length are counted, so malformed cookies do not use up the four tries;
    // a fifth candidate ends the search without a lookup.
    if (++tried > kMaxSessionCookies) break;
    std::string token(value);
    std::optional<SessionAccount> account;
    if (!exact) account = recalled(token);
    if (!account) {
      auto found = co_await sessions_->Lookup(ctx.get(), token);
      // This way out leaves r.Local unset, which is why Page puts a fallback Viewer there itself.
      if (!found.Ok()) co_return found.error();
      if (!*found) continue;
      account = std::move(**found);
      remember(token, *account);
      NoteAccountsExist();
    }
    v.AccountsExist = true;
    v.Account = std::move(account);
    // The form token is derived before the next line moves the token away.
    v.FormToken = Sessions::FormToken(token);
    v.Token = std::move(token);
    break;
  }
  if (!v.Account) {
    if (exact) {
      auto any = co_await accounts_->Any(ctx.get());
      if (!any.Ok()) co_return any.error();
      v.AccountsExist = *any;
      if (*any) NoteAccountsExist();
    } else {
      v.AccountsExist = co_await accountsExist(ctx);
    }
  }
  r.Local = v;
  co_return v;
}

http::Handler Access::Page(http::Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> {
    auto v = co_await Learn(r, false);
    if (!v.Ok()) {
      // The page decides nothing by it: shown as to a reader signed out.
      Viewer fallback;
      fallback.AccountsExist = presence_->exist.load(std::memory_order_relaxed);
      r.Local = fallback;
    }
    co_await next(w, r);
  };
}

http::Handler Access::Read(http::Handler next) const {
  // Without the option the wrapper is Page itself, so a failing database does not close reading.
  if (!options_.ReadRequiresSignIn) return Page(std::move(next));
  return signedInOnly(std::move(next), &Access::closed);
}

http::Handler Access::Api(http::Handler next) const {
  if (!options_.ReadRequiresSignIn) return next;
  return signedInOnly(std::move(next), &Access::closedToJSON);
}

http::Handler Access::signedInOnly(http::Handler next, Refuser refuse) const {
  return [this, next = std::move(next), refuse](ResponseWriter& w, Request& r) -> Task<void> {
    auto v = co_await Learn(r, true);
    if (!v.Ok()) {
      http::PlainError(w, v.error().Message(), 500);
      co_return;
    }
    // Both halves matter: with no account in the database nobody could sign in, so the request
    // goes on.
    if (v->AccountsExist && !v->Account) {
      co_await (this->*refuse)(w, r);
      co_return;
    }
    co_await next(w, r);
  };
}

Task<void> Access::closedToJSON(ResponseWriter& w, Request&) const {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  w.Write("{\"error\":\"sign in required\"}\n");
  co_return;
}

http::Handler Access::Manage(http::Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> {
    co_await manage(next, w, r);
  };
}

Task<void> Access::closed(ResponseWriter& w, Request& r) const {
  if (r.Method == "GET" || r.Method == "HEAD") {
    // The target is escaped as a whole, percent signs included, so decoding next once gives back
    // the path as sent: "/a%20b?c=1" travels as "/a%2520b%3Fc%3D1".
    http::Redirect(w, r, "/signin?next=" + EscapeQueryValue(ReturnTarget(r)), 303);
    co_return;
  }
  co_await refuse_(w, r, Refusal::kSignInRequired);
}

Task<void> Access::manage(const http::Handler& next, ResponseWriter& w, Request& r) const {
  auto v = co_await Learn(r, true);
  if (!v.Ok()) {
    http::PlainError(w, v.error().Message(), 500);
    co_return;
  }
  if (!v->Account) {
    if (v->AccountsExist) {
      co_await closed(w, r);
    } else {
      // Before the first account exists, posts pass here too, with no form token asked for, as
      // there is no session to derive one from.
      co_await next(w, r);
    }
    co_return;
  }
  if (IsSafeMethod(r.Method)) {
    co_await next(w, r);
    co_return;
  }
  // A signed-in post: its body must carry the session's form token. The
  // handler then reads the body from its start, as sent.
  http::BodyReader* original = r.Body;
  auto check = co_await CheckPostToken(r, v->Token);
  if (check.Verdict == PostToken::kInvalidForm) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  if (check.Verdict == PostToken::kRefused) {
    co_await refuse_(w, r, Refusal::kFormExpired);
    co_return;
  }
  // The handler reads through check.Body, which check owns, so check has to live until next has
  // finished. The original reader is put back afterwards, or r.Body would dangle once this
  // coroutine returns.
  r.Body = check.Body.get();
  co_await next(w, r);
  r.Body = original;
}

}  // namespace veldrin::auth
