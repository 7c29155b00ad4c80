// The CSV reader and the header helper (see csv.hpp for the contract).
//
// One pass over the bytes: in each state a run of bytes that need no
// attention (ASCII that is not special there, and whole valid UTF-8
// sequences) is found by a table look-up per byte and appended at once; the
// special bytes and a UTF-8 sequence cut by a chunk's end go through the
// state machine one at a time, so the result never depends on where the
// chunks end.
#include <array>
#include <string>

#include "lib/core/utf8.hpp"
#include "lib/csv/csv.hpp"

namespace veldrin::csv {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

// Bytes that end a run: bit 1 outside quotes, bit 2 inside them.
constexpr uint8_t kUnquoted = 1, kQuoted = 2;
constexpr auto kSpecial = [] {
  std::array<uint8_t, 128> t{};
  t[','] = kUnquoted;
  t['"'] = kUnquoted | kQuoted;
  t['\r'] = kUnquoted | kQuoted;
  t['\n'] = kUnquoted | kQuoted;
  return t;
}();

// The end of the run from p of bytes that are not special under `mask`:
// ASCII bytes and whole, valid UTF-8 sequences.
const char* runEnd(const char* p, const char* end, uint8_t mask) {
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (kSpecial[c] & mask) break;
      p++;
      continue;
    }
    char32_t cp;
    size_t n = core::DecodeUtf8At(std::string_view(p, static_cast<size_t>(end - p)), 0, &cp);
    if (n == 0) break;
    p += n;
  }
  return p;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Reader::Reader(Sink sink, Limits limits) : sink_(std::move(sink)), limits_(limits) {}

core::Error Reader::Feed(std::string_view chunk) {
  if (finished_) return ErrFinished;
  if (error_) return error_;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  if (!bom_done_) {
    while (p < end && bom_seen_ < 3 && *p == kBom[bom_seen_]) {
      bom_seen_++;
      p++;
    }
    if (bom_seen_ == 3) {
      bom_done_ = true;
    } else if (p < end) {
      // Not a byte-order mark after all: what matched of it is text.
      bom_done_ = true;
      scan(kBom, kBom + bom_seen_);
    }
  }
  scan(p, end);
  return error_;
}

core::Error Reader::Finish() {
  if (finished_) return error_;
  finished_ = true;
  if (error_) return error_;
  if (!bom_done_) {
    bom_done_ = true;
    scan(kBom, kBom + bom_seen_);
    if (error_) return error_;
  }
  switch (state_) {
    case State::RecordStart:
      break;
    case State::Quoted:
      fail(ErrUnterminatedQuote, field_line_);
      break;
    default:
      if (utf8_need_ > 0) {
        fail(ErrInvalidUtf8, line_);
      } else if (endField()) {
        endRecord();
      }
  }
  return error_;
}

void Reader::scan(const char* p, const char* end) {
  // A "," or a line break that ends the current field; false on an error.
  auto endsField = [&](unsigned char c) {
    if (!endField()) return false;
    p++;
    if (c == ',') {
      beginField();
      state_ = State::FieldStart;
      return true;
    }
    line_++;
    after_cr_ = c == '\r';
    endRecord();
    state_ = State::RecordStart;
    return true;
  };

  while (p < end && !error_) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (utf8_need_ > 0) {  // the rest of a sequence cut by a chunk's end
      if (!utf8Step(c) || !put(p, 1)) return;
      p++;
      continue;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {  // the LF of a CR LF: the same line break
        if (state_ == State::Quoted && !put(p, 1)) return;
        p++;
        continue;
      }
    }
    switch (state_) {
      case State::RecordStart:
        if (c == '\r' || c == '\n') {  // an empty line: no record
          line_++;
          after_cr_ = c == '\r';
          p++;
          continue;
        }
        record_line_ = line_;
        beginField();
        state_ = State::FieldStart;
        continue;
      case State::FieldStart:
        if (c == '"') {
          state_ = State::Quoted;
          p++;
        } else {
          state_ = State::Unquoted;
        }
        continue;
      case State::Unquoted: {
        const char* q = runEnd(p, end, kUnquoted);
        if (q > p) {
          if (!put(p, static_cast<size_t>(q - p))) return;
          p = q;
          continue;
        }
        if (c == ',' || c == '\r' || c == '\n') {
          if (!endsField(c)) return;
          continue;
        }
        if (c == '"') return fail(ErrQuoteInField, line_);
        if (!utf8Step(c) || !put(p, 1)) return;
        p++;
        continue;
      }
      case State::Quoted: {
        const char* q = runEnd(p, end, kQuoted);
        if (q > p) {
          if (!put(p, static_cast<size_t>(q - p))) return;
          p = q;
          continue;
        }
        if (c == '"') {
          state_ = State::QuoteInQuoted;
          p++;
          continue;
        }
        if (c == '\r' || c == '\n') {  // kept as it is, and counted
          if (!put(p, 1)) return;
          line_++;
          after_cr_ = c == '\r';
          p++;
          continue;
        }
        if (!utf8Step(c) || !put(p, 1)) return;
        p++;
        continue;
      }
      case State::QuoteInQuoted:
        if (c == '"') {  // "" inside quotes: one quote
          if (!put(p, 1)) return;
          state_ = State::Quoted;
          p++;
          continue;
        }
        if (c == ',' || c == '\r' || c == '\n') {
          if (!endsField(c)) return;
          continue;
        }
        return fail(ErrTextAfterQuote, line_);
    }
  }
}

