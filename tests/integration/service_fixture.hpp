// ServiceTest: the service as a user runs it, for tests of its pages: the
// real executable with the real templates, a database of each test's own
// (created and dropped around the test; an account closes the pages of
// everything that uses its database), raw HTTP on loopback. Accounts are
// written straight into the table with the cheapest hash cost, which the
// service verifies like any other. The test's tear-down checks that the
// service still runs and logged no handler fault.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/auth/password.hpp"
#include "lib/http/test_client.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin::testing {

// A signed-in browser: its session cookie and the form token its pages carry.
struct Session {
  std::string token;
  std::string form_token;
  std::string Cookie() const { return "Cookie: veldrin_session=" + token + "\r\n"; }
};

// Percent-encodes every byte but letters and digits, for a form or a query.
inline std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The text between `open` and the next `close` after it; "" when absent.
inline std::string Between(const std::string& s, const std::string& open, char close) {
  size_t at = s.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return s.substr(at, s.find(close, at) - at);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELDRIN_REQUIRE_PG();
    ASSERT_FALSE(auth::InitSodium());
    db_ = testpg::UniqueName("svc");
    testpg::Admin("CREATE DATABASE " + db_);
    dsn_ = "postgres://postgres@127.0.0.1:" + testpg::Port() + "/" + db_ + "?sslmode=disable";
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    if (svc_) {
      EXPECT_EQ(svc_->Wait(50ms), -1) << "the service ended\n" << svc_->RawLog();
      EXPECT_EQ(svc_->RawLog().find("handler fault"), std::string::npos) << svc_->RawLog();
    }
    svc_.reset();
    if (!db_.empty()) testpg::Admin("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  // Starts the service (which applies the schema script) with `env`; its
  // database is the test's (DATABASE_URL may add settings to dsn_), the
  // answer service's address a port nobody listens on.
  void Start(std::map<std::string, std::string> env = {}) {
    using namespace std::chrono_literals;
    svc_.reset();
    port_ = FreePort();
    env.emplace("DATABASE_URL", dsn_);  // the test's own unless given
    env["PORT"] = std::to_string(port_);
    env["FLASK_URL"] = "http://127.0.0.1:" + std::to_string(FreePort());
    svc_ = std::make_unique<ServiceProcess>(VELDRIN_BINARY, VELDRIN_SOURCE_DIR, env);
    ASSERT_TRUE(svc_->WaitForLine("web server listening on :" + std::to_string(port_), 20s))
        << svc_->RawLog();
    for (int i = 0; i < 100 && !http::testing::Conn(port_).Ok(); i++)
      std::this_thread::sleep_for(20ms);
  }

  // One request on a new connection, Host the service's own, with extra
  // fields ("Name: value\r\n" each).
  http::testing::RawReply Send(const std::string& method, const std::string& target,
                               const std::string& fields = "", const std::string& type = "",
                               const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + Self() + "\r\n" + fields;
    if (!type.empty()) raw += "Content-Type: " + type + "\r\n";
    if (method != "GET" && method != "HEAD")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto r = Exchange(raw + "Connection: close\r\n\r\n" + body, method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target.substr(0, 200);
    return r.value_or(http::testing::RawReply{});
  }

  // Sends `raw` on a new connection and reads one reply. The reply may come
  // before the request is all sent (a refusal of a long head or body): one
  // thread sends while this one reads, then the socket is shut, which ends
  // the sending whatever the server did with the rest.
  std::optional<http::testing::RawReply> Exchange(const std::string& raw, bool head = false) {
    using namespace std::chrono_literals;
    http::testing::Conn c(port_);
    if (!c.Ok()) return std::nullopt;
    std::thread writer([&] { c.Send(raw); });
    auto r = c.ReadReply(head, 60s);
    shutdown(c.fd(), SHUT_RDWR);
    writer.join();
    return r;
  }

  // The service still answers, and logged no fault.
  void ExpectServing(const std::string& after) {
    EXPECT_EQ(Send("GET", "/").code, 200) << "after " << after;
    EXPECT_EQ(svc_->RawLog().find("handler fault"), std::string::npos) << after;
  }

  void AddAccount(const std::string& name, const std::string& password) {
    auto hash = auth::HashPassword(password, auth::MinimalCost());
    ASSERT_TRUE(hash.Ok());
    testpg::Admin(
        "INSERT INTO accounts(name, password_hash) VALUES ('" + name + "', '" + *hash + "')", dsn_);
  }

  // Signs in and reads the form token off a page, as a browser would.
  Session SignInAs(const std::string& name, const std::string& password) {
    auto r = Send("POST", "/signin", "", "application/x-www-form-urlencoded",
                  "username=" + name + "&password=" + PercentEncode(password));
    EXPECT_EQ(r.code, 303) << r.body;
    Session s;
    s.token = Between(r.Field("Set-Cookie"), "veldrin_session=", ';');
    auto page = Send("GET", "/qa", s.Cookie());
    s.form_token = Between(page.body, "name=\"csrf_token\" value=\"", '"');
    EXPECT_EQ(s.form_token.size(), 64u) << page.body;
    return s;
  }

  // One value of the test's database ("" when none).
  std::string Query(const std::string& sql) { return testpg::Admin(sql, dsn_); }
  int Count(const std::string& table, const std::string& where = "true") {
    return std::stoi(Query("SELECT count(*) FROM " + table + " WHERE " + where));
  }
  std::string Self() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string db_, dsn_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
};

}  // namespace veldrin::testing
