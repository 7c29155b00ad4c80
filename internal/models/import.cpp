#include "internal/models/import.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "internal/models/history.hpp"
#include "internal/models/qa.hpp"
#include "internal/models/unanswered.hpp"
#include "lib/csv/csv.hpp"
#include "lib/json/records.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/copy_text.hpp"

namespace veldrin::models {

namespace asio = boost::asio;
using core::Error;
using core::Result;

namespace {

// Staged bytes are sent to the server once this many have gathered.
constexpr size_t kSendAt = 256 << 10;

// A CSV sink's way of stopping the reader at a fault it has listed itself.
const Error kStopFile = Error::New("stop");

constexpr std::string_view kStage =
    "CREATE TEMP TABLE import_rows (seq bigint, id bigint, question text, answer text) "
    "ON COMMIT DROP";

// For each record: the stored pair it found (stored_id: by id first, then
// the lowest id with its question), whether its id is a stored pair's, and
// its key: the stored pair's id, or minus the seq of the first record of the
// import with its question among those that found none. The records of one
// key are one pair's.
constexpr std::string_view kPlan =
    "CREATE TEMP TABLE import_plan ON COMMIT DROP AS "
    "WITH by_question AS ("
    " SELECT r.seq, min(p.id) AS id FROM import_rows r JOIN qa_pairs p ON p.question = r.question"
    " GROUP BY r.seq), "
    "found AS ("
    " SELECT r.seq, r.id AS file_id, r.question, byid.id IS NOT NULL AS id_stored,"
    " COALESCE(byid.id, bq.id) AS stored_id"
    " FROM import_rows r LEFT JOIN qa_pairs byid ON byid.id = r.id"
    " LEFT JOIN by_question bq ON bq.seq = r.seq) "
    "SELECT seq, file_id, id_stored, CASE WHEN stored_id IS NOT NULL THEN stored_id"
    " ELSE -first_value(seq) OVER (PARTITION BY stored_id IS NULL, question COLLATE \"C\""
    " ORDER BY seq) END AS key FROM found";

// Every record its own new pair (add).
constexpr std::string_view kPlanAdd =
    "CREATE TEMP TABLE import_plan ON COMMIT DROP AS "
    "SELECT r.seq, r.id AS file_id, byid.id IS NOT NULL AS id_stored, -r.seq AS key"
    " FROM import_rows r LEFT JOIN qa_pairs byid ON byid.id = r.id";

// What each record does (action), whose texts a pair written for it takes
// (src: the record's own, or under update the last record of its key), and
// whether a new pair keeps the record's id (keep_id).
std::string actionsSQL(OnDuplicate d) {
  std::string action, src = "k.seq";
  switch (d) {
    case OnDuplicate::kAdd:
      action = "'add'";
      break;
    case OnDuplicate::kSkip:
      action = "CASE WHEN k.key < 0 AND k.seq = -k.key THEN 'add' ELSE 'skip' END";
      break;
    case OnDuplicate::kUpdate:
      // The first record of a stored pair's key is compared with the pair;
      // every later one with the record before it.
      action =
          "CASE WHEN k.key < 0 AND k.seq = -k.key THEN 'add'"
          " WHEN r.question = COALESCE(lag(r.question) OVER w, p.question)"
          " AND r.answer = COALESCE(lag(r.answer) OVER w, p.answer) THEN 'skip'"
          " ELSE 'update' END";
      src = "last_value(k.seq) OVER w";
      break;
  }
  return "CREATE TEMP TABLE import_actions ON COMMIT DROP AS "
         "SELECT b.*, b.action = 'add' AND b.file_id IS NOT NULL AND NOT b.id_stored"
         " AND row_number() OVER (PARTITION BY b.action = 'add', b.file_id ORDER BY b.seq) = 1"
         " AS keep_id FROM ("
         "SELECT k.seq, k.key, k.file_id, k.id_stored, " +
         action + " AS action, " + src +
         " AS src FROM import_plan k JOIN import_rows r ON r.seq = k.seq"
         " LEFT JOIN qa_pairs p ON p.id = k.key"
         " WINDOW w AS (PARTITION BY k.key ORDER BY k.seq"
         " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)) b";
}

constexpr std::string_view kCounts =
    "SELECT count(*) FILTER (WHERE action = 'add'), count(*) FILTER (WHERE action = 'update'),"
    " count(*) FILTER (WHERE action = 'skip') FROM import_actions";

// New pairs that keep their ids go first; the id sequence is then moved
// past them, so that the pairs added next (in file order) get ids above.
// An updated key's pair takes its last record's texts. The questions that
// now have a stored pair leave the unanswered questions (see write()).
constexpr std::string_view kWrite =
    "INSERT INTO qa_pairs(id, question, answer)"
    " SELECT a.file_id, r.question, r.answer FROM import_actions a"
    " JOIN import_rows r ON r.seq = a.src WHERE a.keep_id ORDER BY a.seq; "
    "SELECT setval(s, m) FROM (SELECT pg_get_serial_sequence('qa_pairs', 'id')::regclass AS s,"
    " (SELECT max(file_id) FROM import_actions WHERE keep_id) AS m) x"
    " WHERE m > COALESCE(pg_sequence_last_value(s), 0); "
    "INSERT INTO qa_pairs(question, answer)"
    " SELECT r.question, r.answer FROM import_actions a JOIN import_rows r ON r.seq = a.src"
    " WHERE a.action = 'add' AND NOT a.keep_id ORDER BY a.seq; "
    "UPDATE qa_pairs p SET question = r.question, answer = r.answer"
    " FROM (SELECT DISTINCT ON (key) key, src FROM import_actions"
    " WHERE key > 0 AND action = 'update' ORDER BY key) u JOIN import_rows r ON r.seq = u.src"
    " WHERE p.id = u.key AND (p.question <> r.question OR p.answer <> r.answer); ";

std::string write() {
  return std::string(kWrite) +
         ForgetQuestionsSQL(
             "SELECT r.question FROM import_actions a JOIN import_rows r ON r.seq = a.src"
             " WHERE a.action IN ('add', 'update')") +
         "; COMMIT";
}

// Errors of the CSV reader that stop a file, by what they say.
const Error* const kCsvFaults[] = {&csv::ErrUnterminatedQuote, &csv::ErrQuoteInField,
                                   &csv::ErrTextAfterQuote,    &csv::ErrInvalidUtf8,
                                   &csv::ErrFieldTooLong,      &csv::ErrRecordTooLong,
                                   &csv::ErrTooManyFields};

std::optional<int64_t> parseIdField(std::string_view s, bool* ok) {
  *ok = true;
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(" \t") - b + 1);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, c - '0', &v)) {
      *ok = false;
      return std::nullopt;
    }
  }
  if (v == 0) *ok = false;
  return v;
}

}  // namespace

