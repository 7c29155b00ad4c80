/*
 * Serves the import page and runs an upload through models::Importer within a single request.
 * Import walks the multipart parts in the order they arrive: file bytes go straight to the
 * importer, while the choice fields collect in ImportOptions and are handed over after the last
 * part. FormState travels alongside and carries the choices, a problem text or the finished report
 * to render. The importer's calls must keep their order: Begin, StartFile, Feed, EndFile,
 * SetOptions, Finish. The one state shared between requests is the count of running imports, which
 * bounds how many hold a database connection.
 */
#include "internal/handlers/import.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/export.hpp"
#include "internal/models/import.hpp"
#include "lib/http/form.hpp"
#include "lib/http/multipart.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// 256 KiB, the size asked of ReadChunk for one piece, so memory use follows this and not the
// file's size.
constexpr size_t kReadPiece = 256 << 10;

// What the form shows: the choices as they were made, and a reason or a
// report when there is one.
struct FormState {
  // Shown when the upload names no choice. The importer then runs with the default of
  // ImportOptions::Duplicates, so the two have to agree.
  std::string onDuplicate = "skip";
  bool skipInvalid = false;
  bool dryRun = false;
  std::string problem;
  std::optional<models::ImportReport> report;
};

// Drops any directories a client put before the name, with either separator: "C:\docs\faq.csv"
// gives "faq.csv". The result views the argument's storage, so it must not outlive it.
std::string_view baseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The format a part's Content-Type names (parameters ignored).
std::optional<models::TransferFormat> formatOfType(std::string_view content_type) {
  std::string type;
  if (!http::ParseMediaType(content_type, &type)) return std::nullopt;
  if (type == "text/csv") return models::TransferFormat::kCsv;
  if (type == "application/json") return models::TransferFormat::kJson;
  if (type == "application/x-ndjson" || type == "application/jsonl") {
    return models::TransferFormat::kJsonLines;
  }
  return std::nullopt;
}

// A refusal takes precedence over the empty-file text, and both stay empty for an import that went
// through. Import picks its status by the same two conditions, so a change here needs one there.
tmpl::Value reportValue(const models::ImportReport& rep) {
  tmpl::Value::List bad;
  for (const models::BadRecord& b : rep.Bad) {
    bad.push_back(tmpl::Value::Map{{"File", b.File},
                                   {"Line", static_cast<int64_t>(b.Line)},
                                   {"Column", static_cast<int64_t>(b.Column)},
                                   {"Reason", b.Reason}});
  }
  std::string refused;
  if (!rep.Refused.empty()) {
    refused = "Import refused (" + rep.Refused + "): nothing was written.";
  } else if (rep.Read == 0) {
    refused = "The file holds no records: nothing was written.";
  }
  // "More" is the number of invalid records beyond those listed: 250 invalid with 100 in Bad gives
  // 150.
  return tmpl::Value::Map{{"Line", models::ReportLine(rep)},
                          {"Refused", refused},
                          {"DryRun", rep.DryRun},
                          {"Bad", std::move(bad)},
                          {"More", rep.Invalid - static_cast<int64_t>(rep.Bad.size())}};
}

void render(const TemplateRenderer& renderer, ResponseWriter& w, const Request& r,
            const FormState& s, int status) {
  PageData data{{"ContentTemplate", "content_qa_import"},
                {"OnDuplicate", s.onDuplicate},
                {"SkipInvalid", s.skipInvalid},
                {"DryRun", s.dryRun},
                {"Problem", s.problem},
                {"Year", CurrentYear()}};
  // Without a report the page data has no "Report" entry at all, rather than an empty one.
  if (s.report) data.entries.emplace_back("Report", reportValue(*s.report));
  renderer.RenderWhole(w, r, "layout", std::move(data), status);
}

// The reason to show for a multipart reader's error.
std::string uploadProblem(const core::Error& err) {
  // The size is written out here and does not follow kMaxUpload; change both together.
  if (err.Is(http::ErrBodyTooLarge)) return "The upload is larger than 100 MiB.";
  if (err.Is(http::ErrMultipartType) || err.Is(http::ErrMultipartBoundary)) {
    return "The upload is not a form with a file (multipart/form-data).";
  }
  return "The upload could not be read: " + err.Message() + ".";
}

}  // namespace

Task<void> ImportRoutes::Form(ResponseWriter& w, Request& r) const {
  render(*Renderer, w, r, FormState{}, 200);
  co_return;
}

