// The kept versions of the pairs: what each change writes (through the
// store, the importer and SQL by hand), restore, the trash and pruning,
// against a schema of each test's own on the server of scripts/test_pg.sh.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/models/history.hpp"
#include "internal/models/import.hpp"
#include "internal/models/qa.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

class History : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    model_.DB = pool_;
  }
  std::string Sql(const std::string& s) { return Admin("SET search_path=" + schema_ + "; " + s); }
  // "action:actor:question" of pair `id`'s versions, oldest first; actor
  // "-" for nobody.
  std::string Versions(int64_t id) {
    return Sql(
        "SELECT coalesce(string_agg(action || ':' || coalesce(actor, '-') || ':' || question, "
        "' | ' ORDER BY version), '') FROM qa_versions WHERE pair_id = " +
        std::to_string(id));
  }
  int64_t Create(const std::string& q, const std::string& a, const std::string& actor = "") {
    auto id = RunCo(ioc_, model_.Create(bg(), q, a, nullptr, actor));
    EXPECT_TRUE(id.Ok()) << id.error().Message();
    return id.Ok() ? *id : 0;
  }
  int64_t LastVersion(int64_t id) {
    return std::stoll(
        Sql("SELECT max(version) FROM qa_versions WHERE pair_id = " + std::to_string(id)));
  }
  static core::ContextPtr bg() { return core::Context::Background(); }

  models::QAModel model_;
  models::HistoryStore store_{nullptr};
};

TEST_F(History, EachChangeWritesOneVersionAndAFailedSaveNone) {
  store_.DB = pool_;
  int64_t id = Create("Q1", "A1", "ann");
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), id, "Q2", "A2", nullptr, "bob")));
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), id, "Q3", "A3")));  // nobody signed in
  EXPECT_EQ(Versions(id), "create:ann:Q1 | edit:bob:Q2 | edit:-:Q3");

  // A save the database refuses (a NUL byte) writes no version, with or
  // without an account, and the connection serves the next statement.
  for (std::string actor : {"ann", ""}) {
    core::Error err =
        RunCo(ioc_, model_.Update(bg(), id, std::string("bad\0text", 8), "A", nullptr, actor));
    EXPECT_TRUE(err) << actor;
  }
  EXPECT_TRUE(
      RunCo(ioc_, model_.Update(bg(), 999999, "Q", "A", nullptr, "ann")).Is(models::ErrNotFound));
  EXPECT_EQ(Versions(id), "create:ann:Q1 | edit:bob:Q2 | edit:-:Q3");
  EXPECT_EQ(Versions(999999), "");

  // An account's name is a value, never SQL; the setting ends with its
  // transaction, so the next change by nobody says nobody.
  std::string odd = "o'brien\"; SELECT 1; --";
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(bg(), id, nullptr, odd)));
  EXPECT_EQ(Sql("SELECT actor FROM qa_versions WHERE action = 'delete'"), odd);
  int64_t other = Create("Q4", "A4");
  EXPECT_EQ(Versions(other), "create:-:Q4");

  // SQL by hand is kept too, from a session whose search path does not
  // name the schema.
  Admin("UPDATE " + schema_ +
        ".qa_pairs SET answer = 'by hand' WHERE id = " + std::to_string(other));
  EXPECT_EQ(Versions(other), "create:-:Q4 | edit:-:Q4");

  auto h = RunCo(ioc_, store_.Versions(bg(), id));
  ASSERT_TRUE(h.Ok()) << h.error().Message();
  EXPECT_FALSE(h->Stored);
  ASSERT_EQ(h->Versions.size(), 4u);
  EXPECT_EQ(h->Versions[0].Action, "delete");  // newest first
  EXPECT_EQ(h->Versions[0].At.size(), 19u) << h->Versions[0].At;
  EXPECT_EQ(h->Versions[3].Actor, "ann");
}

