// RecordReader: a byte-at-a-time state machine over both formats, with one
// fast path that copies runs of plain string bytes (ASCII other than quote,
// backslash and control characters, and whole well-formed UTF-8 sequences)
// in one piece. Every decision that depends on a later byte is kept in the
// reader's state, never in a look-ahead, so chunk boundaries change nothing.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "lib/core/hex.hpp"
#include "lib/core/utf8.hpp"
#include "lib/json/escape.hpp"
#include "lib/json/records.hpp"

namespace veldrin::json {

const core::Error ErrRecords = core::Error::New("json: invalid records");

enum class RecordReader::State : uint8_t {
  // The Json format's top level.
  TopStart,  // before the array
  TopFirst,  // after "[": "]" or the first record
  TopNext,   // after ",": a record
  TopAfter,  // after a record: "," or "]"
  TopEnd,    // after "]": white space only
  // The JsonLines format's top level.
  LineStart,  // at a line's start, or in its leading white space
  LineEnd,    // after a line's record: white space up to "\n"
  // Inside a record.
  ObjFirst,  // after "{": "}" or a member name
  ObjName,   // after "," in an object: a member name
  Colon,     // after a member name
  Value,     // after ":" or "," in an array: a value
  ArrFirst,  // after "[": "]" or a value
  After,     // after a value inside a container: ",", "}" or "]"
  Str,       // in a string
  Escape,    // after a backslash in a string
  Hex,       // in the digits of a \u escape
  LowSlash,  // after a high surrogate escape: the low one's backslash
  LowU,      // after that backslash: its "u"
  Number,
  Literal,  // in true, false or null
};

enum class RecordReader::Target : uint8_t { Other, Question, Answer, Id };

namespace {

// Where a number stands, kept in code_ while the state is Number.
enum Num : uint32_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A record id: ASCII digits only, 1 to 2^63-1.
bool parseId(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char ch : s) {
    if (!isDigit(static_cast<unsigned char>(ch))) return false;
    int d = ch - '0';
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == 0) return false;
  *out = v;
  return true;
}

std::string surrogateText(uint32_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code));
  return buf;
}

}  // namespace

RecordReader::RecordReader(Format format, Callback on_record, ReadLimits limits)
    : format_(format),
      on_record_(std::move(on_record)),
      limits_(limits),
      state_(format == Format::Json ? State::TopStart : State::LineStart),
      target_(Target::Other) {}

bool RecordReader::failAt(uint64_t line, uint64_t col, std::string text) {
  err_line_ = line;
  err_col_ = col;
  err_text_ = std::move(text);
  err_ = core::Error::Wrap(
      "line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + err_text_,
      ErrRecords);
  return false;
}

bool RecordReader::fail(std::string text) { return failAt(line_, col_, std::move(text)); }

// A fault of the record alone: fatal, unless the caller asked to be handed
// such records, marked (the first fault of a record is the one kept).
bool RecordReader::recordFault(uint64_t line, uint64_t col, std::string text) {
  if (!limits_.deliver_bad_records) return failAt(line, col, std::move(text));
  if (record_.problem.empty()) {
    record_.problem = std::move(text);
    record_.problem_line = line;
    record_.problem_column = col;
  }
  return true;
}

core::Error RecordReader::Feed(std::string_view chunk) {
  if (err_) return err_;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while (p < end) {
    if (state_ == State::Str && utf8_left_ == 0) {
      p = fastString(p, end);
      if (p == end) break;
    }
    if (!step(static_cast<unsigned char>(*p++))) return err_;
  }
  return {};
}

// Copies the plain bytes at p (within the record's limit) and returns where
// they end; the byte there, if any, goes through step.
const char* RecordReader::fastString(const char* p, const char* end) {
  uint64_t room = limits_.max_record_bytes - std::min(record_bytes_, limits_.max_record_bytes);
  const char* stop = p + std::min<uint64_t>(room, end - p);
  const char* q = p;
  uint64_t chars = 0;
  while (q < stop) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') break;
      q++;
    } else {
      char32_t cp;
      size_t len = core::DecodeUtf8At(std::string_view(q, stop - q), 0, &cp);
      if (len == 0) break;  // invalid, or cut by the chunk's end: byte by byte
      q += len;
    }
    chars++;
  }
  if (out_ != nullptr) out_->append(p, q - p);
  col_ += chars;
  record_bytes_ += q - p;
  return q;
}

