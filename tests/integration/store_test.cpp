// The Q&A store against a real server, each test in a schema of its own.
#include <libpq-fe.h>

#include <algorithm>
#include <climits>

#include "internal/models/qa.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

using models::ListParams;
using models::ListResult;
using models::QAModel;
using models::QAPair;

class Store : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    model_.DB = pool_;
  }
  core::ContextPtr Ctx() { return core::Context::Background(); }
  int64_t MustCreate(const std::string& q, const std::string& a) {
    auto r = RunCo(ioc_, model_.Create(Ctx(), q, a));
    EXPECT_TRUE(r.Ok()) << r.error().Message();
    return r.Ok() ? *r : 0;
  }
  core::Result<ListResult> List(int64_t page, int64_t size, std::string sort, std::string search) {
    ListParams p;
    p.Page = page;
    p.PageSize = size;
    p.Sort = std::move(sort);
    p.Search = std::move(search);
    return RunCo(ioc_, model_.List(Ctx(), p));
  }
  std::string Sql(const std::string& s) { return Admin("SET search_path=" + schema_ + "; " + s); }
  std::string Count() { return Admin("SELECT count(*) FROM " + schema_ + ".qa_pairs"); }

  QAModel model_;
};

// With a replica's pool: reads without a position go to the replica; reads
// given a write's position go to the primary while the replica has not
// replayed it (a server not in recovery never has); writes go to the primary
// and report their position. The "replica" here is the same server seen
// through a schema of its own, so that every read shows where it went.
TEST_F(Store, ReadsGoToTheReplicaUnlessAWriteIsNotThereYet) {
  std::string mirror = schema_ + "_replica";
  Admin("CREATE SCHEMA " + mirror);
  auto replica = db::Connect(ioc_, Url("postgres", "search_path=" + mirror + ",public"));
  ASSERT_TRUE(replica.Ok()) << replica.error().Message();
  ASSERT_FALSE(db::ApplyMigration(ioc_, *replica,
                                  std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
  Admin("INSERT INTO " + mirror + ".qa_pairs(question, answer) VALUES ('on the replica', 'r')");
  const std::string replicaId = Admin("SELECT max(id) FROM " + mirror + ".qa_pairs");

  models::WalPosition unused = "unchanged";
  int64_t before = *RunCo(ioc_, model_.Create(Ctx(), "no replica yet", "p", &unused));
  EXPECT_EQ(unused, "unchanged") << "a write reports no position without a replica";
  model_.ReadDB = *replica;

  models::WalPosition created, updated, deleted;
  auto id = RunCo(ioc_, model_.Create(Ctx(), "on the primary", "p", &created));
  ASSERT_TRUE(id.Ok()) << id.error().Message();
  EXPECT_FALSE(RunCo(ioc_, model_.Update(Ctx(), *id, "on the primary", "edited", &updated)));
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(Ctx(), before, &deleted)));
  for (const auto& pos : {created, updated, deleted})
    EXPECT_TRUE(models::IsWalPosition(pos)) << "[" << pos << "]";
  EXPECT_EQ(Count(), "1");

  auto questions = [&](const models::WalPosition& after) {
    auto r = RunCo(ioc_, model_.List(Ctx(), ListParams{}, after));
    if (!r.Ok()) return "error: " + r.error().Message();
    std::string out;
    for (auto& p : r->Items) out.append(p.Question).append("|").append(p.Answer).append(";");
    return out;
  };
  EXPECT_EQ(questions({}), "on the replica|r;");
  EXPECT_EQ(questions(updated), "on the primary|edited;");
  auto fromReplica = RunCo(ioc_, model_.Get(Ctx(), std::stoll(replicaId)));
  ASSERT_TRUE(fromReplica.Ok()) << fromReplica.error().Message();
  EXPECT_EQ(fromReplica->Question, "on the replica");
  auto fromPrimary = RunCo(ioc_, model_.Get(Ctx(), *id, created));
  ASSERT_TRUE(fromPrimary.Ok()) << fromPrimary.error().Message();
  EXPECT_EQ(fromPrimary->Answer, "edited");

  (*replica)->Close();
  Admin("DROP SCHEMA " + mirror + " CASCADE");
}

