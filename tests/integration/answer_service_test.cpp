// The answer service as the relay meets it: the real executable, a database
// of each test's own on the server of scripts/test_pg.sh, HTTP on loopback.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "lib/http/test_client.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::ServiceProcess;
using testpg::Admin;
using testpg::Env;

const std::string kBinary = VELDRIN_ANSWER_BINARY;
const std::string kSource = VELDRIN_SOURCE_DIR;

// A small support knowledge base: the pairs the threshold was chosen from.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"How do I reset my password?",
     "Open Settings, choose Account, then Reset password; a link is sent to your e-mail."},
    {"How do I change my e-mail address?", "Settings, Account, E-mail: type the new address."},
    {"Where can I download my invoices?", "Billing, Invoices: each month has a PDF."},
    {"How do I cancel my subscription?", "Billing, Plan, Cancel subscription."},
    {"What payment methods do you accept?", "Credit cards, SEPA direct debit, bank transfer."},
    {"How do I enable two-factor authentication?", "Settings, Security, Two-factor."},
    {"How do I delete my account?", "Settings, Account, Delete account; it cannot be undone."},
    {"Why was my account locked?", "After five failed sign-ins it locks for 15 minutes."},
    {"Is there a mobile app?", "Yes, for Android and iOS."},
    {"How do I change the language of the interface?", "Settings, Preferences, Language."},
    {"What is the maximum file size for uploads?", "Files up to 2 GB each."},
    {"How do I restore a deleted file?", "Trash, select the file, Restore."},
    {"How do I generate an API key?", "Settings, Developer, New API key."},
    {"Can I use the API with Python?", "Yes, with any HTTP client."},
    {"How do I upgrade my plan?", "Billing, Plan, Upgrade."},
};

