// Import: pairs brought in from CSV, JSON or JSON Lines files, in one
// transaction. Part of the store (the only code that writes qa_pairs), kept
// apart from QAModel's one-pair operations.
//
// The caller feeds the files' bytes in pieces of any size (Feed), one file
// after another; nothing holds more than one record's texts. Each record
// goes through the rules of a pair saved from the form: both texts trimmed
// of Unicode white space (TrimSpace), neither may then be empty. What the
// database cannot store (a NUL character) is refused here, with its place,
// rather than by the database for the whole batch. A CSV field written with
// a leading "'" that neutralised a formula (see csv::NeutralizeFormula, as
// the export writes it) is read back without it first.
//
// The files:
//   csv    RFC 4180, UTF-8 (a leading byte-order mark skipped); the first
//          record names the columns: "question" and "answer" in any order,
//          "id" optional, others ignored (csv::FindColumns). A record whose
//          fields are all empty (a spreadsheet's empty row) is passed over.
//          An id field may be empty (no id).
//   json   an array of objects; jsonl: one object per line (see
//          json::RecordReader: "question" and "answer" strings, "id"
//          optional).
//
// Bad records. A record wrong in itself (a missing column, an empty text, a
// bad id, a NUL) is listed with its file, line, column where known, and
// reason; the first kListedBadRecords are kept, the rest counted. A fault
// that stops the reading of a file (an unterminated quote, invalid UTF-8,
// broken JSON, a missing header column) is listed the same way, and refuses
// the import whatever the options: what follows it cannot be read. Without
// SkipInvalid one bad record refuses the import; with it the others go in.
// A refused import writes nothing.
//
// Duplicates. A record's pair is looked for first by its id (when it has
// one and a stored pair has that id), then by its question (exactly, after
// trimming, against the stored questions; the lowest id when several
// match), then among the earlier records of this import with that question.
// ImportOptions::Duplicates then says:
//   skip    (the default) a record that found a pair is skipped; the stored
//           or first text stays;
//   update  it rewrites the pair it found (in place: same id); records that
//           find the same pair apply in file order, the last one's texts
//           stay; one that would change nothing counts as skipped;
//   add     every record adds a new pair, found or not.
// A new pair keeps the record's id when that id is free (not stored, not
// taken by an earlier record of the import), so a backup restored into an
// empty base keeps its ids; the id sequence is moved past the ids kept. Other
// new pairs get the next ids, in file order.
//
// Every record counts once, as added, updated, skipped or invalid.
//
// How: the records are copied (COPY ... FROM STDIN) into a temporary table
// as they are read; at Finish the store's table is locked against other
// writers (readers go on), the duplicates are worked out in SQL, the pairs
// are written with one INSERT and one UPDATE, and the transaction commits.
// DryRun does all but the writing, then rolls back. A refused import aborts
// the COPY and rolls back. The context ending, or the database failing,
// fails the call and rolls back: nothing is written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/export.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

enum class OnDuplicate { kSkip, kUpdate, kAdd };

// "skip", "update" or "add"; the error names what is accepted.
core::Result<OnDuplicate> ParseOnDuplicate(std::string_view name);

struct ImportOptions {
  OnDuplicate Duplicates = OnDuplicate::kSkip;
  bool SkipInvalid = false;
  bool DryRun = false;
  // The signed-in account importing, named by the versions the import
  // writes (action 'import'); empty for nobody.
  std::string Actor;
};

inline constexpr size_t kListedBadRecords = 20;

struct BadRecord {
  std::string File;
  uint64_t Line = 0;
  uint64_t Column = 0;  // 0: the reason concerns the whole record
  std::string Reason;
};

// "FILE: line L, column C: REASON" (no column part when Column is 0).
std::string DescribeBadRecord(const BadRecord& b);

struct ImportReport {
  int64_t Read = 0;  // records, good and bad
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;
  int64_t Invalid = 0;
  std::vector<BadRecord> Bad;  // the first kListedBadRecords
  // Why nothing was written; empty when the import went through (or, in a
  // dry run, would go through).
  std::string Refused;
  bool DryRun = false;
};

// "added N, updated N, skipped N duplicates, N invalid".
std::string ReportLine(const ImportReport& r);

class Importer {
 public:
  Importer(pg::Pool& db, ImportOptions options);
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Takes a connection, begins the transaction and the COPY.
  boost::asio::awaitable<core::Error> Begin(core::ContextPtr ctx);
  // The next file: its name as the report gives it, and its format.
  void StartFile(std::string name, TransferFormat format);
  // The file's next bytes. An error only when the database or the context
  // fails (then call nothing more); what is wrong in the data goes to the
  // report.
  boost::asio::awaitable<core::Error> Feed(core::ContextPtr ctx, std::string_view chunk);
  // The end of the current file.
  boost::asio::awaitable<core::Error> EndFile(core::ContextPtr ctx);
  // Whether the current file's reading has stopped at a fault: its further
  // bytes would be ignored, so the caller may stop reading it.
  bool FileStopped() const;
  // Replaces the options given at construction: they take effect at Finish
  // (a form may name them after its file).
  void SetOptions(ImportOptions options);
  // Records read so far, over all files.
  int64_t RecordsRead() const;

  // Works out the duplicates, writes (unless refused or a dry run) and
  // commits, and gives the report. Call once, after the last EndFile.
  boost::asio::awaitable<core::Result<ImportReport>> Finish(core::ContextPtr ctx);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace veldrin::models
