#include "cmd/answer/search.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/json/json.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::answer {

// What counts as an answer: the best pair holds (in its question or its
// answer, or through a synonym at kSynonymWeight) at least this share of the
// question's weight, each of the question's terms weighing its rarity (its
// inverse document frequency; a word no pair holds weighs the most). How
// well the pair scores beside the others decides which pair is best, not
// whether it answers: a reader's question in other words scores low against
// the right pair, and an off-topic question can score as high against a pair
// that shares its commonest words.
//
// Chosen on the Debian FAQ's 123 pairs and 62 questions
// (bench/answer_quality/debian.tsv), with the score below fixed first and
// the planner's statistics taken. The off-topic questions whose best pair
// covers most of them:
//   "which kernels of popcorn pop first" -> "What kernels does Debian
//   GNU/Linux run?" 0.312
//   "can I sell my old music CDs at a flea market" -> "Can I make and sell
//   Debian CDs?" 0.310 (music, flea and market are in no pair)
// and the right pairs ranked first that cover least:
//   "how can debian upgrade a program while it is runing" 0.175,
//   "which release of debian is the newest one" 0.200 ("newest" is in no
//   pair: the stored question says "latest"), "how do I see which packages
//   are installed on my machine" 0.273, "am I allowed to sell copies of
//   debian on discs" 0.292, "is it safe to delete the downloaded .deb
//   archives in the apt cahce" 0.307; the next is 0.382.
// Any bound above 0.312 refuses every off-topic question there; 0.32, just
// above, answers the most right pairs that allows: 27 of the 32 ranked
// first. Checked, unchanged, on the Python FAQ
// (bench/answer_quality/python.tsv): see the README for the figures.
const double kFoundCover = 0.32;

