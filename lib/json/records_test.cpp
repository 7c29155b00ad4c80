/*
 * Runs the JSON record reader and the pair writer over tables of inputs and compares the results
 * exactly. Many reader tests go through readAllWays, which calls readIn once for each chunking.
 * readIn feeds the pieces, finishes, and folds the delivered records and the error into one
 * Outcome, so a result that depends on where the input was cut shows up as a difference. Tests of
 * callback errors and of calls after an error build their own RecordReader. The round-trip tests
 * join both sides: expectRoundTrip writes pairs, reads the bytes back with readIn and works out
 * the line each record must be on.
 */
#include "lib/json/records.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::json {
namespace {

using namespace std::string_literals;

// The part of a Record the tests compare. The defaulted == covers all four fields, so a wrong line
// number fails a case just as a wrong text does.
struct Got {
  uint64_t line;
  // Empty both when the record has no id member and when its id is null; the tables expect the
  // same result for the two.
  std::optional<int64_t> id;
  std::string question;
  std::string answer;
  bool operator==(const Got&) const = default;
};

// Lets a failed EXPECT_EQ print the value readably. PrintToString quotes and escapes the texts, so
// control characters and NUL bytes can be seen in the message.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  os << "{line " << g.line << ", id ";
  if (g.id) {
    os << *g.id;
  } else {
    os << "none";
  }
  return os << ", q=" << testing::PrintToString(g.question)
            << ", a=" << testing::PrintToString(g.answer) << "}";
}

// What one complete read produced. Records delivered before an error stay in the list beside it,
// so comparing two Outcomes checks how far the reader got as well as why it stopped.
struct Outcome {
  std::vector<Got> records;
  std::string error;  // empty when the input was read without one
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const Got& g : o.records) os << g << "\n";
  return os << "error: " << o.error;
}

// Reads `input` cut into pieces of the sizes `sizes` gives in turn (the
// last size repeats); an error stops the reading.
Outcome readIn(Format f, std::string_view input, const std::vector<size_t>& sizes,
               ReadLimits limits = {}) {
  // `sizes` must hold at least one entry, since the index below is clamped to sizes.size() - 1,
  // which wraps round for an empty list. A last size of 0 would keep the loop from ever advancing.
  Outcome o;
  RecordReader r(
      f,
      [&](Record& rec) {
        // The fields are copied while the callback runs, so the result does not depend on what the
        // reader does with its Record afterwards.
        o.records.push_back(Got{rec.line, rec.id, rec.question, rec.answer});
        return core::Error{};
      },
      limits);
  size_t pos = 0, k = 0;
  core::Error e;
  // An empty input never enters this loop: Feed is not called at all, and Finish alone decides
  // whether nothing is acceptable. It is for JsonLines, and an error for Json.
  while (pos < input.size() && !e) {
    // With sizes {3, 1, 4} the pieces are 3, 1, 4, 4, 4 and so on, as k stops mattering once it
    // passes the last index. The second min cuts the final piece to what is left, which is also
    // how size_t(-1) comes to mean the whole input at once.
    size_t n = std::min(sizes[std::min(k++, sizes.size() - 1)], input.size() - pos);
    e = r.Feed(input.substr(pos, n));
    pos += n;
  }
  // Errors that only the end of the input can reveal, such as an array left open, come from here.
  // After a failed Feed it is skipped, so the first error is the one kept.
  if (!e) e = r.Finish();
  if (e) {
    // The callback above never fails, so any error must be the reader's own kind.
    EXPECT_TRUE(e.Is(ErrRecords)) << e.Message();
    o.error = e.Message();
  }
  return o;
}

// The chunkings every case is read in: whole, byte by byte, and uneven.
const std::vector<std::vector<size_t>> kChunkings = {
    {size_t(-1)}, {1}, {2}, {3, 1, 4, 1, 5, 9, 2, 6}, {7}, {64}};

