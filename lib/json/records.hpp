// Question/answer pairs in bulk, as JSON and JSON Lines, read and written as
// streams: neither side ever holds more than one record's texts.
//
// RecordReader is fed its input in chunks of any size (the same records and
// the same error come out whatever the chunking) and hands each record to a
// callback as soon as the record's object closes. Each byte is looked at
// once, by a state machine with a stack of its own, so no input reaches the
// call stack's depth.
//
// The two formats:
// - Json: one top-level array whose elements are objects, one per record; a
//   record's line is the line of its "{". White space (including none) may
//   surround anything; nothing but white space may follow the array.
// - JsonLines: one object per line, lines ending in "\n" (a "\r" before it is
//   white space); lines holding only spaces, tabs or "\r" are skipped; an
//   object may not run past its line; a record's line is its line.
// A UTF-8 byte order mark at the very start is skipped in both.
//
// A record is an object with the string members "question" and "answer"
// (both required) and an optional "id": a JSON integer, or a string of
// ASCII digits, with a value from 1 to 2^63-1 (a leading zero in a string is
// allowed; null counts as no id). Member names are matched exactly, after
// decoding escapes. Any other member is checked as JSON and skipped,
// whatever it holds. A record member that appears twice is an error.
//
// The whole input must be valid JSON and valid UTF-8: a raw byte sequence
// that is not UTF-8, or a \u escape of a surrogate that is not a high one
// directly followed by a low one, is an error in any string, skipped or not,
// so every text handed out is valid UTF-8 exactly as the input meant it.
//
// Errors stop the reader; they carry the line (1-based, counted by "\n") and
// the column (1-based, in characters) where the input went wrong, or for a
// record that lacks a member, where that record began. The first error is
// final: later Feed and Finish calls return it again and read nothing.
//
// PairWriter writes pairs as {"id":N,"question":"...","answer":"..."}, one
// object per line: as a JSON array ("[\n", objects separated by ",\n",
// "\n]\n"; "[\n]\n" when empty) or as JSON Lines ("\n" after each object).
// Strings are escaped minimally: `"`, `\`, and the control characters
// (U+0000-U+001F, U+007F, U+0080-U+009F) plus U+2028 and U+2029, which some
// readers take as line ends; everything else, characters outside the Basic
// Multilingual Plane included, is written as raw UTF-8. A text that is valid
// UTF-8 reads back byte for byte; an invalid sequence is written as U+FFFD.
//
// Nothing here throws, apart from std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace veldrin::json {

enum class Format : uint8_t { Json, JsonLines };

// One pair as read. The callback may move the texts out; the reader clears
// them before it reads the next record.
struct Record {
  uint64_t line = 0;          // where the record's object began
  std::optional<int64_t> id;  // absent when the record has no id (or null)
  std::string question;
  std::string answer;
  // With ReadLimits::deliver_bad_records, what is wrong with the record
  // (empty when nothing is) and where: a missing or duplicated member, a
  // member of the wrong type, a bad id. The other members then hold what
  // was read and mean nothing.
  std::string problem;
  uint64_t problem_line = 0, problem_column = 0;
};

struct ReadLimits {
  // Bytes of one record's object, from its "{" to its "}" inclusive; one
  // byte more is "record too long".
  size_t max_record_bytes = size_t{16} << 20;  // 16 MiB
  // Objects and arrays open at once, the record's own object counting as 1
  // (the top-level array of the Json format does not count).
  size_t max_depth = 64;
  // Hand a record that is wrong in itself (see Record::problem) to the
  // callback, marked, and read on, instead of stopping with an error. What
  // breaks the input itself (its syntax, its UTF-8, a limit) stops it either
  // way.
  bool deliver_bad_records = false;
};

// Every error the reader returns is (by Error::Is) this one, wrapping the
// text "line L, column C: what went wrong". A callback's own error is
// returned as it is instead.
extern const core::Error ErrRecords;

class RecordReader {
 public:
  // Called once per record, in input order. An error it returns stops the
  // reader: Feed (and later calls) return that error.
  using Callback = std::function<core::Error(Record&)>;