namespace {

constexpr std::string_view kNotFound =
    "Sorry, no stored answer fits this question closely enough. Try other words, or add the "
    "question and its answer to the knowledge base.";

// The weights of the score, chosen on the Debian FAQ as kFoundCover was:
// BM25F over the pair's two fields (a term in the question counts
// kQuestionWeight times, in the answer kAnswerWeight times; k1 1.2, b 0.75),
// as a share of the most the question's terms could reach, mixed kTermsShare
// to kPhrasingShare with the trigram similarity of the pair's question to the
// question asked (which rewards the same phrasing: "why does", "how do I").
constexpr std::string_view kQuestionWeight = "3.0";
constexpr std::string_view kAnswerWeight = "0.25";
constexpr std::string_view kTermsShare = "0.4";
constexpr std::string_view kPhrasingShare = "0.6";
// A synonym of a question's word counts this much of the word itself.
constexpr std::string_view kSynonymWeight = "0.3";
// A derived form of it ("extend" for "extension"), this much. Chosen on the
// Debian FAQ, trying 0.1, 0.15, 0.3 and 1: derived forms change one
// question's outcome there, "which release of debian is the newest one",
// whose words then reach "What happens when a new release is made?" through
// "newness" (derived from "new"). At 0.3 and 1 it is answered with that
// wrong pair; at 0.1 and 0.15 it is refused, as it was without derived
// forms. 0.15 is the larger of those two.
constexpr std::string_view kDerivedWeight = "0.15";

// A lexeme (the SQL expression in place of %s) as tsquery text reads it: in
// single quotes, with quotes and backslashes escaped, so that any text stays
// one lexeme. (Lexemes come from to_tsvector, never raw from the question.)
// The backslashes are written as E'' strings, which read the same whatever
// standard_conforming_strings says.
constexpr std::string_view kLexemeText =
    R"(('''' || replace(replace(%s, E'\\', E'\\\\'), '''', '''''') || ''''))";

// A text (the SQL expression in place of %s) with each slash or dot between
// two letters or digits made a space, as the schema script splits the
// stored texts: "member/developer" and "list.sort" are two words each.
constexpr std::string_view kSplitWords =
    R"(regexp_replace(%s, '([[:alnum:]])[/.](?=[[:alnum:]])', E'\\1 ', 'g'))";

// Replaces each %s of `pattern` with the next of `args`.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      i++;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

std::string SearchSQL(std::string_view trgm) {
  // The stored lexemes of each pair's texts, which the full-text indexes
  // hold (see the schema script).
  const std::string qfts = "p.question_terms";
  const std::string afts = "p.answer_terms";
  auto lexeme = [](std::string_view col) { return format(kLexemeText, {col}) + "::tsquery"; };
  std::string sql;
  // 1. The words, split as the stored texts are. A word no stored text uses
  // is mended to the closest word one does, unless it is an English word
  // ($2, from the lexicon) or holds a digit: the candidates are the stored
  // words that share enough of its trigrams or all of its letters, and the
  // closest by edit distance wins (at most one edit for a word of up to five
  // letters, two for a longer one), then the closest by trigrams.
  sql +=
      "WITH words AS (\n"
      "  SELECT w FROM unnest(tsvector_to_array(to_tsvector('simple'::regconfig,\n"
      "    " +
      format(kSplitWords, {"$1"}) +
      "))) AS w\n"
      "), mended AS (\n"
      "  SELECT words.w AS asked, coalesce(\n"
      "    (SELECT k.word FROM qa_words k WHERE k.word = words.w),\n"
      "    CASE WHEN length(words.w) > 3 AND words.w !~ '[0-9]' AND NOT words.w = ANY($2::text[])\n"
      "    THEN (SELECT c.word FROM (\n";
  if (!trgm.empty()) {
    sql += format(
        "        (SELECT k.word FROM qa_words k\n"
        "          WHERE k.word OPERATOR(%s.%) words.w AND %s.similarity(k.word, words.w) >= 0.3\n"
        "          ORDER BY %s.similarity(k.word, words.w) DESC, k.word LIMIT 20)\n"
        "        UNION\n",
        {trgm, trgm, trgm});
  }
  sql +=
      "        (SELECT k.word FROM qa_words k\n"
      "          WHERE qa_word_letters(k.word) = qa_word_letters(words.w) LIMIT 20)\n"
      "      ) AS c, LATERAL (SELECT qa_edit_distance(c.word, words.w) AS e) AS d\n"
      "      WHERE abs(length(c.word) - length(words.w)) <= 2\n"
      "        AND d.e <= CASE WHEN length(words.w) <= 5 THEN 1 ELSE 2 END\n"
      "      ORDER BY d.e, ";
  if (!trgm.empty()) sql += format("%s.similarity(c.word, words.w) DESC, ", {trgm});
  sql +=
      "c.word LIMIT 1)\n"
      "    END,\n"
      "    words.w) AS w\n"
      "  FROM words\n";
  // 2. The key terms: the mended words stemmed, stop words dropped; each
  // with the stems of the synonyms and derived forms of the word asked, and
  // the weight each counts ($3 the words, $4 the synonyms, $5 their weights,
  // item by item; a stem reached twice takes its larger weight).
  sql +=
      "), stems AS (\n"
      "  SELECT DISTINCT m.asked, l\n"
      "  FROM mended m, unnest(tsvector_to_array(to_tsvector('english'::regconfig, m.w))) AS l\n"
      "), syn AS (\n"
      "  SELECT z.l, array_agg(z.y ORDER BY z.y) AS syns, array_agg(z.k ORDER BY z.y) AS ks\n"
      "  FROM (SELECT s.l, y, max(x.k) AS k\n"
      "    FROM stems s JOIN unnest($3::text[], $4::text[], $5::float8[]) AS x(word, syn, k)\n"
      "      ON x.word = s.asked,\n"
      "      unnest(tsvector_to_array(to_tsvector('english'::regconfig, x.syn))) AS y\n"
      "    WHERE y <> s.l\n"
      "    GROUP BY s.l, y) AS z\n"
      "  GROUP BY z.l\n"
      "), q AS (\n"
      "  SELECT (SELECT string_agg(DISTINCT " +
      format(kLexemeText, {"l"}) + ", ' | ') FROM stems)::tsquery AS anyq\n";
  // 3. How common each term is: its number of pairs (whose question or
  // answer holds it). The planner's statistics of the two indexes give the
  // share of the commonest terms; a term they give as in 100 pairs or more
  // takes that. Any other is counted through the indexes, up to 100 pairs:
  // below that the count is exact; at 100, the statistics still bound it
  // (a term missing from their lists is rarer than the least common listed),
  // and it takes the geometric middle of 100 and that bound. Counting
  // further would read a pair from the table for each: what a search over
  // many pairs would spend its time on.
  sql +=
      "), common AS (\n"
      "  SELECT s.most_common_elems::text::text[] AS l, s.most_common_elem_freqs AS f,\n"
      "    s.most_common_elem_freqs[cardinality(s.most_common_elem_freqs) - 2] AS least\n"
      "  FROM pg_stats AS s\n"
      "  WHERE s.tablename = 'qa_pairs' AND s.attname IN ('question_terms', 'answer_terms')\n"
      "    AND s.schemaname = (SELECT n.nspname FROM pg_class c\n"
      "      JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = 'qa_pairs'::regclass)\n"
      "), n AS (\n"
      "  SELECT greatest(1, CASE WHEN c.reltuples > 0 THEN c.reltuples\n"
      "    ELSE (SELECT count(*) FROM qa_pairs) END)::float8 AS n\n"
      "  FROM pg_class c WHERE c.oid = 'qa_pairs'::regclass\n"
      "), terms AS (\n"
      "  SELECT t.l, coalesce(y.syns, '{}') AS syns, coalesce(y.ks, '{}') AS ks, s.f, s.least\n"
      "  FROM (SELECT DISTINCT l FROM stems) AS t LEFT JOIN syn y ON y.l = t.l,\n"
      "    LATERAL (SELECT coalesce(max(c.f[array_position(c.l, t.l)]), 0) AS f,\n"
      "      coalesce(sum(c.least), 0) AS least FROM common c) AS s\n"
      "), idf AS (\n"
      "  SELECT t.l, t.syns, t.ks, t.f, d.df, ln(1 + (n.n - d.df + 0.5) / (d.df + 0.5)) AS w\n"
      "  FROM terms t, n, LATERAL (SELECT CASE WHEN t.f * n.n >= 100 THEN t.f * n.n ELSE\n"
      "    (SELECT CASE WHEN x.c < 100 THEN x.c ELSE sqrt(100 * greatest(100, t.least * n.n)) END\n"
      "     FROM (SELECT count(*) AS c FROM (SELECT 1 FROM qa_pairs p WHERE " +
      qfts + " @@ " + lexeme("t.l") + " OR " + afts + " @@ " + lexeme("t.l") +
      " LIMIT 100) AS y) AS x)\n"
      "    END::float8 AS df OFFSET 0) AS d\n";
  // 4. Candidates: per term, pairs whose question holds it and pairs whose
  // answer does; per synonym of a word no pair holds (where a synonym is
  // the only way to a pair), pairs whose question holds it; and pairs whose
  // question holds all the terms. A term in more than 10,000 pairs is
  // searched alone only when no term of the question is rarer, and then in
  // the questions only (a synonym so common, never): such a term tells
  // little, and reading its whole entry in an index is what a search over
  // many pairs would spend its time on.
  // (A bound on the count, not on the share: in a small knowledge base every
  // term is in a large share of the pairs, and each must bring its own.)
  sql +=
      "), cand AS (\n"
      "  SELECT c.* FROM idf AS t,\n"
      "    LATERAL (SELECT p.id, p.question, p.answer, p.question_terms, p.answer_terms\n"
      "      FROM qa_pairs p WHERE " +
      qfts + " @@ " + lexeme("t.l") +
      " LIMIT 30) AS c\n"
      "  WHERE t.df <= 10000 OR t.f = (SELECT min(f) FROM terms)\n"
      "  UNION\n"
      "  SELECT c.* FROM idf AS t,\n"
      "    LATERAL (SELECT p.id, p.question, p.answer, p.question_terms, p.answer_terms\n"
      "      FROM qa_pairs p WHERE " +
      afts + " @@ " + lexeme("t.l") +
      " LIMIT 15) AS c\n"
      "  WHERE t.df <= 10000\n"
      "  UNION\n"
      "  SELECT c.* FROM (SELECT DISTINCT unnest(syns) AS l FROM idf WHERE df = 0) AS t,\n"
      "    LATERAL (SELECT p.id, p.question, p.answer, p.question_terms, p.answer_terms\n"
      "      FROM qa_pairs p WHERE " +
      qfts + " @@ " + lexeme("t.l") +
      " LIMIT 10) AS c\n"
      "  WHERE coalesce((SELECT max(c.f[array_position(c.l, t.l)]) FROM common c), 0)\n"
      "    * (SELECT n FROM n) <= 10000\n"
      "  UNION\n"
      "  (SELECT p.id, p.question, p.answer, p.question_terms, p.answer_terms FROM qa_pairs p, q\n"
      "    WHERE numnode(q.anyq) > 1 AND " +
      qfts +
      " @@ replace(q.anyq::text, ' | ', ' & ')::tsquery\n"
      "    LIMIT 30)\n";
  // 5. Each candidate's score: BM25F over its two fields (an occurrence of
  // a synonym counting kSynonymWeight of one of the term, of a derived form
  // kDerivedWeight), as a share of the most the terms could reach; with
  // pg_trgm, mixed with the trigram similarity of its question to the
  // question asked. And its cover: the share of the terms' weight it holds
  // (a term held through a synonym or derived form only counting that
  // weight of its weight).
  sql += format(
      "), vecs AS (\n"
      "  SELECT p.id, p.question, p.answer, length(p.question_terms) AS lq,\n"
      "    length(p.answer_terms) AS la, p.question_terms AS qv, p.answer_terms AS av FROM cand p\n"
      "), lens AS (\n"
      "  SELECT greatest(avg(lq), 1)::float8 AS aq, greatest(avg(la), 1)::float8 AS aa FROM vecs\n"
      // The lexemes looked for: each term (counting 1) and each synonym or
      // derived form of it (counting its weight). Of each candidate's two vectors, only
      // those lexemes are read: marked (setweight, a binary search each) and
      // kept (ts_filter), then joined to the terms.
      "), look AS (\n"
      "  SELECT l AS term, l AS lexeme, 1.0::float8 AS k FROM idf\n"
      "  UNION ALL\n"
      "  SELECT i.l, u.y, u.k FROM idf i, unnest(i.syns, i.ks) AS u(y, k)\n"
      "), wanted AS (\n"
      "  SELECT coalesce(array_agg(DISTINCT lexeme), '{}') AS w FROM look\n"
      "), tf AS (\n"
      "  SELECT v.id, k.term, sum(e.q * e.n * k.k) AS tq, sum((1 - e.q) * e.n * k.k) AS ta,\n"
      "    max(k.k) AS hit\n"
      "  FROM vecs v,\n"
      "    LATERAL (SELECT 1 AS q, u.lexeme, cardinality(u.positions) AS n\n"
      "             FROM unnest(ts_filter(setweight(v.qv, 'A', (SELECT w FROM wanted)), '{a}')) u\n"
      "             UNION ALL\n"
      "             SELECT 0, u.lexeme, cardinality(u.positions)\n"
      "             FROM unnest(ts_filter(setweight(v.av, 'A', (SELECT w FROM wanted)), '{a}')) u) "
      "AS e\n"
      "    JOIN look k ON k.lexeme = e.lexeme\n"
      "  GROUP BY v.id, k.term\n"
      "), bm AS (\n"
      "  SELECT v.id, sum(i.w * x.tt * 2.2 / (x.tt + 1.2)) AS bm, sum(i.w * t.hit) AS cov\n"
      "  FROM tf t JOIN idf i ON i.l = t.term JOIN vecs v ON v.id = t.id, lens,\n"
      "    LATERAL (SELECT %s * t.tq / (0.25 + 0.75 * v.lq / lens.aq)\n"
      "      + %s * t.ta / (0.25 + 0.75 * v.la / lens.aa) AS tt) AS x\n"
      "  GROUP BY v.id\n"
      ")\n",
      {kQuestionWeight, kAnswerWeight});
  std::string score = trgm.empty()
                          ? "b.bm / t.total"
                          : format("%s * b.bm / t.total + %s * %s.similarity(s.question, $1)",
                                   {kTermsShare, kPhrasingShare, trgm});
  sql += "SELECT s.id, s.question, s.answer, (" + score +
         ")::float8 AS score, (b.cov / t.weight)::float8 AS cover\n"
         "FROM vecs AS s JOIN bm AS b ON b.id = s.id,\n"
         "  (SELECT nullif(sum(w) * 2.2, 0) AS total, nullif(sum(w), 0) AS weight FROM idf) AS t\n"
         "ORDER BY 4 DESC NULLS LAST, s.id\n"
         "LIMIT " +
         std::to_string(kMaxRelated + 1);
  return sql;
}

Searcher::Searcher(std::shared_ptr<pg::Pool> pool, std::string trgm_schema,
                   std::shared_ptr<const Lexicon> lexicon)
    : pool_(std::move(pool)), lexicon_(std::move(lexicon)), sql_(SearchSQL(trgm_schema)) {}

namespace {

// A text[] parameter's text: {"a","b"}, each element quoted, with quotes and
// backslashes escaped, so that any word stays one element.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

boost::asio::awaitable<core::Result<std::vector<Match>>> Searcher::Search(
    core::ContextPtr ctx, std::string question) const {
  Lexicon::Hints hints;
  if (lexicon_) hints = lexicon_->For(question);
  std::string weights = "{";
  for (size_t i = 0; i < hints.derived.size(); i++) {
    if (i > 0) weights += ',';
    weights += hints.derived[i] ? kDerivedWeight : kSynonymWeight;
  }
  weights += '}';
  std::vector<std::string> args{std::move(question), textArray(hints.words),
                                textArray(hints.synonym_of), textArray(hints.synonyms),
                                std::move(weights)};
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
    // NULL when the question has no key term: no pair covers any of it.
    if (!r->IsNull(i, 4)) {
      std::string cover;
      if (auto e = r->ScanText(i, 4, &cover)) co_return e;
      m.Cover = std::strtod(cover.c_str(), nullptr);
    }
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

bool Answers(const std::vector<Match>& matches) {
  return !matches.empty() && matches[0].Cover >= kFoundCover;
}

std::string ReplyJSON(const std::vector<Match>& matches) {
  std::string out;
  if (Answers(matches)) {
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