// Reads `input` in every chunking; all must agree, and the first is returned.
Outcome readAllWays(Format f, std::string_view input, ReadLimits limits = {}) {
  Outcome first = readIn(f, input, kChunkings[0], limits);
  for (size_t i = 1; i < kChunkings.size(); i++) {
    // Compares records, lines and the full error text, column included. This is what catches state
    // lost between two Feed calls, for example when a cut falls inside an escape, a number or a
    // UTF-8 sequence. The index in the message points into kChunkings.
    EXPECT_EQ(readIn(f, input, kChunkings[i], limits), first) << "chunking " << i;
  }
  return first;
}

const char* formatName(Format f) { return f == Format::Json ? "json" : "jsonl"; }

struct GoodCase {
  Format format;
  std::string input;
  std::vector<Got> want;
};

TEST(RecordReader, ReadsRecords) {
  const Format J = Format::Json, L = Format::JsonLines;
  const GoodCase cases[] = {
      {J, "[]", {}},
      {J, " \r\n\t[ \n ] \n", {}},
      {J, "\xEF\xBB\xBF[]", {}},
      {J, R"([{"question":"q","answer":"a"}])", {{1, {}, "q", "a"}}},
      {J,
       "[\n{\"id\":7,\"question\":\"q1\",\"answer\":\"a1\"},\n\n  {\"answer\":\"a2\",\n"
       "\"question\":\"q2\",\"id\":\"0012\"}\n]\n",
       {{2, 7, "q1", "a1"}, {4, 12, "q2", "a2"}}},
      {J, R"([{"id":null,"question":"","answer":""}])", {{1, {}, "", ""}}},
      {J,
       R"([{"id":9223372036854775807,"question":"q","answer":"a"}])",
       {{1, 9223372036854775807, "q", "a"}}},
      // Escapes, in the names too; a surrogate pair; raw UTF-8.
      {J,
       R"([{"\u0071uestion":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","answer":"é😀\u2028"}])",
       {{1, {}, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", "é😀\u2028"}}},
      // Other members of every type, nested, are skipped; so are their
      // names, even when they read "question" deeper down.
      {J,
       R"([{"tags":["x",{"question":1,"answer":[true,false,null]}],"n":-1.5e+3,"z":0,)"
       R"("e":{},"a":[],"question":"q","Answer":2,"answer":"a","t":true,"f":false,"x":null}])",
       {{1, {}, "q", "a"}}},
      {J, "[{\"question\":\"a\\u0000b\",\"answer\":\"\x7F\"}]", {{1, {}, "a\0b"s, "\x7F"}}},
      {L, "", {}},
      {L, "\n \n\t\r\n", {}},
      {L,
       "{\"question\":\"q1\",\"answer\":\"a1\"}\n\n{\"id\":3,\"question\":\"q2\",\"answer\":"
       "\"a2\"}",
       {{1, {}, "q1", "a1"}, {3, 3, "q2", "a2"}}},
      {L,
       "\xEF\xBB\xBF{\"question\":\"q1\",\"answer\":\"a1\"}\r\n  {\"question\":\"q2\", "
       "\"answer\":\"a2\"} \t\r\n\r\n",
       {{1, {}, "q1", "a1"}, {2, {}, "q2", "a2"}}},
  };
  for (const GoodCase& c : cases) {
    // The empty error makes a case fail if the reader delivers the right records but then refuses
    // the input.
    Outcome want{c.want, ""};
    EXPECT_EQ(readAllWays(c.format, c.input), want)
        << formatName(c.format) << " " << testing::PrintToString(c.input);
  }
}

struct BadCase {
  Format format;
  std::string input;
  std::string error;  // "line L, column C: text"
};

