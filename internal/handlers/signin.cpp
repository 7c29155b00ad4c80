/*
 * Handles the sign-in and sign-out requests. A sign-in post passes a chain of checks in a fixed
 * order: form limits, throttle, credentials. Only after them does it touch sessions, and a step
 * that fails writes its own reply and returns. The store calls of one post share one deadline
 * context, which is cancelled on each way out. Pages are built as name and value entries for the
 * shared layout, while a finished sign-in or sign-out answers with a cookie and a redirect.
 */
#include "internal/handlers/signin.hpp"

#include <chrono>

#include "internal/auth/client_address.hpp"
#include "internal/auth/next.hpp"
#include "lib/core/context.hpp"
#include "lib/http/form.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// Rounds up, so that the text does not name a time before the block ends: 61 seconds give (61 +
// 59) / 60 = 2 minutes, 60 give 1 and the singular. SignIn calls it only with a wait above 0, so
// "0 minutes" cannot appear.
std::string waitText(int64_t seconds) {
  int64_t minutes = (seconds + 59) / 60;
  return "Too many failed sign-ins. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

void invalidNext(ResponseWriter& w) { http::PlainError(w, "invalid next", 400); }

}  // namespace

// Setting and clearing share the name and Path because a browser replaces a cookie only when these
// match. Max-Age=0 makes it drop the cookie at once.
std::string SignInRoutes::cookie(std::string_view value, bool clear) const {
  std::string c = std::string(auth::kSessionCookie) + "=" + std::string(value) + "; Path=/";
  if (clear) c += "; Max-Age=0";
  c += "; HttpOnly; SameSite=Lax";
  if (CookieSecure) c += "; Secure";
  return c;
}

void SignInRoutes::form(ResponseWriter& w, const Request& r, int status, std::string name,
                        std::string next, std::string error) const {
  PageData data;
  data.entries.reserve(6);
  data.entries.emplace_back("ContentTemplate", "content_signin");
  data.entries.emplace_back("Username", std::move(name));
  data.entries.emplace_back("Next", std::move(next));
  // Without an error the entry is left out, not set to an empty text.
  if (!error.empty()) data.entries.emplace_back("Error", std::move(error));
  data.entries.emplace_back("Year", CurrentYear());
  Renderer->RenderWhole(w, r, "layout", std::move(data), status);
}

Task<void> SignInRoutes::SignInForm(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  std::string_view next = q.Get("next");
  if (next.size() > auth::kMaxNext) {
    invalidNext(w);
    co_return;
  }
  // An empty next stays empty in the form; SafeNext then sees it at the redirect in SignIn.
  form(w, r, 200, "", next.empty() ? std::string() : auth::SafeNext(next, Site ? &*Site : nullptr),
       "");
}

Task<void> SignInRoutes::SignIn(ResponseWriter& w, Request& r) const {
  auto f = co_await http::ReadForm(r, kMaxSignInForm);
  // The byte limit alone would let through a body of very many tiny fields, so their number is
  // limited too: 64 pass, 65 are refused.
  if (!f.Ok() || f->Entries().size() > kMaxSignInFields) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  std::string name(f->Get("username")), password(f->Get("password"));
  std::string_view rawNext = f->Get("next");
  if (rawNext.size() > auth::kMaxNext) {
    invalidNext(w);
    co_return;
  }
  // Kept as posted, so a form shown again after 401 or 429 carries the same value. SafeNext is
  // applied where the redirect is written.
  std::string next = rawNext.empty() ? std::string() : std::string(rawNext);
  std::string address = auth::ClientAddress(r, TrustedProxies);

  // One deadline covers all the store calls below, so a slow early step leaves less time for
  // starting the session.
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  // Asked before Verify, so a blocked attempt costs no password check.
  auto wait = co_await Throttle->Check(ctx, name, address);
  if (!wait.Ok()) {
    cancel();
    http::PlainError(w, wait.error().Message(), 500);
    co_return;
  }
  if (*wait > 0) {
    cancel();
    w.Headers().Set("Retry-After", std::to_string(*wait));
    // The header gets the exact seconds and the page the rounded minutes: a wait of 90 gives "90"
    // and "2 minutes".
    form(w, r, 429, std::move(name), std::move(next), waitText(*wait));
    co_return;
  }
  auto account = co_await Accounts->Verify(ctx, name, std::move(password));
  if (!account.Ok()) {
    cancel();
    http::PlainError(w, account.error().Message(), 500);
    co_return;
  }
  // The outer result failing is a store error; an empty inner value means wrong credentials. The
  // failure is counted before the reply, and if it cannot be counted the reply is 500 instead of
  // the form.
  if (!*account) {
    auto counted = co_await Throttle->RecordFailure(ctx, name, address);
    cancel();
    if (!counted.Ok()) {
      http::PlainError(w, counted.error().Message(), 500);
      co_return;
    }
    form(w, r, 401, std::move(name), std::move(next), kWrongCredentials);
    co_return;
  }
  auto& [id, normalized] = **account;
  // A store error here ends the request before any session is started.
  if (core::Error err = co_await Throttle->RecordSuccess(ctx, normalized)) {
    cancel();
    http::PlainError(w, err.Message(), 500);
    co_return;
  }
  // A session the browser already had ends: a sign-in always gets a token
  // that nobody could have known before.
  if (const auth::Viewer* v = auth::ViewerOf(r); v != nullptr && !v->Token.empty()) {
    Access->Forget(v->Token);
    (void)co_await Access->SessionStore()->End(ctx, v->Token);
  }
  auto token = co_await Access->SessionStore()->Start(ctx, id);
  cancel();
  if (!token.Ok()) {
    http::PlainError(w, token.error().Message(), 500);
    co_return;
  }
  Access->NoteAccountsExist();
  w.Headers().Add("Set-Cookie", cookie(*token, false));
  // A 303 makes the browser fetch the target with GET, so reloading that page does not post the
  // password again.
  w.Headers().Set("Location", auth::SafeNext(next, Site ? &*Site : nullptr));
  w.WriteHeader(303);
}

