// JSON as the relay needs it: finding the first value of a streamed body,
// reading one string member of an object, and writing a one-member object.
//
// FirstValue is fed a body chunk by chunk and says, as early as the bytes
// allow, whether its first JSON value (after leading white space) is
// complete, still open, invalid, or too long. Each byte is looked at once;
// nothing past the value's end is kept or examined, except the one byte that
// shows a top-level number has ended. It holds the stream's bytes from the
// start through the value's last byte, and never more than its limit.
//
// ReadStringMember reads one value by the strict JSON grammar and takes one
// string member of a top-level object, matching the member's name exactly or
// by simple case folding; strings are decoded, and whatever is not valid
// UTF-8 (raw bytes or lone surrogate escapes) becomes U+FFFD.
//
// AppendQuoted and WriteStringMemberObject write JSON without white space
// that is safe to embed in HTML: "<", ">" and "&" are escaped, as are U+2028
// and U+2029.
//
// Arrays and objects may nest at most kMaxDepth deep; deeper input is
// refused, so no input can exhaust the stack. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace veldrin::json {

inline constexpr size_t kMaxDepth = 10000;
inline constexpr size_t kMaxValueBytes = 10 << 20;  // 10,485,760 bytes

// Where the first value of a stream stands.
enum class Scan : uint8_t {
  NeedMore,  // no verdict yet: feed more, or Finish at the end of the input
  Complete,  // the first value ended; Text() holds it
  Invalid,   // the bytes so far cannot begin a JSON value (or nest too deep)
  TooLarge,  // the value did not end within the first `limit` bytes
};

// The first JSON value of a stream of chunks.
//
// The limit counts the stream's bytes from its very first byte through the
// last byte of the value: leading white space counts, what follows the value
// does not (nor does the byte that ends a top-level number). A value that
// ends at byte `limit` is Complete; one still open when byte limit + 1
// arrives is TooLarge. The value is checked by the JSON grammar as it
// arrives, so a syntax error is Invalid at the byte that makes it one (a
// close bracket that does not match, a raw control character in a string);
// raw bytes that are not UTF-8 are left for the reader to replace.
//
// A value ends at its close bracket, its closing quote, the last letter of
// true, false or null, or for a number at the first byte that cannot
// continue it (or at Finish). Once the status is other than NeedMore, it is
// final: later chunks are ignored.
class FirstValue {
 public:
  explicit FirstValue(size_t limit = kMaxValueBytes) : limit_(limit) {}

  // Scans `chunk`, the next piece of the stream.
  Scan Feed(std::string_view chunk);
  // The input has ended: a value still open is Invalid, as is an input
  // holding white space alone; a number that may end here is Complete.
  Scan Finish();

  Scan Status() const { return status_; }
  // The first value's text, without the white space before it; empty until
  // the status is Complete.
  std::string_view Text() const;

 private:
  enum class State : uint8_t;
  // Scans one byte; false when the byte is no part of the value (it ended
  // a top-level number) or made it Invalid.
  bool step(unsigned char c);
  bool beginValue(unsigned char c);
  bool endNumber(unsigned char c);
  void endValue();
  bool fail();

  size_t limit_;
  Scan status_ = Scan::NeedMore;
  State state_{};               // the first State: a value may begin
  std::string held_;            // the stream's bytes through the last one scanned
  size_t start_ = 0;            // where the value begins in held_
  std::string stack_;           // '{' or '[' per open container, innermost last
  bool in_key_ = false;         // the open string is a member's name
  uint8_t hex_left_ = 0;        // hexadecimal digits still due in a \u escape
  const char* rest_ = nullptr;  // the letters of true, false or null still due
};

// "json: invalid JSON": the text is no single, complete, valid JSON value.
extern const core::Error ErrSyntax;
// "json: unexpected type": valid JSON, but the value, or a member it is
// asked for, is of a type the reader refuses.
extern const core::Error ErrType;

// Reads `value_text`, one JSON value with optional white space around it and
// nothing else, and returns the string member `name` of it:
// - a top-level null gives the empty text; a top-level string, number,
//   true, false or array fails with ErrType;
// - in a top-level object, every member whose decoded name equals `name`
//   exactly or by simple case folding is taken in document order: a string
//   sets the result (so the last one wins), null leaves it as it was, any
//   other type fails with ErrType; no such member gives the empty text;
// - other members are skipped, whatever valid JSON they hold.
// ErrSyntax outranks ErrType: the whole text is checked before a type
// failure is returned. Case folding maps ASCII letters, U+017F (long s) and
// U+212A (Kelvin sign), the only code points that fold onto ASCII letters;
// other code points in names compare as they are.
core::Result<std::string> ReadStringMember(std::string_view value_text, std::string_view name);

// Appends `s` as a JSON string, quotes included. `"` and `\` get a
// backslash; backspace, form feed, line feed, carriage return and tab are
// written \b \f \n \r \t; other characters below U+0020 and "<", ">", "&" as
// \u with four lower-case hexadecimal digits; U+2028 and U+2029 as \u2028 and
// \u2029. All other bytes, DEL and non-ASCII included, are copied unchanged:
// `s` is expected to be UTF-8.
void AppendQuoted(std::string& out, std::string_view s);

// {"<name>":"<value>"}, both quoted by AppendQuoted, with no white space.
std::string WriteStringMemberObject(std::string_view name, std::string_view value);

}  // namespace veldrin::json