// A pair stored before history began has no version until it changes;
// then its old text comes first, as 'initial'.
TEST_F(History, APairFromBeforeHistoryKeepsItsFirstText) {
  store_.DB = pool_;
  Sql("ALTER TABLE qa_pairs DISABLE TRIGGER qa_pairs_history_insert; "
      "INSERT INTO qa_pairs(id, question, answer) VALUES (7, 'Old Q', 'Old A'); "
      "ALTER TABLE qa_pairs ENABLE TRIGGER qa_pairs_history_insert");
  auto h = RunCo(ioc_, store_.Versions(bg(), 7));
  ASSERT_TRUE(h.Ok());
  EXPECT_TRUE(h->Versions.empty());
  ASSERT_TRUE(h->Current.has_value());
  EXPECT_EQ(h->Current->Question, "Old Q");
  EXPECT_EQ(h->Current->Answer, "Old A");
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), 7, "New Q", "New A", nullptr, "ann")));
  EXPECT_EQ(Versions(7), "initial:-:Old Q | edit:ann:New Q");
  EXPECT_EQ(Sql("SELECT at IS NULL FROM qa_versions WHERE action = 'initial'"), "t");
  // A second change finds the history begun.
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(bg(), 7)));
  EXPECT_EQ(Versions(7), "initial:-:Old Q | edit:ann:New Q | delete:-:New Q");
  // An unknown pair has neither.
  auto none = RunCo(ioc_, store_.Versions(bg(), 8));
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->Versions.empty());
  EXPECT_FALSE(none->Current.has_value());
}

TEST_F(History, RestoreWritesANewVersionAndTheTrashGivesPairsBackUnderTheirIds) {
  store_.DB = pool_;
  int64_t id = Create("Q1", "A1");
  int64_t first = LastVersion(id);
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), id, "Q2", "A2")));
  int64_t second = LastVersion(id);

  // Restore the first text; then restore the restore's predecessor (a
  // restore of a restore): history only grows.
  auto r = RunCo(ioc_, store_.Restore(bg(), first, "ann"));
  ASSERT_TRUE(r.Ok()) << r.error().Message();
  EXPECT_EQ(*r, id);
  EXPECT_EQ(Sql("SELECT question || '/' || answer FROM qa_pairs WHERE id = " + std::to_string(id)),
            "Q1/A1");
  int64_t restored = LastVersion(id);
  r = RunCo(ioc_, store_.Restore(bg(), second, "bob"));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Versions(id), "create:-:Q1 | edit:-:Q2 | restore:ann:Q1 | restore:bob:Q2");
  r = RunCo(ioc_, store_.Restore(bg(), restored, ""));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Sql("SELECT question FROM qa_pairs WHERE id = " + std::to_string(id)), "Q1");
  EXPECT_TRUE(RunCo(ioc_, store_.Restore(bg(), 987654, "ann")).error().Is(models::ErrNotFound));

  // Deleted: in the trash, then back under the same id; new pairs still
  // get new ids.
  int64_t keep = Create("Keep", "K");
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(bg(), id, nullptr, "ann")));
  auto trash = RunCo(ioc_, store_.Trash(bg(), 0, 10));
  ASSERT_TRUE(trash.Ok()) << trash.error().Message();
  EXPECT_EQ(trash->Total, 1);
  ASSERT_EQ(trash->Items.size(), 1u);
  EXPECT_EQ(trash->Items[0].PairID, id);
  EXPECT_EQ(trash->Items[0].Question, "Q1");
  EXPECT_EQ(trash->Items[0].Actor, "ann");
  r = RunCo(ioc_, store_.Restore(bg(), trash->Items[0].Number, "bob"));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, id);
  EXPECT_EQ(Sql("SELECT question FROM qa_pairs WHERE id = " + std::to_string(id)), "Q1");
  EXPECT_EQ(RunCo(ioc_, store_.Trash(bg(), 0, 10))->Total, 0);
  EXPECT_GT(Create("New", "N"), keep);

  // A pair restored from a version whose id lies beyond the sequence (an id
  // chosen by hand) moves the sequence past it.
  Sql("INSERT INTO qa_pairs(id, question, answer) VALUES (5000, 'Far', 'F'); "
      "DELETE FROM qa_pairs WHERE id = 5000");
  int64_t far = LastVersion(5000);
  ASSERT_TRUE(RunCo(ioc_, store_.Restore(bg(), far, "")).Ok());
  EXPECT_GT(Create("After far", "A"), 5000);
}

