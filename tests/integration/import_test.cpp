// Importing pairs against a real server: export then import gives back the
// same pairs in every format, bad files are named by line and reason and
// write nothing, duplicates follow the chosen rule, an edited export updates
// its pairs in place, and an import that fails half-way leaves the table as
// it was.
#include "internal/models/import.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/models/export.hpp"
#include "internal/models/qa.hpp"
#include "internal/models/unanswered.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

using core::Context;
using models::ImportOptions;
using models::ImportReport;
using models::OnDuplicate;
using models::TransferFormat;

struct Pair {
  int64_t id;
  std::string q, a;
  bool operator==(const Pair&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pair& p) {
  return os << "{" << p.id << ", " << ::testing::PrintToString(p.q.substr(0, 80)) << ", "
            << ::testing::PrintToString(p.a.substr(0, 80)) << "}";
}

// The first pair where two lists differ, for a readable failure.
::testing::AssertionResult Same(const std::vector<Pair>& got, const std::vector<Pair>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
    if (!(got[i] == want[i])) {
      return ::testing::AssertionFailure()
             << "pair " << i << ": got " << ::testing::PrintToString(got[i]) << ", want "
             << ::testing::PrintToString(want[i]);
    }
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " pairs, want " << want.size();
  }
  return ::testing::AssertionSuccess();
}

struct File {
  std::string name;
  TransferFormat format;
  std::string text;
};

class Import : public SchemaTest {
 protected:
  std::vector<Pair> Stored() {
    auto r = RunCo(ioc_, pool_->Query(Context::Background(),
                                      "SELECT id, question, answer FROM qa_pairs ORDER BY id", {}));
    EXPECT_TRUE(r.Ok()) << r.error().Message();
    std::vector<Pair> out;
    if (!r.Ok()) return out;
    for (int i = 0; i < r->Rows(); i++) {
      out.push_back({std::stoll(std::string(r->Text(i, 0))), std::string(r->Text(i, 1)),
                     std::string(r->Text(i, 2))});
    }
    return out;
  }

  int64_t Insert(const std::string& q, const std::string& a) {
    auto r = RunCo(ioc_, pool_->Query(Context::Background(),
                                      "INSERT INTO qa_pairs(question, answer) VALUES ($1, $2) "
                                      "RETURNING id",
                                      {q, a}));
    EXPECT_TRUE(r.Ok()) << r.error().Message();
    return r.Ok() ? std::stoll(std::string(r->Text(0, 0))) : 0;
  }

  void Empty() {
    ASSERT_FALSE(
        RunCo(ioc_, pool_->Exec(Context::Background(), "TRUNCATE qa_pairs RESTART IDENTITY")));
  }

  std::string Export(TransferFormat f) {
    std::string out;
    auto n =
        RunCo(ioc_, models::ExportPairs(Context::Background(), *pool_, f, "",
                                        [&](std::string_view d) -> asio::awaitable<core::Error> {
                                          out.append(d);
                                          co_return core::Error{};
                                        }));
    EXPECT_TRUE(n.Ok()) << n.error().Message();
    return out;
  }

  // Imports the files, each fed in pieces of `chunk` bytes (the sizes cycle
  // through `chunks` when given), as the admin tool and the page feed them.
  core::Result<ImportReport> Run(const std::vector<File>& files, ImportOptions o = {},
                                 std::vector<size_t> chunks = {1 << 16}) {
    models::Importer im(*pool_, o);
    auto body = [&](core::ContextPtr ctx) -> asio::awaitable<core::Result<ImportReport>> {
      if (core::Error e = co_await im.Begin(ctx)) co_return e;
      size_t k = 0;
      for (const File& f : files) {
        im.StartFile(f.name, f.format);
        for (size_t pos = 0; pos < f.text.size() && !im.FileStopped();) {
          size_t n = std::min(chunks[k++ % chunks.size()], f.text.size() - pos);
          if (core::Error e = co_await im.Feed(ctx, std::string_view(f.text).substr(pos, n))) {
            co_return e;
          }
          pos += n;
        }
        if (core::Error e = co_await im.EndFile(ctx)) co_return e;
      }
      co_return co_await im.Finish(ctx);
    };
    return RunCo(ioc_, body(Context::Background()));
  }

