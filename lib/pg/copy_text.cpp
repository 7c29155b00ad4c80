/*
 * Converts between field values and PostgreSQL's COPY text format. One function escapes a value
 * while appending it to a row; the other splits a row at its raw tabs and undoes the escapes.
 * Because tabs and backslashes inside values are escaped on the way out, a raw tab can only be a
 * separator and the two-byte null marker cannot come from a value.
 */
#include "lib/pg/copy_text.hpp"

#include <cstring>

#include "lib/core/hex.hpp"

namespace veldrin::pg {

// Writes no separator, row end or null marker: those are left to the caller. Empty text adds
// nothing and reads back as an empty column, not null.
void AppendCopyField(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that need no escape go in one piece.
    size_t run = i;
    while (run < text.size() && text[run] != '\\' && text[run] != '\t' && text[run] != '\n' &&
           text[run] != '\r') {
      run++;
    }
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    out.push_back('\\');
    switch (text[run]) {
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.push_back('\\');
    }
    i = run + 1;
  }
}

// Expects the row without its newline, which would otherwise join the last column. On false, `out`
// holds partly decoded and possibly stale columns. An empty row gives one empty column.
bool DecodeCopyRow(std::string_view row, std::vector<CopyColumn>& out) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    // Existing entries are overwritten, so a vector passed again for the next row can reuse its
    // strings' memory.
    if (out.size() <= n) out.emplace_back();
    CopyColumn& col = out[n++];
    col.text.clear();
    col.null = false;
    size_t start = i;
    while (i < row.size() && row[i] != '\t') {
      const char* bs = static_cast<const char*>(std::memchr(row.data() + i, '\\', row.size() - i));
      const char* tab = static_cast<const char*>(std::memchr(row.data() + i, '\t', row.size() - i));
      size_t stop = row.size();
      if (tab != nullptr) stop = static_cast<size_t>(tab - row.data());
      // A backslash past the next tab belongs to a later column, so the rest of this one is copied
      // as it stands.
      if (bs == nullptr || static_cast<size_t>(bs - row.data()) >= stop) {
        col.text.append(row.data() + i, stop - i);
        i = stop;
        break;
      }
      size_t at = static_cast<size_t>(bs - row.data());
      col.text.append(row.data() + i, at - i);
      if (at + 1 >= row.size()) return false;  // a lone backslash at the end
      char c = row[at + 1];
      i = at + 2;
      switch (c) {
        case 'b':
          col.text.push_back('\b');
          break;
        case 'f':
          col.text.push_back('\f');
          break;
        case 'n':
          col.text.push_back('\n');
          break;
        case 'r':
          col.text.push_back('\r');
          break;
        case 't':
          col.text.push_back('\t');
          break;
        case 'v':
          col.text.push_back('\v');
          break;
        case 'x': {
          int v = -1, digits = 0;
          while (digits < 2 && i < row.size() && core::HexValue(row[i]) >= 0) {
            v = (v < 0 ? 0 : v * 16) + core::HexValue(row[i]);
            i++;
            digits++;
          }
          // "\x" without a hex digit stands for "x", as the server reads it.
          col.text.push_back(digits == 0 ? 'x' : static_cast<char>(v));
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            int v = c - '0', digits = 1;
            while (digits < 3 && i < row.size() && row[i] >= '0' && row[i] <= '7') {
              v = v * 8 + (row[i] - '0');
              i++;
              digits++;
            }
            // Three octal digits can exceed a byte: \101 gives 65, but \777 gives 511, cut to 255.
            col.text.push_back(static_cast<char>(v & 0xFF));
          } else {
            col.text.push_back(c);  // \\ and any other character: itself
          }
      }
    }
    // Tests the raw bytes, since decoding has already turned \N into a plain N. An escaped \\N is
    // three bytes long and stays text.
    if (i - start == 2 && row.substr(start, 2) == "\\N") {
      col.text.clear();
      col.null = true;
    }
    if (i >= row.size()) break;
    // A tab at the very end leads to one more pass, which adds the empty last column.
    i++;  // the tab
  }
  // Drops columns left from an earlier, wider row.
  out.resize(n);
  return true;
}

}  // namespace veldrin::pg