Result<OnDuplicate> ParseOnDuplicate(std::string_view name) {
  if (name == "skip") return OnDuplicate::kSkip;
  if (name == "update") return OnDuplicate::kUpdate;
  if (name == "add") return OnDuplicate::kAdd;
  return Error::New("unknown duplicate choice \"" + std::string(name) +
                    "\" (want skip, update or add)");
}

std::string DescribeBadRecord(const BadRecord& b) {
  std::string out = b.File + ": line " + std::to_string(b.Line);
  if (b.Column > 0) out += ", column " + std::to_string(b.Column);
  return out + ": " + b.Reason;
}

std::string ReportLine(const ImportReport& r) {
  return "added " + std::to_string(r.Added) + ", updated " + std::to_string(r.Updated) +
         ", skipped " + std::to_string(r.Skipped) + " duplicates, " + std::to_string(r.Invalid) +
         " invalid";
}

struct Importer::State {
  pg::Pool& db;
  ImportOptions opt;
  pg::Conn conn;
  pg::CopyWriter writer;
  bool copying = false;
  bool finished = false;

  ImportReport report;
  int64_t seq = 0;
  std::string staged;
  // A file fault was met: the import is refused whatever the options.
  bool fatal = false;

  // The current file.
  std::string file;
  std::optional<csv::Reader> csvReader;
  std::optional<json::RecordReader> jsonReader;
  std::optional<csv::Columns> columns;  // once the header is read
  bool stopped = false;

  State(pg::Pool& d, ImportOptions o) : db(d), opt(o) {}

  bool refusing() const { return fatal || (report.Invalid > 0 && !opt.SkipInvalid); }

  void bad(uint64_t line, uint64_t column, std::string reason) {
    report.Invalid++;
    if (report.Bad.size() < kListedBadRecords) {
      report.Bad.push_back(BadRecord{file, line, column, std::move(reason)});
    }
  }

  // A fault that stops the file.
  void fault(uint64_t line, uint64_t column, std::string reason) {
    report.Read++;
    bad(line, column, std::move(reason));
    fatal = true;
    stopped = true;
  }

