// Signing in, against the service as a user runs it: the real executable, a
// database of each test's own (an account closes the pages of everything
// that uses its database), raw HTTP on loopback. Accounts are written
// straight into the table with the cheapest hash cost, which the service
// verifies like any other. What is shown: the pages open with no account and
// closed once one exists; signing in and out; sessions that end; where a
// sign-in sends the browser; form tokens; cross-site posts of a signed-in
// browser; the reading pages closed when so configured; failed sign-ins
// slowed down per name and per address; and hostile heads and bodies, each
// answered with a clear error while the service goes on serving.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/password.hpp"
#include "lib/http/test_client.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
using http::testing::RawReply;
using testing::Between;
using testing::FreePort;
using testing::PercentEncode;
using testing::ServiceProcess;
using testing::ServiceTest;
using testing::Session;
using testpg::Admin;

const std::string kBinary = VELDRIN_BINARY;
const std::string kSource = VELDRIN_SOURCE_DIR;
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kCrossSite = "403 forbidden: cross-site request\n";
constexpr const char* kSignInRequired = "Sign in to do this";
constexpr const char* kFormExpired = "This form has expired";
constexpr const char* kWrong = "Wrong name or password.";
const std::string kAdaPassword = "correct horse battery";

class SignIn : public ServiceTest {
 protected:
  RawReply PostSignIn(const std::string& name, const std::string& password,
                      const std::string& next = "", const std::string& fields = "") {
    std::string body = "username=" + name + "&password=" + PercentEncode(password);
    if (!next.empty()) body += "&next=" + next;
    return Send("POST", "/signin", fields, kForm, body);
  }

  int64_t Insert(const std::string& q) {
    return std::stoll(Admin(
        "INSERT INTO qa_pairs(question, answer) VALUES ('" + q + "', 'a') RETURNING id", dsn_));
  }
  // The pair's question and answer, or "" when it is gone.
  std::string Pair(int64_t id) {
    return Admin("SELECT question || '|' || answer FROM qa_pairs WHERE id = " + std::to_string(id),
                 dsn_);
  }
};

// With no account every page is open as before and carries no sign-in
// markup; once one account exists the management pages are closed: a GET is
// sent to sign in and come back (its path and query escaped into next), a
// post is refused with a page and changes nothing. The reading pages stay
// open and offer a way to sign in.
TEST_F(SignIn, PagesOpenWithoutAccountsAndClosedOnceOneExists) {
  Start();
  int64_t kept = Insert("kept");
  const std::string id = std::to_string(kept);
  const std::vector<std::string> reading = {"/", "/qa", "/qa?search=a%20b&page=1", "/ask"};
  struct Managed {
    std::string target;
    std::string next;  // the escaped next of the redirect once closed
  };
  const std::vector<Managed> managed = {
      {"/qa/create", "/qa/create"},
      {"/qa/edit?id=" + id, "/qa/edit%3Fid%3D" + id},
      {"/qa/delete?id=" + id, "/qa/delete%3Fid%3D" + id},
      {"/qa/edit?id=" + id + "&x=%20a%26b", "/qa/edit%3Fid%3D" + id + "%26x%3D%2520a%2526b"},
  };
  for (const auto& t : reading) {
    auto r = Send("GET", t);
    EXPECT_EQ(r.code, 200) << t;
    EXPECT_EQ(r.body.find("csrf_token"), std::string::npos) << t;
    EXPECT_EQ(r.body.find("/signin"), std::string::npos) << t;
  }
  for (const auto& m : managed) {
    auto r = Send("GET", m.target);
    EXPECT_EQ(r.code, 200) << m.target;
    EXPECT_EQ(r.body.find("csrf_token"), std::string::npos) << m.target;
    EXPECT_EQ(r.body.find("/signin"), std::string::npos) << m.target;
  }
  // The posts work without any token.
  int64_t gone = Insert("gone");
  EXPECT_EQ(Send("POST", "/qa/create", "", kForm, "question=added&answer=b").code, 303);
  EXPECT_EQ(Count("qa_pairs", "question = 'added'"), 1);
  EXPECT_EQ(Send("POST", "/qa/edit?id=" + id, "", kForm, "question=kept&answer=edited").code, 303);
  EXPECT_EQ(Pair(kept), "kept|edited");
  EXPECT_EQ(Send("POST", "/qa/delete?id=" + std::to_string(gone), "", kForm, "").code, 303);
  EXPECT_EQ(Pair(gone), "");

  AddAccount("ada", kAdaPassword);
  for (const auto& m : managed) {
    auto r = Send("GET", m.target);
    EXPECT_EQ(r.code, 303) << m.target;
    EXPECT_EQ(r.Field("Location"), "/signin?next=" + m.next) << m.target;
  }
  const struct {
    std::string target;
    std::string body;
  } posts[] = {{"/qa/create", "question=late&answer=b"},
               {"/qa/edit?id=" + id, "question=changed&answer=changed"},
               {"/qa/delete?id=" + id, ""}};
  for (const auto& p : posts) {
    auto r = Send("POST", p.target, "", kForm, p.body);
    EXPECT_EQ(r.code, 403) << p.target;
    EXPECT_NE(r.body.find(kSignInRequired), std::string::npos) << p.target;
    EXPECT_EQ(r.Field("Content-Type"), "text/html; charset=utf-8") << p.target;
  }
  EXPECT_EQ(Pair(kept), "kept|edited");
  EXPECT_EQ(Count("qa_pairs", "question = 'late'"), 0);
  for (const auto& t : reading) {
    auto r = Send("GET", t);
    EXPECT_EQ(r.code, 200) << t;
    EXPECT_NE(r.body.find("href=\"/signin?next="), std::string::npos) << t;
    EXPECT_EQ(r.body.find("csrf_token"), std::string::npos) << t;
  }
}