// Lines and columns count from 1, and the message names the place where the input first goes
// wrong. For a missing member that is the opening brace of the record; for a wrong type it is the
// first character of the value; for a repeated member it is the second name.
TEST(RecordReader, RefusesWithPosition) {
  const Format J = Format::Json, L = Format::JsonLines;
  // 27 characters, so "{" + qa + "}" takes 29. That gives the columns in the table: in "[" + "{" +
  // qa + "}" + ",]" the object spans columns 2 to 30, the comma is at 31 and the refused "]" at
  // 32.
  const std::string qa = R"("question":"q","answer":"a")";
  // In the UTF-8 cases a column is a character and not a byte: in the one with "é" before the bad
  // byte, the opening quote is at 13, the two-byte "é" at 14 and the bad byte at 15. A sequence
  // cut short is reported where it breaks off, so "\xE2\x82" followed by a quote gives column 8
  // rather than 6.
  const BadCase cases[] = {
      // The Json format's top level.
      {J, "", "line 1, column 1: the input holds no array"},
      {J, " \n ", "line 2, column 2: the input holds no array"},
      {J, "{" + qa + "}", "line 1, column 1: the top level is not an array"},
      {J, "\"x\"", "line 1, column 1: the top level is not an array"},
      {J, "[1]", "line 1, column 2: array element is not an object"},
      {J, "[{" + qa + "},]", "line 1, column 32: array element is not an object"},
      {J, "[{" + qa + "} {}]", "line 1, column 32: expected ',' or ']' after a record"},
      {J, "[]x", "line 1, column 3: text after the end of the array"},
      {J, "[] []", "line 1, column 4: text after the end of the array"},
      {J, "[", "line 1, column 2: the input ends inside the array"},
      {J, "[{" + qa + "},\n", "line 2, column 1: the input ends inside the array"},
      {J, "[{\"question\":\"q", "line 1, column 16: the input ends inside a record"},
      {J, "\xEF\xBB[]", "line 1, column 1: not valid UTF-8"},
      {J, "\xEF\xBB", "line 1, column 1: not valid UTF-8"},
      {J, "[\x80]", "line 1, column 2: array element is not an object"},
      // The JsonLines format's lines.
      {L, "[]", "line 1, column 1: the line does not hold a JSON object"},
      {L, "\xA0\x80{}", "line 1, column 1: the line does not hold a JSON object"},
      {L, "{" + qa + "}\n\n  3", "line 3, column 3: the line does not hold a JSON object"},
      {L, "{" + qa + "} {" + qa + "}", "line 1, column 31: text after the object on its line"},
      {L, "{\"question\":\"q\",\n\"answer\":\"a\"}",
       "line 1, column 17: the line ends inside its object"},
      {L, "{" + qa, "line 1, column 29: the input ends inside a record"},
      // Members of the wrong type, missing or twice.
      {J, "[{\"question\":1,\"answer\":\"a\"}]", "line 1, column 14: question is not a string"},
      {J, "[{\"question\":\"q\",\n\"answer\":null}]", "line 2, column 10: answer is not a string"},
      {L, "{\"question\":[\"q\"],\"answer\":\"a\"}", "line 1, column 13: question is not a string"},
      {L, "{\"answer\":{},\"question\":\"q\"}", "line 1, column 11: answer is not a string"},
      {L, "{\"answer\":false,\"question\":\"q\"}", "line 1, column 11: answer is not a string"},
      {J, "[\n  {\"question\":\"q\"}]", "line 2, column 3: record has no answer"},
      {L, "\n{\"answer\":\"a\",\"id\":1}", "line 2, column 1: record has no question"},
      {L, "{}", "line 1, column 1: record has no question"},
      {L, "{" + qa + ",\"question\":\"r\"}",
       "line 1, column 30: question appears twice in the record"},
      {L, "{\"id\":1,\"id\":null," + qa + "}", "line 1, column 9: id appears twice in the record"},
      // Ids.
      {L, "{\"id\":true," + qa + "}",
       "line 1, column 7: id is not an integer or a string of digits"},
      {L, "{\"id\":[1]," + qa + "}",
       "line 1, column 7: id is not an integer or a string of digits"},
      {L, "{\"id\":0," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":-1," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":1.0," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":1e3," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":9223372036854775808," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":\"\"," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":\"1 \"," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      {L, "{\"id\":\"\\u0031x\"," + qa + "}",
       "line 1, column 7: id is not an integer from 1 to 9223372036854775807"},
      // Text that is not UTF-8, in kept and in skipped strings; the column
      // counts characters.
      {L, "{\"question\":\"é\xFF\",\"answer\":\"a\"}", "line 1, column 15: not valid UTF-8"},
      {L, "{\"x\":\"\xC0\xAF\"," + qa + "}", "line 1, column 7: not valid UTF-8"},
      {L, "{\"x\":\"\xED\xA0\x80\"," + qa + "}", "line 1, column 7: not valid UTF-8"},
      {L, "{\"x\":\"\xF4\x90\x80\x80\"," + qa + "}", "line 1, column 7: not valid UTF-8"},
      {L, "{\"x\":\"\xE2\x82\"," + qa + "}", "line 1, column 8: not valid UTF-8"},
      {L, "{\"x\":\"\x80\"," + qa + "}", "line 1, column 7: not valid UTF-8"},
      {L, "{\"\xFF\":1," + qa + "}", "line 1, column 3: not valid UTF-8"},
      // Lone surrogate escapes.
      {L, "{\"question\":\"\\ud800\",\"answer\":\"a\"}",
       "line 1, column 14: lone surrogate escape \\ud800 in a string"},
      {L, "{\"question\":\"\\ud800x\",\"answer\":\"a\"}",
       "line 1, column 14: lone surrogate escape \\ud800 in a string"},
      {L, "{\"question\":\"\\uD800\\n\",\"answer\":\"a\"}",
       "line 1, column 14: lone surrogate escape \\ud800 in a string"},
      {L, "{\"question\":\"\\ud800\\ud800\",\"answer\":\"a\"}",
       "line 1, column 14: lone surrogate escape \\ud800 in a string"},
      {L, "{\"question\":\"\\udc00\",\"answer\":\"a\"}",
       "line 1, column 14: lone surrogate escape \\udc00 in a string"},
      {L, "{\"x\":[\"\\udfff\"]," + qa + "}",
       "line 1, column 8: lone surrogate escape \\udfff in a string"},
      // Invalid JSON inside a record.
      {L, "{\"question\" \"q\"}", "line 1, column 13: expected ':' after a member name"},
      {L, "{question:1}", "line 1, column 2: expected a member name in double quotes"},
      {L, "{" + qa + ",}", "line 1, column 30: expected a member name in double quotes"},
      {L, "{\"x\":[1,]," + qa + "}", "line 1, column 9: expected a value"},
      {L, "{\"x\":[1 2]}", "line 1, column 9: expected ',' or ']' in an array"},
      {L, "{\"x\":1 \"y\":2}", "line 1, column 8: expected ',' or '}' in an object"},
      {L, "{\"x\":[}", "line 1, column 7: expected a value"},
      {L, "{\"x\":{]}", "line 1, column 7: expected a member name in double quotes"},
      {L, "{\"x\":01}", "line 1, column 7: invalid number: a leading zero"},
      {L, "{\"x\":-}", "line 1, column 7: invalid number"},
      {L, "{\"x\":1.}", "line 1, column 8: invalid number"},
      {L, "{\"x\":1e}", "line 1, column 8: invalid number"},
      {L, "{\"x\":1e+}", "line 1, column 9: invalid number"},
      {L, "{\"x\":+1}", "line 1, column 6: expected a value"},
      {L, "{\"x\":tru}", "line 1, column 9: invalid literal"},
      {L, "{\"x\":nul1}", "line 1, column 9: invalid literal"},
      {L, "{\"x\":\"a\\x\"}", "line 1, column 9: invalid escape in a string"},
      {L, "{\"x\":\"\\u12g4\"}", "line 1, column 11: invalid \\u escape in a string"},
      {L, "{\"x\":\"a\tb\"}", "line 1, column 8: raw control character in a string"},
      {J, "[{\"x\":\"a\nb\"}]", "line 1, column 9: raw control character in a string"},
  };
  for (const BadCase& c : cases) {
    Outcome got = readAllWays(c.format, c.input);
    // Only the error is checked against the table. The records read before it are still compared
    // between chunkings inside readAllWays.
    EXPECT_EQ(got.error, c.error) << formatName(c.format) << " " << testing::PrintToString(c.input);
  }
}

// The records before an error are handed out; none after it.
TEST(RecordReader, RecordsBeforeAnErrorComeOut) {
  std::string in =
      "{\"question\":\"q1\",\"answer\":\"a1\"}\n{\"question\":2}\n{\"question\":\"q3\",\"answer\":"
      "\"a3\"}\n";
  // The value 2 stands at column 13, after the brace, the ten characters of the quoted name and
  // the colon. The third line is a good record, but it must not appear because reading has
  // stopped.
  Outcome want{{{1, {}, "q1", "a1"}}, "line 2, column 13: question is not a string"};
  EXPECT_EQ(readAllWays(Format::JsonLines, in), want);
}

// Asked to, the reader hands a record that is wrong in itself to the
// callback with what is wrong and where, and reads on; what breaks the
// input still stops it.
TEST(RecordReader, DeliversBadRecordsWhenAsked) {
  struct Case {
    std::string input;  // JSON Lines: the bad record on line 1, a good one on line 2
    std::string problem;
    // Expected in problem_line and problem_column. They follow the same rules as the positions in
    // the strict error messages.
    uint64_t line, column;
  };
  const std::vector<Case> cases = {
      {R"({"question":"q"})", "record has no answer", 1, 1},
      {R"({"answer":"a"})", "record has no question", 1, 1},
      {R"({"question":5,"answer":"a"})", "question is not a string", 1, 13},
      {R"({"question":"q","answer":{"x":[1]}})", "answer is not a string", 1, 26},
      {R"({"question":"q","answer":null})", "answer is not a string", 1, 26},
      {R"({"id":"x1","question":"q","answer":"a"})",
       "id is not an integer from 1 to 9223372036854775807", 1, 7},
      {R"({"id":[],"question":"q","answer":"a"})", "id is not an integer or a string of digits", 1,
       7},
      {R"({"question":"q","answer":"a","question":"r"})", "question appears twice in the record", 1,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<Record> got;
    ReadLimits limits;
    // The one setting changed from the defaults; the size and depth limits still apply.
    limits.deliver_bad_records = true;
    RecordReader r(
        Format::JsonLines,
        [&](Record& rec) {
          // Copies the whole Record, problem fields included, so that it can be checked after
          // reading has ended.
          got.push_back(rec);
          return core::Error{};
        },
        limits);
    // An Error that converts to false means success, so a bad record must not surface as an error
    // from Feed or Finish in this mode.
    ASSERT_FALSE(r.Feed(c.input + "\n" + R"({"question":"q2","answer":"a2"})" + "\n"));
    ASSERT_FALSE(r.Finish());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].problem, c.problem);
    EXPECT_EQ(got[0].problem_line, c.line);
    EXPECT_EQ(got[0].problem_column, c.column);
    // Nothing of the first record's problem may carry over into the good one that follows it.
    EXPECT_EQ(got[1].problem, "");
    EXPECT_EQ(got[1].question, "q2");
    // Without the option the same input stops at the same place.
    Outcome strict = readIn(Format::JsonLines, c.input, {7});
    // Builds the strict message out of the same parts, which ties the two modes together: the text
    // and position delivered with a record must be those that would otherwise have stopped the
    // reader.
    EXPECT_EQ(strict.error, "line " + std::to_string(c.line) + ", column " +
                                std::to_string(c.column) + ": " + c.problem);
  }
  // Broken syntax stops the reader even so.
  ReadLimits limits;
  limits.deliver_bad_records = true;
  int n = 0;
  RecordReader r(
      Format::JsonLines,
      [&](Record&) {
        n++;
        return core::Error{};
      },
      limits);
  // The first object is still open when its line ends, so there is no whole record to deliver. The
  // "{}" on the next line must not be reached either: on its own it would be a record with no
  // question, and n would become 1.
  EXPECT_TRUE(r.Feed("{\"question\":\"q\",\"answer\":\"a\"\n{}\n"));
  EXPECT_EQ(n, 0);
}

