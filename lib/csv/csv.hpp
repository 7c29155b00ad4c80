// CSV (comma-separated values, RFC 4180) read and written as streams.
//
// Reader is fed the bytes of a file in chunks of any size (Feed, then Finish
// once at the end) and hands each record to a sink as soon as its last byte
// has arrived. Feeding the same bytes in any chunking gives the same records
// and the same error. It holds one record at a time (its fields' text, kept
// in one buffer reused from record to record) and looks at each byte once.
//   - Fields are separated by ","; a record ends at CR LF, at LF, or at a
//     lone CR (old Macintosh files): each of the three is one line break,
//     and line numbers count physical lines, so a quoted field holding line
//     breaks moves the lines of later records on.
//   - A field enclosed in quotes may hold ",", line breaks (kept byte for
//     byte: a CR LF inside quotes stays CR LF) and quotes written twice ("").
//     Blanks are part of a field, quoted or not; nothing is trimmed.
//   - Strict about quotes: a quote inside an unquoted field (a"b) and
//     anything but ",", a line break or the end after a closing quote
//     ("a"b, "a" ) are errors.
//   - A UTF-8 byte-order mark at the very start of the stream is skipped.
//   - An empty line is no record, wherever it is (a record of one empty
//     field is written ""); it still counts as a line. "a," is two fields.
//   - Every field must be valid UTF-8.
//   - Limits (Limits below) bound one field's text, one record's text and
//     the number of fields in a record, so no input can exhaust memory.
// The first error stops the reader: Feed and Finish return it from then on.
// Its text is "line L, column C: what" (column: the 1-based field index),
// and it wraps one of the named errors below; ErrorLine and ErrorColumn give
// the two numbers. Where an error is placed:
//   unterminated quote          the line where the quoted field began
//   field too long              the line where the field began
//   record too long, too many   the line where the record began
//   every other error           the line of the byte that makes it one
// A sink may stop the reading by returning an error: Feed returns that error
// as it is (ErrorLine is then the record's line, ErrorColumn 0).
//
// Writer appends CSV to a string the caller owns and drains as it likes
// (clearing it between records is fine). A field is enclosed in quotes only
// when it must be: it holds ",", a quote, CR or LF, begins or ends with a
// space or a tab (which other programs trim), begins with a byte-order mark,
// or is the only field of its record and empty (an empty line is no record).
// A quote inside is doubled; bytes are written as given. Each record ends
// with CR LF; a record with no fields writes an empty line. Option: a UTF-8
// byte-order mark first (spreadsheets then read the file as UTF-8). Every
// record of one or more fields of valid UTF-8 reads back as it was written.
//
// FindColumns reads a header record: the columns named question, answer and
// optionally id, matched after trimming ASCII white space and ignoring ASCII
// case. Other columns are ignored, even when repeated or unnamed; one of the
// three named twice is an error.
//
// NeutralizeFormula and RestoreFormula keep spreadsheets from running a text
// as a formula (a text beginning with "=", "+", "-", "@", TAB or CR), by one
// leading "'" added on writing and removed on reading. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"

namespace veldrin::csv {

// The reader's errors, each wrapped in one whose text names the place.
inline const core::Error ErrUnterminatedQuote = core::Error::New("unterminated quote");
inline const core::Error ErrQuoteInField = core::Error::New(
    "quote inside an unquoted field (enclose the field in quotes and write the quote twice)");
inline const core::Error ErrTextAfterQuote = core::Error::New("text after a closing quote");
inline const core::Error ErrInvalidUtf8 =
    core::Error::New("not valid UTF-8 (save the file as UTF-8)");
inline const core::Error ErrFieldTooLong = core::Error::New("field too long");
inline const core::Error ErrRecordTooLong = core::Error::New("record too long");
inline const core::Error ErrTooManyFields = core::Error::New("too many fields");
// Feed called after Finish: a fault in the caller.
inline const core::Error ErrFinished = core::Error::New("CSV reader fed after Finish");

// FindColumns' errors, wrapped in one that names the column.
inline const core::Error ErrMissingColumn = core::Error::New("missing column");
inline const core::Error ErrDuplicateColumn = core::Error::New("duplicate column");

struct Limits {
  size_t max_field_bytes = 16 << 20;   // one field's text, after unquoting
  size_t max_record_bytes = 16 << 20;  // all of a record's fields' text
  size_t max_fields = 10000;           // fields in one record
};

struct Field {
  std::string_view text;  // unquoted; valid UTF-8
  size_t line;            // the physical line (1-based) where the field begins
  size_t column;          // 1-based index of the field in its record
};

// One record as the sink sees it: valid only during the sink's call.
struct Record {
  size_t line;                    // the physical line (1-based) where it begins
  std::span<const Field> fields;  // at least one
};

class Reader {
 public:
  // Called once per record, in order; a non-empty error stops the reading.
  using Sink = std::function<core::Error(const Record&)>;