// The position of a write is best effort: when its statement fails, the
// write that committed is reported as done, with the position no replica
// reaches. The failure is
// forced by a function of the same name that the primary's connections find
// first on their search path (ahead of pg_catalog), and that raises an error.
TEST_F(Store, WriteStandsWhenItsPositionFails) {
  std::string shadow = schema_ + "_shadow";
  Admin("CREATE SCHEMA " + shadow);
  Admin("CREATE FUNCTION " + shadow +
        ".pg_current_wal_insert_lsn() RETURNS pg_lsn LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'position unavailable'; END$$");
  auto primary = db::Connect(
      ioc_, Url("postgres", "search_path=" + schema_ + "," + shadow + ",pg_catalog,public"));
  ASSERT_TRUE(primary.Ok()) << primary.error().Message();
  // The shadow is what that primary's connections call.
  auto probe = RunCo(ioc_, (*primary)->Query(Ctx(), "SELECT pg_current_wal_insert_lsn()", {}));
  ASSERT_FALSE(probe.Ok());
  EXPECT_NE(probe.error().Message().find("position unavailable"), std::string::npos);
  model_.DB = *primary;
  model_.ReadDB = pool_;

  models::WalPosition created = "", updated = "", deleted = "";
  auto id = RunCo(ioc_, model_.Create(Ctx(), "saved once", "a", &created));
  ASSERT_TRUE(id.Ok()) << id.error().Message();
  EXPECT_EQ(Sql("SELECT question FROM qa_pairs WHERE id = " + std::to_string(*id)), "saved once");
  core::Error err = RunCo(ioc_, model_.Update(Ctx(), *id, "saved twice", "b", &updated));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Sql("SELECT question FROM qa_pairs WHERE id = " + std::to_string(*id)), "saved twice");
  int64_t other = MustCreate("to delete", "c");
  err = RunCo(ioc_, model_.Delete(Ctx(), other, &deleted));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Count(), "1");
  // Without a position the writer's reads go to the primary.
  EXPECT_EQ(created, models::kPrimaryOnly);
  EXPECT_EQ(updated, models::kPrimaryOnly);
  EXPECT_EQ(deleted, models::kPrimaryOnly);
  EXPECT_TRUE(models::IsWalPosition(models::kPrimaryOnly));
  // The store's own failures still come through.
  EXPECT_EQ(RunCo(ioc_, model_.Delete(Ctx(), other, &deleted)), models::ErrNotFound);

  model_.DB = pool_;
  (*primary)->Close();
  Admin("DROP SCHEMA " + shadow + " CASCADE");
}

// A database made by an earlier version has a B-tree index on question, which
// refuses long questions; applying the schema again removes it, and applying
// it once more changes nothing.
TEST_F(Store, SchemaDropsTheQuestionIndexOfEarlierVersions) {
  Sql("CREATE INDEX qa_pairs_question_idx ON qa_pairs (question)");
  auto indexes = [&] {
    return Admin(
        "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
        "schemaname = '" +
        schema_ + "' AND tablename = 'qa_pairs'");
  };
  ASSERT_NE(indexes().find("qa_pairs_question_idx,"), std::string::npos) << indexes();
  for (int i = 0; i < 2; i++) {
    ASSERT_FALSE(db::ApplyMigration(ioc_, pool_,
                                    std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
    EXPECT_EQ(indexes().find("qa_pairs_question_idx,"), std::string::npos) << indexes();
    EXPECT_NE(indexes().find("qa_pairs_pkey"), std::string::npos) << indexes();
  }
}

// A question of many distinct words (their lexemes over the 1 MB a
// full-text vector can hold) is saved and edited whole; the full-text index
// and the word list take its beginning.
TEST_F(Store, QuestionOfMoreDistinctWordsThanAVectorHoldsIsSaved) {
  std::string question;
  for (int i = 0; question.size() < 2'500'000; i++) {
    question += 'w';
    for (int n = i; n > 0; n /= 26) question += char('a' + n % 26);
    question += ' ';
  }
  question += "end";
  int64_t id = MustCreate(question, "many words");
  ASSERT_NE(id, 0);
  EXPECT_EQ(Sql("SELECT length(question) FROM qa_pairs WHERE id = " + std::to_string(id)),
            std::to_string(question.size()));
  EXPECT_FALSE(RunCo(ioc_, model_.Update(Ctx(), id, "x " + question, "edited")));
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_pairs WHERE to_tsvector('english'::regconfig, "
                "left(question, 100000)) @@ 'wb'::tsquery"),
            "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_words WHERE word = 'wb'"), "1");
}

