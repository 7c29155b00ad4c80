// QAModel: the store of question/answer pairs, the only code that touches
// the table qa_pairs.
//
// Every operation runs under the caller's context (its deadline, and its end
// when the client goes away) and sends fixed statement texts whose values
// travel as parameters; only the sort order (from a fixed table) and the two
// normalised numbers of the page window are written into the list statement.
// Errors of the database client are returned as they came; the store's own
// are ErrNotFound (shared, by identity), which Update and Delete return when
// no row changed, and "question and answer required" (a new value each
// time). Get of a missing id returns the client's pg::ErrNoRows ("no rows in
// result set"), not ErrNotFound: callers that mean "not found" test for that.
// Get is bounded by 3 seconds besides. List sends
// its count and its page together (one round trip, two statements, not one
// transaction); with a search, both are planned for the pattern at each call
// (pg::Planning::kPerExecution), every other statement is prepared and cached.
//
// Reading from a replica: with ReadDB set, List and Get read from it and
// every write goes to DB. A write then also reports where its commit ends in
// the primary's write-ahead log (a WalPosition such as "0/16B3748"), asked
// for once the write has returned, at best effort: a write that succeeded is
// reported as such even when its position cannot be had; it then reports
// kPrimaryOnly, a position no replica reaches, so that the writer's reads
// go to the primary. A read given such a position runs on the replica only
// once the replica has replayed that far (checked in the read's own round
// trip), and otherwise on the primary, so that whoever has just saved a pair
// sees it. Without ReadDB nothing of this is sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::models {

// The bound Get puts on its call, besides the caller's context.
inline constexpr std::chrono::seconds kGetTimeout{3};

// "qa pair not found".
extern const core::Error ErrNotFound;

// The texts are views into where they were read: the database client's
// result, which Owner keeps alive (shared by every copy of the pair, and by
// every pair of one List). A page's texts are held once, never copied. A
// pair built elsewhere sets Owner to whatever holds its texts, or leaves it
// empty when they outlive the pair anyway.
struct QAPair {
  int64_t ID = 0;
  std::string_view Question;
  std::string_view Answer;
  std::shared_ptr<const void> Owner;
};

struct ListParams {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Sort;
  std::string Search;
};

struct ListResult {
  std::vector<QAPair> Items;
  int64_t TotalCount = 0;
};

// A position in the primary's write-ahead log, as PostgreSQL writes a pg_lsn
// ("16/B374D848"); empty for none.
using WalPosition = std::string;
// The highest position there is: a read given it always goes to the primary.
inline constexpr std::string_view kPrimaryOnly = "FFFFFFFF/FFFFFFFF";

// Whether `s` is a pg_lsn as PostgreSQL writes one: 1 to 8 hexadecimal
// digits, a slash, 1 to 8 hexadecimal digits.
bool IsWalPosition(std::string_view s);

class QAModel {
 public:
  std::shared_ptr<pg::Pool> DB;
  // A replica's pool for List and Get, or null when DB serves them too.
  std::shared_ptr<pg::Pool> ReadDB;

  // With ReadDB set and `written` given, a successful write stores there the
  // WAL position its commit ends before (left empty otherwise, and when the
  // position cannot be had: the write's result stands either way).
  //
  // `actor`, when not empty, is the signed-in account making the change: its
  // version in the history names it (history.hpp). The statement then runs
  // in a transaction that first says so, in the same round trip.
  boost::asio::awaitable<core::Result<int64_t>> Create(core::ContextPtr ctx, std::string q,
                                                       std::string a,
                                                       WalPosition* written = nullptr,
                                                       std::string actor = {});
  boost::asio::awaitable<core::Error> Update(core::ContextPtr ctx, int64_t id, std::string q,
                                             std::string a, WalPosition* written = nullptr,
                                             std::string actor = {});
  boost::asio::awaitable<core::Error> Delete(core::ContextPtr ctx, int64_t id,
                                             WalPosition* written = nullptr,
                                             std::string actor = {});
  // `after`: a position the read must see (one a write of this reader
  // reported); empty when any replica state will do. Not checked here: give
  // only values for which IsWalPosition holds.
  boost::asio::awaitable<core::Result<QAPair>> Get(core::ContextPtr ctx, int64_t id,
                                                   WalPosition after = {});
  boost::asio::awaitable<core::Result<ListResult>> List(core::ContextPtr ctx, ListParams p,
                                                        WalPosition after = {});

 private:
  boost::asio::awaitable<core::Result<std::vector<pg::QueryResult>>> read(
      core::ContextPtr ctx, std::vector<pg::Statement> stmts, const WalPosition& after);
  boost::asio::awaitable<core::Result<pg::QueryResult>> write(core::ContextPtr ctx, const char* sql,
                                                              std::vector<std::string> args,
                                                              WalPosition* written,
                                                              std::string actor);
};

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view TrimSpace(std::string_view s);

// The two statements of List and their parameters, after normalising the
// window and choosing the sort.
struct ListQuery {
  std::string countSQL;
  std::string listSQL;
  std::vector<std::string> args;
};
ListQuery BuildListQuery(const ListParams& p);

}  // namespace veldrin::models