// The right password: the cookie exactly, 303 to next, then the management
// pages work with the cookie and the form token, and the header names the
// account. A wrong password and an unknown name get the same 401 page.
TEST_F(SignIn, RightPasswordSignsInAndWrongOnesGetOneAnswer) {
  Start();
  AddAccount("ada", kAdaPassword);
  int64_t id = Insert("kept");
  const std::string sid = std::to_string(id);

  auto ok = PostSignIn("ada", kAdaPassword, PercentEncode("/qa/edit?id=" + sid));
  ASSERT_EQ(ok.code, 303) << ok.body;
  EXPECT_EQ(ok.Field("Location"), "/qa/edit?id=" + sid);
  EXPECT_TRUE(std::regex_match(ok.Field("Set-Cookie"),
                               std::regex("veldrin_session=[0-9a-f]{64}; Path=/; HttpOnly; "
                                          "SameSite=Lax")))
      << ok.Field("Set-Cookie");
  Session s;
  s.token = Between(ok.Field("Set-Cookie"), "veldrin_session=", ';');
  auto edit = Send("GET", "/qa/edit?id=" + sid, s.Cookie());
  ASSERT_EQ(edit.code, 200) << edit.body;
  EXPECT_NE(edit.body.find("Signed in as <strong>ada</strong>"), std::string::npos);
  s.form_token = Between(edit.body, "name=\"csrf_token\" value=\"", '"');
  ASSERT_EQ(s.form_token.size(), 64u);
  EXPECT_EQ(s.form_token.find(s.token), std::string::npos) << "the form token is not the cookie";
  const std::string tok = "csrf_token=" + s.form_token;

  EXPECT_EQ(Send("POST", "/qa/create", s.Cookie(), kForm, "question=new&answer=x&" + tok).code,
            303);
  EXPECT_EQ(Count("qa_pairs", "question = 'new' AND answer = 'x'"), 1);
  EXPECT_EQ(
      Send("POST", "/qa/edit?id=" + sid, s.Cookie(), kForm, tok + "&question=q2&answer=a2").code,
      303);
  EXPECT_EQ(Pair(id), "q2|a2");
  EXPECT_EQ(Send("POST", "/qa/delete?id=" + sid, s.Cookie(), kForm, tok).code, 303);
  EXPECT_EQ(Pair(id), "");
  EXPECT_EQ(Count("accounts", "name = 'ada' AND last_sign_in IS NOT NULL"), 1);

  // Same length, so that the forms shown again differ in nothing.
  auto wrong = PostSignIn("ada", "not the password");
  auto unknown = PostSignIn("bob", kAdaPassword);
  for (const auto* r : {&wrong, &unknown}) {
    EXPECT_EQ(r->code, 401);
    EXPECT_FALSE(r->HasField("Set-Cookie"));
    EXPECT_NE(r->body.find(kWrong), std::string::npos);
  }
  std::string a = wrong.body, b = unknown.body;
  a.replace(a.find("value=\"ada\""), 11, "value=\"NAME\"");
  b.replace(b.find("value=\"bob\""), 11, "value=\"NAME\"");
  EXPECT_EQ(a, b);
}