// Appends n bytes to the current field, unless that would take the field or
// the record past its limit. The limit reached at the earlier byte is the
// one named, whatever the chunks, so that the error does not depend on them.
bool Reader::put(const char* s, size_t n) {
  size_t field_room = limits_.max_field_bytes - (text_.size() - field_begin_);
  size_t record_room = limits_.max_record_bytes - text_.size();
  if (n > field_room || n > record_room) {
    if (field_room <= record_room) {
      fail(ErrFieldTooLong, field_line_);
    } else {
      fail(ErrRecordTooLong, record_line_);
    }
    return false;
  }
  text_.append(s, n);
  return true;
}

// Takes one byte of a UTF-8 sequence outside the runs: a lead byte or a
// continuation byte. Bounds as in Unicode's table of well-formed sequences.
bool Reader::utf8Step(unsigned char c) {
  if (utf8_need_ > 0) {
    if (c < utf8_lo_ || c > utf8_hi_) {
      fail(ErrInvalidUtf8, line_);
      return false;
    }
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    utf8_need_--;
    return true;
  }
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_need_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_need_ = 2;
    if (c == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
    if (c == 0xED) utf8_hi_ = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_need_ = 3;
    if (c == 0xF0) utf8_lo_ = 0x90;
    if (c == 0xF4) utf8_hi_ = 0x8F;  // nothing past U+10FFFF
  } else {
    fail(ErrInvalidUtf8, line_);
    return false;
  }
  return true;
}

void Reader::beginField() {
  field_begin_ = text_.size();
  field_line_ = line_;
}

bool Reader::endField() {
  if (spans_.size() == limits_.max_fields) {
    fail(ErrTooManyFields, record_line_);
    return false;
  }
  spans_.push_back(Span{field_begin_, text_.size(), field_line_});
  return true;
}

void Reader::endRecord() {
  fields_.clear();
  for (const Span& s : spans_) {
    fields_.push_back(Field{std::string_view(text_).substr(s.begin, s.end - s.begin), s.line,
                            fields_.size() + 1});
  }
  core::Error e = sink_ ? sink_(Record{record_line_, fields_}) : core::Error();
  if (e) {
    error_ = std::move(e);
    error_line_ = record_line_;
    error_column_ = 0;
  }
  text_.clear();
  spans_.clear();
}

void Reader::fail(const core::Error& what, size_t line) {
  error_line_ = line;
  error_column_ = spans_.size() + 1;
  error_ = core::Error::Wrap("line " + std::to_string(line) + ", column " +
                                 std::to_string(error_column_) + ": " + what.Message(),
                             what);
}

core::Result<Columns> FindColumns(const Record& header) {
  static constexpr std::string_view kNames[] = {"question", "answer", "id"};
  std::optional<size_t> found[3];
  for (size_t i = 0; i < header.fields.size(); i++) {
    std::string_view name = trimAscii(header.fields[i].text);
    for (size_t k = 0; k < 3; k++) {
      if (!equalsIgnoringAsciiCase(name, kNames[k])) continue;
      if (found[k]) {
        return core::Error::Wrap("duplicate column: " + std::string(kNames[k]) + " (columns " +
                                     std::to_string(*found[k] + 1) + " and " +
                                     std::to_string(i + 1) + ")",
                                 ErrDuplicateColumn);
      }
      found[k] = i;
    }
  }
  for (size_t k = 0; k < 2; k++) {
    if (!found[k]) {
      return core::Error::Wrap("missing column: " + std::string(kNames[k]), ErrMissingColumn);
    }
  }
  return Columns{*found[0], *found[1], found[2]};
}

}  // namespace veldrin::csv
