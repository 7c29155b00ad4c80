/*
 * Keeps a tally of questions in the table qa_unanswered, one row per normalised text, keyed by
 * that text's SHA-256. Recording a question inserts its row or raises its count; rows leave by
 * question text, by the hex key that listing hands out, or by pruning down to a bound. The
 * normalisation is spelled out twice, in the key macro and in ForgetQuestionsSQL, and the two must
 * stay identical or rows recorded through one are not found by the other.
 */
#include "internal/models/unanswered.hpp"

namespace veldrin::models {
namespace {

namespace asio = boost::asio;

// The key of the question in $1: the SHA-256 of its normalised text.
#define VELDRIN_UNANSWERED_KEY                                                                   \
  "sha256(convert_to(lower(btrim(regexp_replace($1, '[[:space:][:cntrl:]]+', ' ', 'g'), ' ')), " \
  "'UTF8'))"

// "How  are you" and " how are you " both normalise to "how are you" and share a row, which keeps
// the text first stored. now() is the transaction's start time, so greatest() stops a transaction
// that began earlier but writes later from moving last_asked back. xmax is 0 on a freshly inserted
// row and set on one the conflict branch updated, which tells the two apart.
constexpr const char* kRecordSQL =
    "INSERT INTO qa_unanswered AS u (key, question) VALUES (" VELDRIN_UNANSWERED_KEY
    ", $1) "
    "ON CONFLICT (key) DO UPDATE SET times = u.times + 1, "
    "last_asked = greatest(u.last_asked, now()) "
    "RETURNING (xmax = 0)";

constexpr const char* kForgetSQL = "DELETE FROM qa_unanswered WHERE key = " VELDRIN_UNANSWERED_KEY;

constexpr const char* kDismissSQL = "DELETE FROM qa_unanswered WHERE key = decode($1, 'hex')";

// The count is an index-only scan; the rows beyond the bound are read from
// the low end of (times, last_asked).
constexpr const char* kPruneSQL =
    "WITH doomed AS (SELECT key FROM qa_unanswered ORDER BY times, last_asked "
    "LIMIT greatest((SELECT count(*) FROM qa_unanswered) - $1::bigint, 0)) "
    "DELETE FROM qa_unanswered u USING doomed d WHERE u.key = d.key";

constexpr const char* kCountSQL = "SELECT count(*) FROM qa_unanswered";
// List reads these columns by position, so a change of order here must be made there too. The
// quoted T and Z are literal characters in to_char's pattern.
constexpr const char* kListSQL =
    "SELECT encode(key, 'hex'), question, times, "
    "to_char(first_asked AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), "
    "to_char(last_asked AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), "
    "to_char(last_asked AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
    "FROM qa_unanswered ORDER BY times DESC, last_asked DESC LIMIT $1";

#undef VELDRIN_UNANSWERED_KEY

}  // namespace

// `questions` is spliced in as a subquery, so it must be SQL and not a question's text; its first
// column takes the name question. The wrapper adds no parameters, so any $n inside keeps its
// number.
std::string ForgetQuestionsSQL(std::string_view questions) {
  return "DELETE FROM qa_unanswered WHERE key IN (SELECT sha256(convert_to(lower(btrim("
         "regexp_replace(q.question, '[[:space:][:cntrl:]]+', ' ', 'g'), ' ')), 'UTF8')) FROM (" +
         std::string(questions) + ") AS q(question))";
}

namespace {}  // namespace

// 64 digits are the 32 bytes of a SHA-256. Only lower case passes, which is how encode(key, 'hex')
// writes them.
bool IsUnansweredKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `inserted` may be null. It becomes true for a new row and false for a repeat, and is left
// untouched when the statement fails.
asio::awaitable<core::Error> UnansweredStore::Record(core::ContextPtr ctx, std::string question,
                                                     bool* inserted) const {
  std::vector<std::string> args;
  args.push_back(std::move(question));
  auto r = co_await DB->Query(ctx, kRecordSQL, std::move(args));
  if (!r.Ok()) co_return r.error();
  if (inserted) *inserted = r->Rows() == 1 && r->Text(0, 0) == "t";
  co_return core::Error();
}

// Forgetting a question that has no row is a success too: the number of deleted rows is not looked
// at.
asio::awaitable<core::Error> UnansweredStore::Forget(core::ContextPtr ctx,
                                                     std::string question) const {
  std::vector<std::string> args;
  args.push_back(std::move(question));
  auto r = co_await DB->Query(ctx, kForgetSQL, std::move(args));
  co_return r.Ok() ? core::Error() : r.error();
}

asio::awaitable<core::Error> UnansweredStore::Dismiss(core::ContextPtr ctx, std::string key) const {
  // A malformed key can match no row, so it ends as success without a query; decode() would raise
  // an error on text that is not hex.
  if (!IsUnansweredKey(key)) co_return core::Error();
  std::vector<std::string> args;
  args.push_back(std::move(key));
  auto r = co_await DB->Query(ctx, kDismissSQL, std::move(args));
  co_return r.Ok() ? core::Error() : r.error();
}

// With 1005 rows and a bound of 1000, the 5 least asked go, the longest unasked first among equal
// counts. Below the bound the limit is held at 0 and nothing is deleted. A negative bound counts
// as 0, which empties the table. Returns how many rows were deleted.
asio::awaitable<core::Result<int64_t>> UnansweredStore::Prune(core::ContextPtr ctx,
                                                              int64_t bound) const {
  std::vector<std::string> args;
  args.push_back(std::to_string(bound < 0 ? 0 : bound));
  auto r = co_await DB->Query(ctx, kPruneSQL, std::move(args));
  if (!r.Ok()) co_return r.error();
  co_return r->RowsAffected();
}

asio::awaitable<core::Result<UnansweredList>> UnansweredStore::List(core::ContextPtr ctx,
                                                                    int64_t limit) const {
  std::vector<pg::Statement> stmts;
  stmts.emplace_back(kCountSQL, std::vector<std::string>{});
  // PostgreSQL rejects a negative LIMIT, so it becomes 0: no items, but still the full count.
  // Total covers the whole table and can exceed the number of items.
  stmts.emplace_back(kListSQL, std::vector<std::string>{std::to_string(limit < 0 ? 0 : limit)});
  auto r = co_await DB->QueryBatch(ctx, std::move(stmts));
  if (!r.Ok()) co_return r.error();
  UnansweredList out;
  const pg::QueryResult& count = (*r)[0];
  if (count.Rows() == 0) co_return pg::ErrNoRows;
  if (auto e = count.ScanInt64(0, 0, &out.Total)) co_return e;
  const pg::QueryResult& rows = (*r)[1];
  out.Items.reserve(rows.Rows());
  for (int i = 0; i < rows.Rows(); i++) {
    UnansweredQuestion q;
    if (auto e = rows.ScanText(i, 0, &q.Key)) co_return e;
    if (auto e = rows.ScanText(i, 1, &q.Question)) co_return e;
    if (auto e = rows.ScanInt64(i, 2, &q.Times)) co_return e;
    if (auto e = rows.ScanText(i, 3, &q.FirstAsked)) co_return e;
    if (auto e = rows.ScanText(i, 4, &q.LastAsked)) co_return e;
    if (auto e = rows.ScanText(i, 5, &q.LastAskedISO)) co_return e;
    out.Items.push_back(std::move(q));
  }
  co_return out;
}

}  // namespace veldrin::models
