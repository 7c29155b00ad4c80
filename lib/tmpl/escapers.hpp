// The escaping functions applied to inserted values (internal).
//
// Each escaper turns the text form of a value into text that is inert in one
// place of an HTML page. An action is escaped by a chain of them, chosen once
// per template by the context analysis: e.g. a value at the start of a quoted
// href goes through UrlFilter, UrlNormalize and Html. Escapers append to
// `out` and return a view of their result: either `in` itself (or a constant)
// with nothing appended, when nothing needed changing, so the common case
// copies nothing; or the tail of `out` that they appended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl::internal {

enum class Esc : uint8_t {
  Html,          // text, RCDATA, quoted attribute values
  HtmlNospace,   // unquoted attribute values
  Comment,       // inside comments: the value is dropped
  NameFilter,    // an attribute name
  UrlFilter,     // start of a URL: only relative, http, https, mailto
  UrlNormalize,  // URL text: percent-encode what is not valid there
  UrlQuery,      // inside a query or fragment: encode all but unreserved
  Srcset,        // a srcset value: each URL filtered and normalised
  JsVal,         // a script expression: a literal of the value's kind
  JsStr,         // inside a quoted script string
  JsTmpl,        // inside a script template literal
  JsRegexp,      // inside a script regular expression
  CssVal,        // a style value: safe characters only, else the marker
  CssStr,        // inside a quoted style string
};

// The word that replaces an unsafe value.
inline constexpr std::string_view kUnsafe = "ZgotmplZ";

// Applies one text escaper (every Esc except JsVal), appending to `out`;
// `in` must not point into `out`.
std::string_view Escape(Esc e, std::string_view in, std::string& out);
// Appends `v` as a script literal: text as a quoted string, numbers and
// booleans as themselves, absent as null, lists/maps/records as JSON.
std::string_view JsValue(const Value& v, std::string& out);

// What an attribute's value holds, judged by its name.
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, Url, Srcset, HtmlDoc };
AttrKind ClassifyAttr(std::string_view name);

// Query-escapes `in` as a form value (space as '+'), for urlquery.
void QueryEscape(std::string_view in, std::string& out, bool spaceAsPlus);
// Whether a script element's type attribute names script (or JSON) content.
bool IsScriptType(std::string_view mime);

}  // namespace veldrin::tmpl::internal
