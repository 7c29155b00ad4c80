// Header: the fields of a request or a reply, in the order they were added.
//
// Names compare without regard to ASCII case; a name may occur more than
// once. Small and flat on purpose: a request carries a handful of fields, and
// a linear scan over a vector beats any map at that size.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/text.hpp"

namespace veldrin::http {

// ASCII case-insensitive equality and the trimming of spaces and tabs
// (lib/core/text.hpp), as every reader of header fields uses them.
using core::EqualFold;
using core::TrimBlanks;

// A token character of HTTP (field names, methods, media types): a letter, a
// digit or one of "!#$%&'*+-.^_`|~".
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);
// Removes the blanks at the front of `s`.
void SkipBlanks(std::string_view& s);
// Takes the run of token characters at the front of `s` (empty when none).
std::string_view TakeToken(std::string_view& s);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or the empty text when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace veldrin::http
