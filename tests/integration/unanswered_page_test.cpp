// The Unanswered page against the executable: the list, "Answer it" into the
// add form, Dismiss, a saved pair taking its question off the list, and the
// doors once an account exists. Rows are written through the store itself,
// as the answer service writes them.
#include <boost/asio/io_context.hpp>
#include <string>

#include "internal/db/db.hpp"
#include "internal/models/unanswered.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_fixture.hpp"

namespace veldrin::testing {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

class UnansweredPage : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    auto p = db::Connect(ioc_, dsn_);
    ASSERT_TRUE(p.Ok()) << p.error().Message();
    pool_ = *p;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    ServiceTest::TearDown();
  }
  void Ask(const std::string& q, int times = 1) {
    models::UnansweredStore store(pool_);
    for (int i = 0; i < times; i++) {
      EXPECT_FALSE(testpg::RunCo(ioc_, store.Record(core::Context::Background(), q)));
    }
  }
  std::string Listed() {
    return Query(
        "SELECT coalesce(string_agg(question, ';' ORDER BY times DESC, last_asked DESC), '') "
        "FROM qa_unanswered");
  }

  boost::asio::io_context ioc_;
  std::shared_ptr<pg::Pool> pool_;
};

// The text of every element of class `cls` whose tag is `tag`, in order.
std::vector<std::string> Texts(const std::string& page, const std::string& open) {
  std::vector<std::string> out;
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    out.push_back(page.substr(at, page.find('<', at) - at));
  }
  return out;
}

TEST_F(UnansweredPage, ListAnswerItDismissAndSavedPairs) {
  EXPECT_NE(Send("GET", "/qa/unanswered").body.find("No question is waiting"), std::string::npos);
  Ask("Where is the <b>invoice</b> & receipt?", 3);
  Ask("How do I export data?", 1);
  Ask("Can I pay by cheque?", 2);

  auto page = Send("GET", "/qa/unanswered");
  ASSERT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("<title>Unanswered questions · Veldrin</title>"), std::string::npos);
  EXPECT_NE(page.body.find("3 questions the answer service could not answer."), std::string::npos);
  // Most asked first; the question escaped, never markup.
  EXPECT_EQ(Texts(page.body, "<h2 class=\"question\">"),
            (std::vector<std::string>{"Where is the &lt;b&gt;invoice&lt;/b&gt; &amp; receipt?",
                                      "Can I pay by cheque?", "How do I export data?"}));
  EXPECT_NE(page.body.find("Asked 3 times, last on"), std::string::npos);
  EXPECT_NE(page.body.find("Asked once, last on"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/qa/unanswered\" aria-current=\"page\">"), std::string::npos);

  // "Answer it" leads to the add form holding the question as asked.
  std::string href = Between(page.body, "<a href=\"/qa/create?question=", '"');
  ASSERT_FALSE(href.empty()) << page.body;
  EXPECT_EQ(href.find_first_of("<>& "), std::string::npos) << href;
  auto form = Send("GET", "/qa/create?question=" + href);
  EXPECT_NE(form.body.find(">Where is the &lt;b&gt;invoice&lt;/b&gt; &amp; receipt?</textarea>"),
            std::string::npos)
      << form.body;
  // Without the parameter the form is as it always was.
  EXPECT_NE(Send("GET", "/qa/create").body.find("rows=\"2\" required></textarea>"),
            std::string::npos);

  // Saving a pair whose question is the same once normalised takes it off.
  auto saved = Send("POST", "/qa/create", "", kForm,
                    "question=" + PercentEncode("  where is the <B>INVOICE</b>   & receipt?") +
                        "&answer=Billing");
  EXPECT_EQ(saved.code, 303);
  EXPECT_EQ(Listed(), "Can I pay by cheque?;How do I export data?");
  // So does an edit that gives a pair such a question.
  std::string id = Query("SELECT id FROM qa_pairs");
  EXPECT_EQ(
      Send("POST", "/qa/edit?id=" + id, "", kForm, "question=can+i+pay+by+CHEQUE%3F&answer=No")
          .code,
      303);
  EXPECT_EQ(Listed(), "How do I export data?");

  // Dismiss: the row's key, back to the list; a key of no row changes nothing.
  std::string key = Between(Send("GET", "/qa/unanswered").body, "name=\"key\" value=\"", '"');
  EXPECT_EQ(key.size(), 64u);
  auto none = Send("POST", "/qa/unanswered/dismiss", "", kForm, "key=" + std::string(64, '0'));
  EXPECT_EQ(none.code, 303);
  EXPECT_EQ(Listed(), "How do I export data?");
  auto dismissed = Send("POST", "/qa/unanswered/dismiss", "", kForm, "key=" + key);
  EXPECT_EQ(dismissed.code, 303);
  EXPECT_EQ(dismissed.Field("Location"), "/qa/unanswered");
  EXPECT_EQ(Listed(), "");
  EXPECT_EQ(Send("GET", "/qa/unanswered/dismiss").code, 405);
}

TEST_F(UnansweredPage, OnceAccountsExistOnlyEditorsSeeAndChangeIt) {
  EXPECT_NE(Send("GET", "/qa").body.find("href=\"/qa/unanswered\""), std::string::npos);
  Ask("Is there a dark mode?");
  AddAccount("ada", "correct horse battery");
  auto anon = Send("GET", "/qa/unanswered");
  EXPECT_EQ(anon.code, 303);
  EXPECT_EQ(anon.Field("Location"), "/signin?next=/qa/unanswered");
  EXPECT_EQ(Send("GET", "/qa").body.find("href=\"/qa/unanswered\""), std::string::npos);
  std::string key = Query("SELECT encode(key, 'hex') FROM qa_unanswered");
  EXPECT_EQ(Send("POST", "/qa/unanswered/dismiss", "", kForm, "key=" + key).code, 403);

  Session s = SignInAs("ada", "correct horse battery");
  auto page = Send("GET", "/qa/unanswered", s.Cookie());
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("href=\"/qa/unanswered\""), std::string::npos);
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"csrf_token\" value=\"" + s.form_token),
            std::string::npos);
  EXPECT_EQ(Send("POST", "/qa/unanswered/dismiss", s.Cookie(), kForm, "key=" + key).code, 403);
  EXPECT_EQ(Listed(), "Is there a dark mode?");
  EXPECT_EQ(Send("POST", "/qa/unanswered/dismiss", s.Cookie(), kForm,
                 "csrf_token=" + s.form_token + "&key=" + key)
                .code,
            303);
  EXPECT_EQ(Listed(), "");
}

}  // namespace
}  // namespace veldrin::testing
