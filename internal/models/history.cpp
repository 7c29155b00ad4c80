/*
 * Reads and changes the stored versions of question and answer pairs, next to the pairs
 * themselves. The statements are constants whose version queries begin with the same seven
 * columns, so scanVersion can read a row of any of them. Restore, DeleteForever and EmptyTrash go
 * through locked, which sends BEGIN, an optional attribution, a lock, the statements and COMMIT as
 * one batch and returns only the statements' results. The trash is no table of its own: it is
 * worked out from the versions and the stored pairs. A higher version number means a later
 * version, and both ordering and paging rest on that.
 */
#include "internal/models/history.hpp"

#include <charconv>
#include <limits>

#include "internal/models/qa.hpp"

namespace veldrin::models {

namespace asio = boost::asio;
using core::Error;
using core::Result;

namespace {

// The one lock that restores and removals of versions take for their
// transaction (an advisory lock: nothing else waits on it).
constexpr std::string_view kTrashLock = "SELECT pg_advisory_xact_lock(7406531030)";

// A version's time, as the pages show it and as <time datetime> reads it.
#define VELDRIN_VERSION_TIMES                                                 \
  "coalesce(to_char(v.at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), ''), " \
  "coalesce(to_char(v.at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')"

// Newest first. The answer is not selected, so a long history stays light; Get reads it for a
// single version. The coalesce calls turn NULL into empty text for the scan.
constexpr const char* kVersionsSQL =
    "SELECT v.version, v.pair_id, v.action, coalesce(v.actor, ''), " VELDRIN_VERSION_TIMES
    ", coalesce(v.question, '') FROM qa_versions v WHERE v.pair_id = $1 ORDER BY v.version DESC "
    "LIMIT $2";
// Gives no row when the pair is not stored, which is how Versions tells.
constexpr const char* kStoredSQL =
    "SELECT coalesce(question, ''), coalesce(answer, '') FROM qa_pairs WHERE id = $1";
// The seven shared columns, then the answer as column 7, which Get reads itself.
constexpr const char* kGetSQL =
    "SELECT v.version, v.pair_id, v.action, coalesce(v.actor, ''), " VELDRIN_VERSION_TIMES
    ", coalesce(v.question, ''), coalesce(v.answer, '') FROM qa_versions v WHERE v.version = $1";

// The version's text onto its pair: the stored one updated, or the pair
// stored again under its id. The id sequence then stays ahead of every id
// in use, as the importer keeps it.
constexpr const char* kRestoreSQL =
    "INSERT INTO qa_pairs(id, question, answer) "
    "SELECT pair_id, question, answer FROM qa_versions WHERE version = $1 "
    "ON CONFLICT (id) DO UPDATE SET question = EXCLUDED.question, answer = EXCLUDED.answer "
    "RETURNING id";
// Moves the sequence forward only. With a last value of 40 and a highest id of 100 it is set to
// 100 and the next id is 101; with a last value of 120 no row passes the WHERE and setval is not
// called. A sequence not yet used counts as 0, and an empty table gives a NULL maximum, which also
// changes nothing.
constexpr const char* kSequenceSQL =
    "SELECT setval(s, m) FROM (SELECT pg_get_serial_sequence('qa_pairs', 'id')::regclass AS s,"
    " (SELECT max(id) FROM qa_pairs) AS m) x WHERE m > COALESCE(pg_sequence_last_value(s), 0)";

// A pair is in the trash when its last version is a delete and it is not
// stored; the partial index on the deletes finds the candidates.
#define VELDRIN_TRASHED(v)                                                              \
  v ".action = 'delete' AND NOT EXISTS (SELECT FROM qa_versions w WHERE w.pair_id = " v \
    ".pair_id AND w.version > " v                                                       \
    ".version) AND NOT EXISTS (SELECT FROM qa_pairs p WHERE p.id = " v ".pair_id)"

// Counts the whole trash, whatever page kTrashSQL is asked for.
constexpr const char* kTrashCountSQL =
    "SELECT count(*) FROM qa_versions v WHERE " VELDRIN_TRASHED("v");
// Pages by version number, not by offset: $1 is the last number already shown, or 0 for the first
// page. Pairs deleted in between do not shift the later pages.
constexpr const char* kTrashSQL =
    "SELECT v.version, v.pair_id, v.action, coalesce(v.actor, ''), " VELDRIN_VERSION_TIMES
    ", coalesce(v.question, '') FROM qa_versions v WHERE " VELDRIN_TRASHED(
        "v") " AND ($1::bigint = 0 OR v.version < $1) ORDER BY v.version DESC LIMIT $2";
// Removes all versions of the pair, not just the delete, and only while the pair is in the trash.
// If it was restored meanwhile, the EXISTS fails and no row goes.
constexpr const char* kDeleteForeverSQL =
    "DELETE FROM qa_versions WHERE pair_id = $1 AND EXISTS (SELECT FROM qa_versions v WHERE "
    "v.pair_id = $1 AND " VELDRIN_TRASHED("v") ")";
// Only a pair's last version can match, so `gone` has one row per pair and the count is of pairs:
// two pairs with five versions between them give 2. PostgreSQL runs the DELETE in `d` to its end
// although the final SELECT does not read it.
constexpr const char* kEmptyTrashSQL =
    "WITH gone AS (SELECT v.pair_id FROM qa_versions v WHERE " VELDRIN_TRASHED(
        "v") "), d AS (DELETE FROM qa_versions x USING gone g WHERE x.pair_id = g.pair_id "
             "RETURNING 1) SELECT count(*) FROM gone";

// An empty text or a 0 switches its filter off, and nullif keeps the empty text from reaching the
// date cast. The end is the midnight after the last day, exclusive, so that whole day counts: To
// on the 31st takes everything before the 1st begins, in UTC.
constexpr const char* kActivitySQL =
    "SELECT v.version, v.pair_id, v.action, coalesce(v.actor, ''), " VELDRIN_VERSION_TIMES
    ", coalesce(v.question, ''), EXISTS (SELECT FROM qa_pairs p WHERE p.id = v.pair_id) "
    "FROM qa_versions v WHERE v.action <> 'initial' "
    "AND ($1 = '' OR v.actor = $1) "
    "AND ($2 = '' OR v.at >= (nullif($2, '')::date)::timestamp AT TIME ZONE 'UTC') "
    "AND ($3 = '' OR v.at < (nullif($3, '')::date + 1)::timestamp AT TIME ZONE 'UTC') "
    "AND ($4::bigint = 0 OR v.version < $4) "
    "ORDER BY v.version DESC LIMIT $5";

// Keeps each pair's latest version; 'initial' versions (no time) count as
// the oldest.
constexpr const char* kPruneSQL =
    "DELETE FROM qa_versions v WHERE (v.at IS NULL OR v.at < now() - make_interval(secs => "
    "$1::bigint)) AND EXISTS (SELECT FROM qa_versions w WHERE w.pair_id = v.pair_id AND "
    "w.version > v.version)";

#undef VELDRIN_VERSION_TIMES
#undef VELDRIN_TRASHED

// Columns 0..6 of the statements above: number, pair, action, actor, the
// two times, question.
Error scanVersion(const pg::QueryResult& r, int row, Version* v) {
  // Stops at the first column that fails and leaves `v` partly filled, so callers must drop it on
  // an error, as those here do.
  if (Error e = r.ScanInt64(row, 0, &v->Number)) return e;
  if (Error e = r.ScanInt64(row, 1, &v->PairID)) return e;
  if (Error e = r.ScanText(row, 2, &v->Action)) return e;
  if (Error e = r.ScanText(row, 3, &v->Actor)) return e;
  if (Error e = r.ScanText(row, 4, &v->At)) return e;
  if (Error e = r.ScanText(row, 5, &v->AtISO)) return e;
  return r.ScanText(row, 6, &v->Question);
}

// `stmts` as one transaction, in one round trip: BEGIN, the statement that
// tells the history triggers `who` (none when it is empty), `stmts`, COMMIT.
std::vector<pg::Statement> transaction(const Attribution& who, std::vector<pg::Statement> stmts) {
  std::vector<pg::Statement> all;
  all.reserve(stmts.size() + 3);
  all.emplace_back("BEGIN", std::vector<std::string>{});
  // Has to stand between BEGIN and `stmts`: its settings last only for the transaction, and the
  // triggers read them while `stmts` run.
  if (!who.Empty()) all.push_back(AttributionStatement(who));
  for (auto& s : stmts) all.push_back(std::move(s));
  all.emplace_back("COMMIT", std::vector<std::string>{});
  return all;
}

// The transaction of a restore or a removal: `stmts` after the lock; the
// results of `stmts`.
asio::awaitable<Result<std::vector<pg::QueryResult>>> locked(pg::Pool& db, core::ContextPtr ctx,
                                                             const Attribution& who,
                                                             std::vector<pg::Statement> stmts) {
  // Index of the first result that belongs to the caller. With an attribution, BEGIN, the
  // attribution and the lock are results 0 to 2, so it is 3; without one it is 2.
  size_t first = (who.Empty() ? 1 : 2) + 1;  // BEGIN, who, the lock
  // The lock goes ahead of the caller's statements and is held until the transaction ends. Under
  // PostgreSQL's default isolation each statement takes a fresh snapshot, so after waiting here
  // the next one sees what the previous holder committed.
  stmts.insert(stmts.begin(), pg::Statement(std::string(kTrashLock), {}));
  auto r = co_await db.QueryBatch(ctx, transaction(who, std::move(stmts)));
  if (!r.Ok()) co_return r.error();
  std::vector<pg::QueryResult> out;
  // Leaves out the last result, COMMIT's. Two statements with an attribution give six results, of
  // which 3 and 4 are returned.
  for (size_t i = first; i + 1 < r->size(); i++) out.push_back(std::move((*r)[i]));
  co_return out;
}

}  // namespace

// The `true` arguments make both settings local to the transaction, so the statement has an effect
// on others only inside the same BEGIN and COMMIT.
pg::Statement AttributionStatement(const Attribution& who) {
  return pg::Statement(
      "SELECT set_config('veldrin.actor', $1, true), set_config('veldrin.action', $2, true)",
      std::vector<std::string>{who.Actor, who.Action});
}

// An empty `who` returns the statements as they came, with no transaction added. Otherwise BEGIN
// and the attribution come first, so a caller finds its first result at index 2 instead of 0.
std::vector<pg::Statement> Attributed(const Attribution& who, std::vector<pg::Statement> stmts) {
  return who.Empty() ? std::move(stmts) : transaction(who, std::move(stmts));
}

// Accepts YYYY-MM-DD for days that exist, so that Activity can refuse a bad date before the
// database has to cast it. The length is checked first, which keeps the fixed positions below in
// range.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  // Adds digits onto *out, so the target must start at 0.
  auto num = [&](size_t at, size_t n, int* out) {
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      *out = *out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!num(0, 4, &y) || !num(5, 2, &m) || !num(8, 2, &d)) return false;
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year because it divides by 400; 1900 divides by 100 but not by 400 and is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Adds up number and unit pairs and returns seconds: "1d12h" is 86400 + 43200 = 129600. Units may
// come in any order and repeat, so "1h1h" is 7200. A number without a unit, as in "30", is an
// error, and so is a capital unit letter.
Result<int64_t> ParseAge(std::string_view s) {
  Error bad = Error::New("an age is a number and a unit, d, h, m or s (365d, 12h, 1d12h): " +
                         std::string(s));
  if (s.empty()) return bad;
  int64_t total = 0;
  while (!s.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars accepts a minus sign, hence the test for n < 0; a number too large for int64_t
    // shows up in ec.
    if (ec != std::errc() || end == s.data() || n < 0) return bad;
    s.remove_prefix(end - s.data());
    if (s.empty()) return bad;
    int64_t unit = 0;
    switch (s.front()) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return bad;
    }
    s.remove_prefix(1);
    int64_t part;
    // Signed overflow is undefined in C++, and a wrapped total could pass for a short age, so both
    // steps are checked.
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) {
      return bad;
    }
  }
  return total;
}