  ImportReport MustRun(const std::vector<File>& files, ImportOptions o = {}) {
    auto r = Run(files, o);
    EXPECT_TRUE(r.Ok()) << r.error().Message();
    return r.Ok() ? *r : ImportReport{};
  }
};

std::string counts(const ImportReport& r) {
  return models::ReportLine(r) + (r.Refused.empty() ? "" : " refused: " + r.Refused);
}

// Texts every format must carry: quotes, commas, each line break, tabs,
// characters outside the Basic Multilingual Plane, combining marks,
// backslashes, what a spreadsheet would run as a formula, and what looks
// like the mark that keeps it from running.
std::vector<std::pair<std::string, std::string>> awkwardPairs() {
  std::vector<std::pair<std::string, std::string>> out = {
      {"=SUM(A1:A2)", "a, \"quoted\"\r\nCRLF\nLF\rCR"},
      {"tab\there", "\xf0\x9f\x98\x80 e\xcc\x81 \\ back \\N \\t"},
      {"'already quoted", "'=x"},
      {"-5", "@home"},
      {"+1", "''=double"},
      {"line\u2028separator", "\"\""},
      {"big", std::string(1 << 20, 'z') + ",\"\n\r\nend"},
  };
  static const char* const kPieces[] = {
      "\"", ",", "\r",  "\n", "\r\n", "\t", "\xf0\x9f\x98\x80", "e\xcc\x81",    "=", "+",
      "-",  "@", "'",   "\\", "a",    " ",  "\xc2\xa0",         "\xe2\x80\xa8", "{", "}",
      "[",  "]", "\\N", "x y"};
  std::mt19937 rng(20261218);
  for (int i = 0; i < 200; i++) {
    std::string q, a;
    for (int k = std::uniform_int_distribution<int>(1, 12)(rng); k > 0; k--) {
      q += kPieces[rng() % std::size(kPieces)];
      a += kPieces[rng() % std::size(kPieces)];
    }
    // As the store keeps them: trimmed, not empty, each question once.
    q = std::string(models::TrimSpace(q + " #" + std::to_string(i)));
    a = std::string(models::TrimSpace("." + a));
    out.emplace_back(q, a);
  }
  return out;
}

TEST_F(Import, ExportThenImportGivesBackTheSamePairsInEachFormat) {
  for (const auto& [q, a] : awkwardPairs()) Insert(q, a);
  // Gaps in the ids: a restore keeps them.
  ASSERT_FALSE(RunCo(
      ioc_, pool_->Exec(Context::Background(), "DELETE FROM qa_pairs WHERE id IN (2, 3, 50)")));
  const std::vector<Pair> want = Stored();
  ASSERT_GT(want.size(), 200u);
  for (TransferFormat f :
       {TransferFormat::kCsv, TransferFormat::kJson, TransferFormat::kJsonLines}) {
    SCOPED_TRACE(models::FormatName(f));
    std::string file = Export(f);
    Empty();
    auto r = Run({{"backup", f, file}}, {}, {1, 7, 4096, 3, 65536});
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    EXPECT_EQ(counts(*r), "added " + std::to_string(want.size()) +
                              ", updated 0, skipped 0 duplicates, 0 invalid");
    EXPECT_TRUE(Same(Stored(), want));
    // The same file again changes nothing: every pair is found by its id.
    EXPECT_EQ(
        counts(MustRun({{"backup", f, file}})),
        "added 0, updated 0, skipped " + std::to_string(want.size()) + " duplicates, 0 invalid");
    EXPECT_EQ(
        counts(MustRun({{"backup", f, file}}, {.Duplicates = OnDuplicate::kUpdate})),
        "added 0, updated 0, skipped " + std::to_string(want.size()) + " duplicates, 0 invalid");
    EXPECT_TRUE(Same(Stored(), want));
  }
  // A pair added afterwards gets an id above every restored one.
  EXPECT_EQ(Insert("after", "x"), want.back().id + 1);
}