TEST(RecordReader, Limits) {
  struct Case {
    std::string input;
    ReadLimits limits;
    std::string error;
  };
  const std::string rec = R"({"question":"q","answer":"a"})";  // 29 bytes
  const Case cases[] = {
      {"[" + rec + "]", {29, 64}, ""},
      {"[" + rec + "]",
       {28, 64},
       "line 1, column 30: record too long: more than 28 bytes from line 1"},
      {"[\n" + rec + ",\n{\"x\":\"" + std::string(40, 'y') + "\"," +
           R"("question":"q","answer":"a"})" + "]",
       {40, 64},
       "line 3, column 41: record too long: more than 40 bytes from line 3"},
      {"[{\"x\":[[{}]]," + rec.substr(1) + "]", {1000, 4}, ""},
      {"[{\"x\":[[{\"y\":[]}]]," + rec.substr(1) + "]",
       {1000, 4},
       "line 1, column 14: nesting deeper than 4 levels"},
  };
  for (const Case& c : cases) {
    Outcome got = readAllWays(Format::Json, c.input, c.limits);
    EXPECT_EQ(got.error, c.error) << c.input;
  }
  // The default depth: 64 levels with the record's own object.
  auto nested = [](size_t levels) {
    // The record's own object is the first level, so levels - 1 brackets make up the rest.
    return "[{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"question":"q","answer":"a"}])";
  };
  EXPECT_EQ(readAllWays(Format::Json, nested(64)).error, "");
  // nested(65) has 64 brackets starting at column 7, so the one that opens level 65 is at column 7
  // + 63 = 70. The unclosed input below fails on the same bracket.
  EXPECT_EQ(readAllWays(Format::Json, nested(65)).error,
            "line 1, column 70: nesting deeper than 64 levels");
  // Deep input cannot reach the call stack: a million open brackets fail
  // at the limit.
  EXPECT_EQ(readAllWays(Format::Json, "[{\"x\":" + std::string(1 << 20, '[')).error,
            "line 1, column 70: nesting deeper than 64 levels");
}