// The service on a database of its own, made for the test and dropped after.
class AnswerService : public ::testing::Test {
 protected:
  void SetUp() override {
    VELDRIN_REQUIRE_PG();
    db_ = testpg::UniqueName("answer");
    Admin("CREATE DATABASE " + db_);
    dsn_ = "postgres://postgres@127.0.0.1:" + testpg::Port() + "/" + db_ + "?sslmode=disable";
    port_ = FreePort();
    svc_ = std::make_unique<ServiceProcess>(
        kBinary, kSource,
        std::map<std::string, std::string>{{"DATABASE_URL", dsn_},
                                           {"PORT", std::to_string(port_)}});
    ASSERT_TRUE(svc_->WaitForLine("answer service listening on :" + std::to_string(port_), 20s))
        << svc_->RawLog();
    conn_ = connectWhenUp();
    ASSERT_TRUE(conn_->Ok());
  }
  void TearDown() override {
    conn_.reset();
    svc_.reset();
    if (!db_.empty()) Admin("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  // The start-up line comes just before the bind: retry for up to 2 seconds.
  std::unique_ptr<http::testing::Conn> connectWhenUp() {
    auto c = std::make_unique<http::testing::Conn>(port_);
    for (int i = 0; i < 100 && !c->Ok(); i++) {
      std::this_thread::sleep_for(20ms);
      c = std::make_unique<http::testing::Conn>(port_);
    }
    return c;
  }

  std::string Sql(const std::string& sql) { return Admin(sql, dsn_); }

  // Stores kPairs; returns their ids by question.
  std::map<std::string, int64_t> Seed() {
    std::map<std::string, int64_t> ids;
    for (const auto& [q, a] : kPairs) {
      PGconn* c = PQconnectdb(dsn_.c_str());
      const char* params[] = {q.c_str(), a.c_str()};
      PGresult* r =
          PQexecParams(c, "INSERT INTO qa_pairs(question, answer) VALUES ($1, $2) RETURNING id", 2,
                       nullptr, params, nullptr, nullptr, 0);
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
      if (PQntuples(r) == 1) ids[q] = std::stoll(PQgetvalue(r, 0, 0));
      PQclear(r);
      PQfinish(c);
    }
    return ids;
  }

  http::testing::RawReply Request(const std::string& method, const std::string& path,
                                  const std::string& body,
                                  std::chrono::milliseconds timeout = 5000ms) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    EXPECT_TRUE(conn_->Send(req));
    auto r = conn_->ReadReply(false, timeout);
    EXPECT_TRUE(r) << method << " " << path << " " << body;
    return r.value_or(http::testing::RawReply{});
  }
  http::testing::RawReply Ask(const std::string& question) {
    boost::json::object o{{"question", question}};
    return Request("POST", "/generate-answer", boost::json::serialize(o));
  }

  std::string db_, dsn_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<http::testing::Conn> conn_;
};

boost::json::object parse(const http::testing::RawReply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  EXPECT_TRUE(v.is_object()) << r.body;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

std::vector<int64_t> relatedIds(const boost::json::object& o) {
  std::vector<int64_t> out;
  for (const auto& r : o.at("related").as_array()) {
    EXPECT_TRUE(r.as_object().at("question").is_string());
    out.push_back(r.as_object().at("id").as_int64());
  }
  return out;
}

TEST_F(AnswerService, FindsThePairAskedInManyWays) {
  auto ids = Seed();
  std::map<std::string, std::string> answers(kPairs.begin(), kPairs.end());
  struct Case {
    std::string question, want;
  } cases[] = {
      {"How do I reset my password?", "How do I reset my password?"},           // exact
      {"how do i reset my pasword", "How do I reset my password?"},             // misspelled
      {"How do I resett my pasword?", "How do I reset my password?"},           // two typos
      {"how can i change my password", "How do I reset my password?"},          // other words
      {"can I alter my e-mail address", "How do I change my e-mail address?"},  // a synonym
      {"how do I rseet my passwrod", "How do I reset my password?"},            // swapped letters
      {"is there an app for my phone", "Is there a mobile app?"},               // other words
      {"cancel subscription", "How do I cancel my subscription?"},              // short
      {"invoices", "Where can I download my invoices?"},                        // one word
      {"  two factor\n", "How do I enable two-factor authentication?"},         // short, blanks
  };
  for (const auto& c : cases) {
    auto r = Ask(c.question);
    ASSERT_EQ(r.code, 200) << c.question;
    EXPECT_EQ(r.Field("Content-Type"), "application/json");
    auto o = parse(r);
    ASSERT_TRUE(o.at("found").as_bool()) << c.question << ": " << r.body;
    EXPECT_EQ(o.at("id").as_int64(), ids[c.want]) << c.question << ": " << r.body;
    EXPECT_EQ(o.at("question").as_string(), c.want);
    EXPECT_EQ(o.at("answer").as_string(), answers[c.want]);
    double score = o.at("score").as_double();
    EXPECT_GT(score, 0) << c.question;
    EXPECT_LE(score, 1.0) << c.question;
    auto related = relatedIds(o);
    EXPECT_LE(related.size(), 3u);
    EXPECT_EQ(std::count(related.begin(), related.end(), ids[c.want]), 0) << r.body;
  }
  // The exact question scores highest, and its paraphrase lists the other
  // "change" questions as related.
  EXPECT_GT(parse(Ask("How do I reset my password?")).at("score").as_double(),
            parse(Ask("how do i reset my pasword")).at("score").as_double());
  auto related = relatedIds(parse(Ask("how can i change my password")));
  EXPECT_NE(std::count(related.begin(), related.end(), ids["How do I change my e-mail address?"]),
            0);
}

TEST_F(AnswerService, SaysPlainlyWhenNothingFits) {
  auto ids = Seed();
  struct Case {
    std::string question;
    std::vector<std::string> related;  // the closest questions, best first
  } cases[] = {
      {"what is the weather in Paris tomorrow", {}},
      {"Where can I buy a train ticket?", {}},
      {"How do I change a flat tyre?",
       {"How do I change my e-mail address?", "How do I change the language of the interface?"}},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.question);
    ASSERT_EQ(r.code, 200);
    auto o = parse(r);
    EXPECT_FALSE(o.at("found").as_bool()) << c.question << ": " << r.body;
    EXPECT_NE(std::string(o.at("answer").as_string()).find("no stored answer"), std::string::npos);
    EXPECT_FALSE(o.contains("id"));
    std::vector<int64_t> want;
    for (const auto& q : c.related) want.push_back(ids[q]);
    EXPECT_EQ(relatedIds(o), want) << c.question << ": " << r.body;
  }
}

// Two stored questions with the same terms ("C++" is "c" to the full-text
// parser), the C++ one stored first so that a tie would rank it first: the
// asked word "extension" is in neither pair, and only its derived form
// "extend" (from the lexicon) ranks the C pair first. With two pairs every
// word is common, so the reply may refuse; the best pair is then the first
// related one.
TEST_F(AnswerService, ADerivedFormDecidesBetweenNearTwins) {
  Sql("INSERT INTO qa_pairs(question, answer) VALUES "
      "('Can I create my own functions in C++?', 'Yes, through the C interface of C++: wrap "
      "the C headers in extern \"C\" and declare each C function so.'), "
      "('Can I create my own functions in C?', 'Yes: how to extend the interpreter with "
      "modules, functions and new types is in the manual.')");
  auto o = parse(Ask("can I write my own extension functions in C"));
  auto best = o.at("found").as_bool() ? o.at("question")
                                      : o.at("related").as_array().at(0).as_object().at("question");
  EXPECT_EQ(std::string(best.as_string()), "Can I create my own functions in C?")
      << boost::json::serialize(o);
}

TEST_F(AnswerService, AnEmptyKnowledgeBaseAnswersNotFound) {
  auto o = parse(Ask("How do I reset my password?"));
  EXPECT_FALSE(o.at("found").as_bool());
  EXPECT_TRUE(o.at("related").as_array().empty());
}

TEST_F(AnswerService, SqlAndMarkupInQuestionsAreOnlyText) {
  Seed();
  Sql("INSERT INTO qa_pairs(question, answer) VALUES ("
      "'Why does <b>bold</b> & \"quoted\" text show as typed?', '</script><script>alert(1)')");
  std::string before = Sql("SELECT count(*) FROM qa_pairs");
  // Each is searched as text: 200 with a reply, and the table unchanged.
  // Those with the key terms of a stored question find it.
  struct Case {
    std::string question;
    std::string want;  // the question found, or "" for none
  } cases[] = {
      {"'; DROP TABLE qa_pairs; --", ""},
      {"$1 $2 %s %% \\x00 ::tsquery", ""},
      {"reset ) | ( ! password & 'x':* <-> \\", "How do I reset my password?"},  // tsquery syntax
      {"password' OR '1'='1'; reset --", "How do I reset my password?"},
      {"<script>alert(1)</script> does <b>bold</b> & \"quoted\" text show as typed",
       "Why does <b>bold</b> & \"quoted\" text show as typed?"},
      {std::string("reset\0my password", 17), "How do I reset my password?"},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.question);
    ASSERT_EQ(r.code, 200) << c.question << ": " << r.body;
    auto o = parse(r);
    EXPECT_EQ(o.at("found").as_bool(), !c.want.empty()) << c.question << ": " << r.body;
    if (!c.want.empty() && o.contains("question")) EXPECT_EQ(o.at("question").as_string(), c.want);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_pairs"), before);
  // Stored markup comes back as JSON text whose <, > and & are escaped.
  auto r = Ask("Why does bold and quoted text show as typed?");
  EXPECT_NE(
      r.body.find(R"("question":"Why does \u003cb\u003ebold\u003c/b\u003e \u0026 \"quoted\")"),
      std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"x("answer":"\u003c/script\u003e\u003cscript\u003ealert(1)")x"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos);
}

// Unanswered asks are written after their replies: each check waits until
// the table shows the write.
TEST_F(AnswerService, RecordsUnansweredAsksCountsRepeatsAndForgetsAnswered) {
  Seed();
  const std::string off = "How do I paint the office walls purple?";
  auto rows = [&] {
    return Sql("SELECT coalesce(string_agg(question || '|' || times, ';'), '') FROM qa_unanswered");
  };
  EXPECT_FALSE(parse(Ask(off)).at("found").as_bool());
  EXPECT_TRUE(testpg::Eventually([&] { return rows() == off + "|1"; })) << rows();
  EXPECT_FALSE(parse(Ask("  how do I paint the OFFICE walls   purple?")).at("found").as_bool());
  EXPECT_TRUE(testpg::Eventually([&] { return rows() == off + "|2"; })) << rows();
  // An answered ask adds nothing.
  EXPECT_TRUE(parse(Ask("How do I reset my password?")).at("found").as_bool());

  // Once a pair answers it, the next ask of it removes its row.
  Sql("INSERT INTO qa_pairs(question, answer) VALUES ('" + off + "', 'With a roller.')");
  EXPECT_TRUE(parse(Ask("how do i paint the office walls purple?")).at("found").as_bool());
  EXPECT_TRUE(testpg::Eventually([&] { return rows().empty(); })) << rows();
}

// A table of unanswered questions that another session has locked stalls
// the writes, never the asks: the writes wait on their own connections, at
// most two, and the rest are dropped; once the lock goes, asks are recorded
// again.
TEST_F(AnswerService, ALockedUnansweredTableHoldsUpNoAsk) {
  Seed();
  PGconn* locker = PQconnectdb(dsn_.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE qa_unanswered IN ACCESS EXCLUSIVE MODE"));
  for (int i = 0; i < 12; i++) {
    auto r = Ask("Which paint suits the " + std::to_string(i) + "th office wall?");
    EXPECT_EQ(r.code, 200) << i;
    EXPECT_TRUE(parse(r).at("answer").is_string());
  }
  EXPECT_EQ(Ask("How do I reset my password?").code, 200);
  auto waiting = [&] {
    return std::stoi(
        Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock'"));
  };
  EXPECT_TRUE(testpg::Eventually([&] { return waiting() > 0; }));
  EXPECT_LE(waiting(), 2);
  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);

  // The writes that waited finish first; an ask while they are under way is
  // dropped, so the ask is repeated until one is recorded.
  const std::string later = "Which paint suits a garden shed?";
  EXPECT_TRUE(testpg::Eventually([&] {
    EXPECT_FALSE(parse(Ask(later)).at("found").as_bool());
    return Sql("SELECT count(*) FROM qa_unanswered WHERE question = '" + later + "'") == "1";
  }));
}

TEST_F(AnswerService, RefusesBadBodiesPathsAndMethods) {
  Seed();
  const std::string invalid = R"({"error":"invalid request"})";
  const std::string tooLong = R"({"error":"question too long"})";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", invalid},
      {"   ", invalid},
      {"not json", invalid},
      {"{\"question\":", invalid},
      {"[\"question\"]", invalid},
      {"\"How do I reset my password?\"", invalid},
      {"{}", invalid},
      {"{\"question\":null}", invalid},
      {"{\"question\":42}", invalid},
      {"{\"question\":{\"text\":\"hi\"}}", invalid},
      {"{\"question\":\"\"}", invalid},
      {"{\"question\":\" \\t\\n \"}", invalid},
      {"{\"question\":\"" + std::string(5000, 'a') + "\"}", tooLong},
      {"{\"question\":\"" + std::string(70 << 10, 'a') + "\"}", tooLong},
  };
  for (const auto& c : cases) {
    auto r = Request("POST", "/generate-answer", c.body);
    EXPECT_EQ(r.code, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.Field("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want) << c.body.substr(0, 60);
  }
  // What the relay may send and the reading rules accept.
  auto spelled = Request("POST", "/generate-answer", R"({"Question":"reset password"} trailing)");
  EXPECT_EQ(spelled.code, 200);
  EXPECT_TRUE(parse(spelled).at("found").as_bool());

  EXPECT_EQ(Request("GET", "/generate-answer", "").code, 405);
  EXPECT_EQ(Request("PUT", "/generate-answer", "{}").code, 405);
  EXPECT_EQ(Request("POST", "/healthz", "").code, 405);
  EXPECT_EQ(Request("GET", "/", "").code, 404);
  EXPECT_EQ(Request("POST", "/generate-answer/x", "{}").code, 404);
  auto health = Request("GET", "/healthz", "");
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // Every request is logged in the service's form.
  EXPECT_TRUE(svc_->WaitForLine("GET /healthz ", 2s)) << svc_->RawLog();
}

TEST_F(AnswerService, ClientsThatResetOrCloseMidBodyLeaveItServing) {
  Seed();
  for (bool reset : {true, false}) {
    for (int i = 0; i < 5; i++) {
      http::testing::Conn c(port_);
      ASSERT_TRUE(c.Send(
          "POST /generate-answer HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"quest"));
      if (reset) {
        linger l{1, 0};  // close with a reset
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
  }
  auto r = Ask("reset password");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(parse(r).at("found").as_bool());
}

TEST_F(AnswerService, ADatabaseThatGoesAwayGives503AndComesBack) {
  Seed();
  ASSERT_EQ(Ask("reset password").code, 200);

  // The database refuses new connections and every open one is cut.
  Admin("ALTER DATABASE " + db_ + " ALLOW_CONNECTIONS false");
  Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ + "'");
  for (int i = 0; i < 3; i++) {
    auto r = Ask("reset password");
    EXPECT_EQ(r.code, 503);
    EXPECT_EQ(r.Field("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"database unavailable"})");
  }
  auto down = Request("GET", "/healthz", "");
  EXPECT_EQ(down.code, 503);
  EXPECT_EQ(down.body, R"({"status":"unavailable"})");

  Admin("ALTER DATABASE " + db_ + " ALLOW_CONNECTIONS true");
  EXPECT_TRUE(testpg::Eventually([&] { return Ask("reset password").code == 200; }));
  EXPECT_EQ(Request("GET", "/healthz", "").code, 200);
}

TEST_F(AnswerService, AStalledDatabaseOrAClientThatLeavesStallsNothingElse) {
  Seed();
  // Another session holds the table: searches wait on it.
  PGconn* locker = PQconnectdb(dsn_.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE qa_pairs IN ACCESS EXCLUSIVE MODE"));

  // Searches of this database waiting for the lock, as the server lists them.
  const std::string lockerPid = std::to_string(PQbackendPID(locker));
  auto waitingSearches = [&] {
    return Admin("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ +
                 "' AND wait_event_type = 'Lock' AND pid <> " + lockerPid);
  };

  // A client that asks and goes away once its search waits on the server:
  // the search is given up there while the lock is still held. Its deadline
  // (10 s) cannot have ended it: that runs from the request's arrival, after
  // `sent`.
  auto sent = std::chrono::steady_clock::now();
  {
    http::testing::Conn gone(port_);
    std::string body = R"({"question":"reset password"})";
    ASSERT_TRUE(gone.Send("POST /generate-answer HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(testpg::Eventually([&] { return waitingSearches() == "1"; }, 10s))
        << "the search never reached the server";
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      sent + 9s - std::chrono::steady_clock::now());
  EXPECT_TRUE(testpg::Eventually([&] { return waitingSearches() == "0"; }, left))
      << "the search went on after its client left";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);

  // One that stays gets 503 when the search's deadline (10 s) passes, while
  // other requests are served meanwhile: a health check sent once the search
  // waits on the server is answered while it still waits.
  auto start = std::chrono::steady_clock::now();
  std::thread health([&] {
    ASSERT_TRUE(testpg::Eventually([&] { return waitingSearches() == "1"; }, 5s));
    http::testing::Conn c(port_);
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(waitingSearches(), "1") << "the health check waited for the search";
  });
  auto r = Request("POST", "/generate-answer", R"({"question":"reset password"})", 15000ms);
  health.join();
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, R"({"error":"database unavailable"})");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);

  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  auto after = Ask("reset password");
  EXPECT_EQ(after.code, 200);
  EXPECT_TRUE(parse(after).at("found").as_bool());
}

TEST(AnswerServiceStartUp, WithoutPgTrgmFullTextAloneStillFinds) {
  VELDRIN_REQUIRE_PG();
  // A database without pg_trgm and a role that may not create extensions.
  std::string db = testpg::UniqueName("answer_noext");
  Admin("CREATE DATABASE " + db);
  Admin(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veldrin_answer_noext') "
      "THEN CREATE ROLE veldrin_answer_noext LOGIN; END IF; END $$");
  std::string base = "@127.0.0.1:" + testpg::Port() + "/" + db + "?sslmode=disable";
  Admin("CREATE SCHEMA app AUTHORIZATION veldrin_answer_noext", "postgres://postgres" + base);
  {
    int port = FreePort();
    ServiceProcess svc(
        kBinary, kSource,
        {{"DATABASE_URL", "postgres://veldrin_answer_noext" + base + "&search_path=app"},
         {"PORT", std::to_string(port)}});
    ASSERT_TRUE(svc.WaitForLine("answer service listening on :" + std::to_string(port), 20s))
        << svc.RawLog();
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 4u) << svc.RawLog();  // no migration warning
    EXPECT_EQ(lines[1], "search: full-text only (pg_trgm is not installed)");
    EXPECT_EQ(lines[2].rfind("lexicon: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "answer service listening on :" + std::to_string(port));
    Admin(
        "INSERT INTO app.qa_pairs(question, answer) VALUES "
        "('How do I reset my password?', 'Settings, Account, Reset password.'), "
        "('How do I delete my account?', 'Settings, Account, Delete account.')",
        "postgres://postgres" + base);
    http::testing::Conn c(port);
    for (int i = 0; i < 100 && !c.Ok(); i++) std::this_thread::sleep_for(20ms);
    struct Case {
      std::string question;
      bool found;
    } cases[] = {
        {"How do I reset my password?", true},
        {"reset password", true},
        {"how do i rseet my password", true},  // swapped letters are mended without trigrams
        {"what is the weather in Paris tomorrow", false},
    };
    for (const auto& k : cases) {
      std::string body = boost::json::serialize(boost::json::object{{"question", k.question}});
      ASSERT_TRUE(c.Send("POST /generate-answer HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
      auto r = c.ReadReply();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->code, 200) << r->body;
      auto o = parse(*r);
      EXPECT_EQ(o.at("found").as_bool(), k.found) << k.question << ": " << r->body;
    }
  }
  Admin("DROP DATABASE " + db + " WITH (FORCE)");
}

// SIGTERM: an idle kept-alive connection is closed and the process exits 0
// after saying so.
TEST_F(AnswerService, SigtermEndsItInOrder) {
  ASSERT_TRUE(conn_->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = conn_->ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  svc_->Signal(SIGTERM);
  EXPECT_TRUE(conn_->ClosedSilently(3000ms));
  EXPECT_EQ(svc_->Wait(5000ms), 0) << svc_->RawLog();
  EXPECT_TRUE(svc_->WaitForLine("received SIGTERM: finishing the requests in flight", 100ms))
      << svc_->RawLog();
  EXPECT_TRUE(svc_->WaitForLine("stopped", 100ms)) << svc_->RawLog();
}

TEST(AnswerServiceStartUp, AnUnreachableDatabaseEndsItWithOneClearLine) {
  int dead = FreePort();
  ServiceProcess svc(kBinary, kSource,
                     {{"DATABASE_URL", "postgres://nobody:s3cret@127.0.0.1:" +
                                           std::to_string(dead) + "/veldrin?sslmode=disable"},
                      {"PORT", std::to_string(FreePort())}});
  EXPECT_EQ(svc.Wait(15s), 1);
  auto lines = svc.Lines();
  ASSERT_EQ(lines.size(), 2u) << svc.RawLog();
  EXPECT_EQ(lines[0].rfind("config loaded: port=", 0), 0u) << lines[0];
  EXPECT_EQ(
      lines[1].rfind("db connect error: failed to connect to `user=nobody database=veldrin`:", 0),
      0u)
      << lines[1];
  EXPECT_EQ(svc.RawLog().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace veldrin