TEST_F(Import, BadFilesAreNamedByLineAndWriteNothing) {
  Insert("kept", "as it was");
  const std::vector<Pair> before = Stored();
  struct Case {
    File file;
    std::vector<std::string> bad;  // as DescribeBadRecord writes them
    bool fileFault;                // the reading of the file stopped there
  };
  const std::vector<Case> cases = {
      {{"a.csv", TransferFormat::kCsv, "question,reply\nq,a\n"},
       {"a.csv: line 1: missing column: answer in the header"},
       true},
      {{"a.csv", TransferFormat::kCsv, "question,answer\nq,a\nq2,\"open\n\nstill open"},
       {"a.csv: line 3, column 2: unterminated quote"},
       true},
      {{"a.csv", TransferFormat::kCsv, "question,answer\nq,a\ncaf\xe9,latin-1\n"},
       {"a.csv: line 3, column 1: not valid UTF-8 (save the file as UTF-8)"},
       true},
      {{"a.csv", TransferFormat::kCsv, "question,answer\nq,a\nonly a question\n"},
       {"a.csv: line 3, column 2: missing column: answer"},
       false},
      {{"a.csv", TransferFormat::kCsv,
        "answer,question\n\"a\",\" \xc2\xa0\t\"\n\"\r\n\",q2\nok,q3\n"},
       {"a.csv: line 2, column 2: the question is empty",
        "a.csv: line 3, column 1: the answer is empty"},
       false},
      {{"a.csv", TransferFormat::kCsv, "id,question,answer\nx1,q,a\n-3,q,a\n"},
       {"a.csv: line 2, column 1: id is not a whole number from 1 to 9223372036854775807",
        "a.csv: line 3, column 1: id is not a whole number from 1 to 9223372036854775807"},
       false},
      {{"a.csv", TransferFormat::kCsv, std::string("question,answer\nq\0x,a\n", 22)},
       {"a.csv: line 2, column 1: the question holds a NUL character, which the database "
        "cannot store"},
       false},
      {{"b.json", TransferFormat::kJson,
        "[{\"question\":\"q\",\"answer\":\"a\"},\n {\"question\":\"q2\"}]"},
       {"b.json: line 2, column 2: record has no answer"},
       false},
      {{"b.json", TransferFormat::kJson, "[{\"question\":\"q\",\"answer\":\"a\"}"},
       {"b.json: line 1, column 31: the input ends inside the array"},
       true},
      {{"b.json", TransferFormat::kJson, "[{\"question\":\"q\\u0000\",\"answer\":\"a\"}]"},
       {"b.json: line 1: the question holds a NUL character, which the database cannot store"},
       false},
      {{"c.jsonl", TransferFormat::kJsonLines,
        "{\"question\":\"q\",\"answer\":\"a\"}\n{\"question\":\"q\xe9\",\"answer\":\"a\"}\n"},
       {"c.jsonl: line 2, column 16: not valid UTF-8 (save the file as UTF-8)"},
       true},
      {{"c.jsonl", TransferFormat::kJsonLines,
        "{\"question\":\"q\",\"answer\":\" \"}\n{\"question\":1,\"answer\":\"a\"}\n"},
       {"c.jsonl: line 1: the answer is empty",
        "c.jsonl: line 2, column 13: question is not a string"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.text);
    for (bool skip : {false, true}) {
      auto r = Run({c.file}, {.SkipInvalid = skip}, {1, 5, 100});
      ASSERT_TRUE(r.Ok()) << r.error().Message();
      std::vector<std::string> got;
      for (const auto& b : r->Bad) got.push_back(models::DescribeBadRecord(b));
      EXPECT_EQ(got, c.bad);
      EXPECT_EQ(r->Invalid, static_cast<int64_t>(c.bad.size()));
      // A file that cannot be read to its end is refused even with
      // SkipInvalid; otherwise SkipInvalid imports the good records.
      EXPECT_EQ(r->Refused.empty(), skip && !c.fileFault) << r->Refused;
      if (r->Refused.empty()) {
        EXPECT_EQ(r->Added, r->Read - r->Invalid);
        Empty();
        Insert("kept", "as it was");
      } else {
        EXPECT_EQ(r->Added + r->Updated + r->Skipped, 0);
        EXPECT_EQ(Stored(), before);
      }
    }
  }

  // Past the first 20 bad records only their number is kept.
  std::string many = "question,answer\n";
  for (int i = 0; i < 25; i++) many += "q" + std::to_string(i) + ",\n";
  many += "good one,a\n,x\ngood two,b\n";
  ImportReport r = MustRun({{"m.csv", TransferFormat::kCsv, many}}, {.SkipInvalid = true});
  EXPECT_EQ(counts(r), "added 2, updated 0, skipped 0 duplicates, 26 invalid");
  ASSERT_EQ(r.Bad.size(), models::kListedBadRecords);
  EXPECT_EQ(models::DescribeBadRecord(r.Bad.back()),
            "m.csv: line 21, column 2: the answer is empty");
}

TEST_F(Import, DuplicatesFollowTheChoice) {
  const std::string file =
      "{\"question\":\"q1\",\"answer\":\"new1\"}\n"
      "{\"question\":\"q3\",\"answer\":\"a3\"}\n"
      "{\"question\":\"q3\",\"answer\":\"a3b\"}\n"
      "{\"question\":\"q2\",\"answer\":\"a2\"}\n"
      "{\"question\":\" q1\\n\",\"answer\":\"new1b\"}\n"
      "{\"id\":2,\"question\":\"q2 renamed\",\"answer\":\"a2\"}\n";
  struct Case {
    OnDuplicate choice;
    std::string report;
    std::vector<Pair> after;
  };
  const std::vector<Case> cases = {
      {OnDuplicate::kSkip,
       "added 1, updated 0, skipped 5 duplicates, 0 invalid",
       {{1, "q1", "a1"}, {2, "q2", "a2"}, {3, "q3", "a3"}}},
      // In file order: q1 changes twice, q3 is added then changed, q2 as
      // stored changes nothing, then pair 2 is renamed in place by its id.
      {OnDuplicate::kUpdate,
       "added 1, updated 4, skipped 1 duplicates, 0 invalid",
       {{1, "q1", "new1b"}, {2, "q2 renamed", "a2"}, {3, "q3", "a3b"}}},
      // Every record a new pair; id 2 is taken, so that one gets the next.
      {OnDuplicate::kAdd,
       "added 6, updated 0, skipped 0 duplicates, 0 invalid",
       {{1, "q1", "a1"},
        {2, "q2", "a2"},
        {3, "q1", "new1"},
        {4, "q3", "a3"},
        {5, "q3", "a3b"},
        {6, "q2", "a2"},
        {7, "q1", "new1b"},
        {8, "q2 renamed", "a2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Empty();
    Insert("q1", "a1");
    Insert("q2", "a2");
    ImportOptions dry{.Duplicates = c.choice, .DryRun = true};
    EXPECT_EQ(counts(MustRun({{"d.jsonl", TransferFormat::kJsonLines, file}}, dry)), c.report);
    EXPECT_EQ(Stored(), (std::vector<Pair>{{1, "q1", "a1"}, {2, "q2", "a2"}}));  // dry: nothing
    EXPECT_EQ(
        counts(MustRun({{"d.jsonl", TransferFormat::kJsonLines, file}}, {.Duplicates = c.choice})),
        c.report);
    EXPECT_EQ(Stored(), c.after);
  }
}

TEST_F(Import, AnEditedExportUpdatesItsPairsInPlace) {
  Insert("How do I reset my password?", "Ask the desk.");
  Insert("Where is the printer?", "Second floor.");
  Insert("=1+1", "two");
  std::string csv = Export(TransferFormat::kCsv);
  // What a spreadsheet user does: change an answer, a question, add a row
  // (no id), and save.
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = csv.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    csv.replace(at, from.size(), to);
  };
  replace("Second floor.", "\"Third floor, by the lifts.\"");
  replace("How do I reset my password?", "How do I change my password?");
  csv += ",\"Who runs this?\",The team.\r\n";
  const std::vector<Pair> want = {{1, "How do I change my password?", "Ask the desk."},
                                  {2, "Where is the printer?", "Third floor, by the lifts."},
                                  {3, "=1+1", "two"},
                                  {4, "Who runs this?", "The team."}};
  // Questions nobody could answer so far: those the import answers (as
  // normalised: case and spacing aside) leave the list, the other stays.
  models::UnansweredStore unanswered(pool_);
  for (const char* q :
       {"how do I change  my PASSWORD?", "Who runs this?", "Where is the canteen?"}) {
    ASSERT_FALSE(RunCo(ioc_, unanswered.Record(Context::Background(), q)));
  }
  File f{"kb.csv", TransferFormat::kCsv, csv};
  EXPECT_EQ(counts(MustRun({f}, {.Duplicates = OnDuplicate::kUpdate})),
            "added 1, updated 2, skipped 1 duplicates, 0 invalid");
  EXPECT_EQ(Stored(), want);
  auto left = RunCo(ioc_, unanswered.List(Context::Background(), 10));
  ASSERT_TRUE(left.Ok()) << left.error().Message();
  ASSERT_EQ(left->Items.size(), 1u);
  EXPECT_EQ(left->Items[0].Question, "Where is the canteen?");
  // Again: everything is found (the new row by its question) and nothing changes.
  EXPECT_EQ(counts(MustRun({f}, {.Duplicates = OnDuplicate::kUpdate})),
            "added 0, updated 0, skipped 4 duplicates, 0 invalid");
  EXPECT_EQ(Stored(), want);
}

TEST_F(Import, KeptIdsMoveTheSequencePastThem) {
  Insert("first", "a");  // id 1
  ImportReport r = MustRun({{"ids.csv", TransferFormat::kCsv,
                             "id,question,answer\n100,kept,a\n,next,b\n7,seven,c\n100,again,d\n"
                             "1,taken by first,e\n"}},
                           {.Duplicates = OnDuplicate::kAdd});
  EXPECT_EQ(counts(r), "added 5, updated 0, skipped 0 duplicates, 0 invalid");
  EXPECT_EQ(Stored(), (std::vector<Pair>{{1, "first", "a"},
                                         {7, "seven", "c"},
                                         {100, "kept", "a"},
                                         {101, "next", "b"},
                                         {102, "again", "d"},
                                         {103, "taken by first", "e"}}));
  EXPECT_EQ(Insert("by the form", "x"), 104);
}

TEST_F(Import, AFailureHalfWayLeavesTheTableAsItWas) {
  Insert("kept", "as it was");
  const std::vector<Pair> before = Stored();
  std::string file = "question,answer\n";
  for (int i = 0; i < 2000; i++) file += "q" + std::to_string(i) + ",a\n";

  // The database refuses a row in the middle of the write.
  ASSERT_FALSE(RunCo(ioc_, pool_->Exec(Context::Background(),
                                       "CREATE FUNCTION refuse_q1000() RETURNS trigger "
                                       "LANGUAGE plpgsql AS $$ BEGIN IF NEW.question = 'q1000' "
                                       "THEN RAISE EXCEPTION 'refused q1000'; END IF; "
                                       "RETURN NEW; END $$; "
                                       "CREATE TRIGGER refuse BEFORE INSERT ON qa_pairs FOR EACH "
                                       "ROW EXECUTE FUNCTION refuse_q1000()")));
  auto r = Run({{"f.csv", TransferFormat::kCsv, file}});
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.error().Message().find("refused q1000"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Stored(), before);
  ASSERT_FALSE(RunCo(ioc_, pool_->Exec(Context::Background(), "DROP TRIGGER refuse ON qa_pairs")));

  // The connection ends while the file is being sent.
  models::Importer im(*pool_, {});
  auto body = [&](core::ContextPtr ctx) -> asio::awaitable<core::Error> {
    if (core::Error e = co_await im.Begin(ctx)) co_return e;
    im.StartFile("f.csv", TransferFormat::kCsv);
    if (core::Error e = co_await im.Feed(ctx, std::string_view(file).substr(0, file.size() / 2))) {
      co_return e;
    }
    Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
          schema_ + "' AND query LIKE 'COPY import_rows%'");
    if (core::Error e = co_await im.Feed(ctx, std::string_view(file).substr(file.size() / 2))) {
      co_return e;
    }
    if (core::Error e = co_await im.EndFile(ctx)) co_return e;
    auto rep = co_await im.Finish(ctx);
    co_return rep.Ok() ? core::Error{} : rep.error();
  };
  EXPECT_TRUE(RunCo(ioc_, body(Context::Background())));
  EXPECT_EQ(Stored(), before);
}

}  // namespace
}  // namespace veldrin::testpg