// A callback's error stops the reader and comes back as it is, then on
// every later call.
TEST(RecordReader, CallbackErrorStops) {
  const core::Error stop = core::Error::New("stop here");
  int calls = 0;
  // The callback accepts q1 and fails on q2. Both are in one piece with q3, so the reader has to
  // stop in the middle of a Feed.
  RecordReader r(Format::JsonLines, [&](Record& rec) {
    calls++;
    return rec.question == "q2" ? stop : core::Error{};
  });
  std::string in;
  for (int i = 1; i <= 3; i++) {
    in += "{\"question\":\"q" + std::to_string(i) + "\",\"answer\":\"a\"}\n";
  }
  EXPECT_EQ(r.Feed(in), stop);
  // Two calls mean that q3 was dropped, though its bytes had already been handed over.
  EXPECT_EQ(calls, 2);
  // A well-formed record after the error must not be read; the count checked below stays at 2.
  EXPECT_EQ(r.Feed("{\"question\":\"q4\",\"answer\":\"a\"}\n"), stop);
  EXPECT_EQ(r.Finish(), stop);
  EXPECT_EQ(calls, 2);
  // Positions of input errors count from 1, so 0 tells a caller that the error came from the
  // callback and not from a place in the input.
  EXPECT_EQ(r.ErrorLine(), 0u);
}

