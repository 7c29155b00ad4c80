/*
 * Turns a libpq result into row counts, text views, integers and errors. The scan methods share
 * one path: the bounds are checked through Rows and Cols, then NULL, and then the field is read
 * through Text. StatusError maps the result's status to an error and leaves the wording to
 * ServerError, which falls back to libpq's own message when the server's fields are absent. A
 * default-constructed result holds no pointer: the counts are then zero and StatusError reports
 * "no result".
 */
#include "lib/pg/result.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace veldrin::pg {

const core::Error ErrNoRows = core::Error::New("no rows in result set");
const core::Error ErrClosedPool = core::Error::New("closed pool");

void QueryResult::Clear::operator()(pg_result* r) const { PQclear(r); }

QueryResult::QueryResult(pg_result* res) : res_(res) {}

// Without a result the count is 0, so the scan methods reject any row before they hand a null
// pointer to libpq.
int QueryResult::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int QueryResult::Cols() const { return res_ ? PQnfields(res_.get()) : 0; }
bool QueryResult::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

// A NULL field reads as an empty view here, the same as an empty string; IsNull tells them apart.
// The length comes from libpq rather than from a terminator.
std::string_view QueryResult::Text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

int64_t QueryResult::RowsAffected() const {
  if (!res_) return 0;
  // Commands without a count give an empty string; from_chars then parses nothing and n stays 0.
  std::string_view s = PQcmdTuples(res_.get());
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

core::Error QueryResult::StatusError() const {
  if (!res_) return core::Error::New("no result");
  switch (PQresultStatus(res_.get())) {
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      return ServerError(res_.get());
    // Such a result carries no server error of its own, so a fixed text stands in for it.
    case PGRES_PIPELINE_ABORTED:
      return core::Error::New("statement skipped: an earlier statement of its group failed");
    default:
      return {};
  }
}

std::string QueryResult::SqlState() const { return res_ ? pg::SqlState(res_.get()) : ""; }

static core::Error scanError(int col, const std::string& what) {
  return core::Error::New("can't scan into dest[" + std::to_string(col) + "]: " + what);
}

core::Error QueryResult::ScanInt64(int row, int col, int64_t* out) const {
  if (row >= Rows() || col >= Cols()) return scanError(col, "no such column");
  if (IsNull(row, col)) return scanError(col, "cannot scan NULL into int64");
  std::string_view s = Text(row, col);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole field must be a number: "12a" stops at the 'a' and fails, as does a value out of
  // range. *out is left untouched on failure.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return scanError(col, "cannot scan \"" + std::string(s) + "\" into int64");
  }
  *out = n;
  return {};
}

core::Error QueryResult::ScanText(int row, int col, std::string* out) const {
  if (row >= Rows() || col >= Cols()) return scanError(col, "no such column");
  if (IsNull(row, col)) return scanError(col, "cannot scan NULL into text");
  out->assign(Text(row, col));
  return {};
}

core::Error QueryResult::ScanTextView(int row, int col, std::string_view* out) const {
  if (row >= Rows() || col >= Cols()) return scanError(col, "no such column");
  if (IsNull(row, col)) return scanError(col, "cannot scan NULL into text");
  *out = Text(row, col);
  return {};
}

std::string FormatServerError(std::string_view severity, std::string_view message,
                              std::string_view sqlstate) {
  std::string s;
  s.append(severity)
      .append(": ")
      .append(message)
      .append(" (SQLSTATE ")
      .append(sqlstate)
      .append(")");
  return s;
}

core::Error ServerError(const pg_result* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (sev == nullptr || msg == nullptr || code == nullptr) {
    // Made by libpq itself (lost connection and the like): its own text.
    std::string m = PQresultErrorMessage(res);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    // Trailing newlines are already gone, so a newline found here separates two lines of text, and
    // the first is kept.
    size_t nl = m.find('\n');
    if (nl != std::string::npos) m.resize(nl);
    if (m.empty()) m = "unexpected result status " + std::string(PQresStatus(PQresultStatus(res)));
    return core::Error::New(m);
  }
  return core::Error::New(FormatServerError(sev, msg, code));
}

std::string SqlState(const pg_result* res) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return code ? code : "";
}

namespace detail {

std::string FirstLine(const char* s) {
  // Null becomes an empty string. "lost \nmore" is first cut to "lost " and then loses its blank,
  // giving "lost".
  std::string m = s ? s : "";
  size_t nl = m.find('\n');
  if (nl != std::string::npos) m.resize(nl);
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

}  // namespace detail

}  // namespace veldrin::pg
