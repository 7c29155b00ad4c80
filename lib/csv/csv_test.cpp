/*
 * Drives the CSV reader, writer, header lookup and formula guards through tables of inputs and
 * expected results. Reader cases pass from runCases to readEveryWay, which calls read with several
 * chunk sizes and compares the Outcomes, so a case also fails when its result depends on where the
 * input was cut. The last test joins both halves: random records are written, cut at random places
 * and read back. Expected lines and columns count from 1, with 0 for none, and a column is a
 * field's place in its record, not a byte offset.
 */
#include "lib/csv/csv.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::csv {
namespace {

using namespace std::string_literals;

// Owns its strings, because the fields of a Record are views into the reader's buffer, which is
// cleared as soon as the sink returns.
struct Rec {
  size_t line;
  std::vector<std::string> fields;
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << r.line << ":" << testing::PrintToString(r.fields);
}

// Everything a reader gave for one input: its records, then its error.
struct Outcome {
  std::vector<Rec> records;
  std::string error;
  // Both stay 0 when the input is read without error. An error returned by the sink sets the line
  // but leaves the column at 0.
  size_t error_line = 0, error_column = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const Rec& r : o.records) os << r << " ";
  return os << "error=" << o.error << " at " << o.error_line << "," << o.error_column;
}

// Feeds `in` in chunks of `chunk` bytes (0: all at once), then finishes.
Outcome read(std::string_view in, size_t chunk, Limits limits = {}) {
  Outcome o;
  Reader r(
      [&](const Record& rec) {
        Rec out{rec.line, {}};
        for (size_t i = 0; i < rec.fields.size(); i++) {
          EXPECT_EQ(rec.fields[i].column, i + 1);
          // A field can start below its record's first line when a quoted field before it holds
          // line breaks, so this is not an equality.
          EXPECT_GE(rec.fields[i].line, rec.line);
          out.fields.emplace_back(rec.fields[i].text);
        }
        o.records.push_back(std::move(out));
        return core::Error();
      },
      limits);
  core::Error e;
  // The extra 1 keeps the step above zero for empty input too. There the loop below does not run,
  // and the reader sees Finish without a Feed.
  if (chunk == 0) chunk = in.size() + 1;
  // Stops at the first error. The last chunk may be shorter, since substr clips the length to what
  // is left.
  for (size_t i = 0; i < in.size() && !e; i += chunk) e = r.Feed(in.substr(i, chunk));
  // Called even after Feed has failed: the reader keeps its first error and returns it here, so
  // the outcome can be taken from Finish alone.
  core::Error f = r.Finish();
  if (e) EXPECT_EQ(e, f) << "Finish repeats the error Feed returned";
  o.error = f.Message();
  o.error_line = r.ErrorLine();
  o.error_column = r.ErrorColumn();
  return o;
}

// Reads `in` whole, a byte at a time and in chunks of 2, 3 and 7 bytes, and
// expects the same outcome each time.
Outcome readEveryWay(std::string_view in, Limits limits = {}) {
  Outcome whole = read(in, 0, limits);
  // Size 1 cuts inside each CR LF, doubled quote, byte-order mark and multi-byte character. The
  // larger sizes put the cuts elsewhere, so that runs of plain bytes and single steps of the state
  // machine mix.
  for (size_t chunk : {1, 2, 3, 7}) {
    EXPECT_EQ(read(in, chunk, limits), whole) << "in chunks of " << chunk;
  }
  return whole;
}

// One row of a reader table. With `is` left null the input must be read without error; otherwise
// `error` is the full message, position included, and `is` the error it must wrap. The records are
// those delivered before the error.
struct ReadCase {
  const char* name;
  std::string in;
  std::vector<Rec> records;
  std::string error = "";
  const core::Error* is = nullptr;
};