// The texts may be moved out of the record; the next one starts empty.
TEST(RecordReader, CallbackMayMoveTexts) {
  std::vector<std::string> questions;
  RecordReader r(Format::Json, [&](Record& rec) {
    // A moved-from string holds an unspecified value, so the reader has to reset it before filling
    // in the next record. The second question is shorter than the first, so anything left over
    // would show in the result.
    questions.push_back(std::move(rec.question));
    return core::Error{};
  });
  ASSERT_TRUE(
      r.Feed(R"([{"question":"long question","answer":"a"},{"question":"b","answer":"c"}])").Ok());
  ASSERT_TRUE(r.Finish().Ok());
  EXPECT_EQ(questions, (std::vector<std::string>{"long question", "b"}));
}

TEST(RecordReader, ErrorParts) {
  RecordReader r(Format::JsonLines, [](Record&) { return core::Error{}; });
  core::Error e = r.Feed("\n  {\"question\":1}");
  EXPECT_TRUE(e.Is(ErrRecords));
  EXPECT_EQ(r.ErrorLine(), 2u);
  EXPECT_EQ(r.ErrorColumn(), 15u);
  EXPECT_EQ(r.ErrorText(), "question is not a string");
  // Once failed, the reader returns the same error whatever it is given, and Finish does so too.
  EXPECT_EQ(r.Feed("{}"), e);
  EXPECT_EQ(r.Finish(), e);
}

