// Content types by file-name extension.
//
// TypeByExtension answers from a built-in table laid over by the host's own
// table (the mime.types files of the usual places), which is read once, at
// the first lookup, while concurrent callers wait; afterwards both are only
// read. A host type under "text/" without a charset gets "; charset=utf-8";
// a host entry giving ".js" plain text is skipped (it would break scripts).
// A lookup tries the extension as written, then in ASCII lower case.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace veldrin::http {

// The content type for `ext` (with its dot: ".css"), or the empty text.
std::string TypeByExtension(std::string_view ext);

// The extension of a file name: from the last "." of its last segment, or
// the empty text when that segment has no ".".
std::string_view FileExtension(std::string_view name);

// One table of types, as TypeByExtension uses it.
class TypeTable {
 public:
  // Maps `ext` to `type` (both as written and in lower case). A type that is
  // not "type/subtype" is refused (false); a "text/" type without a charset
  // gets "; charset=utf-8".
  bool Set(std::string_view ext, std::string_view type);
  // Lays the entries of a mime.types file over the table: lines of a type
  // followed by its extensions (without dots), "#" starting a comment.
  // False when the file cannot be read.
  bool LoadFile(const std::string& path);
  // The type for `ext` as written, else for `ext` in lower case; or empty.
  std::string Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The built-in table alone.
TypeTable BuiltinTypes();

}  // namespace veldrin::http