asio::awaitable<Result<PairHistory>> HistoryStore::Versions(core::ContextPtr ctx, int64_t id,
                                                            int64_t limit) const {
  std::vector<pg::Statement> stmts;
  // Asks for one row more than the limit, which tells whether there are more without a second
  // count.
  stmts.emplace_back(kVersionsSQL,
                     std::vector<std::string>{std::to_string(id), std::to_string(limit + 1)});
  stmts.emplace_back(kStoredSQL, std::vector<std::string>{std::to_string(id)});
  auto r = co_await DB->QueryBatch(ctx, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  const pg::QueryResult& vs = (*r)[0];
  const pg::QueryResult& stored = (*r)[1];
  PairHistory h;
  for (int i = 0; i < vs.Rows(); i++) {
    // With a limit of 50, a 51st row sets Truncated and is not returned itself.
    if (i == limit) {
      h.Truncated = true;
      break;
    }
    Version v;
    if (Error e = scanVersion(vs, i, &v)) co_return e;
    h.Versions.push_back(std::move(v));
  }
  h.Stored = stored.Rows() == 1;
  // A stored pair may have no version yet. Its present text is then returned as Current under the
  // action "initial", with no number or time filled in; in the other cases Current is left unset.
  if (h.Stored && h.Versions.empty()) {
    Version v;
    v.PairID = id;
    v.Action = "initial";
    if (Error e = stored.ScanText(0, 0, &v.Question)) co_return e;
    if (Error e = stored.ScanText(0, 1, &v.Answer)) co_return e;
    h.Current = std::move(v);
  }
  co_return h;
}

asio::awaitable<Result<Version>> HistoryStore::Get(core::ContextPtr ctx, int64_t number) const {
  std::vector<std::string> args{std::to_string(number)};
  auto r = co_await DB->Query(ctx, kGetSQL, std::move(args));
  if (!r.Ok()) co_return r.error();
  // An unknown number is pg::ErrNoRows here, while Restore reports it as ErrNotFound; a caller of
  // both must know the two.
  if (r->Rows() == 0) co_return pg::ErrNoRows;
  Version v;
  if (Error e = scanVersion(*r, 0, &v)) co_return e;
  if (Error e = r->ScanText(0, 7, &v.Answer)) co_return e;
  co_return v;
}

asio::awaitable<Result<int64_t>> HistoryStore::Restore(core::ContextPtr ctx, int64_t number,
                                                       std::string actor) const {
  // The actor and "restore" are passed to the history triggers through the transaction's settings.
  Attribution who{std::move(actor), "restore"};
  std::vector<pg::Statement> stmts;
  stmts.emplace_back(kRestoreSQL, std::vector<std::string>{std::to_string(number)});
  // Only an id above every id the sequence gave (one chosen by hand) moves it.
  stmts.emplace_back(kSequenceSQL, std::vector<std::string>{});
  auto r = co_await locked(*DB, ctx, who, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  // With no such version the INSERT selects nothing and returns no id. The sequence statement
  // after it is harmless then, and its result is not read.
  if ((*r)[0].Rows() == 0) co_return ErrNotFound;
  int64_t id = 0;
  if (Error e = (*r)[0].ScanInt64(0, 0, &id)) co_return e;
  co_return id;
}

asio::awaitable<Result<HistoryStore::TrashPage>> HistoryStore::Trash(core::ContextPtr ctx,
                                                                     int64_t before,
                                                                     int64_t limit) const {
  std::vector<pg::Statement> stmts;
  stmts.emplace_back(kTrashCountSQL, std::vector<std::string>{});
  stmts.emplace_back(kTrashSQL,
                     std::vector<std::string>{std::to_string(before), std::to_string(limit)});
  // The count and the page travel in one batch: result 0 is the total, result 1 the rows.
  auto r = co_await DB->QueryBatch(ctx, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  TrashPage page;
  if ((*r)[0].Rows() != 1) co_return pg::ErrNoRows;
  if (Error e = (*r)[0].ScanInt64(0, 0, &page.Total)) co_return e;
  for (int i = 0; i < (*r)[1].Rows(); i++) {
    Version v;
    if (Error e = scanVersion((*r)[1], i, &v)) co_return e;
    page.Items.push_back(std::move(v));
  }
  co_return page;
}

asio::awaitable<Error> HistoryStore::DeleteForever(core::ContextPtr ctx, int64_t id) const {
  std::vector<pg::Statement> stmts;
  stmts.emplace_back(kDeleteForeverSQL, std::vector<std::string>{std::to_string(id)});
  // With an empty Attribution, locked sends no set_config statement.
  auto r = co_await locked(*DB, ctx, Attribution{}, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  // No row removed means that the pair is not in the trash: it is stored, was removed already or
  // has no versions.
  if ((*r)[0].RowsAffected() == 0) co_return ErrNotFound;
  co_return Error();
}

asio::awaitable<Result<int64_t>> HistoryStore::EmptyTrash(core::ContextPtr ctx) const {
  std::vector<pg::Statement> stmts;
  stmts.emplace_back(kEmptyTrashSQL, std::vector<std::string>{});
  auto r = co_await locked(*DB, ctx, Attribution{}, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  int64_t n = 0;
  // The last SELECT is a plain count and gives one row even for an empty trash, with n = 0;
  // anything else is treated as an error.
  if ((*r)[0].Rows() != 1) co_return pg::ErrNoRows;
  if (Error e = (*r)[0].ScanInt64(0, 0, &n)) co_return e;
  co_return n;
}

asio::awaitable<Result<std::vector<Version>>> HistoryStore::Activity(core::ContextPtr ctx,
                                                                     ActivityFilter f) const {
  // Either bound may be empty, which means no limit on that side.
  if ((!f.From.empty() && !IsDate(f.From)) || (!f.To.empty() && !IsDate(f.To))) {
    co_return Error::New("a date is written YYYY-MM-DD");
  }
  // The order must match $1 to $5 in kActivitySQL.
  std::vector<std::string> args{f.Actor, f.From, f.To, std::to_string(f.Before),
                                std::to_string(f.Limit)};
  auto r = co_await DB->Query(ctx, kActivitySQL, std::move(args));
  if (!r.Ok()) co_return r.error();
  std::vector<Version> out;
  for (int i = 0; i < r->Rows(); i++) {
    Version v;
    if (Error e = scanVersion(*r, i, &v)) co_return e;
    // PostgreSQL writes a boolean as "t" or "f" in text form. The flag tells whether the pair is
    // stored now, not whether it was at the time of the version.
    v.Stored = r->Text(i, 7) == "t";
    out.push_back(std::move(v));
  }
  co_return out;
}

// Returns the number of versions removed, not of pairs. As the latest version of a pair is kept
// whatever its age, a deleted pair keeps its delete version and stays in the trash. With 0
// seconds, the versions from before now that have a later one go.
asio::awaitable<Result<int64_t>> HistoryStore::Prune(core::ContextPtr ctx, int64_t seconds) const {
  std::vector<std::string> args{std::to_string(seconds)};
  auto r = co_await DB->Query(ctx, kPruneSQL, std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return r->RowsAffected();
}

}  // namespace veldrin::models
