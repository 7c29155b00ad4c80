/*
 * Streams question and answer pairs from the database to a sink in one of three formats.
 * ExportPairs holds one connection and one transaction, decodes each COPY row and gives it to
 * Encoder, which appends to a buffer they share. When the buffer is full enough it goes to the
 * sink and is cleared. Finish must come after the last pair and before the last piece is sent. The
 * small functions ahead of it map names and file extensions to formats.
 */
#include "internal/models/export.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/models/qa.hpp"
#include "lib/csv/csv.hpp"
#include "lib/json/records.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/copy_text.hpp"

namespace veldrin::models {
namespace {

namespace asio = boost::asio;
using core::Error;
using core::Result;

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns rows into the format's bytes.
class Encoder {
 public:
  // `out` must outlive the encoder; it may be emptied between pairs. The CSV header is written
  // here, so an export with no pairs still has one.
  Encoder(TransferFormat f, std::string* out)
      : format_(f),
        out_(out),
        json_(f == TransferFormat::kJson ? json::Format::Json : json::Format::JsonLines) {
    if (format_ == TransferFormat::kCsv) {
      // The writer starts the output (its byte-order mark): CSV only.
      csv_.emplace(out, csv::WriterOptions{.byte_order_mark = true});
      csv_->Field("id");
      csv_->Field("question");
      csv_->Field("answer");
      csv_->EndRecord();
    }
  }
  void Pair(int64_t id, std::string_view q, std::string_view a) {
    if (format_ == TransferFormat::kCsv) {
      // Room for any int64_t, at most 20 characters with the sign, so to_chars cannot run out of
      // space and ec needs no check.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id);
      csv_->Field(std::string_view(buf, static_cast<size_t>(end - buf)));
      csv_->Field(csv::NeutralizeFormula(q));
      csv_->Field(csv::NeutralizeFormula(a));
      csv_->EndRecord();
    } else {
      json_.Add(*out_, id, q, a);
    }
  }
  // A CSV record is complete after its EndRecord; the JSON writer needs this closing call, also
  // when no pair was added.
  void Finish() {
    if (format_ != TransferFormat::kCsv) json_.Finish(*out_);
  }

 private:
  TransferFormat format_;
  std::string* out_;
  std::optional<csv::Writer> csv_;
  json::PairWriter json_;
};

}  // namespace

// Matches exactly: "CSV" is an error here, though FormatOfFileName accepts .CSV.
Result<TransferFormat> ParseTransferFormat(std::string_view name) {
  if (name == "csv") return TransferFormat::kCsv;
  if (name == "json") return TransferFormat::kJson;
  if (name == "jsonl") return TransferFormat::kJsonLines;
  return Error::New("unknown format \"" + std::string(name) + "\" (want csv, json or jsonl)");
}

Result<TransferFormat> FormatOfFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must lie in the last path component: "out.csv/data" has its dot at 3 and its slash at
  // 7, so it has no extension, while "a.b/data.JSON" is JSON.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = lower(name.substr(dot + 1));
    if (ext == "csv") return TransferFormat::kCsv;
    if (ext == "json") return TransferFormat::kJson;
    if (ext == "jsonl" || ext == "ndjson") return TransferFormat::kJsonLines;
  }
  return Error::New("cannot tell the format of \"" + std::string(name) +
                    "\" from its name (use --format csv, json or jsonl)");
}

std::string_view FormatName(TransferFormat f) {
  switch (f) {
    case TransferFormat::kCsv:
      return "csv";
    case TransferFormat::kJson:
      return "json";
    case TransferFormat::kJsonLines:
      return "jsonl";
  }
  return "csv";
}

asio::awaitable<Result<int64_t>> ExportPairs(core::ContextPtr ctx, pg::Pool& db,
                                             TransferFormat format, std::string search,
                                             ExportSink sink) {
  std::string pattern(TrimSpace(search));
  auto conn = co_await db.Acquire(ctx);
  if (!conn.Ok()) co_return conn.error();
  if (Error err = co_await conn->Exec(ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
    co_return err;
  }
  std::string select = "SELECT id, question, answer FROM qa_pairs";
  if (!pattern.empty()) {
    // % and _ in the search still act as wildcards: "a_b" becomes "%a_b%" and also finds "axb".
    std::vector<std::string> args{"%" + pattern + "%"};
    // The last argument, true, limits the setting to the current transaction. BEGIN must therefore
    // come first, and nothing stays on the pooled connection afterwards.
    auto set = co_await conn->Query(ctx, "SELECT set_config('veldrin.export_pattern', $1, true)",
                                    std::move(args));
    if (!set.Ok()) co_return set.error();
    select +=
        " WHERE question ILIKE current_setting('veldrin.export_pattern') "
        "OR answer ILIKE current_setting('veldrin.export_pattern')";
  }
  auto reader = co_await conn->CopyOut(ctx, "COPY (" + select + " ORDER BY id) TO STDOUT");
  if (!reader.Ok()) co_return reader.error();

  std::string out;
  // A piece is sent only after a whole pair has passed the limit, so the extra 64 KiB spares the
  // buffer from growing unless one pair is larger than that.
  out.reserve(kExportChunk + (64 << 10));
  Encoder enc(format, &out);
  std::vector<pg::CopyColumn> cols;
  int64_t count = 0;
  while (true) {
    auto row = co_await reader->Next(ctx);
    if (!row.Ok()) co_return row.error();
    if (!*row) break;
    std::string_view line = **row;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!pg::DecodeCopyRow(line, cols) || cols.size() != 3 || cols[0].null || cols[1].null ||
        cols[2].null) {
      co_return Error::New("export: a row the server sent could not be read");
    }
    int64_t id = 0;
    auto [end, ec] =
        std::from_chars(cols[0].text.data(), cols[0].text.data() + cols[0].text.size(), id);
    // The whole field must be a number: from_chars alone would read "12x" as 12.
    if (ec != std::errc() || end != cols[0].text.data() + cols[0].text.size()) {
      co_return Error::New("export: a row the server sent could not be read");
    }
    enc.Pair(id, cols[1].text, cols[2].text);
    count++;
    if (out.size() >= kExportChunk) {
      // The sink must be done with the bytes when its awaitable completes, because the buffer is
      // then cleared and written again.
      if (Error err = co_await sink(out)) co_return err;
      out.clear();
    }
  }
  enc.Finish();
  if (!out.empty()) {
    if (Error err = co_await sink(out)) co_return err;
  }
  // The sink already has all the output here, yet a failed COMMIT still makes the export an error.
  if (Error err = co_await conn->Exec(ctx, "COMMIT")) co_return err;
  co_return count;
}

}  // namespace veldrin::models