bool RecordReader::step(unsigned char c) {
  if (!started_) {
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    if (c == kBom[bom_]) {
      if (++bom_ == 3) started_ = true;
      return true;
    }
    if (bom_ > 0) return failAt(line_, 1, "not valid UTF-8");
    started_ = true;
  }
  // A column per character: a continuation byte moves it only when it
  // continues no sequence (and so stands for itself, as an error).
  if ((c & 0xC0) != 0x80 || utf8_left_ == 0 || state_ != State::Str) col_++;
  if (!stack_.empty() && ++record_bytes_ > limits_.max_record_bytes) {
    return fail("record too long: more than " + std::to_string(limits_.max_record_bytes) +
                " bytes from line " + std::to_string(rec_line_));
  }
  switch (state_) {
    case State::TopStart:
      if (isSpace(c)) return whitespace(c);
      if (c == '[') {
        state_ = State::TopFirst;
        return true;
      }
      return fail("the top level is not an array");
    case State::TopFirst:
      if (isSpace(c)) return whitespace(c);
      if (c == ']') {
        state_ = State::TopEnd;
        return true;
      }
      if (c == '{') return openRecord();
      return fail("array element is not an object");
    case State::TopNext:
      if (isSpace(c)) return whitespace(c);
      if (c == '{') return openRecord();
      return fail("array element is not an object");
    case State::TopAfter:
      if (isSpace(c)) return whitespace(c);
      if (c == ',') {
        state_ = State::TopNext;
        return true;
      }
      if (c == ']') {
        state_ = State::TopEnd;
        return true;
      }
      return fail("expected ',' or ']' after a record");
    case State::TopEnd:
      if (isSpace(c)) return whitespace(c);
      return fail("text after the end of the array");
    case State::LineStart:
      if (isSpace(c)) return whitespace(c);
      if (c == '{') return openRecord();
      return fail("the line does not hold a JSON object");
    case State::LineEnd:
      if (c == '\n') {
        state_ = State::LineStart;
        return whitespace(c);
      }
      if (isSpace(c)) return true;
      return fail("text after the object on its line");
    case State::ObjFirst:
      if (isSpace(c)) return whitespace(c);
      if (c == '}') return afterValue(c);
      [[fallthrough]];
    case State::ObjName:
      if (isSpace(c)) return whitespace(c);
      if (c != '"') return fail("expected a member name in double quotes");
      in_name_ = true;
      if (stack_.size() == 1) {
        name_col_ = col_;
        name_.clear();
        out_ = &name_;
      } else {
        out_ = nullptr;
      }
      state_ = State::Str;
      return true;
    case State::Colon:
      if (isSpace(c)) return whitespace(c);
      if (c != ':') return fail("expected ':' after a member name");
      state_ = State::Value;
      return true;
    case State::ArrFirst:
      if (c == ']') return afterValue(c);
      [[fallthrough]];
    case State::Value:
      if (isSpace(c)) return whitespace(c);
      return beginValue(c);
    case State::After:
      if (isSpace(c)) return whitespace(c);
      return afterValue(c);
    case State::Str:
      return stringByte(c);
    case State::Escape:
      return escapeByte(c);
    case State::Hex:
      return hexByte(c);
    case State::LowSlash:
      if (c != '\\') return loneHigh();
      esc_col_ = col_;
      state_ = State::LowU;
      return true;
    case State::LowU:
      if (c != 'u') return loneHigh();
      state_ = State::Hex;
      hex_left_ = 4;
      code_ = 0;
      return true;
    case State::Number: {
      bool consumed = false;
      if (!numberByte(c, &consumed)) return false;
      if (consumed) return true;
      if (!endScalar()) return false;
      if (isSpace(c)) return whitespace(c);
      return afterValue(c);
    }
    case State::Literal:
      if (c != static_cast<unsigned char>(*literal_)) return fail("invalid literal");
      if (*++literal_ == '\0') return endScalar();
      return true;
  }
  return fail("internal error: unknown state");
}

// White space `c` in any state that allows it.
bool RecordReader::whitespace(unsigned char c) {
  if (c != '\n') return true;
  if (format_ == Format::JsonLines && !stack_.empty()) {
    return fail("the line ends inside its object");
  }
  line_++;
  col_ = 0;
  return true;
}

bool RecordReader::openRecord() {
  stack_.assign(1, '{');
  record_bytes_ = 1;
  rec_line_ = line_;
  rec_col_ = col_;
  record_.line = line_;
  record_.id.reset();
  record_.question.clear();
  record_.answer.clear();
  record_.problem.clear();
  record_.problem_line = record_.problem_column = 0;
  has_question_ = has_answer_ = has_id_ = false;
  target_ = Target::Other;
  state_ = State::ObjFirst;
  return true;
}