TEST_F(Store, CreateTrimsAndRefusesEmptyTexts) {
  for (const char* blank : {"", "   ", "\t\n", "\xc2\xa0\xe3\x80\x80"}) {
    auto r = RunCo(ioc_, model_.Create(Ctx(), blank, "answer"));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.error().Message(), "question and answer required");
    auto r2 = RunCo(ioc_, model_.Create(Ctx(), "question", blank));
    ASSERT_FALSE(r2.Ok());
    EXPECT_FALSE(r.error() == r2.error()) << "a new error value each time";
  }
  EXPECT_EQ(Count(), "0");

  int64_t id = MustCreate(" \xc2\xa0 What is  it?\n", "\tIt is\xe2\x80\x83 this. ");
  ASSERT_GT(id, 0);
  auto got = RunCo(ioc_, model_.Get(Ctx(), id));
  ASSERT_TRUE(got.Ok()) << got.error().Message();
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Question, "What is  it?");
  EXPECT_EQ(got->Answer, "It is\xe2\x80\x83 this.");
  // Quotes, backslashes and other bytes travel unchanged as parameters.
  std::string odd = "it's a \"test\" \\ with '; DROP TABLE qa_pairs; --";
  int64_t id2 = MustCreate(odd, odd);
  EXPECT_EQ(RunCo(ioc_, model_.Get(Ctx(), id2))->Answer, odd);
  EXPECT_EQ(Count(), "2");
}

TEST_F(Store, UpdateAndDelete) {
  int64_t id = MustCreate("q", "a");
  // Empty texts are refused before anything is sent, whether or not the id exists.
  auto e = RunCo(ioc_, model_.Update(Ctx(), 987654, "q", " "));
  EXPECT_EQ(e.Message(), "question and answer required");
  e = RunCo(ioc_, model_.Update(Ctx(), id, "", "a"));
  EXPECT_EQ(e.Message(), "question and answer required");

  e = RunCo(ioc_, model_.Update(Ctx(), 987654, "q", "a"));
  EXPECT_TRUE(e == models::ErrNotFound) << e.Message();
  EXPECT_EQ(e.Message(), "qa pair not found");

  EXPECT_FALSE(
      RunCo(ioc_, model_.Update(Ctx(), id, "q", "a")));  // unchanged texts count as affected
  EXPECT_FALSE(RunCo(ioc_, model_.Update(Ctx(), id, "  new q ", " new a")));
  auto got = RunCo(ioc_, model_.Get(Ctx(), id));
  EXPECT_EQ(got->Question, "new q");
  EXPECT_EQ(got->Answer, "new a");

  EXPECT_FALSE(RunCo(ioc_, model_.Delete(Ctx(), id)));
  e = RunCo(ioc_, model_.Delete(Ctx(), id));
  EXPECT_TRUE(e == models::ErrNotFound);
  EXPECT_TRUE(RunCo(ioc_, model_.Delete(Ctx(), -1)) == models::ErrNotFound);
}

