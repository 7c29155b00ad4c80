#include "internal/models/qa.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "internal/models/history.hpp"
#include "lib/core/utf8.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

namespace asio = boost::asio;
using core::Error;

const Error ErrNotFound = Error::New("qa pair not found");

namespace {

Error required() { return Error::New("question and answer required"); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = core::DecodeUtf8At(s, start, &cp);
    if (n == 0 || !core::IsWhiteSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    char32_t cp;
    size_t n = core::DecodeUtf8At(s, k, &cp);
    if (n == 0 || k + n != end || !core::IsWhiteSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

ListQuery BuildListQuery(const ListParams& p) {
  int64_t page = p.Page <= 0 ? 1 : p.Page;
  int64_t size = (p.PageSize < 1 || p.PageSize > 100) ? 10 : p.PageSize;

  std::string_view order = "id DESC";
  if (p.Sort == "id_asc")
    order = "id ASC";
  else if (p.Sort == "id_desc")
    order = "id DESC";
  else if (p.Sort == "question_asc")
    order = "question ASC, id DESC";
  else if (p.Sort == "question_desc")
    order = "question DESC, id DESC";

  ListQuery q;
  std::string_view where;
  std::string_view search = TrimSpace(p.Search);
  if (!search.empty()) {
    where = "WHERE question ILIKE $1 OR answer ILIKE $1";
    std::string pattern;
    pattern.reserve(search.size() + 2);
    pattern.append(1, '%').append(search).append(1, '%');
    q.args.push_back(std::move(pattern));
  }
  // page - 1 >= 0 and size <= 100: an offset past the largest integer is
  // held there, which the server answers like any page beyond the last.
  int64_t offset;
  if (__builtin_mul_overflow(size, page - 1, &offset)) offset = std::numeric_limits<int64_t>::max();

  // Each text built in place, in one allocation.
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM qa_pairs ";
  constexpr std::string_view kList = "SELECT id, question, answer FROM qa_pairs ";
  q.countSQL.reserve(kCount.size() + where.size());
  q.countSQL.append(kCount).append(where);
  char num[24];
  q.listSQL.reserve(kList.size() + where.size() + order.size() + 64);
  q.listSQL.append(kList).append(where).append(" ORDER BY ").append(order).append(" LIMIT ");
  q.listSQL.append(num, std::to_chars(num, num + sizeof num, size).ptr);
  q.listSQL.append(" OFFSET ");
  q.listSQL.append(num, std::to_chars(num, num + sizeof num, offset).ptr);
  return q;
}

bool IsWalPosition(std::string_view s) {
  auto hex = [](std::string_view h) {
    if (h.empty() || h.size() > 8) return false;
    for (char c : h)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
        return false;
    return true;
  };
  size_t slash = s.find('/');
  return slash != std::string_view::npos && hex(s.substr(0, slash)) && hex(s.substr(slash + 1));
}

// One write on the primary. With a replica to read from and `written` given,
// the WAL insert position is asked for once the write has returned: its
// commit has then ended before that position, on whichever connection the
// question goes. The write's own outcome is what the caller gets: the
// position is best effort, and when it cannot be had (its statement fails,
// the connection or the context ends first) `written` is kPrimaryOnly, so
// that the writer's next reads go to the primary for the usual window. Sent in the
// write's round trip instead, a failure of the position would fail the batch
// and hide a write that had committed.
asio::awaitable<core::Result<pg::QueryResult>> QAModel::write(core::ContextPtr ctx, const char* sql,
                                                              std::vector<std::string> args,
                                                              WalPosition* written,
                                                              std::string actor) {
  core::Result<pg::QueryResult> r = pg::ErrNoRows;
  if (actor.empty()) {
    r = co_await DB->Query(ctx, sql, std::move(args));
  } else {
    Attribution who{std::move(actor), ""};
    std::vector<pg::Statement> stmts;
    stmts.emplace_back(sql, std::move(args));
    size_t at = AttributedOffset(who);
    auto rs = co_await DB->QueryBatch(ctx, Attributed(who, std::move(stmts)));
    if (rs.Ok()) {
      r = std::move((*rs)[at]);
    } else {
      r = rs.error();
    }
  }
  if (!r.Ok() || !ReadDB || written == nullptr) co_return r;
  auto pos = co_await DB->Query(ctx, "SELECT pg_current_wal_insert_lsn()", {});
  if (pos.Ok() && pos->Rows() == 1 && !pos->IsNull(0, 0) && IsWalPosition(pos->Text(0, 0))) {
    *written = std::string(pos->Text(0, 0));
  } else {
    *written = std::string(kPrimaryOnly);
  }
  co_return r;
}

// Reads from the replica, or from the primary while the replica has not yet
// replayed `after`. The check goes first in the replica's batch, so the reads
// after it see at least what it saw. A replica that is not in recovery
// (promoted, or no replica at all) answers NULL: the primary is asked.
asio::awaitable<core::Result<std::vector<pg::QueryResult>>> QAModel::read(
    core::ContextPtr ctx, std::vector<pg::Statement> stmts, const WalPosition& after) {
  if (!ReadDB) co_return co_await DB->QueryBatch(ctx, std::move(stmts));
  if (after.empty()) co_return co_await ReadDB->QueryBatch(ctx, std::move(stmts));
  std::vector<pg::Statement> checked;
  checked.reserve(stmts.size() + 1);
  checked.emplace_back("SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn",
                       std::vector<std::string>{after});
  for (const pg::Statement& st : stmts) checked.push_back(st);
  auto r = co_await ReadDB->QueryBatch(ctx, std::move(checked));
  if (!r.Ok()) co_return r.error();
  if ((*r)[0].Rows() == 1 && !(*r)[0].IsNull(0, 0) && (*r)[0].Text(0, 0) == "t") {
    r->erase(r->begin());
    co_return std::move(*r);
  }
  co_return co_await DB->QueryBatch(ctx, std::move(stmts));
}

asio::awaitable<core::Result<int64_t>> QAModel::Create(core::ContextPtr ctx, std::string q,
                                                       std::string a, WalPosition* written,
                                                       std::string actor) {
  std::string question(TrimSpace(q)), answer(TrimSpace(a));
  if (question.empty() || answer.empty()) co_return required();
  std::vector<std::string> args{std::move(question), std::move(answer)};
  auto r = co_await write(ctx, "INSERT INTO qa_pairs(question, answer) VALUES($1,$2) RETURNING id",
                          std::move(args), written, std::move(actor));
  if (!r.Ok()) co_return r.error();
  if (r->Rows() == 0) co_return pg::ErrNoRows;
  int64_t id = 0;
  if (auto e = r->ScanInt64(0, 0, &id)) co_return e;
  co_return id;
}

asio::awaitable<Error> QAModel::Update(core::ContextPtr ctx, int64_t id, std::string q,
                                       std::string a, WalPosition* written, std::string actor) {
  std::string question(TrimSpace(q)), answer(TrimSpace(a));
  if (question.empty() || answer.empty()) co_return required();
  std::vector<std::string> args{std::move(question), std::move(answer), std::to_string(id)};
  auto r = co_await write(ctx, "UPDATE qa_pairs SET question=$1, answer=$2 WHERE id=$3",
                          std::move(args), written, std::move(actor));
  if (!r.Ok()) co_return r.error();
  if (r->RowsAffected() == 0) co_return ErrNotFound;
  co_return Error();
}

asio::awaitable<Error> QAModel::Delete(core::ContextPtr ctx, int64_t id, WalPosition* written,
                                       std::string actor) {
  std::vector<std::string> args{std::to_string(id)};
  auto r = co_await write(ctx, "DELETE FROM qa_pairs WHERE id=$1", std::move(args), written,
                          std::move(actor));
  if (!r.Ok()) co_return r.error();
  if (r->RowsAffected() == 0) co_return ErrNotFound;
  co_return Error();
}

asio::awaitable<core::Result<QAPair>> QAModel::Get(core::ContextPtr ctx, int64_t id,
                                                   WalPosition after) {
  auto [gctx, cancel] = core::Context::WithTimeout(ctx, kGetTimeout);
  std::vector<pg::Statement> stmts;
  stmts.emplace_back("SELECT id, question, answer FROM qa_pairs WHERE id=$1",
                     std::vector<std::string>{std::to_string(id)});
  auto rs = co_await read(gctx, std::move(stmts), after);
  if (!rs.Ok()) co_return rs.error();
  auto r = std::make_shared<const pg::QueryResult>(std::move(rs->front()));
  if (r->Rows() == 0) co_return pg::ErrNoRows;
  QAPair p;
  if (auto e = r->ScanInt64(0, 0, &p.ID)) co_return e;
  if (auto e = r->ScanTextView(0, 1, &p.Question)) co_return e;
  if (auto e = r->ScanTextView(0, 2, &p.Answer)) co_return e;
  p.Owner = std::move(r);
  co_return p;
}

asio::awaitable<core::Result<ListResult>> QAModel::List(core::ContextPtr ctx, ListParams p,
                                                        WalPosition after) {
  ListQuery q = BuildListQuery(p);
  // A search is planned for its pattern each time: a generic plan cannot know
  // that a pattern is rare (the trigram indexes) or matches nearly every row.
  // Without one the statements have no parameters and stay prepared.
  pg::Planning planning = q.args.empty() ? pg::Planning::kByExecMode : pg::Planning::kPerExecution;
  std::vector<pg::Statement> stmts;
  stmts.reserve(2);
  stmts.emplace_back(std::move(q.countSQL), q.args, planning);
  stmts.emplace_back(std::move(q.listSQL), std::move(q.args), planning);
  auto r = co_await read(ctx, std::move(stmts), after);
  if (!r.Ok()) co_return r.error();
  const pg::QueryResult& count = (*r)[0];
  ListResult out;
  if (count.Rows() == 0) co_return pg::ErrNoRows;
  if (auto e = count.ScanInt64(0, 0, &out.TotalCount)) co_return e;
  // The pairs view their texts in the page's result, which they share.
  auto rows = std::make_shared<const pg::QueryResult>(std::move((*r)[1]));
  out.Items.reserve(rows->Rows());
  for (int i = 0; i < rows->Rows(); i++) {
    QAPair pair;
    if (auto e = rows->ScanInt64(i, 0, &pair.ID)) co_return e;
    if (auto e = rows->ScanTextView(i, 1, &pair.Question)) co_return e;
    if (auto e = rows->ScanTextView(i, 2, &pair.Answer)) co_return e;
    pair.Owner = rows;
    out.Items.push_back(std::move(pair));
  }
  co_return out;
}

}  // namespace veldrin::models