  // One record, checked by the form's rules and staged. The columns name
  // where each text stands (0 where unknown).
  void take(uint64_t line, std::optional<int64_t> id, std::string_view q, std::string_view a,
            uint64_t qcol, uint64_t acol) {
    report.Read++;
    std::string_view question = TrimSpace(q), answer = TrimSpace(a);
    if (question.empty()) return bad(line, qcol, "the question is empty");
    if (answer.empty()) return bad(line, acol, "the answer is empty");
    if (question.find('\0') != std::string_view::npos) {
      return bad(line, qcol, "the question holds a NUL character, which the database cannot store");
    }
    if (answer.find('\0') != std::string_view::npos) {
      return bad(line, acol, "the answer holds a NUL character, which the database cannot store");
    }
    if (fatal) return;  // nothing will be written: only the checking goes on
    char num[24];
    auto put = [&](int64_t v) {
      auto [end, ec] = std::to_chars(num, num + sizeof num, v);
      staged.append(num, end);
    };
    put(++seq);
    staged.push_back('\t');
    if (id) {
      put(*id);
    } else {
      staged.append("\\N");
    }
    staged.push_back('\t');
    pg::AppendCopyField(staged, question);
    staged.push_back('\t');
    pg::AppendCopyField(staged, answer);
    staged.push_back('\n');
  }

  Error csvRecord(const csv::Record& rec) {
    if (!columns) {
      auto c = csv::FindColumns(rec);
      if (!c.Ok()) {
        fault(rec.line, 0, c.error().Message() + " in the header");
        return kStopFile;
      }
      columns = *c;
      return {};
    }
    bool blank = true;
    for (const csv::Field& f : rec.fields) blank = blank && f.text.empty();
    if (blank) return {};  // a spreadsheet's empty row
    const csv::Columns& c = *columns;
    auto missing = [&](size_t index, std::string_view name) {
      report.Read++;
      bad(rec.line, index + 1, "missing column: " + std::string(name));
      return Error{};
    };
    if (c.question >= rec.fields.size()) return missing(c.question, "question");
    if (c.answer >= rec.fields.size()) return missing(c.answer, "answer");
    std::optional<int64_t> id;
    if (c.id && *c.id < rec.fields.size()) {
      bool ok;
      id = parseIdField(rec.fields[*c.id].text, &ok);
      if (!ok) {
        report.Read++;
        bad(rec.fields[*c.id].line, *c.id + 1,
            "id is not a whole number from 1 to 9223372036854775807");
        return {};
      }
    }
    const csv::Field& q = rec.fields[c.question];
    const csv::Field& a = rec.fields[c.answer];
    take(rec.line, id, csv::RestoreFormula(q.text), csv::RestoreFormula(a.text), c.question + 1,
         c.answer + 1);
    return {};
  }

  Error jsonRecord(json::Record& rec) {
    if (!rec.problem.empty()) {
      report.Read++;
      bad(rec.problem_line, rec.problem_column, rec.problem);
      return {};
    }
    take(rec.line, rec.id, rec.question, rec.answer, 0, 0);
    return {};
  }

  // Notes the fault that stopped the current file's reader.
  void readerFault(const Error& err) {
    if (err.Is(kStopFile)) return;  // listed already
    if (csvReader) {
      std::string reason = err.Message();
      for (const Error* e : kCsvFaults) {
        if (err.Is(*e)) reason = e->Message();
      }
      fault(csvReader->ErrorLine(), csvReader->ErrorColumn(), reason);
      return;
    }
    std::string reason = jsonReader->ErrorText();
    if (reason == "not valid UTF-8") reason += " (save the file as UTF-8)";
    fault(jsonReader->ErrorLine(), jsonReader->ErrorColumn(), reason);
  }

  asio::awaitable<Error> send(const core::ContextPtr& ctx, bool all) {
    if (!copying || fatal) {
      staged.clear();
      co_return Error{};
    }
    if (staged.empty() || (!all && staged.size() < kSendAt)) co_return Error{};
    Error err = co_await writer.Write(ctx, staged);
    staged.clear();
    co_return err;
  }

  asio::awaitable<Error> rollback(const core::ContextPtr& ctx) {
    if (copying) {
      copying = false;
      if (Error err = co_await writer.Abort(ctx, "import refused")) co_return err;
    }
    co_return co_await conn.Exec(ctx, "ROLLBACK");
  }
};

Importer::Importer(pg::Pool& db, ImportOptions options) : s_(std::make_unique<State>(db, options)) {
  s_->report.DryRun = options.DryRun;
}

Importer::~Importer() = default;