void runCases(const std::vector<ReadCase>& cases, Limits limits = {}) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = readEveryWay(c.in, limits);
    EXPECT_EQ(o.records, c.records) << o;
    EXPECT_EQ(o.error, c.error);
    // An Outcome keeps the message but not the error object, so a second reader is needed to test
    // what the error wraps. Its Feed result can be dropped because Finish returns the same error.
    if (c.is != nullptr) {
      // The named error, found through the reader's wrapping one.
      Reader r([](const Record&) { return core::Error(); }, limits);
      (void)r.Feed(c.in);
      EXPECT_TRUE(r.Finish().Is(*c.is));
      // Ties the three together: the position in the text must be the one ErrorLine and
      // ErrorColumn report, and the rest must be the wrapped error's own message.
      EXPECT_EQ(o.error, "line " + std::to_string(o.error_line) + ", column " +
                             std::to_string(o.error_column) + ": " + c.is->Message());
    } else {
      EXPECT_EQ(o.error_line, 0u);
    }
  }
}

TEST(CsvReader, Records) {
  runCases({
      {"empty input", "", {}},
      {"CRLF", "a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"LF, last line unended", "a,b\nc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"lone CR ends a record", "a\rb\rc", {{1, {"a"}}, {2, {"b"}}, {3, {"c"}}}},
      {"mixed line ends", "a\r\nb\nc\rd", {{1, {"a"}}, {2, {"b"}}, {3, {"c"}}, {4, {"d"}}}},
      {"byte-order mark skipped", "\xEF\xBB\xBFq,a\n", {{1, {"q", "a"}}}},
      {"byte-order mark alone", "\xEF\xBB\xBF", {}},
      {"byte-order mark later is text", "a,\xEF\xBB\xBF\n", {{1, {"a", "\xEF\xBB\xBF"}}}},
      {"second byte-order mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF", {{1, {"\xEF\xBB\xBF"}}}},
      {"half a byte-order mark is text", "\xEF\xBB\x80,x", {{1, {"\xEF\xBB\x80", "x"}}}},
      {"quoted comma and quote", "\"a,b\",\"c\"\"d\"\n", {{1, {"a,b", "c\"d"}}}},
      {"quoted quotes only", "\"\"\"\"\"\"\n", {{1, {"\"\""}}}},
      {"quoted CRLF kept", "\"x\r\ny\"\r\nz\r\n", {{1, {"x\r\ny"}}, {3, {"z"}}}},
      {"quoted LF kept", "\"x\ny\n\"\nz", {{1, {"x\ny\n"}}, {4, {"z"}}}},
      {"quoted lone CR kept", "\"a\rb\"\nc", {{1, {"a\rb"}}, {3, {"c"}}}},
      {"quoted CR CR LF", "\"\r\r\n\",x\n", {{1, {"\r\r\n", "x"}}}},
      {"two empty fields", ",\n", {{1, {"", ""}}}},
      {"trailing comma", "a,b,\n", {{1, {"a", "b", ""}}}},
      {"trailing comma at the end", "a,", {{1, {"a", ""}}}},
      {"one empty quoted field", "\"\"\n\"\"", {{1, {""}}, {2, {""}}}},
      {"blank lines skipped",
       "a\n\nb\r\n\r\n\r\nc\r\rd",
       {{1, {"a"}}, {3, {"b"}}, {6, {"c"}}, {8, {"d"}}}},
      {"blank lines at the end", "a\n\n\r\n", {{1, {"a"}}}},
      {"only blank lines", "\n\r\n\r", {}},
      {"blanks kept", "  a , b \t\n\" c \"", {{1, {"  a ", " b \t"}}, {2, {" c "}}}},
      {"empty quoted then text", "\"\",x", {{1, {"", "x"}}}},
      {"UTF-8", "é,日本,😀,e\xCC\x81\n", {{1, {"é", "日本", "😀", "e\xCC\x81"}}}},
      {"NUL is text", "a\0b,\"\0\"\n"s, {{1, {"a\0b"s, "\0"s}}}},
      {"tab is text", "a\tb\n", {{1, {"a\tb"}}}},
  });
}

