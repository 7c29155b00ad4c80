// Query strings and URL-encoded forms, read by the service's fixed rules.
//
// ParseQuery splits a query text at "&" (empty pieces skipped), skips every
// piece holding ";", splits each piece at its first "=" (no "=": an empty
// value), and decodes key and value with "+" as a blank and "%XX" as a byte;
// a piece whose key or value holds a "%" not followed by two hexadecimal
// digits is skipped. A key may come several times; Get gives its first value
// and the empty text for an absent key.
//
// ParseInt reads an optional "+" or "-" and one or more ASCII digits, nothing
// else, as a signed 64-bit integer, held at the nearest limit when beyond
// it; every other text reads as 0.
//
// ReadForm reads a request's form: the body's fields when the Content-Type
// is "application/x-www-form-urlencoded" (parameters aside, case ignored),
// at most `max_body` bytes of it, then the query string's fields behind
// them. It fails with ErrInvalidForm when the Content-Type is no media type,
// the body is longer than `max_body` or cannot be read to its end, or the
// query string holds a piece that the rules above skip. Other body types are
// not read and add no fields, and neither is the body of a request without a
// Content-Type or with an empty or blank one; none of these is a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"

namespace veldrin::http {

class Values {
 public:
  void Add(std::string key, std::string value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // The first value of `key`; the empty text when there is none.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// `skipped`, when given, is set to the number of pieces skipped for a ";" or
// a malformed escape.
Values ParseQuery(std::string_view query, size_t* skipped = nullptr);

int64_t ParseInt(std::string_view s);

// A media type ("type/subtype", then "; name=value" parameters whose values
// are tokens or quoted strings), lower-cased, without its parameters; false
// when `text` is not one.
bool ParseMediaType(std::string_view text, std::string* type);

// "invalid form": every way ReadForm can fail.
extern const core::Error ErrInvalidForm;

inline constexpr size_t kMaxFormBody = 10 << 20;  // 10,485,760 bytes

Task<core::Result<Values>> ReadForm(Request& r, size_t max_body = kMaxFormBody);

}  // namespace veldrin::http
