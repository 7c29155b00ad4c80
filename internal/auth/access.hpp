// Access: the layer in front of the pages that finds out who is asking and
// decides, once accounts exist, who may manage the pairs (and, when so
// configured, who may read them).
//
// Who is asking (the Viewer) comes from the session cookie kSessionCookie:
// each of its values (at most kMaxSessionCookies of them) is looked up in
// the sessions store until one is a live session. The Viewer is left in the
// request (Request::Local) for the handlers, the page header among them.
// Whether accounts exist at all is known two ways: exactly, by asking the
// database, wherever the answer opens or closes a door; and as last seen,
// at most kPresenceMaxAge old, where it only decides whether the header
// offers a Sign in link. A request without a session cookie to a page that
// is open anyway therefore costs no statement. Likewise a live session: a
// door always looks it up in the database, but Page (which opens and closes
// nothing) may take it from this process's memory of the sessions it found
// live within kRecentSessionMaxAge (at most kMaxRecentSessions of them,
// forgotten all at once when full), so that a signed-in reader's pages cost
// no more statements than anyone's. A session ended elsewhere (another
// instance, the admin tool) may thus still name its account in a page's
// header for that second; one ended here (sign-out, a new sign-in) is
// forgotten at once.
//
// The wrappers, one per kind of route:
//   Page    learns the viewer; closes nothing.
//   Read    Page, and, with ReadRequiresSignIn once accounts exist, closed
//           to a client that is not signed in, as Manage.
//   Api     for a JSON endpoint: nothing at all without ReadRequiresSignIn;
//           with it, once accounts exist, a client that is not signed in
//           gets 403 {"error":"sign in required"}.
//   Manage  closed, once accounts exist, to a client that is not signed in:
//           a GET or HEAD is sent (303) to /signin?next=<its path and
//           query>; any other method gets the Refuse page kSignInRequired
//           (403), since a post cannot be replayed after signing in. For a
//           signed-in client, a request with an unsafe method must carry the
//           session's form token in its body, as the field kFormTokenField
//           of a URL-encoded body or as the first part of a
//           multipart/form-data body (post_token.hpp says exactly where), or
//           it gets the Refuse page kFormExpired (403). A body that cannot
//           be read as far as the token (past http::kMaxFormBody for a body
//           read whole, broken multipart, the client gone) gets 400
//           "invalid form". The query string is never looked at (logs and
//           Referer fields carry it). The handler is handed a body that
//           gives the bytes the check read, then the rest, so it reads the
//           whole body as sent: a multipart upload of any size is checked
//           with only its first few bytes held.
// With no account in the database every wrapper lets every request through
// as if it were not there. A failure of the database where a door depends
// on it is the plain error reply 500 with the error's text: closed, never
// open by mistake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/accounts.hpp"
#include "internal/auth/sessions.hpp"
#include "lib/http/handler.hpp"

namespace veldrin::auth {

inline constexpr std::string_view kSessionCookie = "veldrin_session";
inline constexpr std::string_view kFormTokenField = "csrf_token";
inline constexpr size_t kMaxSessionCookies = 4;
inline constexpr std::chrono::milliseconds kPresenceMaxAge{1000};
inline constexpr std::chrono::milliseconds kRecentSessionMaxAge{1000};
inline constexpr size_t kMaxRecentSessions = 1024;

// What the access layer found out about one request.
struct Viewer {
  // Whether any account exists (as last seen; exact where a door depended
  // on it, and always true when signed in).
  bool AccountsExist = false;
  // The signed-in account; empty when signed out.
  std::optional<SessionAccount> Account;
  // The session's token and its form token; empty when signed out.
  std::string Token;
  std::string FormToken;
};

// The viewer the access layer left in `r`; null where no layer ran.
const Viewer* ViewerOf(const http::Request& r);

// Why a request was refused with a page.
enum class Refusal { kSignInRequired, kFormExpired };

// Writes the 403 page of a refusal.
using RefusePage =
    std::function<http::Task<void>(http::ResponseWriter&, const http::Request&, Refusal)>;

struct AccessOptions {
  // READ_REQUIRES_SIGNIN=1: the reading pages closed too once accounts exist.
  bool ReadRequiresSignIn = false;
};

// The wrappers capture the Access: it must outlive the handlers it wraps.
class Access {
 public:
  Access(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts,
         AccessOptions options, RefusePage refuse)
      : sessions_(std::move(sessions)),
        accounts_(std::move(accounts)),
        options_(options),
        refuse_(std::move(refuse)),
        presence_(std::make_shared<Presence>()),
        recent_(std::make_shared<Recent>()) {}

  http::Handler Page(http::Handler next) const;
  http::Handler Read(http::Handler next) const;
  http::Handler Api(http::Handler next) const;
  http::Handler Manage(http::Handler next) const;

  // Learns the viewer of `r` (see the top); `exact` asks the database
  // whether accounts exist when nobody is signed in. Leaves it in `r` too.
  http::Task<core::Result<Viewer>> Learn(http::Request& r, bool exact) const;
  // Tells the layer that accounts exist (a sign-in has just succeeded).
  void NoteAccountsExist() const;

  const std::shared_ptr<Sessions>& SessionStore() const { return sessions_; }
  // Forgets what this process recalls of the session `token` (signing out).
  void Forget(const std::string& token) const;

 private:
  // Whether accounts exist, as last seen, and until when that is fresh
  // (steady clock, nanoseconds); one request at a time refreshes it.
  struct Presence {
    std::atomic<bool> exist{false};
    std::atomic<int64_t> fresh_until{0};
    std::atomic<bool> refreshing{false};
  };

  // Sessions found live, by token: the account and until when (steady
  // clock, nanoseconds) Page may take it from here.
  struct Recent {
    std::mutex mu;
    std::unordered_map<std::string, std::pair<SessionAccount, int64_t>> live;
  };

  using Refuser = http::Task<void> (Access::*)(http::ResponseWriter&, http::Request&) const;

  class StoreContext;

  http::Task<bool> accountsExist(StoreContext& ctx) const;
  // A session this process found live within kRecentSessionMaxAge.
  std::optional<SessionAccount> recalled(const std::string& token) const;
  void remember(const std::string& token, const SessionAccount& account) const;
  // `next` behind the exact check: once accounts exist, a client that is
  // not signed in gets `refuse` instead.
  http::Handler signedInOnly(http::Handler next, Refuser refuse) const;
  http::Task<void> closed(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> closedToJSON(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> manage(const http::Handler& next, http::ResponseWriter& w,
                          http::Request& r) const;

  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Accounts> accounts_;
  AccessOptions options_;
  RefusePage refuse_;
  std::shared_ptr<Presence> presence_;
  std::shared_ptr<Recent> recent_;
};

// The escaped path and query of `r`, as a local target to come back to.
std::string ReturnTarget(const http::Request& r);

// Percent-encodes `s` for a query value: unreserved characters stay.
std::string EscapeQueryValue(std::string_view s);

}  // namespace veldrin::auth