TEST(CsvReader, Errors) {
  runCases({
      {"unterminated quote",
       "\"abc",
       {},
       "line 1, column 1: unterminated quote",
       &ErrUnterminatedQuote},
      {"unterminated quote names where it began",
       "a\nb,\"x\ny\nz",
       {{1, {"a"}}},
       "line 2, column 2: unterminated quote",
       &ErrUnterminatedQuote},
      {"unterminated after a doubled quote",
       "\"a\"\"",
       {},
       "line 1, column 1: unterminated quote",
       &ErrUnterminatedQuote},
      {"quote inside an unquoted field",
       "a\"b\n",
       {},
       "line 1, column 1: " + ErrQuoteInField.Message(),
       &ErrQuoteInField},
      {"quote at the end of an unquoted field",
       "x\ny,ab\"",
       {{1, {"x"}}},
       "line 2, column 2: " + ErrQuoteInField.Message(),
       &ErrQuoteInField},
      {"text after a closing quote",
       "\"a\"b\n",
       {},
       "line 1, column 1: text after a closing quote",
       &ErrTextAfterQuote},
      {"blank after a closing quote",
       "\"a\" ,b",
       {},
       "line 1, column 1: text after a closing quote",
       &ErrTextAfterQuote},
      {"text after a quote that closed on a later line",
       "a,\"x\ny\"z",
       {},
       "line 2, column 2: text after a closing quote",
       &ErrTextAfterQuote},
      {"invalid byte",
       "a,b\xFF\n",
       {},
       "line 1, column 2: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"invalid byte on a quoted field's third line",
       "ok\n\"x\ny\n\xC3(\"",
       {{1, {"ok"}}},
       "line 4, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"sequence cut by a comma",
       "\xC3,x",
       {},
       "line 1, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"sequence cut by the end",
       "a,b\xE6\x97",
       {},
       "line 1, column 2: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"surrogate",
       "\xED\xA0\x80",
       {},
       "line 1, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"overlong",
       "x,\"\xC0\xAF\"",
       {},
       "line 1, column 2: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"overlong three bytes",
       "\xE0\x80\xAF",
       {},
       "line 1, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80",
       {},
       "line 1, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"Latin-1 file",
       "caf\xE9\n",
       {},
       "line 1, column 1: " + ErrInvalidUtf8.Message(),
       &ErrInvalidUtf8},
      {"after a closing quote, a non-ASCII byte",
       "\"a\"\xC3\xA9",
       {},
       "line 1, column 1: text after a closing quote",
       &ErrTextAfterQuote},
  });
}

TEST(CsvReader, Limits) {
  // Limits count text after unquoting, without commas or enclosing quotes: "abcd,ef" is 6 bytes
  // and just fits. When both would be passed, the one with less room left is named, and the field
  // on a tie. In "ab,cdefg" both have 4 bytes left at the second field, so the field is named; in
  // "abc,d,efgh" the record has 2 left against 4, so the record is.
  Limits limits{.max_field_bytes = 4, .max_record_bytes = 6, .max_fields = 3};
  runCases(
      {
          {"at every limit",
           "abcd,ef\n\"\"\"\"\"\",b,\n",
           {{1, {"abcd", "ef"}}, {2, {"\"\"", "b", ""}}}},
          {"field too long",
           "x\nabcde\n",
           {{1, {"x"}}},
           "line 2, column 1: field too long",
           &ErrFieldTooLong},
          {"quoted field too long names its first line",
           "a\n\"b\nc\nxyzw\"",
           {{1, {"a"}}},
           "line 2, column 1: field too long",
           &ErrFieldTooLong},
          {"record too long",
           "abc,defg",
           {},
           "line 1, column 2: record too long",
           &ErrRecordTooLong},
          {"record too long names its first line",
           "\"a\nb\",\"cd\ne\"",
           {},
           "line 1, column 2: record too long",
           &ErrRecordTooLong},
          {"both at the same byte: the field",
           "ab,cdefg",
           {},
           "line 1, column 2: field too long",
           &ErrFieldTooLong},
          {"the record first",
           "abc,d,efgh",
           {},
           "line 1, column 3: record too long",
           &ErrRecordTooLong},
          {"too many fields",
           "x\na,b,c,d\n",
           {{1, {"x"}}},
           "line 2, column 4: too many fields",
           &ErrTooManyFields},
          {"too many empty fields",
           ",,,",
           {},
           "line 1, column 4: too many fields",
           &ErrTooManyFields},
          {"multi-byte character past the limit",
           "abc\xC3\xA9",
           {},
           "line 1, column 1: field too long",
           &ErrFieldTooLong},
      },
      limits);
}

