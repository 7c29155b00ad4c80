// SignInRoutes: signing in and out, and the pages that refuse a request for
// want of it.
//
//   /signin   GET SignInForm, POST SignIn
//   /signout  POST SignOut
//
// SignInForm shows the form (username, password, a hidden next, Sign in);
// next comes from the query, kept only when it is a place on this site
// (auth::SafeNext), and a next longer than auth::kMaxNext is 400 "invalid
// next". SignIn reads the form (at most kMaxSignInForm bytes and
// kMaxSignInFields fields, else 400 "invalid form"), then:
//   - 429 with Retry-After (whole seconds) and the form with "Too many failed
//     sign-ins. Try again in N minutes." while the name or the client's
//     address is blocked (auth::SignInThrottle), the right password or not;
//   - 401 and the form with kWrongCredentials for a wrong password and for a
//     name with no account alike (both verify one hash: auth::Accounts::Verify),
//     the failure counted against the name and the address;
//   - on success, the name's failures forgotten, the request's previous
//     session ended, a new session started, its cookie set, and 303 to next
//     (or /qa).
// The session cookie is auth::kSessionCookie, "HttpOnly; SameSite=Lax;
// Path=/", with "Secure" when CookieSecure, and no Max-Age: the browser
// forgets it when it closes, the server after 12 hours unused or 7 days.
// SignOut ends the request's session in the store (a signed-in client's form
// must carry the form token, else the kFormExpired page), clears the cookie
// either way and sends the browser (303) to /qa. A database failure is the
// plain error reply 500 with its text. Nothing here logs a name, a
// password or a token.
//
// Refuse writes the 403 page of a refused request: kSignInRequired with a
// link to sign in and come back to the page, kFormExpired asking to load the
// page again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/access.hpp"
#include "internal/auth/accounts.hpp"
#include "internal/auth/cross_site.hpp"
#include "internal/auth/throttle.hpp"
#include "internal/handlers/common.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

inline constexpr size_t kMaxSignInForm = 64 << 10;
inline constexpr size_t kMaxSignInFields = 64;
inline constexpr const char* kWrongCredentials = "Wrong name or password.";

class SignInRoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<auth::Accounts> Accounts;
  std::shared_ptr<auth::SignInThrottle> Throttle;
  std::shared_ptr<const auth::Access> Access;
  // The site's public origin (PUBLIC_URL), when configured.
  std::optional<auth::SiteOrigin> Site;
  // TRUSTED_PROXIES: whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
  // COOKIE_SECURE=1: the session cookie goes over HTTPS only.
  bool CookieSecure = false;

  http::Task<void> SignInForm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> SignIn(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> SignOut(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Refuse(http::ResponseWriter& w, const http::Request& r, auth::Refusal why) const;

  // Registers "/signin" and "/signout" behind the method gate, each behind
  // Access's Page wrapper. The group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const SignInRoutes> routes);

 private:
  void form(http::ResponseWriter& w, const http::Request& r, int status, std::string name,
            std::string next, std::string error) const;
  std::string cookie(std::string_view value, bool clear) const;
};

}  // namespace veldrin::handlers
