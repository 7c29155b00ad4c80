#include "cmd/answer/search.hpp"

#include <cstdio>

#include "lib/json/json.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::answer {

// The score that counts as an answer. Chosen from these cases, scored over a
// knowledge base of 20 support questions ("How do I reset my password?", "How
// do I delete my account?", "Is there a mobile app?", ...):
//
//   should find its pair                               best score
//   the stored question itself                         1.000
//   "how do i reset my pasword" (misspelled)           0.946
//   "cancel subscription" (short)                      0.812
//   "password reset" (short, other order)              0.778
//   "how can i change my password" (other words)       0.493
//   "How do I get rid of my account?" (other words)    0.481
//   "invoices" (one word)                              0.456
//   "is there an app for my phone" (other words)       0.450
//   "two factor" (short)                               0.438
//   "forgot password" (short, other words)             0.382
//
//   should find nothing                                best score
//   "How do I change a flat tyre?" (shares "change")   0.337
//   "What is the file format of a photo?" ("file")     0.316
//   "Is there a parking lot?", "what is the weather    no candidate (no key
//   in Paris tomorrow"                                 term in common)
//
// The lowest true match (0.382) and the highest false one (0.337) lie close:
// a question sharing one key term with a stored one is where the two meet,
// and the trigram half of the score, which favours the stored phrasing,
// tells them apart. 0.36 is the middle of that gap. A question sharing its
// key terms with a stored one scores from about 0.45 up. What no threshold
// catches, and this one misses: a misspelling too far from the word a stored
// question holds ("uplaod size limit" for "What is the maximum file size for
// uploads?" scores 0.222; "uplaod" is not mended to "uploads").
const double kFoundThreshold = 0.36;