TEST(CsvReader, FieldLinesAndColumns) {
  // One inner vector per record, holding a (line, column) pair for each field.
  std::vector<std::vector<std::pair<size_t, size_t>>> seen;
  Reader r([&](const Record& rec) {
    seen.emplace_back();
    for (const Field& f : rec.fields) seen.back().emplace_back(f.line, f.column);
    return core::Error();
  });
  ASSERT_TRUE(r.Feed("a,\"b\r\nc\",d,\"\n\n\",e\n\nf").Ok());
  ASSERT_TRUE(r.Finish().Ok());
  std::vector<std::vector<std::pair<size_t, size_t>>> want = {
      {{1, 1}, {1, 2}, {2, 3}, {2, 4}, {4, 5}}, {{6, 1}}};
  EXPECT_EQ(seen, want);
}

TEST(CsvReader, SinkStopsTheReading) {
  int calls = 0;
  const core::Error stop = core::Error::New("stop here");
  Reader r([&](const Record& rec) {
    calls++;
    // Reading the first field is in range because the reader calls the sink after ending a field,
    // and it skips empty lines.
    return rec.fields[0].text == "2" ? stop : core::Error();
  });
  EXPECT_TRUE(r.Feed("1\n\n2\n3\n").Is(stop));
  EXPECT_EQ(r.ErrorLine(), 3u);
  EXPECT_EQ(r.ErrorColumn(), 0u);
  // The error sticks: later calls return it without looking at their input, which is why the count
  // stays at 2.
  EXPECT_TRUE(r.Feed("4\n").Is(stop));
  EXPECT_TRUE(r.Finish().Is(stop));
  EXPECT_EQ(calls, 2);
}

TEST(CsvReader, FeedAfterFinishIsRefused) {
  int calls = 0;
  Reader r([&](const Record&) {
    calls++;
    return core::Error();
  });
  ASSERT_TRUE(r.Feed("a").Ok());
  ASSERT_TRUE(r.Finish().Ok());
  // The refusal is returned but not stored as the reader's error, so the second Finish still
  // succeeds. It also returns before ending a record again, so "a", delivered by the first Finish,
  // is counted once.
  EXPECT_EQ(r.Feed("b\n"), ErrFinished);
  EXPECT_TRUE(r.Finish().Ok());
  EXPECT_EQ(calls, 1);
}

std::string write(const std::vector<std::vector<std::string>>& records,
                  WriterOptions options = {}) {
  std::string out;
  // The writer keeps the pointer and appends straight to `out`, so the string must outlive it.
  Writer w(&out, options);
  for (const auto& rec : records) {
    for (const std::string& f : rec) w.Field(f);
    w.EndRecord();
  }
  return out;
}

// A record of one empty field is written as "\"\"", because a bare line end would be a blank line,
// which the reader skips. With two fields the comma is enough. Blanks force quotes at either end
// of a field but not within it, and "=1+2" passes unchanged: guarding formulas is left to
// NeutralizeFormula.
TEST(CsvWriter, Fields) {
  struct Case {
    std::vector<std::string> fields;
    std::string out;
  };
  const Case cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{"a,b"}, "\"a,b\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"\""}, "\"\"\"\"\r\n"},
      {{"x\ny"}, "\"x\ny\"\r\n"},
      {{"x\ry"}, "\"x\ry\"\r\n"},
      {{"x\r\ny", "z"}, "\"x\r\ny\",z\r\n"},
      {{" a"}, "\" a\"\r\n"},
      {{"a\t"}, "\"a\t\"\r\n"},
      {{"a b\tc"}, "a b\tc\r\n"},
      {{"\xEF\xBB\xBFx"}, "\"\xEF\xBB\xBFx\"\r\n"},
      {{"é😀", "=1+2", "'", "a\0b"s}, "é😀,=1+2,',a\0b\r\n"s},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
      {{"a", ""}, "a,\r\n"},
      {{"", "a"}, ",a\r\n"},
      {{}, "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write({c.fields}), c.out) << testing::PrintToString(c.fields);
  }
}