  explicit Reader(Sink sink, Limits limits = {});

  // The next bytes of the stream. Returns the first error met so far.
  core::Error Feed(std::string_view chunk);
  // The end of the stream: ends the last record (if any) and returns the
  // first error met, ErrUnterminatedQuote included.
  core::Error Finish();

  // Where the error stands (0 and 0 while there is none).
  size_t ErrorLine() const { return error_line_; }
  size_t ErrorColumn() const { return error_column_; }

 private:
  enum class State : uint8_t {
    RecordStart,    // no byte of a record yet: a line break here is a blank line
    FieldStart,     // after a "," (or the record's first byte, not yet taken)
    Unquoted,       // inside a field that did not begin with a quote
    Quoted,         // inside quotes
    QuoteInQuoted,  // a quote inside quotes: the closing one or the first of ""
  };

  void scan(const char* p, const char* end);
  bool put(const char* s, size_t n);
  bool utf8Step(unsigned char c);
  void beginField();
  bool endField();
  void endRecord();
  void fail(const core::Error& what, size_t line);

  Sink sink_;
  Limits limits_;
  State state_ = State::RecordStart;
  size_t line_ = 1;        // the physical line of the next byte
  bool after_cr_ = false;  // the last byte was a CR (an LF next is its pair)
  unsigned bom_seen_ = 0;  // bytes of a leading byte-order mark matched so far
  bool bom_done_ = false;  // past the stream's first bytes
  bool finished_ = false;
  // A UTF-8 sequence in progress: bytes still to come, the next one's range.
  uint8_t utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;

  struct Span {
    size_t begin, end, line;
  };
  std::string text_;           // the current record's fields' text, one after another
  std::vector<Span> spans_;    // the current record's ended fields
  std::vector<Field> fields_;  // what the sink is shown
  size_t field_begin_ = 0;     // where the current field's text begins in text_
  size_t field_line_ = 1;
  size_t record_line_ = 1;

  core::Error error_;
  size_t error_line_ = 0;
  size_t error_column_ = 0;
};

struct WriterOptions {
  bool byte_order_mark = false;  // write U+FEFF before the first record
};

class Writer {
 public:
  // Appends to *out, which must outlive the writer.
  explicit Writer(std::string* out, WriterOptions options = {});

  // Appends one field to the current record.
  void Field(std::string_view text);
  // Ends the current record (CR LF).
  void EndRecord();

 private:
  std::string* out_;
  size_t fields_ = 0;
  bool first_empty_ = false;
};

// Where the three known columns stand in a header record (0-based indexes
// into its fields).
struct Columns {
  size_t question;
  size_t answer;
  std::optional<size_t> id;
};

// The columns of a header record; errors: "missing column: question" (or
// answer) and "duplicate column: id (columns 1 and 3)", wrapping
// ErrMissingColumn and ErrDuplicateColumn.
core::Result<Columns> FindColumns(const Record& header);

// `text` with one "'" before it when it begins with "=", "+", "-", "@", TAB
// or CR, or with "'" followed by one of those or by another "'"; otherwise
// `text` as it is.
std::string NeutralizeFormula(std::string_view text);

// The exact inverse of NeutralizeFormula: `text` without its first "'" when
// what follows it is "=", "+", "-", "@", TAB, CR or "'"; otherwise `text`.
// RestoreFormula(NeutralizeFormula(s)) == s for every s. A text that was
// never neutralised loses such a leading "'" too ("'=1" becomes "=1"), so
// read back only what was written with NeutralizeFormula.
std::string_view RestoreFormula(std::string_view text);

}  // namespace veldrin::csv