  RecordReader(Format format, Callback on_record, ReadLimits limits = {});

  // Reads the next piece of the input.
  core::Error Feed(std::string_view chunk);
  // The input has ended: an open record, string or array is an error (and
  // for Json, an input without its array).
  core::Error Finish();

  // Where the error lies and what it is, without the position; zero and
  // empty until an error from the input (not from the callback).
  uint64_t ErrorLine() const { return err_line_; }
  uint64_t ErrorColumn() const { return err_col_; }
  const std::string& ErrorText() const { return err_text_; }

 private:
  enum class State : uint8_t;
  enum class Target : uint8_t;

  bool step(unsigned char c);
  bool value(unsigned char c);
  bool afterValue(unsigned char c);
  bool whitespace(unsigned char c);
  bool stringByte(unsigned char c);
  bool escapeByte(unsigned char c);
  bool hexByte(unsigned char c);
  bool utf8Byte(unsigned char c);
  bool endString();
  bool loneHigh();
  bool beginValue(unsigned char c);
  bool endScalar();
  bool openRecord();
  bool closeRecord();
  bool numberByte(unsigned char c, bool* consumed);
  bool endNumber();
  const char* fastString(const char* p, const char* end);
  bool fail(std::string text);
  bool recordFault(uint64_t line, uint64_t col, std::string text);
  bool failAt(uint64_t line, uint64_t col, std::string text);

  Format format_;
  Callback on_record_;
  ReadLimits limits_;
  core::Error err_;
  uint64_t err_line_ = 0;
  uint64_t err_col_ = 0;
  std::string err_text_;

  State state_;
  uint64_t line_ = 1;
  uint64_t col_ = 0;  // column of the byte being read (its character's)
  uint8_t bom_ = 0;   // bytes of a byte order mark matched at the start
  bool started_ = false;
  bool finished_ = false;

  // Open containers inside the record, '{' or '[' per level, innermost last;
  // empty between records.
  std::string stack_;
  uint64_t record_bytes_ = 0;
  uint64_t rec_line_ = 0, rec_col_ = 0;
  Record record_;
  bool has_question_ = false, has_answer_ = false, has_id_ = false;

  // The value being read: which member of the record it fills.
  Target target_;
  std::string name_;                     // the record-level member name being decoded
  uint64_t name_col_ = 0;                // where that name began (names hold no line end)
  std::string id_text_;                  // the id's digits (number or string)
  std::string* out_ = nullptr;           // where the open string's text goes, if kept
  bool in_name_ = false;                 // the open string is a member name
  uint64_t val_line_ = 0, val_col_ = 0;  // where the current value began

  // String decoding across chunks.
  uint32_t code_ = 0;       // the \u escape's value so far
  uint8_t hex_left_ = 0;    // hexadecimal digits still due
  uint32_t high_ = 0;       // a high surrogate waiting for its low half
  uint64_t esc_col_ = 0;    // where the last backslash in the string stands
  uint64_t high_col_ = 0;   // where the waiting high surrogate's escape began
  uint8_t utf8_left_ = 0;   // continuation bytes still due
  uint8_t utf8_lo_ = 0x80;  // the range of the next continuation byte
  uint8_t utf8_hi_ = 0xBF;
  const char* literal_ = nullptr;  // letters of true, false or null still due
};

// Writes pairs in one format into a caller's buffer, which the caller sends
// on and clears whenever it likes (the writer keeps no pointer into it).
class PairWriter {
 public:
  explicit PairWriter(Format format) : format_(format) {}

  // Appends one pair.
  void Add(std::string& out, int64_t id, std::string_view question, std::string_view answer);
  // Appends what closes the output (for Json, the array's end; for an empty
  // Json output, the whole "[\n]\n"). Call once, after the last Add.
  void Finish(std::string& out);

 private:
  Format format_;
  bool any_ = false;
};

// Appends `s` as a JSON string, quotes included, escaped as PairWriter
// escapes.
void AppendPairText(std::string& out, std::string_view s);

}  // namespace veldrin::json