Task<void> ImportRoutes::Import(ResponseWriter& w, Request& r) const {
  FormState s;
  // Integer division, hence the floor of one: 10 connections allow 2 imports, 3 would allow none.
  // The slot is a local of the coroutine, so each way out gives it back.
  Slot slot(imports_, std::max(1, DB->config().max_conns / 4));
  if (!slot) {
    w.Headers().Set("Retry-After", "30");
    s.problem = "Another import is in progress: try again in a minute.";
    render(*Renderer, w, r, s, 503);
    co_return;
  }
  r.AllowBodyTime(kUploadTime);
  http::MultipartLimits limits;
  limits.MaxBody = kMaxUpload;
  auto reader = http::NewMultipartReader(r, limits);
  if (!reader.Ok()) {
    s.problem = uploadProblem(reader.error());
    render(*Renderer, w, r, s, 400);
    co_return;
  }
  http::MultipartReader& mr = **reader;
  core::ContextPtr ctx = r.Context();
  models::Importer importer(*DB, {});
  bool begun = false, haveFile = false;
  models::ImportOptions options;
  options.Actor = ActorOf(r);

  while (true) {
    auto next = co_await mr.NextPart();
    if (!next.Ok()) {
      s.problem = uploadProblem(next.error());
      break;
    }
    if (!*next) break;
    const http::MultipartPart& part = mr.Part();
    if (part.Name == "file") {
      if (haveFile) {
        s.problem = "Send one file at a time.";
        break;
      }
      haveFile = true;
      if (!part.HasFileName || part.FileName.empty()) {
        s.problem = "Choose a file to import.";
        break;
      }
      std::string name(baseName(part.FileName));
      auto format = models::FormatOfFileName(name);
      // The extension wins over the Content-Type, which counts only when the name tells nothing:
      // "faq.txt" sent as text/csv is read as CSV.
      std::optional<models::TransferFormat> f =
          format.Ok() ? std::optional(*format) : formatOfType(part.ContentType);
      if (!f) {
        s.problem =
            "Cannot tell the format of \"" + name + "\": name the file .csv, .json or .jsonl.";
        break;
      }
      if (!begun) {
        // Begun only after the name and format have passed, so an upload refused for either takes
        // no connection.
        if (core::Error err = co_await importer.Begin(ctx)) {
          http::PlainError(w, err.Message(), 500);
          co_return;
        }
        begun = true;
      }
      importer.StartFile(name, *f);
      // Two kinds of failure leave the loop below: a fault of the upload goes to s.problem and
      // ends as 400 with the form, one of the importer goes to failed and ends as 500.
      core::Error failed;
      while (true) {
        auto chunk = co_await mr.ReadChunk(kReadPiece);
        if (!chunk.Ok()) {
          s.problem = uploadProblem(chunk.error());
          break;
        }
        if (chunk->empty()) break;
        // Past a fault that stops the file the rest is read and dropped, so
        // that the reply is not sent into an upload still under way.
        if (!importer.FileStopped()) {
          if ((failed = co_await importer.Feed(ctx, *chunk))) break;
        }
      }
      // Skipped when the upload broke off, so a file cut short is not closed as if it were whole.
      if (!failed && s.problem.empty()) failed = co_await importer.EndFile(ctx);
      if (failed) {
        http::PlainError(w, failed.Message(), 500);
        co_return;
      }
      if (!s.problem.empty()) break;
      continue;
    }
    bool known =
        part.Name == "on_duplicate" || part.Name == "skip_invalid" || part.Name == "dry_run";
    if (!known) continue;  // the form token and anything else: skipped
    // 64 bytes are ample for these short choices and keep a huge field out of memory.
    auto value = co_await mr.ReadText(64);
    if (!value.Ok()) {
      s.problem = value.error().Is(http::ErrMultipartFieldTooLarge)
                      ? "The field " + part.Name + " is too long."
                      : uploadProblem(value.error());
      break;
    }
    if (part.Name == "on_duplicate") {
      auto d = models::ParseOnDuplicate(*value);
      if (!d.Ok()) {
        s.problem = "Choose what to do with a question already there: skip, update or add.";
        break;
      }
      options.Duplicates = *d;
      // Set only once the value has parsed, so a bad choice is not echoed and the form keeps the
      // earlier one.
      s.onDuplicate = *value;
    } else if (part.Name == "skip_invalid") {
      // Any text counts as ticked, even "0"; an absent or empty field means no.
      options.SkipInvalid = s.skipInvalid = !value->empty();
    } else {
      options.DryRun = s.dryRun = !value->empty();
    }
  }
  if (s.problem.empty() && !haveFile) s.problem = "Choose a file to import.";
  if (!s.problem.empty()) {
    // The rest of the upload (within the limit) is read and dropped first,
    // so that a browser still sending it gets the page, not a reset.
    while (true) {
      // An error ends the draining just as the last part does, since a broken upload has nothing
      // more to give.
      auto more = co_await mr.NextPart();
      if (!more.Ok() || !*more) break;
    }
    render(*Renderer, w, r, s, 400);  // the importer, let go, rolls back
    co_return;
  }
  // Given only now because a choice field may come after the file; records are fed before the
  // options are known.
  importer.SetOptions(options);
  auto rep = co_await importer.Finish(ctx);
  if (!rep.Ok()) {
    http::PlainError(w, rep.error().Message(), 500);
    co_return;
  }
  // Worked out before the report is moved from on the next line. A dry run that is not refused
  // counts as gone through too.
  bool went = rep->Refused.empty() && rep->Read > 0;
  s.report = std::move(*rep);
  render(*Renderer, w, r, s, went ? 200 : 400);
}

void ImportRoutes::Register(http::Router& router, std::shared_ptr<const ImportRoutes> routes,
                            const Guards& guards) {
  auto bind = [&](Task<void> (ImportRoutes::*m)(ResponseWriter&, Request&) const) {
    // Each handler holds its own share of routes, so the group lives as long as the router keeps
    // the handler.
    return Guards::Apply(
        guards.Manage, [routes, m](ResponseWriter& w, Request& r) { return ((*routes).*m)(w, r); });
  };
  router.Handle("/qa/import", http::MethodGate({{"GET", bind(&ImportRoutes::Form)},
                                                {"POST", bind(&ImportRoutes::Import)}}));
}

}  // namespace veldrin::handlers
