// FirstValue: the JSON grammar as a state machine driven one byte at a time,
// so that a value split anywhere across chunks is scanned exactly once.
#include "lib/json/json.hpp"

namespace veldrin::json {

enum class FirstValue::State : uint8_t {
  Value,         // a value may begin (white space allowed): first, after ':', after ',' in [
  ValueOrClose,  // after '['
  NameOrClose,   // after '{'
  Name,          // after ',' in an object
  Colon,         // after a member's name
  Next,          // after a value inside a container: ',' or the close bracket
  String,
  Escape,     // after '\' in a string
  Hex,        // in the digits of a \u escape
  Minus,      // after a number's '-'
  Zero,       // after a number's leading 0
  Int,        // in the digits of a number's integer part
  Dot,        // after the '.'
  Frac,       // in the fraction's digits
  Exp,        // after 'e' or 'E'
  ExpSign,    // after the exponent's sign
  ExpDigits,  // in the exponent's digits
  Literal,    // in true, false or null
};

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Scan FirstValue::Feed(std::string_view chunk) {
  for (char byte : chunk) {
    if (status_ != Scan::NeedMore) break;
    unsigned char c = static_cast<unsigned char>(byte);
    if (held_.size() == limit_) {
      // Byte limit + 1: it may still show that a top-level number ended.
      bool number = stack_.empty() && (state_ == State::Zero || state_ == State::Int ||
                                       state_ == State::Frac || state_ == State::ExpDigits);
      if (!number || step(c)) status_ = Scan::TooLarge;
      break;
    }
    if (!step(c)) break;
    held_.push_back(byte);
  }
  return status_;
}

Scan FirstValue::Finish() {
  if (status_ != Scan::NeedMore) return status_;
  switch (state_) {
    case State::Zero:
    case State::Int:
    case State::Frac:
    case State::ExpDigits:
      if (stack_.empty()) {
        endValue();
        return status_;
      }
      break;
    default:
      break;
  }
  status_ = Scan::Invalid;
  return status_;
}

std::string_view FirstValue::Text() const {
  if (status_ != Scan::Complete) return {};
  return std::string_view(held_).substr(start_);
}

bool FirstValue::fail() {
  status_ = Scan::Invalid;
  return false;
}

void FirstValue::endValue() {
  if (stack_.empty()) {
    status_ = Scan::Complete;
  } else if (in_key_) {
    in_key_ = false;
    state_ = State::Colon;
  } else {
    state_ = State::Next;
  }
}

bool FirstValue::beginValue(unsigned char c) {
  if (stack_.empty()) start_ = held_.size();  // the first value: nothing of it is held yet
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() == kMaxDepth) return fail();
      stack_.push_back(static_cast<char>(c));
      state_ = c == '{' ? State::NameOrClose : State::ValueOrClose;
      return true;
    case '"':
      state_ = State::String;
      return true;
    case '-':
      state_ = State::Minus;
      return true;
    case '0':
      state_ = State::Zero;
      return true;
    case 't':
      rest_ = "rue";
      state_ = State::Literal;
      return true;
    case 'f':
      rest_ = "alse";
      state_ = State::Literal;
      return true;
    case 'n':
      rest_ = "ull";
      state_ = State::Literal;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::Int;
        return true;
      }
      return fail();
  }
}

// A number ended just before `c`: at the top level the value is complete and
// `c` is not part of it; inside a container `c` is scanned as what follows.
bool FirstValue::endNumber(unsigned char c) {
  endValue();
  if (status_ == Scan::Complete) return false;
  return step(c);
}

bool FirstValue::step(unsigned char c) {
  switch (state_) {
    case State::Value:
      if (isSpace(c)) return true;
      return beginValue(c);
    case State::ValueOrClose:
      if (isSpace(c)) return true;
      if (c == ']') {
        stack_.pop_back();
        endValue();
        return true;
      }
      return beginValue(c);
    case State::NameOrClose:
      if (c == '}') {
        stack_.pop_back();
        endValue();
        return true;
      }
      [[fallthrough]];
    case State::Name:
      if (isSpace(c)) return true;
      if (c != '"') return fail();
      in_key_ = true;
      state_ = State::String;
      return true;
    case State::Colon:
      if (isSpace(c)) return true;
      if (c != ':') return fail();
      state_ = State::Value;
      return true;
    case State::Next: {
      if (isSpace(c)) return true;
      bool object = stack_.back() == '{';
      if (c == ',') {
        state_ = object ? State::Name : State::Value;
        return true;
      }
      if (c != (object ? '}' : ']')) return fail();
      stack_.pop_back();
      endValue();
      return true;
    }
    case State::String:
      if (c == '"') {
        endValue();
      } else if (c == '\\') {
        state_ = State::Escape;
      } else if (c < 0x20) {
        return fail();
      }
      return true;
    case State::Escape:
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          state_ = State::String;
          return true;
        case 'u':
          hex_left_ = 4;
          state_ = State::Hex;
          return true;
        default:
          return fail();
      }
    case State::Hex:
      if (!isHex(c)) return fail();
      if (--hex_left_ == 0) state_ = State::String;
      return true;
    case State::Minus:
      if (!isDigit(c)) return fail();
      state_ = c == '0' ? State::Zero : State::Int;
      return true;
    case State::Int:
      if (isDigit(c)) return true;
      [[fallthrough]];
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::Exp;
        return true;
      }
      return endNumber(c);
    case State::Dot:
      if (!isDigit(c)) return fail();
      state_ = State::Frac;
      return true;
    case State::Frac:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = State::Exp;
        return true;
      }
      return endNumber(c);
    case State::Exp:
      if (c == '+' || c == '-') {
        state_ = State::ExpSign;
        return true;
      }
      [[fallthrough]];
    case State::ExpSign:
      if (!isDigit(c)) return fail();
      state_ = State::ExpDigits;
      return true;
    case State::ExpDigits:
      if (isDigit(c)) return true;
      return endNumber(c);
    case State::Literal:
      if (c != static_cast<unsigned char>(*rest_)) return fail();
      if (*++rest_ == '\0') endValue();
      return true;
  }
  return fail();
}

}  // namespace veldrin::json