TEST_F(Store, GetOfAMissingIdIsNoRows) {
  auto r = RunCo(ioc_, model_.Get(Ctx(), 424242));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error().Message(), "no rows in result set");
  EXPECT_FALSE(r.error() == models::ErrNotFound);
}

TEST_F(Store, ListOfAnEmptyTable) {
  auto r = List(1, 10, "", "");
  ASSERT_TRUE(r.Ok()) << r.error().Message();
  EXPECT_TRUE(r->Items.empty());
  EXPECT_EQ(r->TotalCount, 0);
}

TEST_F(Store, ListWindow) {
  Sql("INSERT INTO qa_pairs(question, answer) SELECT 'q' || i, 'a' || i FROM generate_series(1, "
      "105) i");
  struct Case {
    int64_t page, size;
    size_t items;
    const char* first;  // question of the first item ("" when none)
  } cases[] = {
      {1, 0, 10, "q105"},    {1, -5, 10, "q105"},
      {1, 101, 10, "q105"},  {1, 100, 100, "q105"},
      {2, 100, 5, "q5"},     {1, 1, 1, "q105"},
      {3, 1, 1, "q103"},     {0, 10, 10, "q105"},
      {-3, 10, 10, "q105"},  {11, 10, 5, "q5"},
      {12, 10, 0, ""},       {LLONG_MAX, 100, 0, ""},
      {LLONG_MAX, 2, 0, ""}, {LLONG_MAX / 2 + 7, 2, 0, ""},
  };
  for (auto& c : cases) {
    auto r = List(c.page, c.size, "", "");
    ASSERT_TRUE(r.Ok()) << c.page << "/" << c.size << ": " << r.error().Message();
    EXPECT_EQ(r->TotalCount, 105) << c.page << "/" << c.size;
    ASSERT_EQ(r->Items.size(), c.items) << c.page << "/" << c.size;
    if (c.items > 0) EXPECT_EQ(r->Items[0].Question, c.first) << c.page << "/" << c.size;
  }
}

TEST_F(Store, ListSort) {
  int64_t b1 = MustCreate("banana", "1");
  int64_t a1 = MustCreate("apple", "2");
  int64_t b2 = MustCreate("banana", "3");
  int64_t c1 = MustCreate("cherry", "4");
  struct Case {
    const char* sort;
    std::vector<int64_t> ids;
  } cases[] = {
      {"id_asc", {b1, a1, b2, c1}},
      {"id_desc", {c1, b2, a1, b1}},
      {"question_asc", {a1, b2, b1, c1}},
      {"question_desc", {c1, b2, b1, a1}},
      {"", {c1, b2, a1, b1}},
      {"ID_ASC", {c1, b2, a1, b1}},
      {" id_asc", {c1, b2, a1, b1}},
      {"id_asc; DROP TABLE qa_pairs", {c1, b2, a1, b1}},
  };
  for (auto& c : cases) {
    auto r = List(1, 10, c.sort, "");
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    std::vector<int64_t> ids;
    for (auto& p : r->Items) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.ids) << c.sort;
  }
}

TEST_F(Store, ListSearch) {
  MustCreate("How to install PostgreSQL?", "Use the package manager.");
  MustCreate("What is 50% of 10?", "Five.");
  MustCreate("alphabet", "abc comes first");
  MustCreate("literal", "a_c with an underscore");
  MustCreate("Tuning", "Set work_mem for POSTGRESQL sorts");
  struct Case {
    const char* search;
    int64_t count;
  } cases[] = {
      {"  postgresql \t", 2},  // either column, any case, blanks trimmed
      {"50%", 1},              // % matches any run: "50" anywhere
      {"a_c", 2},              // _ matches one character: "abc" and "a_c"
      {"a\\_c", 1},            // backslash escapes: only the literal "a_c"
      {"   ", 5},              // blanks only: everything
      {"", 5},
      {"%", 5},
      {"nothing like this", 0},
      {"'; DROP TABLE qa_pairs; --", 0},
  };
  for (auto& c : cases) {
    auto r = List(1, 10, "", c.search);
    ASSERT_TRUE(r.Ok()) << c.search << ": " << r.error().Message();
    EXPECT_EQ(r->TotalCount, c.count) << c.search;
    EXPECT_EQ(static_cast<int64_t>(r->Items.size()), c.count) << c.search;
  }
  EXPECT_EQ(Count(), "5");
}

