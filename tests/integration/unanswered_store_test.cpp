// The store of unanswered questions and the answer service's recorder over
// it, against a schema of each test's own on the server of scripts/test_pg.sh.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "cmd/answer/unanswered.hpp"
#include "internal/models/unanswered.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

class Unanswered : public SchemaTest {
 protected:
  std::string Sql(const std::string& s) { return Admin("SET search_path=" + schema_ + "; " + s); }
  // "question|times" of every row, most asked first, then the latest.
  std::string Rows() {
    return Sql(
        "SELECT coalesce(string_agg(question || '|' || times, ';' ORDER BY times DESC, "
        "last_asked DESC), '') FROM qa_unanswered");
  }
  void Record(const models::UnansweredStore& s, const std::string& q) {
    EXPECT_FALSE(RunCo(ioc_, s.Record(core::Context::Background(), q))) << q;
  }
  // Drives the loop until the recorder's writes have all ended.
  void Settle(const answer::Recorder& r) {
    auto guard = asio::make_work_guard(ioc_);
    while (r.InFlight() > 0) ioc_.run_one();
  }
};

TEST_F(Unanswered, OneRowPerNormalisedQuestionCountedAndForgotten) {
  models::UnansweredStore store(pool_);
  // Case, white space and control characters aside, one question.
  for (const char* q : {"How do I reset my Password?", "  how do I   reset my password?\n",
                        "HOW DO I RESET MY PASSWORD?", "how\tdo i reset\x01my password?"}) {
    Record(store, q);
  }
  Record(store, "How do I reset my password");  // no question mark: another
  EXPECT_EQ(Rows(), "How do I reset my Password?|4;How do I reset my password|1");
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_unanswered WHERE first_asked <= last_asked"), "2");
  // Letters beyond ASCII are lower-cased too (lower() of a UTF-8 collation).
  Record(store, "Où est l'ÉCOLE ?");
  Record(store, "où est l'école ?");
  EXPECT_EQ(Sql("SELECT times FROM qa_unanswered WHERE question = 'Où est l''ÉCOLE ?'"), "2");
  EXPECT_EQ(Sql("DELETE FROM qa_unanswered WHERE question LIKE 'Où%' RETURNING 1"), "1");

  auto list = RunCo(ioc_, store.List(core::Context::Background(), 1));
  ASSERT_TRUE(list.Ok()) << list.error().Message();
  EXPECT_EQ(list->Total, 2);
  ASSERT_EQ(list->Items.size(), 1u);
  const models::UnansweredQuestion& top = list->Items[0];
  EXPECT_EQ(top.Question, "How do I reset my Password?");
  EXPECT_EQ(top.Times, 4);
  EXPECT_TRUE(models::IsUnansweredKey(top.Key)) << top.Key;
  EXPECT_EQ(top.LastAsked.size(), 16u) << top.LastAsked;  // YYYY-MM-DD HH:MM
  EXPECT_EQ(top.LastAskedISO.substr(0, 10), top.LastAsked.substr(0, 10));

  // Forgotten in another spelling of the same question; a question with no
  // row, a key that is no key and one of no row are no error.
  EXPECT_FALSE(
      RunCo(ioc_, store.Forget(core::Context::Background(), "how do i RESET my password?")));
  EXPECT_FALSE(RunCo(ioc_, store.Forget(core::Context::Background(), "never asked")));
  EXPECT_EQ(Rows(), "How do I reset my password|1");
  EXPECT_FALSE(RunCo(ioc_, store.Dismiss(core::Context::Background(), "'; DROP TABLE x; --")));
  EXPECT_FALSE(RunCo(ioc_, store.Dismiss(core::Context::Background(), top.Key)));
  EXPECT_EQ(Rows(), "How do I reset my password|1");
  auto rest = RunCo(ioc_, store.List(core::Context::Background(), 10));
  ASSERT_TRUE(rest.Ok());
  ASSERT_EQ(rest->Items.size(), 1u);
  EXPECT_FALSE(RunCo(ioc_, store.Dismiss(core::Context::Background(), rest->Items[0].Key)));
  EXPECT_EQ(Rows(), "");
}

TEST_F(Unanswered, PruneKeepsTheMostAskedThenTheLatest) {
  models::UnansweredStore store(pool_);
  // a asked three times, b twice, c d e once each, in that order.
  for (const char* q : {"a", "b", "c", "a", "d", "b", "a", "e"}) Record(store, q);
  auto removed = RunCo(ioc_, store.Prune(core::Context::Background(), 4));
  ASSERT_TRUE(removed.Ok()) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Rows(), "a|3;b|2;e|1;d|1");
  removed = RunCo(ioc_, store.Prune(core::Context::Background(), 2));
  ASSERT_TRUE(removed.Ok());
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Rows(), "a|3;b|2");
  removed = RunCo(ioc_, store.Prune(core::Context::Background(), 5));
  ASSERT_TRUE(removed.Ok());
  EXPECT_EQ(*removed, 0);
}

TEST_F(Unanswered, RecorderBoundsTheTableAndWhatIsInFlight) {
  answer::Recorder::Options opts;
  opts.MaxInFlight = 2;
  opts.Bound = 3;
  opts.PruneEvery = 1;
  auto rec = std::make_shared<answer::Recorder>(pool_, opts);
  auto ex = ioc_.get_executor();

  // Nothing has run yet: two writes take the places, the third is dropped.
  rec->Note(ex, "first", false);
  rec->Note(ex, "first", false);
  rec->Note(ex, "dropped", false);
  EXPECT_EQ(rec->InFlight(), 2);
  EXPECT_EQ(rec->Dropped(), 1);
  Settle(*rec);
  EXPECT_EQ(Rows(), "first|2");

  // One at a time past the bound: the least asked, oldest go first.
  for (const char* q : {"second", "third", "fourth", "fifth"}) {
    rec->Note(ex, q, false);
    Settle(*rec);
  }
  EXPECT_EQ(Rows(), "first|2;fifth|1;fourth|1");

  // An answered ask removes its question's row.
  rec->Note(ex, "  FIFTH ", true);
  Settle(*rec);
  EXPECT_EQ(Rows(), "first|2;fourth|1");
  EXPECT_EQ(rec->Dropped(), 1);
}

}  // namespace
}  // namespace veldrin::testpg
