// The history, trash and activity pages against the executable: versions
// listed, two compared (escaped), restore, the trash and back, delete
// forever, empty, the activity filters, who is named, and the doors once an
// account exists.
#include <libpq-fe.h>

#include <string>

#include "tests/integration/service_fixture.hpp"

namespace veldrin::testing {
namespace {

// Drives the running service over HTTP and checks each result twice where it matters: in the page
// or status the client gets, and in the rows of qa_pairs and qa_versions read by direct SQL. The
// fixture starts the service for each test, and its helpers make pairs and edits through the real
// forms, so the versions under test arise as a user's would. Tests then pass version numbers, not
// positions, to the history and trash pages. Until an account is added, requests need no cookie;
// afterwards a test signs in and sends the session's cookie, plus its form token when posting.
constexpr const char* kForm = "application/x-www-form-urlencoded";

class HistoryPage : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so control comes
    // back here. Without this check the service would be started on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  // Adds a pair through the form; its id.
  std::string Add(const std::string& q, const std::string& a, const std::string& cookie = "",
                  const std::string& token = "") {
    // Encoding keeps the text in one field: the bare & in "Open Settings & choose Reset." would
    // otherwise end the answer there and begin another field.
    std::string body = "question=" + PercentEncode(q) + "&answer=" + PercentEncode(a);
    if (!token.empty()) body = "csrf_token=" + token + "&" + body;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(Send("POST", "/qa/create", cookie, kForm, body).code, 303);
    // The highest id is the new pair's only while ids rise and nothing else inserts at the same
    // time.
    return Query("SELECT max(id) FROM qa_pairs");
  }
  // Sends neither cookie nor token, so the tests call it before they add an account.
  void Edit(const std::string& id, const std::string& q, const std::string& a) {
    EXPECT_EQ(Send("POST", "/qa/edit?id=" + id, "", kForm,
                   "question=" + PercentEncode(q) + "&answer=" + PercentEncode(a))
                  .code,
              303);
  }
  std::string Version(const std::string& id, int nth) {  // 1: the oldest
    // Version numbers are not counted per pair, so a position has to be looked up: nth 2 becomes
    // OFFSET 1, which skips the oldest row. An nth below 1 would give a negative OFFSET, which
    // PostgreSQL refuses.
    return Query("SELECT version FROM qa_versions WHERE pair_id = " + id +
                 " ORDER BY version OFFSET " + std::to_string(nth - 1) + " LIMIT 1");
  }
};

TEST_F(HistoryPage, ListCompareAndRestore) {
  std::string id = Add("How do I <b>reset</b> my password?", "Open Settings & choose Reset.");
  Edit(id, "How do I <b>reset</b> my password?", "Open Settings & pick Security, then Reset.");
  EXPECT_NE(Send("GET", "/qa/edit?id=" + id).body.find("href=\"/qa/history?id=" + id + "\""),
            std::string::npos);

  auto page = Send("GET", "/qa/history?id=" + id);
  ASSERT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("<title>History of pair #" + id + " · Veldrin</title>"),
            std::string::npos);
  size_t v2 = page.body.find("Version " + Version(id, 2) + ": Edited");
  size_t v1 = page.body.find("Version " + Version(id, 1) + ": Created");
  ASSERT_NE(v2, std::string::npos) << page.body;
  EXPECT_LT(v2, v1);  // newest first
  EXPECT_NE(page.body.find("How do I &lt;b&gt;reset&lt;/b&gt; my password?"), std::string::npos);
  // Only the old version can be restored: the newest is the stored text.
  EXPECT_NE(page.body.find("form=\"restore-" + Version(id, 1) + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("form=\"restore-" + Version(id, 2) + "\""), std::string::npos);

  // Compared: the changed words marked, every text escaped.
  auto cmp =
      Send("GET", "/qa/history?id=" + id + "&from=" + Version(id, 1) + "&to=" + Version(id, 2));
  ASSERT_EQ(cmp.code, 200);
  // The leading > and closing </div> pin the whole text of the side, so the words both versions
  // share must stand outside the marks: "choose" is marked on the old side, "pick Security, then"
  // on the new.
  EXPECT_NE(cmp.body.find(">Open Settings &amp; <del>choose</del> Reset.</div>"), std::string::npos)
      << cmp.body;
  EXPECT_NE(cmp.body.find(">Open Settings &amp; <ins>pick Security, then</ins> Reset.</div>"),
            std::string::npos);
  EXPECT_EQ(cmp.body.find("<b>reset"), std::string::npos);
  // Versions of another pair, or none: 404; so is a pair without history.
  std::string other = Add("Other", "O");
  // Both versions exist, but the first belongs to the other pair, so existence alone must not be
  // enough.
  EXPECT_EQ(
      Send("GET", "/qa/history?id=" + id + "&from=" + Version(other, 1) + "&to=" + Version(id, 2))
          .code,
      404);
  EXPECT_EQ(Send("GET", "/qa/history?id=" + id + "&from=999999&to=" + Version(id, 2)).code, 404);
  for (std::string q : {"/qa/history?id=424242", "/qa/history?id=x", "/qa/history"}) {
    EXPECT_EQ(Send("GET", q).code, 404) << q;
  }

  // Restore the first version: a new version, back to the history.
  auto restored = Send("POST", "/qa/history/restore", "", kForm, "version=" + Version(id, 1));
  // The form carries only a version number; the pair's id in the redirect has to be found from it.
  EXPECT_EQ(restored.code, 303);
  EXPECT_EQ(restored.Field("Location"), "/qa/history?id=" + id);
  EXPECT_EQ(Query("SELECT answer FROM qa_pairs WHERE id = " + id), "Open Settings & choose Reset.");
  // Restoring adds a third row and leaves the two earlier ones in place.
  EXPECT_EQ(Query("SELECT string_agg(action, ',' ORDER BY version) FROM qa_versions "
                  "WHERE pair_id = " +
                  id),
            "create,edit,restore");
  EXPECT_EQ(Send("POST", "/qa/history/restore", "", kForm, "version=999999").code, 404);
  EXPECT_EQ(Send("GET", "/qa/history/restore").code, 405);
}

TEST_F(HistoryPage, TrashRestoreDeleteForeverAndEmpty) {
  EXPECT_NE(Send("GET", "/qa/trash").body.find("The trash is empty."), std::string::npos);
  std::string a = Add("First <i>pair</i>", "A"), b = Add("Second", "B"), c = Add("Third", "C");
  for (const std::string& id : {a, b, c}) {
    EXPECT_EQ(Send("POST", "/qa/delete?id=" + id, "", kForm, "").code, 303);
  }
  EXPECT_EQ(Query("SELECT count(*) FROM qa_pairs"), "0");
  auto trash = Send("GET", "/qa/trash");
  ASSERT_EQ(trash.code, 200);
  EXPECT_NE(trash.body.find("3 deleted pairs can be restored."), std::string::npos);
  EXPECT_NE(trash.body.find("First &lt;i&gt;pair&lt;/i&gt;"), std::string::npos);
  EXPECT_LT(trash.body.find("Third"), trash.body.find("Second"));  // latest deletion first

  // Back under its id, with its history continued.
  std::string deleted = Query("SELECT max(version) FROM qa_versions WHERE pair_id = " + a);
  auto back = Send("POST", "/qa/trash/restore", "", kForm, "version=" + deleted);
  EXPECT_EQ(back.code, 303);
  EXPECT_EQ(back.Field("Location"), "/qa/trash");
  EXPECT_EQ(Query("SELECT question FROM qa_pairs WHERE id = " + a), "First <i>pair</i>");
  EXPECT_EQ(Send("GET", "/qa/history?id=" + a).code, 200);

  // Delete forever: asked first, then gone with its history.
  auto confirm = Send("GET", "/qa/trash/delete?id=" + b);
  ASSERT_EQ(confirm.code, 200);
  EXPECT_NE(confirm.body.find("Delete this pair forever?"), std::string::npos);
  EXPECT_EQ(Send("GET", "/qa/trash/delete?id=" + a).code, 404);  // stored: not in the trash
  auto gone = Send("POST", "/qa/trash/delete?id=" + b, "", kForm, "");
  EXPECT_EQ(gone.code, 303);
  EXPECT_EQ(Query("SELECT count(*) FROM qa_versions WHERE pair_id = " + b), "0");
  EXPECT_EQ(Send("GET", "/qa/history?id=" + b).code, 404);

  // Empty trash: asked first; the stored pair's history stays.
  EXPECT_NE(Send("GET", "/qa/trash/empty").body.find("The 1 deleted pair in the trash"),
            std::string::npos);
  EXPECT_EQ(Send("POST", "/qa/trash/empty", "", kForm, "").code, 303);
  EXPECT_EQ(Query("SELECT count(*) FROM qa_versions WHERE pair_id = " + c), "0");
  EXPECT_NE(Query("SELECT count(*) FROM qa_versions WHERE pair_id = " + a), "0");
  EXPECT_NE(Send("GET", "/qa/trash").body.find("The trash is empty."), std::string::npos);
}

TEST_F(HistoryPage, ActivityNamesWhoAndFilters) {
  AddAccount("ada", "correct horse battery");
  Session s = SignInAs("ada", "correct horse battery");
  Add("By ada", "A", s.Cookie(), s.form_token);
  // Written past the service, so no account is attached to the change; the page must list it all
  // the same.
  Query("INSERT INTO qa_pairs(question, answer) VALUES ('By hand', 'H')");
  auto all = Send("GET", "/qa/activity", s.Cookie());
  ASSERT_EQ(all.code, 200);
  EXPECT_NE(all.body.find(" by ada</span>"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(", not signed in</span>"), std::string::npos);
  EXPECT_LT(all.body.find("By hand"), all.body.find("By ada"));
  auto mine = Send("GET", "/qa/activity?account=ada", s.Cookie());
  EXPECT_NE(mine.body.find("By ada"), std::string::npos);
  EXPECT_EQ(mine.body.find("By hand"), std::string::npos);
  // The date has the right shape but names no real day. The page still answers 200 and explains,
  // rather than failing.
  auto bad = Send("GET", "/qa/activity?from=2026-02-30", s.Cookie());
  EXPECT_EQ(bad.code, 200);
  EXPECT_NE(bad.body.find("Dates are written YYYY-MM-DD"), std::string::npos);
  auto old = Send("GET", "/qa/activity?to=2000-01-01", s.Cookie());
  EXPECT_NE(old.body.find("No change matches"), std::string::npos);
}

TEST_F(HistoryPage, OnceAccountsExistOnlyEditorsSeeAndRestore) {
  std::string id = Add("Q", "A");
  Edit(id, "Q2", "A2");
  AddAccount("ada", "correct horse battery");
  // The element type is spelled out because the list mixes std::string and string literals, from
  // which a range-for cannot deduce one type.
  for (std::string path : std::vector<std::string>{"/qa/history?id=" + id, "/qa/trash",
                                                   "/qa/activity", "/qa/trash/empty"}) {
    auto r = Send("GET", path);
    EXPECT_EQ(r.code, 303) << path;
    // rfind with position 0 can match only at the start, so 0 means the address begins with the
    // sign-in path.
    EXPECT_EQ(r.Field("Location").rfind("/signin?next=", 0), 0u) << path;
  }
  std::string first = Version(id, 1);
  // A post without a session is refused outright, where the pages above redirect to sign-in.
  EXPECT_EQ(Send("POST", "/qa/history/restore", "", kForm, "version=" + first).code, 403);
  Session s = SignInAs("ada", "correct horse battery");
  EXPECT_EQ(Send("GET", "/qa/history?id=" + id, s.Cookie()).code, 200);
  // Without the form token: refused; with it: restored, by ada.
  EXPECT_EQ(Send("POST", "/qa/history/restore", s.Cookie(), kForm, "version=" + first).code, 403);
  EXPECT_EQ(Send("POST", "/qa/history/restore", s.Cookie(), kForm,
                 "csrf_token=" + s.form_token + "&version=" + first)
                .code,
            303);
  EXPECT_EQ(Query("SELECT action || ':' || actor FROM qa_versions WHERE pair_id = " + id +
                  " ORDER BY version DESC LIMIT 1"),
            "restore:ada");
}

// A restore whose client leaves while it waits (another session holds the
// lock restores take): its transaction is given up whole, nothing restored,
// and the service and its pool go on serving.
TEST_F(HistoryPage, ARestoreWhoseClientLeavesChangesNothing) {
  std::string id = Add("Q", "A");
  Edit(id, "Q2", "A2");
  std::string first = Version(id, 1);
  // A session of its own, because an advisory lock blocks other sessions but not the one that
  // holds it.
  PGconn* holder = PQconnectdb(dsn_.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // The key must equal the one a restore takes; with another, nothing would wait and the check for
  // one waiter below would fail.
  PQclear(PQexec(holder, "SELECT pg_advisory_lock(7406531030)"));
  auto waiting = [&] {
    // pg_locks covers the whole server, so a wait for an advisory lock in another session would be
    // counted too.
    return Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
  };
  {
    http::testing::Conn c(port_);
    std::string body = "version=" + first;
    ASSERT_TRUE(c.Send(
        "POST /qa/history/restore HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(kForm) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // The client may leave only once the restore is seen waiting; leaving earlier could end the
    // request before it reached the lock.
    ASSERT_TRUE(testpg::Eventually([&] { return waiting() == "1"; }));
  }  // the client goes
  // The holder still has the lock here, so the count can fall to 0 only because the waiter gave
  // up, not because it got its turn. Unlocking first would let the restore go through.
  EXPECT_TRUE(testpg::Eventually([&] { return waiting() == "0"; }));
  PQclear(PQexec(holder, "SELECT pg_advisory_unlock(7406531030)"));
  PQfinish(holder);
  EXPECT_EQ(Query("SELECT question FROM qa_pairs WHERE id = " + id), "Q2");
  EXPECT_EQ(Query("SELECT count(*) FROM qa_versions WHERE action = 'restore'"), "0");
  ExpectServing("a restore given up");
  // The same request now succeeds, which shows that the abandoned one left no lock behind and did
  // not use up the version.
  EXPECT_EQ(Send("POST", "/qa/history/restore", "", kForm, "version=" + first).code, 303);
  EXPECT_EQ(Query("SELECT question FROM qa_pairs WHERE id = " + id), "Q");
}

}  // namespace
}  // namespace veldrin::testing