TEST_F(History, DeleteForeverAndEmptyTrashTouchOnlyTrashedPairs) {
  store_.DB = pool_;
  int64_t a = Create("A", "a"), b = Create("B", "b"), c = Create("C", "c");
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(bg(), a)));
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(bg(), b)));
  // A stored pair, an unknown one: not in the trash.
  EXPECT_TRUE(RunCo(ioc_, store_.DeleteForever(bg(), c)).Is(models::ErrNotFound));
  EXPECT_TRUE(RunCo(ioc_, store_.DeleteForever(bg(), 424242)).Is(models::ErrNotFound));
  EXPECT_FALSE(RunCo(ioc_, store_.DeleteForever(bg(), a)));
  EXPECT_EQ(Versions(a), "");
  EXPECT_EQ(RunCo(ioc_, store_.Trash(bg(), 0, 10))->Total, 1);
  auto n = RunCo(ioc_, store_.EmptyTrash(bg()));
  ASSERT_TRUE(n.Ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Versions(b), "");
  EXPECT_EQ(Versions(c), "create:-:C");
  EXPECT_EQ(*RunCo(ioc_, store_.EmptyTrash(bg())), 0);
}

// Two editors save one pair at once: both versions are kept, in the order
// the saves committed, and the stored text is the last one's. A third
// connection holds the row until both saves wait for it.
TEST_F(History, ConcurrentSavesKeepBothVersionsInCommitOrder) {
  int64_t id = Create("Q", "A");
  PGconn* holder =
      PQconnectdb((Env("VELDRIN_TEST_DSN") +
                   (Env("VELDRIN_TEST_DSN").find('?') == std::string::npos ? "?" : "&") +
                   "options=-csearch_path%3D" + schema_)
                      .c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(
      holder, ("SELECT 1 FROM qa_pairs WHERE id = " + std::to_string(id) + " FOR UPDATE").c_str());
  ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(locked);

  int done = 0;
  for (std::string who : {"ann", "bob"}) {
    asio::co_spawn(
        ioc_,
        [this, id, who, &done]() -> asio::awaitable<void> {
          core::Error err = co_await model_.Update(bg(), id, "Q by " + who, "A", nullptr, who);
          EXPECT_FALSE(err) << err.Message();
          done++;
        },
        asio::detached);
  }
  // Until both saves wait on the row lock.
  auto waiting = [&] {
    return Admin(
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE NOT l.granted AND a.application_name = '" +
        schema_ + "'");
  };
  while (waiting() != "2") Drive(ioc_, std::chrono::milliseconds(20));
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  while (done < 2) ioc_.run_one();

  std::string stored = Sql("SELECT question FROM qa_pairs WHERE id = " + std::to_string(id));
  EXPECT_EQ(Sql("SELECT question FROM qa_versions WHERE pair_id = " + std::to_string(id) +
                " ORDER BY version DESC LIMIT 1"),
            stored);
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_versions WHERE action = 'edit' AND pair_id = " +
                std::to_string(id)),
            "2");
}

TEST_F(History, AnImportWritesOneVersionPerPairChanged) {
  int64_t id = Create("Stored", "S");
  models::ImportOptions opt;
  opt.Duplicates = models::OnDuplicate::kUpdate;
  opt.Actor = "ann";
  models::Importer importer(*pool_, opt);
  std::string jsonl = "{\"id\":" + std::to_string(id) +
                      ",\"question\":\"Stored\",\"answer\":\"Changed\"}\n"
                      "{\"question\":\"New one\",\"answer\":\"N\"}\n";
  auto body = [&]() -> asio::awaitable<core::Result<models::ImportReport>> {
    if (core::Error e = co_await importer.Begin(bg())) co_return e;
    importer.StartFile("f.jsonl", models::TransferFormat::kJsonLines);
    if (core::Error e = co_await importer.Feed(bg(), jsonl)) co_return e;
    if (core::Error e = co_await importer.EndFile(bg())) co_return e;
    co_return co_await importer.Finish(bg());
  };
  auto rep = RunCo(ioc_, body());
  ASSERT_TRUE(rep.Ok()) << rep.error().Message();
  EXPECT_EQ(rep->Updated, 1);
  EXPECT_EQ(rep->Added, 1);
  EXPECT_EQ(Versions(id), "create:-:Stored | import:ann:Stored");
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_versions WHERE action = 'import' AND actor = 'ann'"), "2");
}

