// ImportRoutes: the page that brings pairs in from a file.
//
//   GET  /qa/import   the form: a file, the duplicate choice (skip, update,
//                     add), "import the valid records" and "only check"
//   POST /qa/import   a multipart/form-data upload (kMaxUpload bytes at
//                     most) with the fields "file", "on_duplicate",
//                     "skip_invalid" and "dry_run", in any order
//
// The file is read as it arrives and fed to models::Importer (never held
// whole); its format comes from its name's extension (.csv, .json, .jsonl,
// .ndjson), else from the part's Content-Type (text/csv, application/json,
// application/x-ndjson or application/jsonl). The reply is the form again
// with the import's report: the report line, the first bad records with
// their lines, and whether anything was written; status 200 when the import
// (or the check) went through, 400 when it was refused (nothing written).
// An upload that cannot be used (not a multipart form, no file, a format
// that cannot be told, a bad choice, a body past the limit or cut short) is
// 400 with the form and the reason, sent once the rest of the upload has
// been read and dropped (so that a browser still sending gets the page),
// and writes nothing; a failure of the
// database is 500 with its text. The body may take up to kUploadTime to
// arrive. An import holds a database connection from its file's first byte
// to its end, so at most a quarter of the pool's connections (at least one)
// import at once; beyond that the reply is 503 with the form, "Another import
// is in progress", and Retry-After. Both methods sit behind guards.Manage (so a signed-in post's
// form token, sent as the form's first part, is checked before the file is read).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/handlers/common.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::handlers {

inline constexpr uint64_t kMaxUpload = uint64_t{100} << 20;
inline constexpr std::chrono::minutes kUploadTime{10};

class ImportRoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<pg::Pool> DB;

  http::Task<void> Form(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Import(http::ResponseWriter& w, http::Request& r) const;

  static void Register(http::Router& router, std::shared_ptr<const ImportRoutes> routes,
                       const Guards& guards = {});

 private:
  mutable std::atomic<int> imports_{0};  // imports running now
};

}  // namespace veldrin::handlers
