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

namespace veldrin::pg {
class Pool;
}

namespace veldrin::models {

// The bound Get puts on its call, besides the caller's context.
inline constexpr std::chrono::seconds kGetTimeout{3};

// "qa pair not found".
extern const core::Error ErrNotFound;

struct QAPair {
  int64_t ID = 0;
  std::string Question;
  std::string Answer;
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

class QAModel {
 public:
  std::shared_ptr<pg::Pool> DB;

  boost::asio::awaitable<core::Result<int64_t>> Create(core::ContextPtr ctx, std::string q,
                                                       std::string a);
  boost::asio::awaitable<core::Error> Update(core::ContextPtr ctx, int64_t id, std::string q,
                                             std::string a);
  boost::asio::awaitable<core::Error> Delete(core::ContextPtr ctx, int64_t id);
  boost::asio::awaitable<core::Result<QAPair>> Get(core::ContextPtr ctx, int64_t id);
  boost::asio::awaitable<core::Result<ListResult>> List(core::ContextPtr ctx, ListParams p);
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