bool RecordReader::closeRecord() {
  if (!has_question_ && !recordFault(rec_line_, rec_col_, "record has no question")) return false;
  if (!has_answer_ && !recordFault(rec_line_, rec_col_, "record has no answer")) return false;
  state_ = format_ == Format::Json ? State::TopAfter : State::LineEnd;
  core::Error e = on_record_(record_);
  if (e) {
    err_ = std::move(e);
    return false;
  }
  return true;
}

// The first byte of a value (not white space).
bool RecordReader::beginValue(unsigned char c) {
  val_line_ = line_;
  val_col_ = col_;
  Target t = stack_.size() == 1 ? target_ : Target::Other;
  const char* type_error = t == Target::Question ? "question is not a string"
                           : t == Target::Answer ? "answer is not a string"
                           : t == Target::Id     ? "id is not an integer or a string of digits"
                                                 : nullptr;
  switch (c) {
    case '"':
      in_name_ = false;
      out_ = t == Target::Question ? &record_.question
             : t == Target::Answer ? &record_.answer
             : t == Target::Id     ? &id_text_
                                   : nullptr;
      if (t == Target::Id) id_text_.clear();
      state_ = State::Str;
      return true;
    case '{':
    case '[':
      if (type_error != nullptr && !recordFault(line_, col_, type_error)) return false;
      if (stack_.size() >= limits_.max_depth) {
        return fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
      }
      stack_.push_back(static_cast<char>(c));
      state_ = c == '{' ? State::ObjFirst : State::ArrFirst;
      return true;
    case 't':
    case 'f':
    case 'n':
      if (type_error != nullptr && !(t == Target::Id && c == 'n') &&
          !recordFault(line_, col_, type_error)) {
        return false;
      }
      literal_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
      state_ = State::Literal;
      return true;
    default:
      if (c != '-' && !isDigit(c)) return fail("expected a value");
      if ((t == Target::Question || t == Target::Answer) && !recordFault(line_, col_, type_error)) {
        return false;
      }
      if (t == Target::Id) id_text_.assign(1, static_cast<char>(c));
      code_ = c == '-' ? Minus : c == '0' ? Zero : Int;
      state_ = State::Number;
      return true;
  }
}

// A string, number or literal has ended. A record-level id is checked here.
bool RecordReader::endScalar() {
  if (stack_.size() == 1 && target_ == Target::Id && literal_ == nullptr) {
    int64_t id;
    if (parseId(id_text_, &id)) {
      record_.id = id;
    } else if (!recordFault(val_line_, val_col_,
                            "id is not an integer from 1 to 9223372036854775807")) {
      return false;
    }
  }
  literal_ = nullptr;
  target_ = Target::Other;
  state_ = State::After;
  return true;
}

// `c` is the first byte after a value inside a container: ",", "}" or "]"
// (or the "}" or "]" of an empty container).
bool RecordReader::afterValue(unsigned char c) {
  bool object = stack_.back() == '{';
  if (c == ',') {
    state_ = object ? State::ObjName : State::Value;
    return true;
  }
  if (c != (object ? '}' : ']')) {
    return fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
  }
  stack_.pop_back();
  target_ = Target::Other;
  state_ = State::After;
  if (stack_.empty()) return closeRecord();
  return true;
}

bool RecordReader::numberByte(unsigned char c, bool* consumed) {
  bool digit = isDigit(c);
  bool exp = c == 'e' || c == 'E';
  Num next;
  switch (code_) {
    case Minus:
      if (!digit) return fail("invalid number");
      next = c == '0' ? Zero : Int;
      break;
    case Zero:
    case Int:
      if (digit && code_ == Int) {
        next = Int;
      } else if (c == '.') {
        next = Dot;
      } else if (exp) {
        next = Exp;
      } else if (digit) {
        return fail("invalid number: a leading zero");
      } else {
        return true;  // the number ended before c
      }
      break;
    case Dot:
      if (!digit) return fail("invalid number");
      next = Frac;
      break;
    case Frac:
      if (digit) {
        next = Frac;
      } else if (exp) {
        next = Exp;
      } else {
        return true;
      }
      break;
    case Exp:
      if (c == '+' || c == '-') {
        next = ExpSign;
        break;
      }
      [[fallthrough]];
    case ExpSign:
      if (!digit) return fail("invalid number");
      next = ExpDigits;
      break;
    default:  // ExpDigits
      if (!digit) return true;
      next = ExpDigits;
      break;
  }
  code_ = next;
  *consumed = true;
  if (stack_.size() == 1 && target_ == Target::Id) id_text_ += static_cast<char>(c);
  return true;
}

