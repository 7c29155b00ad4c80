// One statement's result rows, read as text, and the client's error texts.
//
// QueryResult owns a libpq result (freed on destruction, so rows are closed on
// every path); it moves, never copies; texts read in place (Text,
// ScanTextView) live as long as it does. Scan* read one field and fail with the client's scan error
// for a NULL or a malformed value; the position named is the column's index. ServerError renders a
// server-reported error as "SEVERITY: message (SQLSTATE xxxxx)". ErrNoRows ("no rows in result
// set") is returned where one row was required and none came. FirstLine cuts a libpq message to
// its first line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

struct pg_result;

namespace veldrin::pg {

// "no rows in result set", compared by identity.
extern const core::Error ErrNoRows;
// "closed pool": the pool was closed.
extern const core::Error ErrClosedPool;

class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* res);

  int Rows() const;
  int Cols() const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  // The number at the end of the command tag ("UPDATE 3" -> 3); 0 when none.
  int64_t RowsAffected() const;

  // The server's or libpq's error when the statement failed, else empty.
  core::Error StatusError() const;
  // The SQLSTATE of a failed statement, else empty.
  std::string SqlState() const;

  core::Error ScanInt64(int row, int col, int64_t* out) const;
  core::Error ScanText(int row, int col, std::string* out) const;
  // As ScanText, but `out` views the text inside this result, valid as long
  // as the result lives: no copy.
  core::Error ScanTextView(int row, int col, std::string_view* out) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

// The server's error in the form "SEVERITY: message (SQLSTATE xxxxx)".
std::string FormatServerError(std::string_view severity, std::string_view message,
                              std::string_view sqlstate);
core::Error ServerError(const pg_result* res);
// The SQLSTATE of a server error result, empty otherwise.
std::string SqlState(const pg_result* res);

namespace detail {
// The first line of a libpq message (empty for null), trailing blanks cut.
std::string FirstLine(const char* s);
}  // namespace detail

}  // namespace veldrin::pg