TEST(CsvWriter, ByteOrderMarkAndRecords) {
  EXPECT_EQ(write({{"q", "a"}, {""}, {"x"}}, {.byte_order_mark = true}),
            "\xEF\xBB\xBFq,a\r\n\"\"\r\nx\r\n");
  // The mark is written by the constructor, so it appears even when no record follows.
  EXPECT_EQ(write({}, {.byte_order_mark = true}), "\xEF\xBB\xBF");
  // The string may be drained between records.
  std::string out;
  Writer w(&out);
  w.Field("");
  // EndRecord must decide on the quotes from the writer's own field count and empty flag. If it
  // looked at the end of the string instead, draining would change the result.
  out.clear();
  w.EndRecord();
  EXPECT_EQ(out, "\"\"\r\n");
}

// A quote is added before a formula character, and also before a quote that RestoreFormula would
// otherwise take off: "'=1" becomes "''=1", so that restoring gives "'=1" and not "=1". "'a" and a
// lone "'" are not mistaken for guarded text and pass unchanged both ways.
TEST(CsvFormula, NeutralizeAndRestore) {
  struct Case {
    std::string text, neutralized;
  };
  const Case cases[] = {
      {"=1+2", "'=1+2"}, {"+1", "'+1"},     {"-1", "'-1"},   {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},   {"\rx", "'\rx"},   {"'=1", "''=1"}, {"'-", "''-"},
      {"''", "'''"},     {"'''x", "''''x"}, {"'a", "'a"},    {"'", "'"},
      {"", ""},          {"a=1", "a=1"},    {" =1", " =1"},  {"\n=1", "\n=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeutralizeFormula(c.text), c.neutralized) << testing::PrintToString(c.text);
    EXPECT_EQ(RestoreFormula(c.neutralized), c.text) << testing::PrintToString(c.text);
  }
  // Texts that were never neutralised: a guarding quote is taken off all the same.
  const Case restored[] = {{"'=1", "=1"}, {"''", "'"}, {"'a", "'a"}, {"=1", "=1"}, {"'", "'"}};
  // In this table the second member holds the expected restored text, so the comparison is with
  // `neutralized`.
  for (const Case& c : restored) EXPECT_EQ(RestoreFormula(c.text), c.neutralized);
}

TEST(CsvFormula, RestoreUndoesNeutralizeForEveryShortText) {
  // The quote, the six characters that start a formula and two plain ones: one or more of each
  // kind the guards tell apart.
  const std::string alphabet = "'=+-@\t\rxa";
  std::vector<std::string> texts = {""};
  for (size_t len = 1; len <= 4; len++) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      // Extends just the texts of the previous length; without this, shorter ones would be added
      // again in later rounds. The new ones are gathered apart because growing `texts` here would
      // break the loop over it.
      if (t.size() != len - 1) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  ASSERT_EQ(texts.size(), 1u + 9 + 81 + 729 + 6561);
  for (const std::string& t : texts) {
    std::string n = NeutralizeFormula(t);
    ASSERT_EQ(RestoreFormula(n), t) << testing::PrintToString(t);
    // Besides the round trip, no neutralised text may still begin with a formula character.
    bool risky = !n.empty() && std::string_view("=+-@\t\r").find(n[0]) != std::string_view::npos;
    ASSERT_FALSE(risky) << testing::PrintToString(t);
  }
}

TEST(CsvColumns, FromHeader) {
  struct Case {
    std::string header;
    std::string error;  // empty: found
    // Indexes from 0, while the messages count from 1: a repeat found at indexes 0 and 2 reads
    // "columns 1 and 3".
    size_t question = 0, answer = 0;
    std::optional<size_t> id = std::nullopt;
  };
  const Case cases[] = {
      {"question,answer", "", 0, 1},
      {"id,Question , ANSWER,notes", "", 1, 2, 0},
      {"\xEF\xBB\xBF\"question\",\"answer\"\r\n", "", 0, 1},
      {" \tquestion\t,answer,ID ", "", 0, 1, 2},
      {"notes,answer,,notes,question", "", 4, 1},
      {"answer", "missing column: question"},
      {"question", "missing column: answer"},
      {"questions,answer", "missing column: question"},
      {"question,answer,QUESTION", "duplicate column: question (columns 1 and 3)"},
      {"id,question,answer, id", "duplicate column: id (columns 1 and 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::optional<core::Result<Columns>> got;
    Reader r([&](const Record& rec) {
      // Takes the first record as the header. The lookup has to run inside the sink, while the
      // record's views are still valid; the result holds indexes, not views, so it can be kept.
      if (!got) got = FindColumns(rec);
      return core::Error();
    });
    ASSERT_TRUE(r.Feed(c.header).Ok());
    ASSERT_TRUE(r.Finish().Ok());
    ASSERT_TRUE(got.has_value());
    if (!c.error.empty()) {
      ASSERT_FALSE(got->Ok());
      EXPECT_EQ(got->error().Message(), c.error);
      EXPECT_TRUE(
          got->error().Is(c.error.starts_with("missing") ? ErrMissingColumn : ErrDuplicateColumn));
      continue;
    }
    ASSERT_TRUE(got->Ok()) << got->error().Message();
    EXPECT_EQ((*got)->question, c.question);
    EXPECT_EQ((*got)->answer, c.answer);
    EXPECT_EQ((*got)->id, c.id);
  }
}

// Records of awkward texts, written and read back in random chunkings, come
// back as they were.
TEST(CsvRoundTrip, AwkwardTextsInRandomChunkings) {
  const std::vector<std::string> pieces = {
      "\"",        ",",    "\r",  "\n",           "\r\n", "\t", " ",    "a",    "xyz", "😀",
      "e\xCC\x81", "日本", "\0"s, "\xEF\xBB\xBF", "'",    "=",  "\"\"", "\n\n", "\r\r"};
  std::mt19937 rng(20240521);
  // Gives a number from 0 to n - 1. n must be at least 1, or the unsigned n - 1 would wrap.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int trial = 0; trial < 40; trial++) {
    SCOPED_TRACE(trial);
    std::vector<std::vector<std::string>> records(1 + pick(60));
    for (auto& rec : records) {
      // At least one field, because a record without fields is written as a blank line and would
      // not come back.
      rec.resize(1 + pick(5));
      for (std::string& f : rec) {
        for (size_t k = pick(7); k > 0; k--) f += pieces[pick(pieces.size())];
        // Changes the record itself before writing, so the comparison at the end needs no
        // RestoreFormula.
        if (pick(2) == 0) f = NeutralizeFormula(f);
      }
    }
    // One field of 1,048,576 quotes, each doubled when written. Trial 0 also has a largest chunk
    // of 1, so this field is read a byte at a time.
    if (trial == 0) records[pick(records.size())][0] = std::string(1 << 20, '"') + "\r\nend";
    // Trials without the mark matter as well: a first field that begins with those three bytes
    // must be quoted, or the reader would skip them as a mark.
    std::string csv = write(records, {.byte_order_mark = trial % 2 == 0});

    std::vector<std::vector<std::string>> back;
    Reader r([&](const Record& rec) {
      back.emplace_back();
      for (const Field& f : rec.fields) back.back().emplace_back(f.text);
      return core::Error();
    });
    // The sizes cycle by 5 and the mark by 2, so over ten trials each size is met with and without
    // a mark.
    size_t max_chunk = std::vector<size_t>{1, 3, 64, 4096, csv.size()}[trial % 5];
    for (size_t i = 0; i < csv.size();) {
      // May reach past the end on the last chunk: substr clips it, and the overshoot in `i` ends
      // the loop.
      size_t n = 1 + pick(max_chunk);
      ASSERT_TRUE(r.Feed(std::string_view(csv).substr(i, n)).Ok());
      i += n;
    }
    ASSERT_TRUE(r.Finish().Ok());
    ASSERT_EQ(back, records);
  }
}

}  // namespace
}  // namespace veldrin::csv