TEST(PairWriter, WritesExactly) {
  struct Case {
    Format format;
    std::vector<std::tuple<int64_t, std::string, std::string>> pairs;
    std::string want;
  };
  // Compared byte for byte, so the layout itself is fixed here: one record per line in both
  // formats, with the Json brackets on lines of their own. Without pairs Json still yields a valid
  // empty array, while JsonLines yields nothing. In the last case the three bytes "\xED\xA0\x80"
  // would encode a surrogate, which UTF-8 forbids, so each becomes its own U+FFFD.
  const Case cases[] = {
      {Format::Json, {}, "[\n]\n"},
      {Format::JsonLines, {}, ""},
      {Format::Json, {{1, "q", "a"}}, "[\n{\"id\":1,\"question\":\"q\",\"answer\":\"a\"}\n]\n"},
      {Format::Json,
       {{1, "q", "a"}, {9223372036854775807, "", ""}},
       "[\n{\"id\":1,\"question\":\"q\",\"answer\":\"a\"},\n"
       "{\"id\":9223372036854775807,\"question\":\"\",\"answer\":\"\"}\n]\n"},
      {Format::JsonLines,
       {{1, "q", "a"}, {2, "r", "b"}},
       "{\"id\":1,\"question\":\"q\",\"answer\":\"a\"}\n{\"id\":2,\"question\":\"r\",\"answer\":"
       "\"b\"}\n"},
      // Quote, backslash and the control characters escaped; "/", "<", DEL's
      // neighbours, non-ASCII and characters outside the BMP raw.
      {Format::JsonLines,
       {{3, "\"\\/<>&\b\f\n\r\t\x01\x1f\x7f~",
         "\xC2\x80\xC2\x9F\xC2\xA0\u2027\u2028\u2029\u202a😀e\u0301"}},
       "{\"id\":3,\"question\":\"\\\"\\\\/<>&\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f~\","
       "\"answer\":\"\\u0080\\u009f\xC2\xA0\u2027\\u2028\\u2029\u202a😀e\u0301\"}\n"},
      {Format::JsonLines,
       {{4, "a\0b"s, ""}},
       "{\"id\":4,\"question\":\"a\\u0000b\",\"answer\":\"\"}\n"},
      // Bytes that start no valid sequence become U+FFFD, one each.
      {Format::JsonLines,
       {{5, "a\xFF\xC3", "\xED\xA0\x80"}},
       "{\"id\":5,\"question\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"answer\":"
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh writer, because a writer remembers whether it has already written a
    // pair.
    PairWriter w(c.format);
    std::string out;
    for (const auto& [id, q, a] : c.pairs) w.Add(out, id, q, a);
    w.Finish(out);
    EXPECT_EQ(out, c.want);
  }
}

// Random awkward texts: pieces that need escapes, line ends of every kind,
// non-ASCII of every length, and one text of a mebibyte.
std::string awkwardText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "\"",     "\\",         "\r",      "\n",       "\r\n",
      "\t",     "\u2028",     "\u2029",  "😀",       "e\u0301",
      "é",      "日本",       "\x7F",    "\xC2\x85", std::string(1, '\0'),
      "\x1B",   "/",          "\\u0041", " ",        "plain words ",
      "{}[],:", "\U0010FFFF", "\uFFFD",  "\uFEFF"};
  std::string s;
  // From 0 to 11 pieces, so empty texts occur too.
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; i++) s += pieces[rng() % pieces.size()];
  return s;
}