asio::awaitable<Error> Importer::Begin(core::ContextPtr ctx) {
  auto conn = co_await s_->db.Acquire(ctx);
  if (!conn.Ok()) co_return conn.error();
  s_->conn = std::move(*conn);
  if (Error err = co_await s_->conn.Exec(ctx, "BEGIN; " + std::string(kStage))) co_return err;
  auto w = co_await s_->conn.CopyIn(ctx, "COPY import_rows FROM STDIN");
  if (!w.Ok()) co_return w.error();
  s_->writer = *w;
  s_->copying = true;
  co_return Error{};
}

void Importer::StartFile(std::string name, TransferFormat format) {
  State& s = *s_;
  s.file = std::move(name);
  s.csvReader.reset();
  s.jsonReader.reset();
  s.columns.reset();
  s.stopped = false;
  if (format == TransferFormat::kCsv) {
    s.csvReader.emplace([&s](const csv::Record& r) { return s.csvRecord(r); });
  } else {
    json::ReadLimits limits;
    limits.deliver_bad_records = true;
    s.jsonReader.emplace(
        format == TransferFormat::kJson ? json::Format::Json : json::Format::JsonLines,
        [&s](json::Record& r) { return s.jsonRecord(r); }, limits);
  }
}

asio::awaitable<Error> Importer::Feed(core::ContextPtr ctx, std::string_view chunk) {
  State& s = *s_;
  if (s.stopped) co_return Error{};
  Error err = s.csvReader ? s.csvReader->Feed(chunk) : s.jsonReader->Feed(chunk);
  if (err) s.readerFault(err);
  co_return co_await s.send(ctx, false);
}

asio::awaitable<Error> Importer::EndFile(core::ContextPtr ctx) {
  State& s = *s_;
  if (!s.stopped) {
    Error err = s.csvReader ? s.csvReader->Finish() : s.jsonReader->Finish();
    if (err) s.readerFault(err);
  }
  s.stopped = true;
  co_return co_await s.send(ctx, true);
}

bool Importer::FileStopped() const { return s_->stopped; }

void Importer::SetOptions(ImportOptions options) {
  s_->opt = options;
  s_->report.DryRun = options.DryRun;
}

int64_t Importer::RecordsRead() const { return s_->report.Read; }

asio::awaitable<Result<ImportReport>> Importer::Finish(core::ContextPtr ctx) {
  State& s = *s_;
  if (s.finished) co_return Error::New("import already finished");
  s.finished = true;
  ImportReport& rep = s.report;
  if (s.refusing()) {
    rep.Refused = s.fatal ? "a file could not be read to its end"
                          : std::to_string(rep.Invalid) +
                                (rep.Invalid == 1 ? " invalid record" : " invalid records");
    if (Error err = co_await s.rollback(ctx)) co_return err;
    co_return rep;
  }
  if (Error err = co_await s.send(ctx, true)) co_return err;
  s.copying = false;
  auto copied = co_await s.writer.Finish(ctx);
  if (!copied.Ok()) co_return copied.error();
  if (s.seq == 0) {  // nothing to write
    if (Error err = co_await s.conn.Exec(ctx, "ROLLBACK")) co_return err;
    co_return rep;
  }

  std::string plan = "ANALYZE import_rows; ";
  // Other writers wait until the commit, so that what was found stays true;
  // readers go on. A dry run writes nothing and takes no lock.
  if (!s.opt.DryRun) plan += "LOCK TABLE qa_pairs IN SHARE ROW EXCLUSIVE MODE; ";
  plan += s.opt.Duplicates == OnDuplicate::kAdd ? kPlanAdd : kPlan;
  plan += "; ANALYZE import_plan; " + actionsSQL(s.opt.Duplicates);
  if (Error err = co_await s.conn.Exec(ctx, plan)) co_return err;

  auto counts = co_await s.conn.Query(ctx, std::string(kCounts), {});
  if (!counts.Ok()) co_return counts.error();
  if (counts->Rows() != 1) co_return pg::ErrNoRows;
  if (Error e = counts->ScanInt64(0, 0, &rep.Added)) co_return e;
  if (Error e = counts->ScanInt64(0, 1, &rep.Updated)) co_return e;
  if (Error e = counts->ScanInt64(0, 2, &rep.Skipped)) co_return e;

  if (!s.opt.DryRun) {
    // The versions the merge writes say it was an import, and by whom.
    pg::Statement who = AttributionStatement(Attribution{s.opt.Actor, "import"});
    auto said = co_await s.conn.Query(ctx, std::move(who.sql), std::move(who.params));
    if (!said.Ok()) co_return said.error();
  }
  if (Error err = co_await s.conn.Exec(ctx, s.opt.DryRun ? "ROLLBACK" : write())) {
    co_return err;
  }
  co_return rep;
}

}  // namespace veldrin::models
