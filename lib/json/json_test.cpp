/*
 * Checks the JSON scanner, reader and writer against tables of inputs and expected answers, with
 * refusals expected as statuses or error values. The scanner tables go through two helpers, one
 * feeding the input whole and one a byte at a time, and both results must equal the same expected
 * Outcome. The reader tests look at the string or the error ReadStringMember returns, and the
 * writer test also sends its output back through that reader. Each test builds its own scanner and
 * results, so the tests may run in any order.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace veldrin::json {
namespace {

using namespace std::string_literals;

// The status as text, so that a failed comparison shows a word instead of the number behind the
// enumerator.
const char* name(Scan s) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when Scan gains one.
  switch (s) {
    case Scan::NeedMore:
      return "NeedMore";
    case Scan::Complete:
      return "Complete";
    case Scan::Invalid:
      return "Invalid";
    case Scan::TooLarge:
      return "TooLarge";
  }
  // Reached only for a value that is none of the enumerators; it also keeps the function from
  // running off its end.
  return "?";
}

// What a scanner said once all of the input was fed, what it said at Finish,
// and the value's text.
struct Outcome {
  // Strings rather than the `const char*` that name() returns: the defaulted comparison below then
  // compares characters, where pointers would compare addresses.
  std::string fed;
  std::string finished;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// googletest prints a mismatched Outcome with this, for example "NeedMore/Complete text=12". It
// finds the operator through the argument's namespace, so it has to stay in the same one as
// Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.fed << "/" << o.finished << " text=" << o.text;
}

// Gives the scanner the whole input in one chunk. The status is taken before Finish as well as
// after it, because Finish turns NeedMore into a verdict: "12" is still open once fed and Complete
// once finished.
Outcome scanWhole(std::string_view input, size_t limit) {
  FirstValue v(limit);
  Outcome o;
  o.fed = name(v.Feed(input));
  o.finished = name(v.Finish());
  // Copies the characters the view refers to, since the Outcome outlives the scanner.
  o.text = v.Text();
  return o;
}

// Puts a chunk boundary between every two bytes, inside escapes, numbers and words such as "true",
// so whatever the scanner must remember from one Feed to the next is put to use.
Outcome scanByteByByte(std::string_view input, size_t limit) {
  FirstValue v(limit);
  // Empty input makes no call to Feed, so the status of a fresh scanner, NeedMore, stands in for
  // the result of one.
  Scan last = v.Status();
  // The loop goes on after a verdict: for "nullx" the second "l" gives Complete, and feeding "x"
  // must return Complete again. Each view covers the loop variable and holds good for that one
  // call, which is enough because the scanner keeps its bytes in a string of its own.
  for (char c : input) last = v.Feed(std::string_view(&c, 1));
  Outcome o;
  o.fed = name(last);
  o.finished = name(v.Finish());
  o.text = v.Text();
  return o;
}

// Balanced brackets around nothing: nested(2) is "[[]]". The depth is the number of opening
// brackets, the quantity kMaxDepth bounds.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The two status columns differ only where the first is NeedMore, since a verdict reached while
// feeding must survive Finish. In `{"a":[1,2}]}` the first "}" meets an open "[", so the verdict
// is Invalid there and the well-matched rest cannot change it.
TEST(FirstValue, WholeAndByteByByteAgree) {
  struct Case {
    std::string input;
    const char* fed;       // the status once everything is fed
    const char* finished;  // the status after Finish
    std::string text;      // the value's text when Complete
  } cases[] = {
      {R"({"question":"hi"})", "Complete", "Complete", R"({"question":"hi"})"},
      {" \t\r\n"s + R"({"a":[1,{"b":"]}[{"}],"c":"\"}\\"}  tail)", "Complete", "Complete",
       R"({"a":[1,{"b":"]}[{"}],"c":"\"}\\"})"},  // brackets and quotes in strings
      {R"({"a":{}}{"b":)", "Complete", "Complete", R"({"a":{}})"},  // what follows is not read
      {R"({ "\"}" : [ ] , "b" : { } }x)", "Complete", "Complete", R"({ "\"}" : [ ] , "b" : { } })"},
      {"{\"a\":[]}]]\x01\xff garbage", "Complete", "Complete", R"({"a":[]})"},
      {R"([1,"]",[true]] x)", "Complete", "Complete", R"([1,"]",[true]])"},
      {R"("str\"}"rest)", "Complete", "Complete", R"("str\"}")"},
      {"\"\xff\xc0\x80\"", "Complete", "Complete", "\"\xff\xc0\x80\""},  // the reader's to mend
      {"nullx", "Complete", "Complete", "null"},
      {"true", "Complete", "Complete", "true"},
      {"-0.5e+3]", "Complete", "Complete", "-0.5e+3"},
      {"12 ", "Complete", "Complete", "12"},
      {"12", "NeedMore", "Complete", "12"},  // a number may go on until the input ends
      {"1.5E3", "NeedMore", "Complete", "1.5E3"},
      {"01", "Complete", "Complete", "0"},  // the number 0 ended at the "1"
      {nested(kMaxDepth), "Complete", "Complete", nested(kMaxDepth)},
      // Incomplete: only the end of the input makes it Invalid.
      {R"({"a":[1,)", "NeedMore", "Invalid", ""},
      {"[1", "NeedMore", "Invalid", ""},
      {R"({"a":"x\"})", "NeedMore", "Invalid", ""},
      {"", "NeedMore", "Invalid", ""},
      {" \n ", "NeedMore", "Invalid", ""},
      {"tru", "NeedMore", "Invalid", ""},
      {"1.", "NeedMore", "Invalid", ""},
      {"-", "NeedMore", "Invalid", ""},
      {"1e+", "NeedMore", "Invalid", ""},
      {R"("\u12)", "NeedMore", "Invalid", ""},
      // Invalid at the byte that makes it so, whatever follows.
      {R"({"a":[1,2}]})", "Invalid", "Invalid", ""},
      {R"([{]})", "Invalid", "Invalid", ""},
      {R"({"a":1])", "Invalid", "Invalid", ""},
      {R"({"a" 1})", "Invalid", "Invalid", ""},
      {R"({a:1})", "Invalid", "Invalid", ""},
      {R"({"a":1,})", "Invalid", "Invalid", ""},
      {R"([1,])", "Invalid", "Invalid", ""},
      {R"({"a":01})", "Invalid", "Invalid", ""},
      {"{\"a\":\"\x1f\"}", "Invalid", "Invalid", ""},
      {R"("\x")", "Invalid", "Invalid", ""},
      {R"("\u12g4")", "Invalid", "Invalid", ""},
      {"trUe", "Invalid", "Invalid", ""},
      {"+1", "Invalid", "Invalid", ""},
      {".5", "Invalid", "Invalid", ""},
      {"1.e3", "Invalid", "Invalid", ""},
      {"]", "Invalid", "Invalid", ""},
      {std::string(kMaxDepth + 1, '['), "Invalid", "Invalid", ""},
      {std::string(100000, '['), "Invalid", "Invalid", ""},
  };
  for (const auto& c : cases) {
    Outcome want{c.fed, c.finished, c.text};
    // The label is cut to 60 bytes because some inputs are thousands of brackets long.
    EXPECT_EQ(scanWhole(c.input, kMaxValueBytes), want) << c.input.substr(0, 60);
    EXPECT_EQ(scanByteByByte(c.input, kMaxValueBytes), want) << c.input.substr(0, 60);
  }
}

// The limit counts the stream from its first byte through the value's last:
// leading white space included, what follows the value not.
TEST(FirstValue, LimitCountsThroughTheValuesLastByte) {
  // All rows run with a limit of 8. "12345678]" is Complete because byte 9 ends the number, while
  // "12345678.5" is TooLarge because byte 9 continues it. "[1,2,3,]" is exactly 8 bytes long and
  // breaks the grammar at the last of them, so it is Invalid and not TooLarge.
  struct Case {
    const char* input;
    const char* fed;
    const char* finished;
    const char* text;
  } cases[] = {
      {R"({"a":12})", "Complete", "Complete", R"({"a":12})"},  // 8 bytes: exactly the limit
      {R"({"a":123})", "TooLarge", "TooLarge", ""},
      {R"({"a":12}and more)", "Complete", "Complete", R"({"a":12})"},
      {R"( {"a":1})", "Complete", "Complete", R"({"a":1})"},
      {R"(  {"a":1})", "TooLarge", "TooLarge", ""},  // white space counts
      {"         ", "TooLarge", "TooLarge", ""},
      {R"("abcdef")", "Complete", "Complete", R"("abcdef")"},
      {R"("abcdefg")", "TooLarge", "TooLarge", ""},
      {"12345678]", "Complete", "Complete", "12345678"},  // the byte ending a number is not counted
      {"12345678", "NeedMore", "Complete", "12345678"},
      {"123456789", "TooLarge", "TooLarge", ""},
      {"12345678.5", "TooLarge", "TooLarge", ""},  // byte 9 goes on with the number
      {"1234567.", "NeedMore", "Invalid", ""},
      {"[1,2,3,4,", "TooLarge", "TooLarge", ""},  // still open at byte 9
      {"[1,2,3,]", "Invalid", "Invalid", ""},
  };
  for (const auto& c : cases) {
    Outcome want{c.fed, c.finished, c.text};
    EXPECT_EQ(scanWhole(c.input, 8), want) << c.input;
    EXPECT_EQ(scanByteByByte(c.input, 8), want) << c.input;
  }
}

TEST(FirstValue, DefaultLimitIsTenMebibytes) {
  // Two quotes and kMaxValueBytes - 2 letters make a value of exactly the limit.
  std::string value = "\"" + std::string(kMaxValueBytes - 2, 'a') + "\"";
  FirstValue exact;
  EXPECT_EQ(exact.Feed(value), Scan::Complete);
  // The size is written out as a number so that a change of kMaxValueBytes fails here; the input
  // above would simply grow or shrink with the constant.
  EXPECT_EQ(exact.Text().size(), 10485760u);
  FirstValue over;
  // One more letter moves the closing quote to byte limit + 1, so the string is still open when
  // the limit is used up.
  value.insert(1, "a");
  EXPECT_EQ(over.Feed(value), Scan::TooLarge);
  EXPECT_EQ(over.Text(), "");
}

TEST(FirstValue, FinalStatusIgnoresLaterChunks) {
  FirstValue v;
  EXPECT_EQ(v.Feed(R"(  {"a":)"), Scan::NeedMore);
  // The verdict falls in the middle of this chunk, at the "}" that closes the object opened in the
  // previous one. The second object after it must not reach Text().
  EXPECT_EQ(v.Feed(R"([1]} {"b":2})"), Scan::Complete);
  // These brackets would be a syntax error if they were scanned, so Complete shows that they were
  // ignored.
  EXPECT_EQ(v.Feed("]]]"), Scan::Complete);
  EXPECT_EQ(v.Finish(), Scan::Complete);
  EXPECT_EQ(v.Text(), R"({"a":[1]})");
}

// Being a std::string, it can be joined with + in the tables. Malformed raw UTF-8 is expected to
// give one of these per byte, not one per broken sequence: the two bytes E2 82 give two.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Rows with several matching members fix how they combine: "a" then null stays "a", and 2 then "a"
// is still ErrType, so a later string does not undo a type failure. `{"question":1,}` is ErrSyntax
// although the refused number comes first, so the reader must hold the type failure back until the
// whole text is checked.
TEST(ReadStringMember, Members) {
  struct Case {
    // A std::string because one row holds a NUL byte, at which a C string would end; the `s`
    // suffix on that row keeps the bytes after it.
    std::string text;
    std::string want;  // when err is empty
    // An empty Error converts to false and marks a row that must succeed, so rows without a third
    // entry are checked by their text.
    core::Error err = {};
  } cases[] = {
      {R"({"question":"hi"})", "hi"},
      {R"( { "question" : "hi" } )", "hi"},
      {R"({"Question":"a"})", "a"},
      {R"({"QUESTION":"a"})", "a"},
      {R"({"qUeStIoN":"a"})", "a"},
      {R"({"que\u017Ftion":"a"})", "a"},     // long s, escaped
      {"{\"QUE\xC5\xBFTION\":\"a\"}", "a"},  // and raw
      {R"({"\u0071uestion":"a"})", "a"},
      {R"({"quest\u0131on":"a"})", ""},  // dotless i folds to nothing in ASCII
      {R"({"qu\u00e9stion":"a"})", ""},
      {R"({"questio":"a","questions":"b","question ":"c"})", ""},
      {R"({"question":"a","QUESTION":"b"})", "b"},  // the last in document order
      {R"({"QUESTION":"b","question":"a"})", "a"},
      {R"({"question":"a","question":"b"})", "b"},
      {R"({"question":"a","question":null})", "a"},
      {R"({"question":null,"Question":"a","x":1})", "a"},
      {R"({"question":null})", ""},
      {"{}", ""},
      {"null", ""},
      {" null\n", ""},
      {R"({"a":1,"b":[true,false,null,{"c":"d"},[]],"d":{"e":{}},"f":-1.5e3,"question":"q","g":"\u00e9"})",
       "q"},
      // Refused types.
      {"[]", "", ErrType},
      {R"([{"question":"a"}])", "", ErrType},
      {R"("str")", "", ErrType},
      {"1", "", ErrType},
      {"true", "", ErrType},
      {"false", "", ErrType},
      {R"({"question":1})", "", ErrType},
      {R"({"question":true})", "", ErrType},
      {R"({"question":{}})", "", ErrType},
      {R"({"question":[]})", "", ErrType},
      {R"({"question":"a","question":2})", "", ErrType},
      {R"({"question":2,"question":"a"})", "", ErrType},
      {R"({"QUESTION":false,"question":"a"})", "", ErrType},
      // Not JSON, or not one value; checked before any type is refused.
      {"", "", ErrSyntax},
      {"  ", "", ErrSyntax},
      {"{", "", ErrSyntax},
      {R"({"question":"hi")", "", ErrSyntax},
      {R"({"question":"hi"}x)", "", ErrSyntax},
      {R"({"question":"hi"} {})", "", ErrSyntax},
      {R"({"question" "hi"})", "", ErrSyntax},
      {R"({question:"hi"})", "", ErrSyntax},
      {R"({'question':'hi'})", "", ErrSyntax},
      {R"({"question":"hi",})", "", ErrSyntax},
      {R"({"question":1,})", "", ErrSyntax},
      {"nul", "", ErrSyntax},
      {"nulll", "", ErrSyntax},
      {R"({"question":nul})", "", ErrSyntax},
      {R"({"a":tru,"question":"q"})", "", ErrSyntax},
      {R"({"a":[1,],"question":"q"})", "", ErrSyntax},
      {R"({"a":{"b"},"question":"q"})", "", ErrSyntax},
      {R"({"a":[1}],"question":"q"})", "", ErrSyntax},
      {R"({"a":"\q","question":"q"})", "", ErrSyntax},
      {"{\"a\":\"\x01\",\"question\":\"q\"}", "", ErrSyntax},
      {"{\"question\":\"a\tb\"}", "", ErrSyntax},  // raw control characters
      {"{\"question\":\"\x1f\"}", "", ErrSyntax},
      {"{\"question\":\"\x00\"}"s, "", ErrSyntax},
      {"{\"question\":\"a\x7f\"}", "a\x7f"},  // DEL is no control character here
  };
  for (const auto& c : cases) {
    auto got = ReadStringMember(c.text, "question");
    if (c.err) {
      EXPECT_EQ(got.error(), c.err) << c.text << ": " << got.error().Message();
    } else {
      // A failed result is turned into an "error: ..." text, which no row expects. The failure
      // then shows its message, a result without a value is not dereferenced, and the loop goes on
      // to the next row.
      EXPECT_EQ(got.Ok() ? *got : "error: " + got.error().Message(), c.want) << c.text;
    }
  }
}

// Folding has to work on both sides: the Kelvin sign stands in the document in the first rows and
// in the requested name in the third. That name is written as two adjacent literals because "e" is
// a hexadecimal digit and would otherwise be read as part of the \xAA escape.
TEST(ReadStringMember, FoldingOfOtherNames) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  } cases[] = {
      {R"({"\u212Aey":"v"})", "key", "v"},  // Kelvin sign
      {R"({"\u212Aey":"v"})", "KEY", "v"},
      {R"({"key":"v"})",
       "\xE2\x84\xAA"
       "ey",
       "v"},
      {R"({"SS":"v"})", "\xC5\xBF\xC5\xBF", "v"},
      {R"({"\u00e9":"v"})", "\xC3\xA9", "v"},
      {R"({"\u00c9":"v"})", "\xC3\xA9", ""},  // other non-ASCII: as they are
      {R"({"\ufffd":"v"})", "\xff", ""},      // an invalid byte of the name matches nothing
  };
  for (const auto& c : cases) {
    auto got = ReadStringMember(c.text, c.name);
    // ASSERT rather than EXPECT, since the next line dereferences the result; a failure ends the
    // test and leaves the remaining rows unchecked.
    ASSERT_TRUE(got.Ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " " << c.name;
  }
}

TEST(ReadStringMember, StringsAreDecoded) {
  struct Case {
    std::string body;  // between the quotes of {"question":"..."}
    std::string want;
  } cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", kR + "x"},  // lone high
      {R"(\ud83d)", kR},
      {R"(\ude00\ud83d)", kR + kR},   // lone low, then lone high
      {R"(\ud83d\u0041)", kR + "A"},  // the escape after it stands alone
      {R"(\ud83d\ue000)", kR + "\xEE\x80\x80"},
      {R"(\ud83d\ud83d\ude00)", kR + "\xF0\x9F\x98\x80"},
      {R"(\ud83d\n)", kR + "\n"},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9", "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9"},
      {"\xC0\x80", kR + kR},                    // overlong
      {"\xE0\x9F\xBF", kR + kR + kR},           // overlong
      {"\xF0\x8F\xBF\xBF", kR + kR + kR + kR},  // overlong
      {"\xED\xA0\x80", kR + kR + kR},           // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kR + kR + kR + kR},
      {"\xE2\x82", kR + kR},  // truncated
      {"\xE2\x82x", kR + kR + "x"},
      {"\xF0\x9F\x98", kR + kR + kR},
      {"\x80\xBFx\xFF\xFE", kR + kR + "x" + kR + kR},
  };
  for (const auto& c : cases) {
    auto got = ReadStringMember(R"({"question":")" + c.body + "\"}", "question");
    ASSERT_TRUE(got.Ok()) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // Names are decoded the same way before they are compared.
  auto got = ReadStringMember("{\"q\xFF\":\"a\",\"q\\ud800\":\"b\"}", "q\xEF\xBF\xBD");
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "b");

  for (const char* bad : {R"(\x)", R"(\')", R"(\U0041)", R"(\u12)", R"(\u12g4)", R"(\ud83d\u12)",
                          R"(\ud83d\x)", "\\"}) {
    EXPECT_EQ(ReadStringMember(R"({"question":")" + std::string(bad) + "\"}", "question").error(),
              ErrSyntax)
        << bad;
  }
}

// Each number is tried twice: as a member the reader skips, which must be checked all the same,
// and as the whole text.
TEST(ReadStringMember, Numbers) {
  struct Case {
    const char* number;
    bool valid;
  } cases[] = {
      {"0", true},         {"-0", true},   {"1e5", true},  {"1.5E-3", true}, {"-12.25e+10", true},
      {"1E0", true},       {"0.0", true},  {"10", true},   {"01", false},    {"-01", false},
      {"+1", false},       {".5", false},  {"1.", false},  {"1e", false},    {"1e+", false},
      {"1.e5", false},     {"-", false},   {"-a", false},  {"--1", false},   {"0x1", false},
      {"Infinity", false}, {"NaN", false}, {"1 2", false},
  };
  for (const auto& c : cases) {
    std::string member = std::string(R"({"n":)") + c.number + R"(,"question":"q"})";
    auto got = ReadStringMember(member, "question");
    EXPECT_EQ(got.Ok(), c.valid) << member;
    if (!c.valid) EXPECT_EQ(got.error(), ErrSyntax) << member;
    // A well-formed number is refused at the top level for its type, a malformed one for its
    // syntax. "01" is ErrSyntax here, whereas FirstValue takes the "0" as a complete value and
    // leaves the "1" unread.
    EXPECT_EQ(ReadStringMember(c.number, "question").error(), c.valid ? ErrType : ErrSyntax)
        << c.number;
  }
}

TEST(ReadStringMember, NestingIsBounded) {
  EXPECT_EQ(ReadStringMember(std::string(100000, '['), "question").error(), ErrSyntax);
  // Unlike the unclosed brackets above, this text is balanced, so its depth is the one reason left
  // to refuse it.
  EXPECT_EQ(ReadStringMember(nested(100000), "question").error(), ErrSyntax);
  // ErrType is the sign that the depth was accepted: the reader got through the whole text and
  // then refused an array at the top level. One level more gives ErrSyntax, as there is no
  // separate error for depth.
  EXPECT_EQ(ReadStringMember(nested(kMaxDepth), "question").error(), ErrType);
  EXPECT_EQ(ReadStringMember(nested(kMaxDepth + 1), "question").error(), ErrSyntax);
  // The top-level object is one level: a member holds at most kMaxDepth - 1.
  auto member = [](size_t depth) { return R"({"a":)" + nested(depth) + R"(,"question":"q"})"; };
  // 9,999 arrays inside the object make 10,000 levels, the most allowed; the next line adds one
  // more.
  EXPECT_TRUE(ReadStringMember(member(kMaxDepth - 1), "question").Ok());
  EXPECT_EQ(ReadStringMember(member(kMaxDepth), "question").error(), ErrSyntax);
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The row with E2 80 A7, E2 80 AA and E2 82 AC holds
// close neighbours that must be copied as they are, so the writer has to compare all three bytes.
TEST(Write, EscapesAndRoundTrips) {
  struct Case {
    std::string value;
    std::string want;  // the quoted form
  } cases[] = {
      {"", R"("")"},
      {"hi", R"("hi")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},  // DEL as it is
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC", "\"\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Starts with a byte of its own to show that AppendQuoted adds to the string and does not
    // replace it.
    std::string out = "x";
    AppendQuoted(out, c.value);
    EXPECT_EQ(out, "x" + c.want) << c.value;
    std::string object = WriteStringMemberObject("question", c.value);
    EXPECT_EQ(object, R"({"question":)" + c.want + "}");
    auto back = ReadStringMember(object, "question");
    ASSERT_TRUE(back.Ok()) << object;
    EXPECT_EQ(*back, c.value);
  }
  // The member's name is quoted by the same rules as its value.
  EXPECT_EQ(WriteStringMemberObject("a<\"", "b"), R"({"a\u003c\"":"b"})");
}

}  // namespace
}  // namespace veldrin::json
