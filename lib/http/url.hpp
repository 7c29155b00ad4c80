// Text helpers for request targets: percent-decoding, path escaping, path
// cleaning and HTML escaping of the few texts the server writes itself.
// Each is one linear pass: a target may be a megabyte long.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/percent.hpp"

namespace veldrin::http {

// Decodes %XX escapes (and, when plus_as_space, "+" as a blank). Empty when a
// "%" is not followed by two hexadecimal digits. The one decoder of lib/core.
using core::PercentDecode;

// True when decoding `escaped` (which must hold only valid escapes) gives
// exactly `decoded`; no copy is made.
bool DecodesTo(std::string_view escaped, std::string_view decoded);

// True when every "%" in `s` starts a valid escape.
bool ValidEscapes(std::string_view s);

// Escapes a decoded path for use in a URL: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

// True when `raw` is exactly EscapePath(path); no copy is made.
bool IsStandardEscaping(std::string_view raw, std::string_view path);

// True when `s` holds no control character, blank or DEL (as a request
// target must not).
bool VisibleText(std::string_view s);

// True when `raw` is a valid escaped spelling of a path: only characters
// that may stand in a path unescaped, and "%" (whose escapes decoding checks).
bool ValidEncodedPath(std::string_view raw);

// The path with "." segments, ".." segments (with the segment before them)
// and runs of "/" removed; a missing leading "/" is added; a trailing "/"
// stays; the empty path becomes "/".
std::string CleanPath(std::string_view p);

// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;.
std::string HTMLEscape(std::string_view s);

}  // namespace veldrin::http