TEST_F(History, ActivityFiltersAndPruneKeepsEachPairsLatest) {
  store_.DB = pool_;
  int64_t a = Create("A1", "a", "ann");
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), a, "A2", "a", nullptr, "bob")));
  int64_t b = Create("B1", "b", "ann");
  // Two versions of a, one of b, made a year old.
  Sql("UPDATE qa_versions SET at = now() - interval '400 days' WHERE pair_id = " +
      std::to_string(b) + " OR (pair_id = " + std::to_string(a) + " AND action = 'create')");
  EXPECT_FALSE(RunCo(ioc_, model_.Update(bg(), a, "A3", "a", nullptr, "ann")));

  auto list = [&](models::ActivityFilter f) {
    auto r = RunCo(ioc_, store_.Activity(bg(), f));
    EXPECT_TRUE(r.Ok()) << r.error().Message();
    std::string out;
    for (const auto& v : *r) out += (out.empty() ? "" : " ") + v.Question;
    return out;
  };
  EXPECT_EQ(list({}), "A3 B1 A2 A1");
  EXPECT_EQ(list({.Actor = "ann"}), "A3 B1 A1");
  std::string today = Sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')");
  EXPECT_EQ(list({.From = today}), "A3 A2");
  EXPECT_EQ(list({.To = Sql("SELECT to_char((now() - interval '1 day') AT TIME ZONE 'UTC', "
                            "'YYYY-MM-DD')")}),
            "B1 A1");
  EXPECT_EQ(list({.Actor = "bob", .From = today, .To = today}), "A2");
  EXPECT_EQ(list({.Limit = 2}), "A3 B1");
  auto first = RunCo(ioc_, store_.Activity(bg(), {.Limit = 2}));
  EXPECT_EQ(list({.Before = first->back().Number, .Limit = 2}), "A2 A1");
  EXPECT_FALSE(RunCo(ioc_, store_.Activity(bg(), {.From = "2026-02-30"})).Ok());

  // Older than 365 days: a's first version goes; b's only version is its
  // latest and stays.
  auto pruned = RunCo(ioc_, store_.Prune(bg(), 365 * 86400));
  ASSERT_TRUE(pruned.Ok()) << pruned.error().Message();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Versions(a), "edit:bob:A2 | edit:ann:A3");
  EXPECT_EQ(Versions(b), "create:ann:B1");
}

TEST(HistoryText, AgesAndDates) {
  struct Age {
    const char* text;
    int64_t seconds;  // -1: refused
  } ages[] = {{"365d", 365 * 86400},
              {"12h", 43200},
              {"30m", 1800},
              {"90s", 90},
              {"1d12h", 129600},
              {"0d", 0},
              {"", -1},
              {"365", -1},
              {"d", -1},
              {"-1d", -1},
              {"1w", -1},
              {"99999999999999999d", -1}};
  for (const auto& a : ages) {
    auto r = models::ParseAge(a.text);
    if (a.seconds < 0) {
      EXPECT_FALSE(r.Ok()) << a.text;
    } else {
      ASSERT_TRUE(r.Ok()) << a.text;
      EXPECT_EQ(*r, a.seconds) << a.text;
    }
  }
  for (const char* d : {"2026-01-31", "2024-02-29", "2000-02-29"}) EXPECT_TRUE(models::IsDate(d));
  for (const char* d : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-1-01", "2026-01-32",
                        "26-01-01", "2026/01/01", "", "0000-01-01"}) {
    EXPECT_FALSE(models::IsDate(d)) << d;
  }
}

}  // namespace
}  // namespace veldrin::testpg
