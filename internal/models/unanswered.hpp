// UnansweredStore: the questions the bundled answer service could not
// answer, the only code that knows the table qa_unanswered (the importer
// takes its statement from ForgetQuestionsSQL).
//
// One row per distinct question as normalised: every run of white space or
// control characters (PostgreSQL's [[:space:]] and [[:cntrl:]] classes)
// becomes one space, the ends are trimmed, and the text is lower-cased by
// the database's lower() (its collation's rules, so letters beyond ASCII
// too). The row's key is the SHA-256 of that text, shown as 64 lower-case
// hex digits. The normalising is done by the statements themselves, so the
// answer service and the pages agree on it whatever process asks.
//
// Record keeps the question as first asked (later asks only count up and
// move last_asked). Forget removes the row of a question that now has an
// answer, Dismiss the row of a key. Prune removes the least asked rows
// (fewest times, then the oldest last_asked) beyond a bound, through the
// index on (times, last_asked); List reads the most asked first (then the
// latest), through the same index. Every operation runs under the caller's
// context and sends fixed statements with the values as parameters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

// The statement that removes the rows of the questions that `questions` (a
// query of one text column) yields, normalised as above: for a writer that
// brings many questions their answers at once (the importer).
std::string ForgetQuestionsSQL(std::string_view questions);

// How many rows the table keeps, give or take what arrives between prunes.
inline constexpr int64_t kUnansweredBound = 100000;

struct UnansweredQuestion {
  std::string Key;  // 64 hex digits
  std::string Question;
  int64_t Times = 0;
  std::string FirstAsked;    // "YYYY-MM-DD HH:MM" in UTC
  std::string LastAsked;     // the same
  std::string LastAskedISO;  // RFC 3339 in UTC, for <time datetime>
};

struct UnansweredList {
  std::vector<UnansweredQuestion> Items;
  int64_t Total = 0;  // rows in the table
};

// Whether `key` is a key as List shows it (64 lower-case hex digits).
bool IsUnansweredKey(std::string_view key);

class UnansweredStore {
 public:
  explicit UnansweredStore(std::shared_ptr<pg::Pool> db) : DB(std::move(db)) {}

  // Counts one ask of `question`. `inserted`, when given, is set to whether
  // the row is new.
  boost::asio::awaitable<core::Error> Record(core::ContextPtr ctx, std::string question,
                                             bool* inserted = nullptr) const;
  // Removes the row of `question` (normalised), if there is one.
  boost::asio::awaitable<core::Error> Forget(core::ContextPtr ctx, std::string question) const;
  // Removes the row of `key`; a key that names no row (or is no key) is no
  // error.
  boost::asio::awaitable<core::Error> Dismiss(core::ContextPtr ctx, std::string key) const;
  // Removes the least asked rows beyond `bound`; the number removed.
  boost::asio::awaitable<core::Result<int64_t>> Prune(core::ContextPtr ctx, int64_t bound) const;
  // The first `limit` rows, most asked first, then the latest; and the total.
  boost::asio::awaitable<core::Result<UnansweredList>> List(core::ContextPtr ctx,
                                                            int64_t limit) const;

  std::shared_ptr<pg::Pool> DB;
};

}  // namespace veldrin::models
