/*
 * Maps file-name extensions to content types through a table built in two layers, fixed entries
 * first and the host's files over them. Both layers go in through Set, so the same charset rule
 * applies to each. TypeByExtension builds one process-wide table at the first non-empty extension
 * and afterwards only reads it; FileExtension cuts a name into the dotted form that lookup
 * expects.
 */
#include "lib/http/mime.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/http/header.hpp"

namespace veldrin::http {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when the parameters after the first ";" of `type` name a charset.
bool hasCharset(std::string_view type) {
  size_t semi = type.find(';');
  if (semi == std::string_view::npos) return false;
  std::string params = asciiLower(type.substr(semi));
  size_t pos = 0;
  // A match counts only as a whole parameter name, with ";" before it and "=" after it, blanks
  // aside: in "; charset=x" the match at 2 has ";" at 0 and "=" at 9, while "; xcharset=x" is
  // passed over.
  while ((pos = params.find("charset", pos)) != std::string::npos) {
    size_t before = params.find_last_not_of(" \t", pos == 0 ? 0 : pos - 1);
    size_t after = params.find_first_not_of(" \t", pos + 7);
    if (before != std::string::npos && params[before] == ';' && after != std::string::npos &&
        params[after] == '=') {
      return true;
    }
    pos += 7;
  }
  return false;
}

// The host's tables of types, read in this order, later ones overriding.
const char* const kHostFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

const TypeTable& sharedTable() {
  static std::once_flag once;
  static std::unique_ptr<TypeTable> table;
  std::call_once(once, [] {
    auto t = std::make_unique<TypeTable>(BuiltinTypes());
    // A file that cannot be opened leaves the table as it was, so a host may have none of these.
    for (const char* path : kHostFiles) t->LoadFile(path);
    table = std::move(t);
  });
  return *table;
}

}  // namespace

bool TypeTable::Set(std::string_view ext, std::string_view type) {
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  size_t semi = type.find(';');
  std::string_view essence = type.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  if (!IsToken(essence.substr(0, slash)) || !IsToken(essence.substr(slash + 1))) return false;
  std::string value(type);
  // For example, "Text/HTML ; level=1" is stored as "text/html; level=1; charset=utf-8". Types
  // outside "text/" and those with a charset are stored exactly as given.
  if (essence.size() >= 5 && asciiLower(essence.substr(0, 5)) == "text/" && !hasCharset(type)) {
    value = asciiLower(essence);
    if (semi != std::string_view::npos) value += type.substr(semi);
    value += "; charset=utf-8";
  }
  // Extensions that differ only in case keep separate entries in exact_ but share one in lower_,
  // where the last one set wins.
  exact_[std::string(ext)] = value;
  lower_[asciiLower(ext)] = std::move(value);
  return true;
}

bool TypeTable::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type) || type[0] == '#') continue;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      std::string dotted = "." + ext;
      // Some hosts call scripts plain text; serving them so breaks pages.
      if (dotted == ".js" && (type == "text/plain" || type == "text/plain; charset=utf-8")) {
        continue;
      }
      // The result is ignored, so an entry that Set refuses is skipped and the rest of the file
      // still loads.
      Set(dotted, type);
    }
  }
  return true;
}

std::string TypeTable::Lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(asciiLower(ext)); it != lower_.end()) return it->second;
  return {};
}

TypeTable BuiltinTypes() {
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  TypeTable t;
  for (const auto& [ext, type] : kBuiltin) t.Set(ext, type);
  return t;
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  return sharedTable().Lookup(ext);
}

std::string_view FileExtension(std::string_view name) {
  // i is one past the character looked at, so the unsigned count stops at 0 without wrapping.
  // "a.tar.gz" gives ".gz", ".profile" gives itself, and "dir.d/file" gives nothing because the
  // scan stops at the slash.
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace veldrin::http
