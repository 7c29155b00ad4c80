// COPY's text format, one row at a time: what COPY ... TO STDOUT sends and
// COPY ... FROM STDIN takes (FORMAT text, the default: columns separated by
// a tab, a row ended by a line feed, NULL written \N).
//
// AppendCopyField writes one text value: a backslash, tab, line feed and
// carriage return are written \\ \t \n \r; every other byte as it is, so
// that any text the database holds goes in and comes back byte for byte.
// A value is never written as NULL.
//
// DecodeCopyRow splits one row (without its line feed) into its columns and
// undoes every escape COPY defines: \b \f \n \r \t \v \\, \ and 1 to 3 octal
// digits, \x and 1 or 2 hex digits, and a backslash before any other
// character standing for that character. A column that is exactly \N is
// NULL. It is false, with nothing promised of `out`, for a row that ends in
// a lone backslash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veldrin::pg {

void AppendCopyField(std::string& out, std::string_view text);

struct CopyColumn {
  std::string text;
  bool null = false;
};

// Reuses the strings of `out` (resized to the number of columns).
bool DecodeCopyRow(std::string_view row, std::vector<CopyColumn>& out);

}  // namespace veldrin::pg