// Writes `pairs` in format `f` and reads the output back in each chunking:
// the same pairs come back, one per line.
void expectRoundTrip(Format f, const std::vector<Got>& pairs,
                     const std::vector<std::vector<size_t>>& chunkings) {
  PairWriter w(f);
  std::string out;
  // Every pair must have an id here, since it is dereferenced unchecked. The texts must be valid
  // UTF-8, or the writer would replace bytes and the comparison would fail.
  for (const Got& p : pairs) w.Add(out, *p.id, p.question, p.answer);
  w.Finish(out);
  for (const auto& sizes : chunkings) {
    Outcome got = readIn(f, out, sizes);
    ASSERT_EQ(got.error, "") << formatName(f);
    // An ASSERT because the loop below indexes got.records by the positions in pairs.
    ASSERT_EQ(got.records.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
      Got want = pairs[i];
      want.line = f == Format::Json ? i + 2 : i + 1;
      ASSERT_EQ(got.records[i], want) << formatName(f) << " record " << i;
    }
  }
}

// Chunkings of random sizes, from 1 byte up to 2^(max_bits-1) bytes.
std::vector<std::vector<size_t>> randomChunkings(std::mt19937& rng, int count, int max_bits) {
  std::vector<std::vector<size_t>> chunkings;
  for (int k = 0; k < count; k++) {
    std::vector<size_t> sizes;
    // The exponent is drawn first, which makes small pieces as common as large ones: with max_bits
    // 10 it is 0 to 9, and the size 1 to 512. max_bits must be at least 1, as it is a divisor. An
    // input longer than the 4000 sizes goes on with the last one.
    for (int j = 0; j < 4000; j++) sizes.push_back(1 + rng() % (size_t{1} << (rng() % max_bits)));
    chunkings.push_back(sizes);
  }
  return chunkings;
}

TEST(RecordRoundTrip, RandomPairsInRandomChunkings) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 rng(20240611);
  std::vector<Got> pairs;
  for (int i = 0; i < 300; i++) {
    // The id is at least 1, which the reader demands, and below 2^53. As i stays under 2^20, it
    // fills only the bits the shift left free, and no two ids are equal.
    pairs.push_back({0, int64_t{1} + (static_cast<int64_t>(rng()) << 20) + i, awkwardText(rng),
                     awkwardText(rng)});
  }
  auto chunkings = randomChunkings(rng, 4, 10);
  chunkings.insert(chunkings.end(), {{1}, {2}, {3}, {4096}, {size_t(-1)}});
  for (Format f : {Format::Json, Format::JsonLines}) expectRoundTrip(f, pairs, chunkings);
}

// Texts of a mebibyte, between small ones, in chunks from 1 byte to 64 KiB.
TEST(RecordRoundTrip, LargeTexts) {
  std::mt19937 rng(7);
  // The "x" added each round makes the text grow even when awkwardText returns nothing, so the
  // loop below ends.
  std::string big;
  while (big.size() < (1 << 20)) big += awkwardText(rng) + "x";
  // The small pairs around the big ones show whether the reader recovers its state after a large
  // text. readIn runs with default limits here, so those must admit a record of more than a
  // mebibyte.
  std::vector<Got> pairs = {{0, 1, "small", "pair"},
                            {0, 9223372036854775807, "big", big},
                            {0, 2, big, ""},
                            {0, 3, awkwardText(rng), awkwardText(rng)}};
  // With 17 the exponent reaches 16, so a piece has at most 65536 bytes.
  auto chunkings = randomChunkings(rng, 2, 17);
  chunkings.insert(chunkings.end(), {{4096}, {1 << 20}, {size_t(-1)}});
  for (Format f : {Format::Json, Format::JsonLines}) expectRoundTrip(f, pairs, chunkings);
}

}  // namespace
}  // namespace veldrin::json
