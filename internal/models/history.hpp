// HistoryStore: the kept versions of the pairs (the table qa_versions, which
// the schema script's triggers fill), the trash made from them, and what
// brings a pair back. The only code that reads or removes versions.
//
// A version is written by the database itself, in the transaction of every
// change of qa_pairs (see the schema script): the store never writes one
// directly. A writer names who made a change and what kind it was through
// Attribution (below), which QAModel, Restore and the importer send in the
// change's own transaction.
//
// The trash is the pairs whose last version is a delete and that are no
// longer stored. Restore brings back any version's text: onto the stored
// pair, or, for a pair in the trash, as the pair again under its old id; it
// writes a new version ('restore') and never rewrites an old one.
// DeleteForever and EmptyTrash remove a trashed pair's versions for good
// (a stored pair's history is never touched by them). Restores and removals
// wait for each other (one advisory lock), so a pair restored while the
// trash is emptied keeps its history.
//
// Every operation runs under the caller's context and sends fixed
// statements whose values travel as parameters. Times are shown in UTC.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

// Who made a change (an account's name; empty for nobody signed in) and,
// for a restore or an import, what it was (empty: the kind of statement
// says: create, edit or delete).
struct Attribution {
  std::string Actor;
  std::string Action;
  bool Empty() const { return Actor.empty() && Action.empty(); }
};

// The statement that tells the history triggers `who`, for the rest of the
// transaction it runs in (set_config of veldrin.actor and veldrin.action).
pg::Statement AttributionStatement(const Attribution& who);
// `stmts` as one transaction that first tells the triggers `who`: BEGIN,
// AttributionStatement, the statements, COMMIT, all in one round trip.
// Unchanged when `who` is empty (each statement its own transaction, as
// before). AttributedOffset is where the caller's first result then sits.
std::vector<pg::Statement> Attributed(const Attribution& who, std::vector<pg::Statement> stmts);
inline size_t AttributedOffset(const Attribution& who) { return who.Empty() ? 0 : 2; }

// One version, as the history and the activity list show it.
struct Version {
  int64_t Number = 0;
  int64_t PairID = 0;
  std::string Action;  // initial, create, edit, delete, restore, import
  std::string Actor;   // empty: nobody signed in
  std::string At;      // "YYYY-MM-DD HH:MM:SS" UTC; empty for 'initial'
  std::string AtISO;   // RFC 3339, for <time datetime>; empty likewise
  std::string Question;
  std::string Answer;   // filled by Get only
  bool Stored = false;  // the activity list: the pair is stored now
};

struct PairHistory {
  // Newest first. A stored pair that has not changed since history began
  // has none: Current then holds its text.
  std::vector<Version> Versions;
  bool Stored = false;             // the pair is in qa_pairs now
  std::optional<Version> Current;  // its text when it has no versions
  bool Truncated = false;          // more than the limit exist
};

struct ActivityFilter {
  std::string Actor;   // exact name; empty: anyone
  std::string From;    // "YYYY-MM-DD" (UTC, inclusive); empty: no bound
  std::string To;      // "YYYY-MM-DD" (UTC, inclusive); empty: no bound
  int64_t Before = 0;  // versions numbered below this; 0: the newest
  int64_t Limit = 100;
};

// Whether `s` is a date "YYYY-MM-DD" that exists.
bool IsDate(std::string_view s);

// "365d", "12h", "30m", "90s" and combinations ("1d12h") to seconds; an
// error for anything else (a number without a unit, nothing, a negative or
// overflowing value).
core::Result<int64_t> ParseAge(std::string_view s);

class HistoryStore {
 public:
  explicit HistoryStore(std::shared_ptr<pg::Pool> db) : DB(std::move(db)) {}

  // The versions of pair `id`, newest first, at most `limit`.
  boost::asio::awaitable<core::Result<PairHistory>> Versions(core::ContextPtr ctx, int64_t id,
                                                             int64_t limit = 500) const;
  // Version `number` with its texts; pg::ErrNoRows when there is none.
  boost::asio::awaitable<core::Result<Version>> Get(core::ContextPtr ctx, int64_t number) const;
  // Brings back version `number`'s text (see the top); the pair's id.
  // ErrNotFound when the version does not exist (any more).
  boost::asio::awaitable<core::Result<int64_t>> Restore(core::ContextPtr ctx, int64_t number,
                                                        std::string actor) const;
  // The trash, latest deletion first: each pair's delete version (question
  // only), at most `limit`, below version `before` when it is not 0; and
  // how many pairs the trash holds.
  struct TrashPage {
    std::vector<Version> Items;
    int64_t Total = 0;
  };
  boost::asio::awaitable<core::Result<TrashPage>> Trash(core::ContextPtr ctx, int64_t before,
                                                        int64_t limit) const;
  // Removes the history of pair `id` if it is in the trash; ErrNotFound
  // when it is not (stored, or unknown).
  boost::asio::awaitable<core::Error> DeleteForever(core::ContextPtr ctx, int64_t id) const;
  // Removes the history of every pair in the trash; how many pairs.
  boost::asio::awaitable<core::Result<int64_t>> EmptyTrash(core::ContextPtr ctx) const;
  // The latest changes across all pairs (no 'initial' versions), newest
  // first, question only.
  boost::asio::awaitable<core::Result<std::vector<Version>>> Activity(core::ContextPtr ctx,
                                                                      ActivityFilter f) const;
  // Removes the versions older than `seconds` (the 'initial' ones count as
  // oldest), except each pair's latest; how many.
  boost::asio::awaitable<core::Result<int64_t>> Prune(core::ContextPtr ctx, int64_t seconds) const;

  std::shared_ptr<pg::Pool> DB;
};

}  // namespace veldrin::models