bool RecordReader::stringByte(unsigned char c) {
  if (utf8_left_ > 0) return utf8Byte(c);
  if (c == '"') return endString();
  if (c == '\\') {
    esc_col_ = col_;
    state_ = State::Escape;
    return true;
  }
  if (c < 0x20) return fail("raw control character in a string");
  if (c < 0x80) {
    if (out_ != nullptr) out_->push_back(static_cast<char>(c));
    return true;
  }
  // The lead byte of a sequence; the ranges exclude overlong forms,
  // surrogates and values past U+10FFFF.
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_left_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_left_ = 2;
    if (c == 0xE0) utf8_lo_ = 0xA0;
    if (c == 0xED) utf8_hi_ = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_left_ = 3;
    if (c == 0xF0) utf8_lo_ = 0x90;
    if (c == 0xF4) utf8_hi_ = 0x8F;
  } else {
    return fail("not valid UTF-8");
  }
  if (out_ != nullptr) out_->push_back(static_cast<char>(c));
  return true;
}

bool RecordReader::utf8Byte(unsigned char c) {
  if (c < utf8_lo_ || c > utf8_hi_) return fail("not valid UTF-8");
  utf8_left_--;
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (out_ != nullptr) out_->push_back(static_cast<char>(c));
  return true;
}

bool RecordReader::escapeByte(unsigned char c) {
  char plain;
  if (c == 'u') {
    state_ = State::Hex;
    hex_left_ = 4;
    code_ = 0;
    return true;
  }
  if (!ShortEscape(c, &plain)) return fail("invalid escape in a string");
  if (out_ != nullptr) out_->push_back(plain);
  state_ = State::Str;
  return true;
}

bool RecordReader::hexByte(unsigned char c) {
  int h = core::HexValue(c);
  if (h < 0) return fail("invalid \\u escape in a string");
  code_ = code_ * 16 + static_cast<uint32_t>(h);
  if (--hex_left_ > 0) return true;
  uint32_t r = code_;
  if (high_ != 0) {
    if (r < 0xDC00 || r > 0xDFFF) return loneHigh();
    r = 0x10000 + ((high_ - 0xD800) << 10) + (r - 0xDC00);
    high_ = 0;
  } else if (r >= 0xD800 && r <= 0xDBFF) {
    high_ = r;
    high_col_ = esc_col_;
    state_ = State::LowSlash;
    return true;
  } else if (r >= 0xDC00 && r <= 0xDFFF) {
    return failAt(line_, esc_col_, "lone surrogate escape " + surrogateText(r) + " in a string");
  }
  if (out_ != nullptr) core::AppendUtf8(r, *out_);
  state_ = State::Str;
  return true;
}

// A high surrogate escape without its low half: the error lies at the high
// one's backslash.
bool RecordReader::loneHigh() {
  return failAt(line_, high_col_, "lone surrogate escape " + surrogateText(high_) + " in a string");
}

bool RecordReader::endString() {
  out_ = nullptr;
  if (!in_name_) return endScalar();
  in_name_ = false;
  state_ = State::Colon;
  if (stack_.size() != 1) return true;
  bool* seen = nullptr;
  if (name_ == "question") {
    target_ = Target::Question;
    seen = &has_question_;
  } else if (name_ == "answer") {
    target_ = Target::Answer;
    seen = &has_answer_;
  } else if (name_ == "id") {
    target_ = Target::Id;
    seen = &has_id_;
  } else {
    target_ = Target::Other;
    return true;
  }
  if (*seen && !recordFault(line_, name_col_, name_ + " appears twice in the record")) return false;
  *seen = true;
  return true;
}

core::Error RecordReader::Finish() {
  if (err_) return err_;
  col_++;  // the position just past the last byte
  if (bom_ > 0 && !started_) {
    fail("not valid UTF-8");
    return err_;
  }
  switch (state_) {
    case State::TopEnd:
    case State::LineStart:
    case State::LineEnd:
      return {};
    case State::TopStart:
      fail("the input holds no array");
      return err_;
    case State::TopFirst:
    case State::TopNext:
    case State::TopAfter:
      fail("the input ends inside the array");
      return err_;
    default:
      fail("the input ends inside a record");
      return err_;
  }
}

}  // namespace veldrin::json
