// Export: every pair, or those a search finds, streamed out in id order as
// CSV, JSON or JSON Lines. Part of the store (the only code that reads
// qa_pairs), kept apart from QAModel's page-sized operations.
//
// The rows come from the database by one COPY (SELECT ...) TO STDOUT on a
// connection held for the export, in a read-only transaction, so that the
// output is one consistent snapshot, read row by row: memory stays flat
// whatever the size. The search means what the list page's does: trimmed of
// white space, and, when not empty, "question ILIKE %search% OR answer ILIKE
// %search%" with the text put in unchanged. It reaches the statement as a
// transaction-local setting sent as a parameter (COPY takes none), never as
// statement text.
//
// Formats (every text comes back byte for byte through the matching import):
//   csv    a UTF-8 byte-order mark, the header "id,question,answer", one
//          record per pair, CRLF after each (what spreadsheets open as
//          UTF-8); a text that a spreadsheet would run as a formula (it
//          begins with = + - @ TAB or CR) gets one "'" before it
//          (csv::NeutralizeFormula), which the import takes off again;
//   json   an array of {"id":N,"question":"...","answer":"..."}, one per line;
//   jsonl  one such object per line.
// The output goes to `sink` in pieces of about kExportChunk bytes; a sink's
// error ends the export with that error, as does the context's end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

enum class TransferFormat { kCsv, kJson, kJsonLines };

// "csv", "json" or "jsonl"; the error names what is accepted.
core::Result<TransferFormat> ParseTransferFormat(std::string_view name);
// The format a file's name says by its extension (.csv, .json, .jsonl or
// .ndjson, any case); an error for any other name.
core::Result<TransferFormat> FormatOfFileName(std::string_view name);
// "csv", "json" or "jsonl".
std::string_view FormatName(TransferFormat f);

inline constexpr size_t kExportChunk = 64 << 10;

using ExportSink = std::function<boost::asio::awaitable<core::Error>(std::string_view)>;

// Streams the pairs; how many were written.
boost::asio::awaitable<core::Result<int64_t>> ExportPairs(core::ContextPtr ctx, pg::Pool& db,
                                                          TransferFormat format, std::string search,
                                                          ExportSink sink);

}  // namespace veldrin::models