// Five failures of one name (from five addresses), or from one address (of
// five names), and the next attempt gets 429 with Retry-After, the right
// password too. Without trusted proxies, X-Forwarded-For counts for nothing
// and every attempt is the peer's.
TEST_F(SignIn, FailedSignInsAreSlowedDownPerNameAndPerAddress) {
  Start({{"TRUSTED_PROXIES", "127.0.0.1"}});
  AddAccount("ada", kAdaPassword);
  const struct {
    const char* name;
    bool same_name;     // the five failures are of "ada", else of five names
    bool same_address;  // they come from one forwarded address, else five
  } cases[] = {{"per name", true, false}, {"per address", false, true}};
  for (const auto& c : cases) {
    Admin("DELETE FROM signin_failures", dsn_);
    auto from = [&](int i) {
      return "X-Forwarded-For: 203.0.113." + std::to_string(c.same_address ? 1 : 10 + i) + "\r\n";
    };
    for (int i = 0; i < 5; i++) {
      std::string name = c.same_name ? "ada" : "guess" + std::to_string(i);
      auto r = PostSignIn(name, "wrong password " + std::to_string(i), "", from(i));
      EXPECT_EQ(r.code, 401) << c.name << " attempt " << i;
    }
    // The right password of ada, from the blocked address or as the blocked
    // name.
    auto held = PostSignIn("ada", kAdaPassword, "", from(c.same_address ? 0 : 99));
    EXPECT_EQ(held.code, 429) << c.name;
    EXPECT_FALSE(held.HasField("Set-Cookie")) << c.name;
    const std::string after = held.Field("Retry-After");
    ASSERT_TRUE(std::regex_match(after, std::regex("[0-9]+"))) << c.name << ": " << after;
    EXPECT_GT(std::stoi(after), 0) << c.name;
    EXPECT_LE(std::stoi(after), 60) << c.name;
    EXPECT_NE(held.body.find("Too many failed sign-ins. Try again in 1 minute."), std::string::npos)
        << c.name;
    if (c.same_address) {
      // Another address still signs ada in.
      EXPECT_EQ(PostSignIn("ada", kAdaPassword, "", "X-Forwarded-For: 203.0.113.2\r\n").code, 303)
          << c.name;
    }
  }
}

// Without trusted proxies the peer is the client, whatever X-Forwarded-For
// says: five failures under five forwarded addresses block the peer.
TEST_F(SignIn, ForwardedAddressesCountOnlyFromTrustedProxies) {
  Start();
  AddAccount("ada", kAdaPassword);
  for (int i = 0; i < 5; i++) {
    auto r = PostSignIn("guess" + std::to_string(i), "wrong password", "",
                        "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n");
    EXPECT_EQ(r.code, 401) << i;
  }
  EXPECT_EQ(PostSignIn("ada", kAdaPassword, "", "X-Forwarded-For: 198.51.100.200\r\n").code, 429);
  EXPECT_EQ(Count("signin_failures", "kind = 'address' AND key = '127.0.0.1'"), 1);
}

// A session unused for 13 hours, or started 8 days ago, is over: the
// browser is signed out and its posts are refused, at once, even just after
// a page that only shows who is signed in has looked the session up.
TEST_F(SignIn, AnExpiredSessionIsSignedOut) {
  Start();
  AddAccount("ada", kAdaPassword);
  int64_t id = Insert("kept");
  const std::string target = "/qa/delete?id=" + std::to_string(id);
  for (const char* aging :
       {"last_used = now() - interval '13 hours'", "created_at = now() - interval '8 days'"}) {
    Session s = SignInAs("ada", kAdaPassword);
    ASSERT_EQ(Send("GET", target, s.Cookie()).code, 200) << aging;
    // The list's header may recall the session for a second; no door does.
    ASSERT_NE(Send("GET", "/qa", s.Cookie()).body.find("Signed in as"), std::string::npos);
    Admin(std::string("UPDATE sessions SET ") + aging, dsn_);
    auto get = Send("GET", target, s.Cookie());
    EXPECT_EQ(get.code, 303) << aging;
    EXPECT_EQ(get.Field("Location"), "/signin?next=/qa/delete%3Fid%3D" + std::to_string(id));
    auto post = Send("POST", target, s.Cookie(), kForm, "csrf_token=" + s.form_token);
    EXPECT_EQ(post.code, 403) << aging;
    EXPECT_NE(post.body.find(kSignInRequired), std::string::npos) << aging;
    EXPECT_EQ(Pair(id), "kept|a") << aging;
  }
}