TEST_F(Store, NullInAColumnIsAScanError) {
  int64_t id = MustCreate("q", "a");
  Sql("ALTER TABLE qa_pairs ALTER COLUMN question DROP NOT NULL");
  Sql("UPDATE qa_pairs SET question = NULL WHERE id = " + std::to_string(id));
  auto g = RunCo(ioc_, model_.Get(Ctx(), id));
  ASSERT_FALSE(g.Ok());
  EXPECT_EQ(g.error().Message(), "can't scan into dest[1]: cannot scan NULL into text");
  auto l = List(1, 10, "", "");
  ASSERT_FALSE(l.Ok());
  EXPECT_EQ(l.error().Message(), "can't scan into dest[1]: cannot scan NULL into text");
}

TEST_F(Store, ServerErrorsComeBackWithTheirSqlState) {
  Sql("DROP TABLE qa_pairs");
  auto l = List(1, 10, "", "x");
  ASSERT_FALSE(l.Ok());
  EXPECT_EQ(l.error().Message(), "ERROR: relation \"qa_pairs\" does not exist (SQLSTATE 42P01)");
  auto c = RunCo(ioc_, model_.Create(Ctx(), "q", "a"));
  EXPECT_EQ(c.error().Message(), "ERROR: relation \"qa_pairs\" does not exist (SQLSTATE 42P01)");
  // The schema script brings the table back; prepared statements recover.
  ASSERT_FALSE(db::ApplyMigration(ioc_, pool_,
                                  std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
  EXPECT_TRUE(RunCo(ioc_, model_.Create(Ctx(), "q", "a")).Ok());
  EXPECT_EQ(List(1, 10, "", "")->TotalCount, 1);
}

TEST_F(Store, MigrationAgainKeepsTheData) {
  MustCreate("kept", "yes");
  for (int i = 0; i < 2; i++) {
    ASSERT_FALSE(db::ApplyMigration(ioc_, pool_,
                                    std::string(VELDRIN_SOURCE_DIR) + "/migrations/001_init.sql"));
  }
  auto r = List(1, 10, "", "kept");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->TotalCount, 1);
  // The search indexes exist; the question sorts have none (a B-tree would
  // refuse long questions).
  EXPECT_EQ(Admin("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema_ +
                  "' AND indexname IN ('qa_pairs_question_trgm_idx', 'qa_pairs_answer_trgm_idx')"),
            "2");
}

TEST_F(Store, GetGivesUpAfterThreeSeconds) {
  MustCreate("q", "a");
  // Another session holds the table so that the read waits.
  PGconn* locker = PQconnectdb(Env("VELDRIN_TEST_DSN").c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker,
                 ("BEGIN; LOCK TABLE " + schema_ + ".qa_pairs IN ACCESS EXCLUSIVE MODE").c_str()));
  auto [ctx, cancel] = core::Context::WithTimeout(Ctx(), std::chrono::seconds(5));
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(ioc_, model_.Get(ctx, 1));
  auto took = std::chrono::steady_clock::now() - start;
  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error().Message(), "timeout: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// One connection, so that pg_prepared_statements shows everything the store
// prepared on it.
class StoreOneConn : public Store {
 protected:
  std::string ExtraQuery() override { return "pool_max_conns=1"; }
};

// A search is planned for its own pattern every time (never prepared, so no
// generic plan can be chosen for it), while the statements without a search
// and Get stay prepared, Get on the server's generic plan like any prepared
// client's.
TEST_F(StoreOneConn, SearchIsPlannedForItsPatternOthersStayPrepared) {
  int64_t id = MustCreate("How to install PostgreSQL?", "Use the package manager.");
  MustCreate("Tuning", "Set work_mem");
  for (int i = 0; i < 7; i++) {
    auto found = List(1, 10, "question_asc", i % 2 ? "postgres" : "work_mem");
    ASSERT_TRUE(found.Ok()) << found.error().Message();
    EXPECT_EQ(found->TotalCount, 1);
    auto all = List(1, 10, "question_asc", "");
    ASSERT_TRUE(all.Ok()) << all.error().Message();
    EXPECT_EQ(all->TotalCount, 2);
    auto got = RunCo(ioc_, model_.Get(Ctx(), id));
    ASSERT_TRUE(got.Ok()) << got.error().Message();
  }
  auto r = RunCo(ioc_, pool_->Query(Ctx(),
                                    "SELECT statement, generic_plans FROM pg_prepared_statements "
                                    "WHERE statement NOT LIKE '%pg_prepared_statements%'",
                                    {}));
  ASSERT_TRUE(r.Ok()) << r.error().Message();
  std::vector<std::string> prepared;
  for (int i = 0; i < r->Rows(); i++) {
    std::string sql(r->Text(i, 0));
    EXPECT_EQ(sql.find("ILIKE"), std::string::npos) << sql;
    if (sql == "SELECT id, question, answer FROM qa_pairs WHERE id=$1") {
      EXPECT_GT(std::stoi(std::string(r->Text(i, 1))), 0) << "Get never used a generic plan";
    }
    prepared.push_back(std::move(sql));
  }
  std::sort(prepared.begin(), prepared.end());
  EXPECT_EQ(prepared, (std::vector<std::string>{
                          "INSERT INTO qa_pairs(question, answer) VALUES($1,$2) RETURNING id",
                          "SELECT COUNT(*) FROM qa_pairs ",
                          "SELECT id, question, answer FROM qa_pairs  ORDER BY question ASC, id "
                          "DESC LIMIT 10 OFFSET 0",
                          "SELECT id, question, answer FROM qa_pairs WHERE id=$1",
                      }));
}

// The same operations under every way of sending statements.
class StoreModes : public Store, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ExtraQuery() override {
    return std::string("pool_max_conns=2&statement_cache_capacity=2&default_query_exec_mode=") +
           GetParam();
  }
};

