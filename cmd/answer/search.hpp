// The answer service's retrieval: the stored pairs that best answer a
// question, and the JSON reply built from them.
//
// One parameterised statement does the whole search (the question is its one
// parameter, never part of the SQL text):
//   1. The question's words are lower-cased; a word of more than three
//      letters that no stored question uses is replaced by the closest word
//      that one does (trigram similarity of at least 0.5), which mends most
//      misspellings ("pasword" -> "password").
//   2. The mended words are stemmed and stop words dropped (English full-text
//      configuration), giving the question's key terms.
//   3. Candidates: for each key term, up to 50 pairs whose question holds it,
//      and up to 100 pairs whose question holds all of them, all through the
//      full-text index. A term found in more than 1% of the questions (by the
//      index's statistics) is searched alone only when it is the question's
//      rarest. Caps and the rule bound the work on a large table: a rare term
//      brings its pairs, a common one (which tells little) few or none.
//   4. Each candidate is scored in [0, 1]: half from its full-text rank
//      (ts_rank_cd, cover density, normalised by the question's length, as a
//      share of the rank the question's own terms would reach), half from the
//      trigram similarity of its whole question to the question asked. The
//      first half finds questions in other words that share the key terms;
//      the second favours near-identical phrasing and misspellings.
// Without pg_trgm (see the schema script) steps 1 and the second half of the
// score are left out: the score is the full-text share alone.
//
// A best score of at least kFoundThreshold counts as an answer; see search.cpp
// for the cases the value was chosen from.
#pragma once

#include <boost/asio/awaitable.hpp>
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

namespace veldrin::answer {

extern const double kFoundThreshold;
// How many related pairs a reply lists at most.
inline constexpr size_t kMaxRelated = 3;
// The longest question searched, in bytes; a longer one is refused.
inline constexpr size_t kMaxQuestionBytes = 4096;

struct Match {
  int64_t ID = 0;
  std::string Question;
  std::string Answer;
  double Score = 0;
};

// The statement's text for a database whose pg_trgm extension lives in the
// schema `trgm_schema` (an identifier already quoted as SQL needs it), or
// without trigram steps when it is empty.
std::string SearchSQL(std::string_view trgm_schema);

class Searcher {
 public:
  // `trgm_schema` as for SearchSQL; see FindTrigramSchema.
  Searcher(std::shared_ptr<pg::Pool> pool, std::string trgm_schema);

  // The best candidates, best first (at most kMaxRelated + 1), or the
  // database's error.
  boost::asio::awaitable<core::Result<std::vector<Match>>> Search(core::ContextPtr ctx,
                                                                  std::string question) const;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::string sql_;
};

// The quoted schema of the pg_trgm extension in the pool's database, or
// empty when the extension is not installed there.
boost::asio::awaitable<core::Result<std::string>> FindTrigramSchema(core::ContextPtr ctx,
                                                                    pg::Pool& pool);

// The question as searched: white space trimmed at both ends, and every
// control character (a NUL byte included) turned into a space.
std::string CleanQuestion(std::string_view question);

// The reply body for `matches` (best first):
//   {"found":true,"id":N,"question":"...","answer":"...","score":0.912,
//    "related":[{"id":N,"question":"..."},...]}
// when the best score reaches kFoundThreshold (the next ones, at most
// kMaxRelated, are related), otherwise
//   {"found":false,"answer":"...","related":[...]}
// with the closest kMaxRelated questions as related. Texts are JSON strings
// escaped as lib/json writes them ("<", ">", "&" included).
std::string ReplyJSON(const std::vector<Match>& matches);

}  // namespace veldrin::answer
