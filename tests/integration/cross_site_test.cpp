// Posts that another site's page makes a browser send, against the service
// as a user runs it: the real executable, a database of each test's own, raw
// HTTP on loopback with the fields a browser would write. A refused post
// changes nothing; a post with no browser fields, or from this site, works
// as before; every HTML page carries its security fields.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/test_client.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::ServiceProcess;
using testpg::Admin;

const std::string kBinary = VELDRIN_BINARY;
const std::string kSource = VELDRIN_SOURCE_DIR;
constexpr const char* kPolicy =
    "default-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'";
constexpr const char* kRefused = "403 forbidden: cross-site request\n";

class CrossSite : public testing::ServiceTest {
 protected:
  // One request on a new connection with the given Host (none when empty)
  // and extra fields ("Name: value\r\n" each).
  http::testing::RawReply Send(const std::string& method, const std::string& target,
                               const std::string& host, const std::string& fields,
                               const std::string& type = "", const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) raw += "Host: " + host + "\r\n";
    raw += fields;
    if (!type.empty()) raw += "Content-Type: " + type + "\r\n";
    if (method != "GET" && method != "HEAD")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    http::testing::Conn c(port_);
    EXPECT_TRUE(c.Send(raw + "Connection: close\r\n\r\n" + body));
    auto r = c.ReadReply(method == "HEAD", 10s);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(http::testing::RawReply{});
  }

  int64_t Insert(const std::string& q) {
    return std::stoll(Admin(
        "INSERT INTO qa_pairs(question, answer) VALUES ('" + q + "', 'a') RETURNING id", dsn_));
  }
  int Count(const std::string& where) { return ServiceTest::Count("qa_pairs", where); }
};

struct Case {
  const char* name;
  std::string host;    // the request's Host; "self" stands for the service's own
  std::string fields;  // browser fields, "Name: value\r\n" each
  bool refused;
};

std::string hostOf(const std::string& host, const std::string& self) {
  return host == "self" ? self : host;
}

// Every unsafe route, through every case: the refusal is whole (status,
// text, nothing stored, nothing deleted, nothing relayed) and the request
// log still has its line; what passes works as before.
TEST_F(CrossSite, ForeignPostsAreRefusedAndChangeNothing) {
  Start();
  const std::string self = Self();
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"neither field", "self", "", false},
      {"fetch same-origin", "self", "Sec-Fetch-Site: same-origin\r\n", false},
      {"fetch none", "self", "Sec-Fetch-Site: none\r\n", false},
      {"fetch same-site", "self", "Sec-Fetch-Site: same-site\r\n", true},
      {"fetch cross-site", "self", "Sec-Fetch-Site: cross-site\r\n", true},
      {"origin same", "self", "Origin: http://" + self + "\r\n", false},
      {"origin host in capitals", "LOCALHOST:" + port, "Origin: http://localhost:" + port + "\r\n",
       false},
      {"origin default port, Host with it", "kb.example:80", "Origin: http://kb.example\r\n",
       false},
      {"origin default port, Host without", "kb.example", "Origin: http://kb.example\r\n", false},
      {"https origin through a TLS proxy", "kb.example", "Origin: https://kb.example\r\n", false},
      {"https origin, Host on port 80", "kb.example:80", "Origin: https://kb.example\r\n", true},
      {"origin other host", "self", "Origin: http://evil.example:" + port + "\r\n", true},
      {"origin other port", "self",
       "Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", true},
      {"origin null", "self", "Origin: null\r\n", true},
      {"origin unparsable", "self", "Origin: http://" + self + "/path\r\n", true},
      {"origin of another scheme", "self", "Origin: ftp://" + self + "\r\n", true},
      {"fetch same-origin beside a foreign origin", "self",
       "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string host = hostOf(c.host, self);
    const std::string what = std::string(c.name) + " (Host " + host + ")";
    std::string tag = "q" + std::to_string(n++);

    // Deleting a pair.
    int64_t id = Insert(tag + "-kept");
    std::string target = "/qa/delete?id=" + std::to_string(id);
    auto del = Send("POST", target, host, c.fields, "application/x-www-form-urlencoded");
    EXPECT_EQ(Count("id = " + std::to_string(id)), c.refused ? 1 : 0) << what;
    // Adding one.
    auto add = Send("POST", "/qa/create", host, c.fields, "application/x-www-form-urlencoded",
                    "question=" + tag + "-new&answer=a");
    EXPECT_EQ(Count("question = '" + tag + "-new'"), c.refused ? 0 : 1) << what;
    // Asking a question (the relay fails with 502 when it is reached).
    auto ask =
        Send("POST", "/api/ask", host, c.fields, "application/json", R"({"question":"why"})");

    if (c.refused) {
      for (const auto* r : {&del, &add, &ask}) {
        EXPECT_EQ(r->code, 403) << what;
        EXPECT_EQ(r->body, kRefused) << what;
        EXPECT_EQ(r->Field("Content-Type"), "text/plain; charset=utf-8") << what;
        EXPECT_EQ(r->Field("X-Content-Type-Options"), "nosniff") << what;
      }
      EXPECT_TRUE(svc_->WaitForLine("POST " + target + " ", 5s)) << what << " has no log line";
    } else {
      EXPECT_EQ(del.code, 303) << what << ": " << del.body;
      EXPECT_EQ(add.code, 303) << what << ": " << add.body;
      EXPECT_EQ(ask.code, 502) << what << ": " << ask.body;
      EXPECT_EQ(ask.body, "{\"error\":\"flask service unavailable\"}\n") << what;
    }
  }
}