// Signing out ends the session on the server: the old cookie, sent again,
// no longer signs anyone in. Without its form token, sign-out is refused
// and the session goes on.
TEST_F(SignIn, SignOutEndsTheSessionOnTheServer) {
  Start();
  AddAccount("ada", kAdaPassword);
  Session s = SignInAs("ada", kAdaPassword);
  ASSERT_EQ(Count("sessions"), 1);

  auto refused = Send("POST", "/signout", s.Cookie(), kForm, "");
  EXPECT_EQ(refused.code, 403);
  EXPECT_NE(refused.body.find(kFormExpired), std::string::npos);
  EXPECT_EQ(Send("GET", "/qa/create", s.Cookie()).code, 200);

  auto out = Send("POST", "/signout", s.Cookie(), kForm, "csrf_token=" + s.form_token);
  EXPECT_EQ(out.code, 303);
  EXPECT_EQ(out.Field("Location"), "/qa");
  EXPECT_EQ(out.Field("Set-Cookie"), "veldrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Send("GET", "/qa/create", s.Cookie()).code, 303);
  auto page = Send("GET", "/qa", s.Cookie());
  EXPECT_EQ(page.body.find("Signed in as"), std::string::npos);
  EXPECT_EQ(page.body.find("csrf_token"), std::string::npos);
}

// Where a sign-in sends the browser: a local next as given, anything that a
// browser reads as another site /qa. With PUBLIC_URL, an absolute next of
// exactly that origin is honoured (as its local part).
TEST_F(SignIn, NextGoesOnlyToThisSite) {
  const struct {
    const char* next;  // as the form carries it, before encoding
    const char* plain;
    const char* with_public_url;
  } cases[] = {
      {"/qa/edit?id=7", "/qa/edit?id=7", "/qa/edit?id=7"},
      {"/", "/", "/"},
      {"//evil.example/x", "/qa", "/qa"},
      {"///evil.example", "/qa", "/qa"},
      {"https://evil.example/", "/qa", "/qa"},
      {"\\\\evil.example", "/qa", "/qa"},
      {"/\\evil.example", "/qa", "/qa"},
      {"/qa\\..\\x", "/qa", "/qa"},
      {" /qa/create", "/qa", "/qa"},
      {"/qa/create\r\nSet-Cookie: x=1", "/qa", "/qa"},
      {"javascript:alert(1)", "/qa", "/qa"},
      {"qa/create", "/qa", "/qa"},
      {"https://kb.example/qa/create?id=1", "/qa", "/qa/create?id=1"},
      {"https://kb.example", "/qa", "/qa"},
      {"http://kb.example/qa/create", "/qa", "/qa"},
      {"https://kb.example:8443/qa/create", "/qa", "/qa"},
      {"https://kb.example.evil.example/qa", "/qa", "/qa"},
      {"https://kb.example//evil.example", "/qa", "/qa"},
  };
  for (bool public_url : {false, true}) {
    if (public_url) {
      Start({{"PUBLIC_URL", "https://kb.example"}});
    } else {
      Start();
      AddAccount("ada", kAdaPassword);
    }
    for (const auto& c : cases) {
      const std::string want = public_url ? c.with_public_url : c.plain;
      auto r = PostSignIn("ada", kAdaPassword, PercentEncode(c.next));
      EXPECT_EQ(r.code, 303) << c.next;
      EXPECT_EQ(r.Field("Location"), want) << c.next << (public_url ? " with PUBLIC_URL" : "");
      // The form keeps only a safe next for its hidden field.
      auto form = Send("GET", "/signin?next=" + PercentEncode(c.next));
      EXPECT_EQ(form.code, 200) << c.next;
      EXPECT_EQ(Between(form.body, "name=\"next\" value=\"", '"'), want) << c.next;
    }
  }
}

// A signed-in post must carry its own session's form token in its
// URL-encoded body: none, another session's, one in the query or in a body
// of another type are refused with the page and change nothing.
TEST_F(SignIn, APostWithoutItsSessionsTokenChangesNothing) {
  Start();
  AddAccount("ada", kAdaPassword);
  AddAccount("bob", "bob's long password");
  Session ada = SignInAs("ada", kAdaPassword);
  Session ada2 = SignInAs("ada", kAdaPassword);
  Session bob = SignInAs("bob", "bob's long password");
  ASSERT_NE(ada.form_token, ada2.form_token);
  ASSERT_NE(ada.form_token, bob.form_token);
  int64_t id = Insert("kept");
  const std::string sid = std::to_string(id);
  const struct {
    const char* name;
    std::string query;  // added to the target
    std::string type;
    std::string token;  // the body's token field
  } cases[] = {
      {"no token", "", kForm, ""},
      {"empty token", "", kForm, "csrf_token="},
      {"bob's token", "", kForm, "csrf_token=" + bob.form_token},
      {"another session's of ada", "", kForm, "csrf_token=" + ada2.form_token},
      {"the cookie as token", "", kForm, "csrf_token=" + ada.token},
      {"token in the query", "&csrf_token=" + ada.form_token, kForm, ""},
      {"token in a body of another type", "", "text/plain", "csrf_token=" + ada.form_token},
      {"token cut short", "", kForm, "csrf_token=" + ada.form_token.substr(0, 63)},
  };
  for (const auto& c : cases) {
    const std::string sep = c.token.empty() ? "" : "&";
    const struct {
      std::string target, body;
    } posts[] = {
        {"/qa/create?x=1" + c.query, c.token + sep + "question=late&answer=b"},
        {"/qa/edit?id=" + sid + c.query, c.token + sep + "question=changed&answer=c"},
        {"/qa/delete?id=" + sid + c.query, c.token},
    };
    for (const auto& p : posts) {
      auto r = Send("POST", p.target, ada.Cookie(), c.type, p.body);
      EXPECT_EQ(r.code, 403) << c.name << ": " << p.target;
      EXPECT_NE(r.body.find(kFormExpired), std::string::npos) << c.name << ": " << p.target;
    }
    EXPECT_EQ(Pair(id), "kept|a") << c.name;
    EXPECT_EQ(Count("qa_pairs"), 1) << c.name;
  }
  // Each session's own token works for it.
  for (const Session* s : {&ada2, &bob}) {
    EXPECT_EQ(
        Send("POST", "/qa/create", s->Cookie(), kForm,
             "question=by-" + s->form_token.substr(0, 8) + "&answer=b&csrf_token=" + s->form_token)
            .code,
        303);
  }
  EXPECT_EQ(Count("qa_pairs"), 3);
}

// A signed-in browser's cookie rides along on another site's post: the
// cross-site check refuses it before the token matters, even with the right
// token, and sign-out is no exception.
TEST_F(SignIn, CrossSitePostsOfASignedInBrowserAreRefused) {
  Start();
  AddAccount("ada", kAdaPassword);
  Session s = SignInAs("ada", kAdaPassword);
  int64_t id = Insert("kept");
  const std::string tok = "csrf_token=" + s.form_token;
  for (const char* fields : {"Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                             "Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
    const std::string all = s.Cookie() + fields;
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"/qa/delete?id=" + std::to_string(id), tok},
             {"/qa/create", tok + "&question=evil&answer=x"},
             {"/signout", tok}}) {
      auto r = Send("POST", target, all, kForm, body);
      EXPECT_EQ(r.code, 403) << fields << target;
      EXPECT_EQ(r.body, kCrossSite) << fields << target;
    }
  }
  EXPECT_EQ(Pair(id), "kept|a");
  EXPECT_EQ(Count("qa_pairs"), 1);
  EXPECT_EQ(Count("sessions"), 1);
  // The same post from this site passes.
  auto same = Send("POST", "/qa/delete?id=" + std::to_string(id),
                   s.Cookie() + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + Self() + "\r\n",
                   kForm, tok);
  EXPECT_EQ(same.code, 303) << same.body;
  EXPECT_EQ(Pair(id), "");
}