TEST_P(StoreModes, RoundTrip) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; i++)
    ids.push_back(MustCreate("mode q" + std::to_string(i) + " it's", "a\\" + std::to_string(i)));
  for (int round = 0; round < 3; round++) {
    auto r = List(1, 3, "question_desc", "'S");
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    EXPECT_EQ(r->TotalCount, 5 - round);
    ASSERT_EQ(r->Items.size(), 3u);
    EXPECT_EQ(r->Items[0].Question, "mode q4 it's");
    EXPECT_EQ(r->Items[0].Answer, "a\\4");
    EXPECT_FALSE(RunCo(ioc_, model_.Update(Ctx(), ids[round], "u", "v")));
    EXPECT_EQ(RunCo(ioc_, model_.Get(Ctx(), ids[round]))->Question, "u");
  }
  EXPECT_FALSE(RunCo(ioc_, model_.Delete(Ctx(), ids[0])));
  EXPECT_TRUE(RunCo(ioc_, model_.Delete(Ctx(), ids[0])) == models::ErrNotFound);
}

INSTANTIATE_TEST_SUITE_P(AllModes, StoreModes,
                         ::testing::Values("cache_statement", "cache_describe", "describe_exec",
                                           "exec", "simple_protocol"));

}  // namespace
}  // namespace veldrin::testpg