Task<void> SignInRoutes::SignOut(ResponseWriter& w, Request& r) const {
  const auth::Viewer* v = auth::ViewerOf(r);
  // With no session there is nothing to end: the form is not read, and the request goes straight
  // to the cleared cookie and the redirect.
  if (v != nullptr && !v->Token.empty()) {
    auto f = co_await http::ReadForm(r, kMaxSignInForm);
    if (!f.Ok()) {
      http::PlainError(w, "invalid form", 400);
      co_return;
    }
    if (!auth::Sessions::CheckFormToken(v->Token, f->Get(auth::kFormTokenField))) {
      co_await Refuse(w, r, auth::Refusal::kFormExpired);
      co_return;
    }
    auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
    // Runs before the store is asked, so it has taken effect even when End fails and the reply is
    // 500.
    Access->Forget(v->Token);
    core::Error err = co_await Access->SessionStore()->End(ctx, v->Token);
    cancel();
    if (err) {
      http::PlainError(w, err.Message(), 500);
      co_return;
    }
  }
  w.Headers().Add("Set-Cookie", cookie("", true));
  w.Headers().Set("Location", std::string(auth::kDefaultNext));
  w.WriteHeader(303);
}

Task<void> SignInRoutes::Refuse(ResponseWriter& w, const Request& r, auth::Refusal why) const {
  PageData data;
  data.entries.reserve(4);
  data.entries.emplace_back("ContentTemplate", "content_refused");
  // Any reason other than kSignInRequired is shown as "expired", so a new Refusal value needs a
  // case here.
  data.entries.emplace_back("Why", why == auth::Refusal::kSignInRequired ? "signin" : "expired");
  data.entries.emplace_back("Back", auth::ReturnTarget(r));
  data.entries.emplace_back("Year", CurrentYear());
  Renderer->RenderWhole(w, r, "layout", std::move(data), 403);
  co_return;
}

void SignInRoutes::Register(http::Router& router, std::shared_ptr<const SignInRoutes> routes) {
  using Method = Task<void> (SignInRoutes::*)(ResponseWriter&, Request&) const;
  // Each handler holds its own copy of the shared_ptr, which keeps the object alive for the Task's
  // use of it. The inner lambda is not a coroutine: it calls the member and hands back the Task,
  // so its captures are not read after it returns.
  auto bind = [routes](Method m) -> http::Handler {
    return routes->Access->Page(
        [routes, m](ResponseWriter& w, Request& r) { return ((*routes).*m)(w, r); });
  };
  router.Handle("/signin", http::MethodGate({{"GET", bind(&SignInRoutes::SignInForm)},
                                             {"POST", bind(&SignInRoutes::SignIn)}}));
  router.Handle("/signout", http::MethodGate({{"POST", bind(&SignInRoutes::SignOut)}}));
}

}  // namespace veldrin::handlers