namespace {

constexpr std::string_view kNotFound =
    "Sorry, no stored answer fits this question closely enough. Try other words, or add the "
    "question and its answer to the knowledge base.";

// A lexeme (the SQL expression in place of %s) as tsquery text reads it: in
// single quotes, with quotes and backslashes escaped, so that any text stays
// one lexeme. (Lexemes come from to_tsvector, never raw from the question.)
// The backslashes are written as E'' strings, which read the same whatever
// standard_conforming_strings says.
constexpr std::string_view kLexemeText =
    R"(('''' || replace(replace(%s, E'\\', E'\\\\'), '''', '''''') || ''''))";

std::string format(std::string_view pattern, std::string_view arg) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += arg;
      i++;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

std::string SearchSQL(std::string_view trgm) {
  // The expression of the full-text index (see the schema script), so that the
  // planner matches the search to it.
  const std::string fts = "to_tsvector('english'::regconfig, left(p.question, 100000))";
  std::string sql;
  // 1. The words, each mended when no stored question uses it.
  sql +=
      "WITH words AS (\n"
      "  SELECT w FROM unnest(tsvector_to_array(to_tsvector('simple'::regconfig, $1))) AS w\n"
      "), mended AS (\n";
  if (trgm.empty()) {
    sql += "  SELECT w FROM words\n";
  } else {
    std::string sim = std::string(trgm) + ".similarity(k.word, words.w)";
    sql +=
        "  SELECT coalesce(\n"
        "    (SELECT k.word FROM qa_words k WHERE k.word = words.w),\n"
        "    CASE WHEN length(words.w) > 3 THEN\n"
        "      (SELECT k.word FROM qa_words k\n"
        "        WHERE k.word OPERATOR(" +
        std::string(trgm) + ".%) words.w AND " + sim +
        " >= 0.5\n"
        "        ORDER BY " +
        sim +
        " DESC, k.word LIMIT 1) END,\n"
        "    words.w) AS w\n"
        "  FROM words\n";
  }
  // 2. The key terms: the mended words stemmed, stop words dropped; the
  // query matching any of them.
  sql +=
      "), q AS (\n"
      "  SELECT v AS qvec,\n"
      "    (SELECT string_agg(" +
      format(kLexemeText, "l") +
      ", ' | ') FROM unnest(tsvector_to_array(v)) AS l)::tsquery AS anyq\n"
      "  FROM (SELECT to_tsvector('english'::regconfig, coalesce(string_agg(w, ' '), '')) AS v\n"
      "        FROM mended) AS x\n";
  // 3. Candidates: per key term, and holding all of them (when more than
  // one). A term in more than 1% of the questions (by the planner's
  // statistics of the full-text index, where it has them) is searched alone
  // only when no term of the question is rarer: such a term tells little,
  // and reading its whole entry in the index is what a search over many
  // pairs would spend its time on. It still counts in the all-terms search.
  sql +=
      "), common AS (\n"
      "  SELECT e.l, e.f FROM pg_stats AS s,\n"
      "    unnest(s.most_common_elems::text::text[], s.most_common_elem_freqs) AS e(l, f)\n"
      "  WHERE s.tablename = 'qa_pairs_question_tsv_idx' AND s.schemaname =\n"
      "    (SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
      "      WHERE c.oid = 'qa_pairs'::regclass)\n"
      "), terms AS (\n"
      "  SELECT t.l, coalesce((SELECT max(common.f) FROM common WHERE common.l = t.l), 0) AS f\n"
      "  FROM q, unnest(tsvector_to_array(q.qvec)) AS t(l)\n"
      "), cand AS (\n"
      "  SELECT c.* FROM terms AS t,\n"
      "    LATERAL (SELECT p.id, p.question, p.answer FROM qa_pairs p WHERE " +
      fts + " @@ " + format(kLexemeText, "t.l") + "::tsquery" +
      " LIMIT 50) AS c\n"
      "  WHERE t.f <= 0.01 OR t.f = (SELECT min(f) FROM terms)\n"
      "  UNION\n"
      "  (SELECT p.id, p.question, p.answer FROM qa_pairs p, q\n"
      "    WHERE numnode(q.anyq) > 1 AND " +
      fts +
      " @@ replace(q.anyq::text, ' | ', ' & ')::tsquery\n"
      "    LIMIT 100)\n";
  // 4. The score.
  // The candidates carry their texts: joining them back to the table by id
  // would let a generic plan of the prepared statement scan the whole table.
  std::string rank = "least(1, coalesce(ts_rank_cd(" + fts +
                     ", q.anyq, 1) / nullif(ts_rank_cd(q.qvec, q.anyq, 1), 0), 0))";
  std::string score = trgm.empty() ? rank
                                   : "0.5 * " + rank + " + 0.5 * " + std::string(trgm) +
                                         ".similarity(p.question, $1)";
  sql +=
      ")\n"
      "SELECT p.id, p.question, p.answer, (" +
      score +
      ")::float8 AS score\n"
      "FROM cand AS p, q\n"
      "ORDER BY score DESC, p.id\n"
      "LIMIT " +
      std::to_string(kMaxRelated + 1);
  return sql;
}

Searcher::Searcher(std::shared_ptr<pg::Pool> pool, std::string trgm_schema)
    : pool_(std::move(pool)), sql_(SearchSQL(trgm_schema)) {}

boost::asio::awaitable<core::Result<std::vector<Match>>> Searcher::Search(
    core::ContextPtr ctx, std::string question) const {
  std::vector<std::string> args{std::move(question)};
  auto r = co_await pool_->Query(ctx, sql_, std::move(args));
  if (!r.Ok()) co_return r.error();
  std::vector<Match> out;
  out.reserve(r->Rows());
  for (int i = 0; i < r->Rows(); i++) {
    Match m;
    if (auto e = r->ScanInt64(i, 0, &m.ID)) co_return e;
    if (auto e = r->ScanText(i, 1, &m.Question)) co_return e;
    if (auto e = r->ScanText(i, 2, &m.Answer)) co_return e;
    std::string score;
    if (auto e = r->ScanText(i, 3, &score)) co_return e;
    m.Score = std::strtod(score.c_str(), nullptr);
    out.push_back(std::move(m));
  }
  co_return out;
}

boost::asio::awaitable<core::Result<std::string>> FindTrigramSchema(core::ContextPtr ctx,
                                                                    pg::Pool& pool) {
  auto r = co_await pool.Query(ctx,
                               "SELECT quote_ident(n.nspname) FROM pg_extension e "
                               "JOIN pg_namespace n ON n.oid = e.extnamespace "
                               "WHERE e.extname = 'pg_trgm'",
                               {});
  if (!r.Ok()) co_return r.error();
  std::string schema;
  if (r->Rows() > 0) {
    if (auto e = r->ScanText(0, 0, &schema)) co_return e;
  }
  co_return schema;
}

std::string CleanQuestion(std::string_view q) {
  std::string out(q);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  size_t start = out.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  size_t end = out.find_last_not_of(' ');
  return out.substr(start, end - start + 1);
}

namespace {

void appendScore(std::string& out, double score) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", score);
  out += buf;
}

void appendRelated(std::string& out, const std::vector<Match>& matches, size_t from) {
  out += "\"related\":[";
  size_t end = std::min(matches.size(), from + kMaxRelated);
  for (size_t i = from; i < end; i++) {
    if (i > from) out += ',';
    out += "{\"id\":";
    out += std::to_string(matches[i].ID);
    out += ",\"question\":";
    json::AppendQuoted(out, matches[i].Question);
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string ReplyJSON(const std::vector<Match>& matches) {
  std::string out;
  if (!matches.empty() && matches[0].Score >= kFoundThreshold) {
    const Match& best = matches[0];
    out += "{\"found\":true,\"id\":";
    out += std::to_string(best.ID);
    out += ",\"question\":";
    json::AppendQuoted(out, best.Question);
    out += ",\"answer\":";
    json::AppendQuoted(out, best.Answer);
    out += ",\"score\":";
    appendScore(out, best.Score);
    out += ',';
    appendRelated(out, matches, 1);
    out += '}';
    return out;
  }
  out += "{\"found\":false,\"answer\":";
  json::AppendQuoted(out, kNotFound);
  out += ',';
  appendRelated(out, matches, 0);
  out += '}';
  return out;
}

}  // namespace veldrin::answer
