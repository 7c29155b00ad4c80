// The static-file route: a prefix stripper and a file server over a root
// directory.
//
// StripPrefix(prefix, next) removes `prefix` from the request path (and from
// its raw escaped form, when the request carries one that differs from the
// standard escaping) and calls `next` with a copy of the request; the
// request itself is left as it came, so the request log shows the full path.
// A path without the prefix, or one that spells the prefix with escapes,
// gets 404 "404 page not found".
//
// FileServer(root) serves the files below `root` (read on each request,
// nothing cached; a missing root gives 404 for every path). The cleaned
// request path names the file relative to the root, so ".." never climbs
// out of it. It answers:
//  - bare 301s (Location only): ".../index.html" to "./", a directory
//    without a trailing "/" to "name/", a file with one to "../name", each
//    keeping the raw query;
//  - files with Last-Modified, Accept-Ranges and Content-Length; the type by
//    extension (TypeByExtension) or else by content (DetectContentType);
//    conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
//    If-Modified-Since, If-Range in that order; no entity tags, so only "*"
//    matches a tag list) with 412 or 304; byte ranges with 206, several as
//    multipart/byteranges, or 416 "invalid range" / "invalid range: failed
//    to overlap";
//  - a directory's index.html as a file, else a listing of the directory;
//  - failures as plain error replies: 404 (missing, a file used as a
//    directory), 403 (access denied), 500 otherwise.
// Dates are read and written by http_date.hpp, the Range header by
// byte_range.hpp. File bodies go out through ResponseWriter::SendFile; each request opens
// its own descriptors and closes them on every way out. The handler keeps no
// state between requests and never changes the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/handler.hpp"

namespace veldrin::http {

Handler StripPrefix(std::string prefix, Handler next);

Handler FileServer(std::string root);

}  // namespace veldrin::http