// READ_REQUIRES_SIGNIN=1: with no account everything is open; once one
// exists, /qa and /ask send a browser to sign in and /api/ask answers 403
// JSON; signed in, all of it works again. The home page stays open.
TEST_F(SignIn, ReadingCanRequireSigningIn) {
  Start({{"READ_REQUIRES_SIGNIN", "1"}});
  const std::string ask = R"({"question":"why"})";
  EXPECT_EQ(Send("GET", "/qa").code, 200);
  EXPECT_EQ(Send("GET", "/ask").code, 200);
  EXPECT_EQ(Send("POST", "/api/ask", "", "application/json", ask).code, 502);

  AddAccount("ada", kAdaPassword);
  for (const std::string t : {"/qa", "/qa?search=x%20y", "/ask"}) {
    auto r = Send("GET", t);
    EXPECT_EQ(r.code, 303) << t;
    EXPECT_EQ(r.Field("Location"),
              t == "/qa?search=x%20y" ? "/signin?next=/qa%3Fsearch%3Dx%2520y" : "/signin?next=" + t)
        << t;
  }
  auto api = Send("POST", "/api/ask", "", "application/json", ask);
  EXPECT_EQ(api.code, 403);
  EXPECT_EQ(api.body, "{\"error\":\"sign in required\"}\n");
  EXPECT_EQ(api.Field("Content-Type"), "application/json");
  EXPECT_EQ(Send("GET", "/").code, 200);
  EXPECT_EQ(Send("GET", "/signin").code, 200);

  Session s = SignInAs("ada", kAdaPassword);
  EXPECT_EQ(Send("GET", "/qa", s.Cookie()).code, 200);
  EXPECT_EQ(Send("GET", "/ask", s.Cookie()).code, 200);
  auto relayed = Send("POST", "/api/ask", s.Cookie(), "application/json", ask);
  EXPECT_EQ(relayed.code, 502);
  EXPECT_EQ(relayed.body, "{\"error\":\"flask service unavailable\"}\n");
}

