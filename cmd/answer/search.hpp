// The answer service's retrieval: the stored pairs that best answer a
// question, and the JSON reply built from them.
//
// One parameterised statement does the whole search (the question and the
// lexicon's hints about its words are its parameters, never part of the SQL
// text):
//   1. The question's words are lower-cased, split as the stored texts are
//      (slashes and dots split words). A word no stored text uses is mended
//      to the closest stored word ("pasword" -> "password", "jaav" ->
//      "java"), unless it is an English word: such a word is what the reader
//      meant, and is kept.
//   2. The mended words are stemmed and stop words dropped (English full-text
//      configuration), giving the question's key terms, each with the stems
//      of its word's synonyms and derived forms.
//   3. Each term weighs its rarity among the pairs (inverse document
//      frequency), from the planner's statistics or counted through the
//      indexes (search.cpp says when which).
//   4. Candidates come through the full-text indexes of the questions and
//      the answers: for each key term, pairs whose question or answer holds
//      it; for each synonym of a word no pair holds, pairs whose question
//      holds it; and pairs whose question holds all the terms. Caps, and
//      searching a term found in more than 10,000 pairs only when it is the
//      question's rarest (and then in the questions only), bound the work on
//      a large table.
//   5. Each candidate is scored in [0, 1]: BM25F over its question and its
//      answer as a share of the most the terms could reach, mixed with the
//      trigram similarity of its question to the question asked. The best
//      score ranks first. Its cover is the share of the question's weight
//      that it holds.
// Without pg_trgm (see the schema script) the trigram steps are left out:
// misspellings are mended by their letters alone (swapped letters), and the
// score is the full-text share alone.
//
// The best pair counts as an answer when its cover reaches kFoundCover; see
// search.cpp for the cases the rule was chosen from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/answer/lexicon.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace veldrin::pg {
class Pool;
}

namespace veldrin::answer {

// The least cover of the best pair that counts as an answer.
extern const double kFoundCover;
// How many related pairs a reply lists at most.
inline constexpr size_t kMaxRelated = 3;
// The longest question searched, in bytes; a longer one is refused.
inline constexpr size_t kMaxQuestionBytes = 4096;

struct Match {
  int64_t ID = 0;
  std::string Question;
  std::string Answer;
  double Score = 0;
  // The share of the question's weight the pair holds, in [0, 1].
  double Cover = 0;
};

// The statement's text for a database whose pg_trgm extension lives in the
// schema `trgm_schema` (an identifier already quoted as SQL needs it), or
// without trigram steps when it is empty.
std::string SearchSQL(std::string_view trgm_schema);

class Searcher {
 public:
  // `trgm_schema` as for SearchSQL; see FindTrigramSchema. Without a
  // lexicon, no word is known as English (each unknown one may be mended)
  // and none has synonyms.
  Searcher(std::shared_ptr<pg::Pool> pool, std::string trgm_schema,
           std::shared_ptr<const Lexicon> lexicon = nullptr);

  // The best candidates, best first (at most kMaxRelated + 1), or the
  // database's error.
  boost::asio::awaitable<core::Result<std::vector<Match>>> Search(core::ContextPtr ctx,
                                                                  std::string question) const;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<const Lexicon> lexicon_;
  std::string sql_;
};

// The quoted schema of the pg_trgm extension in the pool's database, or
// empty when the extension is not installed there.
boost::asio::awaitable<core::Result<std::string>> FindTrigramSchema(core::ContextPtr ctx,
                                                                    pg::Pool& pool);

// The question as searched: white space trimmed at both ends, and every
// control character (a NUL byte included) turned into a space.
std::string CleanQuestion(std::string_view question);

// Whether `matches` (best first) hold an answer: the best one's cover
// reaches kFoundCover.
bool Answers(const std::vector<Match>& matches);

// The reply body for `matches` (best first):
//   {"found":true,"id":N,"question":"...","answer":"...","score":0.912,
//    "related":[{"id":N,"question":"..."},...]}
// when the best pair's cover reaches kFoundCover (the next ones, at most
// kMaxRelated, are related), otherwise
//   {"found":false,"answer":"...","related":[...]}
// with the closest kMaxRelated questions as related. Texts are JSON strings
// escaped as lib/json writes them ("<", ">", "&" included).
std::string ReplyJSON(const std::vector<Match>& matches);

}  // namespace veldrin::answer