// Reading is never refused, whatever the browser says of the page that led
// to it.
TEST_F(CrossSite, SafeMethodsAreServedFromAnywhere) {
  Start();
  int64_t id = Insert("shown");
  const std::string target = "/qa/delete?id=" + std::to_string(id);
  for (const char* fields :
       {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
    auto get = Send("GET", target, Self(), fields);
    EXPECT_EQ(get.code, 200) << fields;
    EXPECT_NE(get.body.find("shown"), std::string::npos) << fields;
    EXPECT_EQ(Send("HEAD", "/qa", Self(), fields).code, 200) << fields;
  }
  // A method spelled in lower case is not GET: it is checked, then refused
  // as unknown by the route's own rules only when it passes.
  auto lower = Send("get", target, Self(), "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(lower.code, 403);
  EXPECT_EQ(lower.body, kRefused);
  EXPECT_EQ(Count("id = " + std::to_string(id)), 1);
}

// Behind a proxy that rewrites Host, the configured public origin is the
// site: an Origin equal to it passes, and the Host no longer counts.
TEST_F(CrossSite, APublicURLNamesTheSiteBehindAProxy) {
  Start({{"PUBLIC_URL", "https://kb.example"}});
  EXPECT_TRUE(svc_->WaitForLine(
      "config loaded: port=" + std::to_string(port_) + " flask=http://127.0.0.1:", 1s));
  int64_t id = Insert("kept");
  const std::string target = "/qa/delete?id=" + std::to_string(id);
  auto other = Send("POST", target, Self(), "Origin: http://" + Self() + "\r\n");
  EXPECT_EQ(other.code, 403);
  EXPECT_EQ(other.body, kRefused);
  EXPECT_EQ(Count("id = " + std::to_string(id)), 1);
  auto plain = Send("POST", target, Self(), "Origin: http://kb.example\r\n");
  EXPECT_EQ(plain.code, 403) << "the scheme is part of the site";
  EXPECT_EQ(Count("id = " + std::to_string(id)), 1);
  auto site = Send("POST", target, Self(), "Origin: https://kb.example\r\n");
  EXPECT_EQ(site.code, 303) << site.body;
  EXPECT_EQ(Count("id = " + std::to_string(id)), 0);
}

// A PUBLIC_URL that is no origin stops start-up with one clear line, before
// anything else is tried.
TEST_F(CrossSite, AnInvalidPublicURLStopsStartUp) {
  for (const char* bad : {"kb.example", "https://kb.example/wiki", "ftp://kb.example"}) {
    ServiceProcess svc(
        kBinary, kSource,
        {{"DATABASE_URL", dsn_}, {"PORT", std::to_string(FreePort())}, {"PUBLIC_URL", bad}});
    EXPECT_EQ(svc.Wait(20s), 1) << bad;
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 2u) << svc.RawLog();
    EXPECT_EQ(lines[1], std::string("PUBLIC_URL error: ") + bad +
                            ": not an http or https origin such as https://kb.example (a scheme, "
                            "a host and an optional port; no user, path, query or fragment)");
  }
}

// Every HTML page carries the policy, nosniff and the referrer rule; the
// relay's replies carry nosniff, success and failure alike.
TEST_F(CrossSite, EveryPageCarriesItsSecurityFields) {
  Start();
  int64_t id = Insert("q");
  // Enough pairs that the list page goes out in blocks.
  Admin(
      "INSERT INTO qa_pairs(question, answer) SELECT 'big ' || i, repeat('x', 2000) "
      "FROM generate_series(1, 40) AS i",
      dsn_);
  const std::string sid = std::to_string(id);
  for (const std::string& target :
       std::vector<std::string>{"/", "/qa", "/qa?page_size=100", "/qa/create", "/qa/edit?id=" + sid,
                                "/qa/delete?id=" + sid, "/ask"}) {
    // The management pages answer GET and POST only.
    bool has_head = target.rfind("/qa/", 0) != 0;
    for (const char* method : {"GET", "HEAD"}) {
      if (!has_head && std::string(method) == "HEAD") continue;
      auto r = Send(method, target, Self(), "");
      EXPECT_EQ(r.code, 200) << method << " " << target;
      EXPECT_EQ(r.Field("Content-Type"), "text/html; charset=utf-8") << target;
      EXPECT_EQ(r.Field("Content-Security-Policy"), kPolicy) << method << " " << target;
      EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff") << method << " " << target;
      EXPECT_EQ(r.Field("Referrer-Policy"), "same-origin") << method << " " << target;
      if (target == "/qa?page_size=100" && std::string(method) == "GET") {
        EXPECT_GT(r.body.size(), size_t{64} << 10);
        EXPECT_EQ(r.Field("Transfer-Encoding"), "chunked") << "the page went out in blocks";
      }
    }
  }
  // A form shown again with its error is a page too.
  auto refused = Send("POST", "/qa/create", Self(), "", "application/x-www-form-urlencoded",
                      "question=&answer=");
  EXPECT_EQ(refused.Field("Content-Security-Policy"), kPolicy) << refused.code;

  const struct {
    const char* method;
    const char* body;
    int code;
  } asks[] = {{"POST", R"({"question":"why"})", 502}, {"POST", "not json", 400}, {"GET", "", 405}};
  for (const auto& a : asks) {
    auto r = Send(a.method, "/api/ask", Self(), "", "application/json", a.body);
    EXPECT_EQ(r.code, a.code) << a.body;
    EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff") << a.body;
  }
}

}  // namespace
}  // namespace veldrin