// COOKIE_SECURE=1: the session cookie, and the one that clears it, are for
// HTTPS only.
TEST_F(SignIn, SecureCookiesWhenConfigured) {
  Start({{"COOKIE_SECURE", "1"}});
  AddAccount("ada", kAdaPassword);
  auto in = PostSignIn("ada", kAdaPassword);
  ASSERT_EQ(in.code, 303);
  EXPECT_TRUE(std::regex_match(
      in.Field("Set-Cookie"),
      std::regex("veldrin_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Lax; Secure")))
      << in.Field("Set-Cookie");
  Session s = SignInAs("ada", kAdaPassword);
  auto out = Send("POST", "/signout", s.Cookie(), kForm, "csrf_token=" + s.form_token);
  EXPECT_EQ(out.Field("Set-Cookie"),
            "veldrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
}

// Hostile heads and bodies, with an account in place so that every cookie
// is read: each gets a clear reply (a cookie that is no live token counts as
// none), and the service goes on serving with no fault logged.
TEST_F(SignIn, HostileInputGetsClearRepliesAndTheServiceGoesOn) {
  Start();
  AddAccount("ada", kAdaPassword);
  Session s = SignInAs("ada", kAdaPassword);
  const std::string live = "veldrin_session=" + s.token;
  std::string bogus;  // well-formed tokens of no session
  for (int i = 0; i < 500; i++) {
    char t[65];
    snprintf(t, sizeof t, "%064x", i + 1);
    bogus += "veldrin_session=" + std::string(t) + "; ";
  }
  std::string upper = s.token;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string junk;
  for (int c = 0x80; c < 0xC0; c++) junk.push_back(static_cast<char>(c));
  std::string hundred;
  for (size_t at = 0, i = 0; i < 100; i++) {
    size_t end = at;
    for (int k = 0; k < 5; k++) end = bogus.find("; ", end) + 2;
    hundred += "Cookie: " + bogus.substr(at, end - at - 2) + "\r\n";
    at = end;
  }
  const std::string filler(64000, 'x');
  std::string near_limit;  // about 1 MiB of cookies, under the head limit
  for (int i = 0; i < 16; i++)
    near_limit += "Cookie: f" + std::to_string(i) + "=" + filler + "\r\n";

  const struct {
    const char* name;
    std::string cookies;  // whole fields, "Cookie: ...\r\n" each
    int code;             // for GET /qa/create: 200 signed in, 303 signed out
  } heads[] = {
      {"the live cookie", "Cookie: " + live + "\r\n", 200},
      {"live behind 64 KB of cookie", "Cookie: a=" + std::string(65000, 'y') + "; " + live + "\r\n",
       200},
      {"live after 1 MB of cookies", near_limit + "Cookie: " + live + "\r\n", 200},
      {"live behind one field of 70 KB",
       "Cookie: a=" + std::string(70000, 'y') + "; " + live + "\r\n", 200},
      {"a head past its limit", near_limit + "Cookie: g=" + filler + "; " + live + "\r\n", 431},
      {"64 non-hex characters", "Cookie: veldrin_session=" + std::string(64, 'z') + "\r\n", 303},
      {"upper-case hex of the live token", "Cookie: veldrin_session=" + upper + "\r\n", 303},
      {"binary junk", "Cookie: veldrin_session=" + junk + "\r\n", 303},
      {"quoted live token", "Cookie: veldrin_session=\"" + s.token + "\"\r\n", 303},
      {"empty and nameless", "Cookie: veldrin_session=; =; ;;; veldrin_session\r\n", 303},
      {"500 in one field, live last", "Cookie: " + bogus + live + "\r\n", 303},
      {"500 in one field, live first", "Cookie: " + live + "; " + bogus + "\r\n", 200},
      {"500 in 100 fields, live last", hundred + "Cookie: " + live + "\r\n", 303},
  };
  for (const auto& h : heads) {
    auto r = Send("GET", "/qa/create", h.cookies);
    EXPECT_EQ(r.code, h.code) << h.name;
    ExpectServing(h.name);
  }

  std::string many;
  for (int i = 0; i < 10000; i++) many += "f" + std::to_string(i) + "=v&";
  const std::string mib(1 << 20, 'a');
  const struct {
    const char* name;
    std::string target;
    std::string body;
    int code;
    std::string text;  // the start of the reply's body
  } forms[] = {
      {"10,000 fields", "/signin", many + "username=ada&password=" + PercentEncode(kAdaPassword),
       400, "invalid form"},
      {"65 fields", "/signin", many.substr(0, many.find("f63=")) + "username=ada&password=x", 400,
       "invalid form"},
      {"next of 2049 bytes", "/signin",
       "username=ada&password=" + PercentEncode(kAdaPassword) + "&next=/" + std::string(2048, 'a'),
       400, "invalid next"},
      {"next of 1 MiB in the body", "/signin",
       "username=ada&password=" + PercentEncode(kAdaPassword) + "&next=/" + mib, 400,
       "invalid form"},
      {"a body of 10 MiB", "/signin", "username=ada&password=x&next=/" + std::string(10 << 20, 'b'),
       400, "invalid form"},
      {"next of 2049 bytes in the query", "/signin?next=/" + std::string(2048, 'a'), "", 400,
       "invalid next"},
      {"next of 1 MiB in the query", "/signin?next=/" + mib, "", 400, "invalid next"},
      {"next of 2 MiB in the query", "/signin?next=/" + mib + mib, "", 431, ""},
  };
  for (const auto& f : forms) {
    std::string method = f.body.empty() ? "GET" : "POST";
    std::string raw = method + " " + f.target + " HTTP/1.1\r\nHost: " + Self() + "\r\n";
    if (method == "POST")
      raw += "Content-Type: " + std::string(kForm) +
             "\r\nContent-Length: " + std::to_string(f.body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + f.body;
    auto r = Exchange(raw);
    ASSERT_TRUE(r) << f.name;
    EXPECT_EQ(r->code, f.code) << f.name << ": " << r->body.substr(0, 200);
    EXPECT_EQ(r->body.substr(0, f.text.size()), f.text) << f.name;
    EXPECT_FALSE(r->HasField("Set-Cookie")) << f.name;
    ExpectServing(f.name);
  }
  EXPECT_EQ(Count("sessions"), 1) << "no hostile request signed anyone in";
}

}  // namespace
}  // namespace veldrin
