// The template language: actions, values, built-ins, and its errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/tmpl/test_util.hpp"

namespace veldrin::tmpl {
namespace {

using testing::Render;

// Checks the template language from the outside: source and data go in, and the output or the
// error message is compared. Most tests walk a table against the one data map built here, whose
// entries cover the value kinds, the empty ones among them. Successful runs compare the whole
// output, while errors are matched by a part or a prefix of the message. The later tests look
// below the syntax, at field lookup across record types, at how maps and records are built, and at
// who keeps viewed text alive.
Value Data() {
  // Both items share this one record type, made at the first call and kept for the later ones.
  static const auto kPair = RecordType::New({"ID", "Question", "Answer"});
  return Value::Map{
      {"Year", int64_t{2026}},
      {"Name", "Ann"},
      {"Empty", ""},
      {"Zero", 0},
      {"F", 2.5},
      {"T", true},
      {"False", false},
      {"Items", Value::List{kPair->Make({1, "Q1", "A1"}), kPair->Make({2, "Q2", "A2"})}},
      {"None", Value::List{}},
      {"Params", Value::Record{{"Page", 2}, {"PageSize", 10}, {"Sort", "new"}, {"Search", "x y"}}},
      {"M", Value::Map{{"b", 2}, {"a", 1}}},
      {"Nested", Value::Map{{"Inner", Value::Map{{"Deep", "d"}}}}},
  };
}

// `want` is read in three ways: as the whole output where execution succeeds, as a part of the
// message in ExecutionErrors, and as its beginning in ParseErrorsNameTemplateAndLine.
struct Case {
  const char* tmpl;
  const char* want;
};

TEST(Language, Executes) {
  // A piped value becomes the last argument: in "2 | add 1 | add 10" the first add gives 3 and the
  // second 13. `and` and `or` stop at the deciding operand, so "index .Items 9", which would fail,
  // is not evaluated. `print` puts a space only between two neighbours that are both not text.
  // "down" calls itself until .Inner is absent: Nested has no Deep and prints nothing, then Inner
  // prints d.
  const Case cases[] = {
      {"hello", "hello"},
      {"{{.Name}}", "Ann"},
      {"{{.Nested.Inner.Deep}}", "d"},
      {"[{{.Missing}}][{{.Missing.X}}]", "[][]"},
      {"{{.Year}} {{.F}} {{.T}} {{1.0}} {{0.1}} {{1e21}} {{-7}} {{0x1F}} {{'a'}} {{1_000}}",
       "2026 2.5 true 1 0.1 1e&#43;21 -7 31 97 1000"},
      {"{{.Items}}|{{.M}}|{{.Params}}", "[{1 Q1 A1} {2 Q2 A2}]|map[a:1 b:2]|{2 10 new x y}"},
      {"{{with .Name}}{{.}}{{end}}", "Ann"},
      {"{{if .False}}a{{else if .Zero}}b{{else if .Name}}c{{else}}d{{end}}", "c"},
      {"{{if .Empty}}1{{else}}0{{end}}{{if .None}}1{{else}}0{{end}}{{if .Params}}1{{else}}0{{end}}"
       "{{if .M}}1{{else}}0{{end}}{{if 0.0}}1{{else}}0{{end}}{{if .Missing}}1{{else}}0{{end}}",
       "001100"},
      {"{{range .Items}}[{{.ID}}:{{.Question}}]{{end}}", "[1:Q1][2:Q2]"},
      {"{{range $i, $p := .Items}}{{$i}}={{$p.Answer}};{{end}}", "0=A1;1=A2;"},
      {"{{range $p := .Items}}{{$p.ID}}{{end}}", "12"},
      {"{{range .None}}x{{else}}empty{{end}}{{range .Missing}}x{{else}}-{{end}}", "empty-"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .Items}}{{$.Name}}{{end}}", "AnnAnn"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", "2"},
      {"{{$x := .Name}}{{with .Params}}{{$x}}-{{.Sort}}{{end}}", "Ann-new"},
      {"{{$n := 0}}{{range .Items}}{{$n = add $n .ID}}{{end}}{{$n}}", "3"},
      {"{{with $p := .Params}}{{$p.Page}}{{end}}", "2"},
      {"{{if $e := .Empty}}x{{else}}[{{$e}}]{{end}}{{with $z := .Zero}}x{{else}}{{$z}}{{end}}",
       "[]0"},
      {"{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "Ann"},
      {"{{.Year | printf \"%d!\"}}", "2026!"},
      {"{{printf \"%d\" (add 1 (add 2 3))}} {{2 | add 1 | add 10}}", "6 13"},
      {"{{(index .Items 1).Question}} {{(.Params).Sort}}", "Q2 new"},
      {"{{and 1 0 2}}|{{or 0 \"\" \"x\"}}|{{and 1 2}}|{{or 0 false}}", "0|x|2|false"},
      {"{{and false (index .Items 9)}}|{{or .Name (index .Items 9)}}", "false|Ann"},
      {"{{not .Empty}} {{not 1}}", "true false"},
      {"{{eq 2 1 2 3}} {{eq .Name \"Bob\" \"Ann\"}} {{eq .Missing .Missing}} {{eq .Missing 1}} "
       "{{ne 1 2}} {{eq .T true}}",
       "true true true false true true"},
      {"{{lt 1 2}}{{le 2 2}}{{gt \"b\" \"a\"}}{{ge 1.5 2.5}}", "truetruetruefalse"},
      {"{{len .Items}} {{len .Name}} {{len .M}}", "2 3 2"},
      {"{{index .M \"b\"}}{{index .Name 0}}[{{index .M \"zz\"}}]", "265[]"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}", "1 2ab3|1 a\n"},
      {"{{printf \"%5d|%-4s|%.2f|%x|%v|%t|%c|%%|%05d|%g\" 42 \"ab\" 3.14159 255 .Params true 65 "
       "-42 "
       "2.5}}",
       "   42|ab  |3.14|ff|{2 10 new x y}|true|A|%|-0042|2.5"},
      {"{{printf \"%d\" \"x\"}}|{{printf \"%d %d\" 1}}|{{printf \"x\" 1}}",
       "%!d(text=x)|1 %!d(MISSING)|x%!(EXTRA integer=1)"},
      {"a {{- /* c */ -}} b|a  {{- .Name -}}  b|{{/* x */}}z", "ab|aAnnb|z"},
      {"x\n{{- 3 }}\n", "x3\n"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .Name}}{{template \"x\"}}", "[Ann][]"},
      {"{{block \"b\" .Name}}({{.}}){{end}}", "(Ann)"},
      {"{{$x := 1}}{{define \"y\"}}{{$}}{{end}}{{template \"y\" 5}}", "5"},
      {"{{define \"down\"}}{{if .}}{{.Deep}}{{template \"down\" .Inner}}{{end}}{{end}}"
       "{{template \"down\" .Nested}}|{{template \"down\" .Nested.Inner}}",
       "d|d"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl, Data());
    // EXPECT rather than ASSERT lets the remaining rows run after one has failed.
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

// %c and %q of an integer write it as a code point; one that is none (a
// surrogate, below zero, past U+10FFFF, or past 32 bits) becomes U+FFFD.
TEST(Language, IntegersAsCodePoints) {
  // 0x100000061 is 0x61, the letter a, with one more bit above the low 32. Narrowing it before the
  // range check would print "a" instead of U+FFFD.
  const Case cases[] = {
      {"{{printf \"%c\" 97}}", "a"},
      {"{{printf \"%c\" 0xE9}}", "\u00e9"},
      {"{{printf \"%c\" 0x20AC}}", "\u20ac"},
      {"{{printf \"%c\" 0x10FFFF}}", "\U0010ffff"},
      {"{{printf \"%c\" 0x1F600}}", "\U0001f600"},
      {"{{printf \"%c\" 0xD800}}", "\ufffd"},
      {"{{printf \"%c\" 0x110000}}", "\ufffd"},
      {"{{printf \"%c\" -1}}", "\ufffd"},
      {"{{printf \"%c\" 0x100000061}}", "\ufffd"},
      {"{{printf \"%q\" 0x100000061}}", "&#39;\ufffd&#39;"},
      {"{{printf \"%q\" 98}}", "&#39;b&#39;"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl, Data());
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

// A character constant is the integer of its one character. Its bytes are
// read by their bit pattern alone: an overlong form, a surrogate or a value
// past U+10FFFF is still that number. A stray, cut or second character is
// an error.
TEST(Language, CharacterConstants) {
  // Worked through for \xed\xa0\x80: the lead byte gives 0xD, the others 0x20 and 0, so 0xD000 +
  // 0x800 = 55296. In \xf8\x88\x80\x80 the lead is read as that of a four-byte form with payload
  // 0, and the 8 of the second byte lands at 8 * 4096 = 32768.
  const Case ok[] = {
      {"{{'a'}}", "97"},
      {"{{'\xC3\xA9'}}", "233"},
      {"{{'\\xc3\\xa9'}}", "233"},
      {"{{'\\u20ac'}}", "8364"},
      {"{{'\\U0001F600'}}", "128512"},
      {"{{'\\n'}}", "10"},
      {"{{'\\''}}", "39"},
      {"{{'\\xc0\\x80'}}", "0"},
      {"{{'\\xed\\xa0\\x80'}}", "55296"},
      {"{{'\\xf4\\x90\\x80\\x80'}}", "1114112"},
      {"{{'\\xf8\\x88\\x80\\x80'}}", "32768"},
  };
  for (const auto& c : ok) {
    auto r = Render(c.tmpl);
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
  const char* bad[] = {
      "{{''}}",           "{{'ab'}}",          "{{'\\x80'}}",   "{{'\\xc3'}}",
      "{{'\\xc3\\x41'}}", "{{'\\xc3\\xa9b'}}", "{{'\\ud800'}}", "{{'\\q'}}",
  };
  for (const char* t : bad) {
    Set s = testing::NewSet();
    core::Error err = s.Parse("t.html", t);
    ASSERT_FALSE(err.Ok()) << t;
    EXPECT_NE(err.Message().find("malformed character constant"), std::string::npos)
        << t << ": " << err.Message();
  }
}

TEST(Language, ValuesInTextAreEscaped) {
  // Output of functions and literals is escaped like any value.
  const Case cases[] = {
      {"{{`a\"b`}}", "a&#34;b"},
      {"{{urlquery \"a b&c\"}}", "a&#43;b%26c"},
      {"{{printf \"%q\" \"hi\"}}", "&#34;hi&#34;"},
      {"{{print \"<b>\"}}", "&lt;b&gt;"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl, Data());
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

TEST(Language, ExecutionErrors) {
  // The first two rows pin the full form: template name, line, the source of the failing command
  // between angle brackets, then the cause. Kinds are not converted for comparison, so 1 and 1.0
  // are incompatible, although comparing an absent value with 1 is simply false in the Executes
  // table. The last row recurses without an end and must stop at the depth limit with an error.
  const Case cases[] = {
      {"{{index .Items 5}}",
       "template: t.html:1: executing \"t.html\" at <index .Items 5>: error calling index: index "
       "out of range: 5"},
      {"\n{{.Name.X}}",
       "template: t.html:2: executing \"t.html\" at <.Name.X>: can't evaluate field X in type "
       "text"},
      {"{{(index .Items 0).Nope}}", "can't evaluate field Nope in record"},
      {"{{lt 1 \"a\"}}", "incompatible types for comparison"},
      {"{{eq 1 1.0}}", "incompatible types for comparison"},
      {"{{lt true false}}", "invalid type for comparison"},
      {"{{eq .Items 1}}", "invalid type for comparison"},
      {"{{len 3}}", "len of integer"},
      {"{{not 1 2}}", "wrong number of args for not: want 1 got 2"},
      {"{{range 5}}{{end}}", "range can't iterate over integer"},
      {"{{index .M 1}}", "cannot index map with integer"},
      {"{{add \"1\" 2}}", "error calling add: add: argument 1 is text, want integer"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "exceeded maximum template depth (500)"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl, Data());
    ASSERT_FALSE(r.err.Ok()) << c.tmpl;
    // Most rows give only the cause, which stands behind the template name and position, so the
    // text is searched for and not compared whole.
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos)
        << c.tmpl << " -> " << r.err.Message();
  }
}

TEST(Language, ParseErrorsNameTemplateAndLine) {
  const Case cases[] = {
      {"{{.A", "template: t.html:1: unclosed action"},
      {"line1\n{{.A}}\n{{.B} }}", "template: t.html:3: unexpected \"}\" in operand"},
      {"{{if .A}}x", "template: t.html:1: unexpected EOF"},
      {"a\n\n{{end}}", "template: t.html:3: unexpected {{end}}"},
      {"{{else}}", "template: t.html:1: unexpected {{else}}"},
      {"\n{{nope 1}}", "template: t.html:2: function \"nope\" not defined"},
      {"{{$x}}", "template: t.html:1: undefined variable \"$x\""},
      {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: t.html:1: undefined variable \"$x\""},
      {"{{if .C}}{{$x := 1}}{{else}}{{$x}}{{end}}",
       "template: t.html:1: undefined variable \"$x\""},
      {"{{range .L}}{{$x := 1}}{{else}}{{$x}}{{end}}",
       "template: t.html:1: undefined variable \"$x\""},
      {"{{if .C}}{{$x := 1}}{{else if $x}}{{end}}",
       "template: t.html:1: undefined variable \"$x\""},
      {"{{range .A}}{{else if .B}}{{end}}", "template: t.html:1: unexpected <if> in else"},
      {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
       "template: t.html:2: multiple definition of template \"a\""},
      {"{{.A 1}}", "template: t.html:1: can't give argument to non-function .A"},
      {"{{1 | .A}}", "template: t.html:1: non executable command in pipeline stage 2"},
      {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
      {"{{/* x }}", "template: t.html:1: unclosed comment"},
      {"{{(1}}", "template: t.html:1: unclosed left paren"},
      {"{{3x}}", "template: t.html:1: illegal number syntax: \"3x\""},
      {"{{99999999999999999999}}", "template: t.html:1: illegal number syntax"},
      {"{{with $a, $b := .X}}{{end}}", "template: t.html:1: too many declarations in with"},
      {"{{template .X}}", "template: t.html:1: unexpected \".X\" in template clause"},
      {"{{define \"x\"}}{{else}}{{end}}", "template: t.html:1: unexpected {{else}}"},
      {"a\n{{/* multi\nline */}}\n{{.A 1}}", "template: t.html:4: can't give argument"},
      {"{{`raw\nstring`}}\n{{)}}", "template: t.html:3: unexpected right paren"},
  };
  for (const auto& c : cases) {
    Set s = testing::NewSet();
    core::Error err = s.Parse("t.html", c.tmpl);
    ASSERT_FALSE(err.Ok()) << c.tmpl;
    // Only the beginning is compared, so a row may leave off the tail, but the template name and
    // line have to match exactly.
    EXPECT_EQ(err.Message().substr(0, std::string(c.want).size()), c.want) << c.tmpl;
  }
}

TEST(Language, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  // None of these is closed. The nesting error must come first, since the parser gives up long
  // before it reaches the end of the text.
  for (int i = 0; i < 5000; ++i) deep += "{{if 1}}";
  Set s = testing::NewSet();
  core::Error err = s.Parse("t.html", deep);
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find("nesting too deep"), std::string::npos) << err.Message();

  // The parentheses balance, so the lexer has no complaint and the parser's own limit is what
  // refuses them.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  err = s.Parse("p.html", parens);
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find("nesting too deep"), std::string::npos) << err.Message();
}

TEST(Language, FieldsOfRecordsOfDifferentTypes) {
  // The same two names at swapped positions: a lookup that reused the position found for the
  // previous row without checking the record type would print the values the wrong way round.
  auto ab = RecordType::New({"A", "B"});
  auto ba = RecordType::New({"B", "A"});
  auto c = RecordType::New({"C"});
  // Types alternate from row to row, so what was learned from one row is wrong for the next. In
  // the fourth, B is the third field and A does not exist: "7," is already written when the error
  // comes, and it stays in the output.
  Value rows = Value::List{ab->Make({1, 2}), ba->Make({3, 4}), ab->Make({5, 6}),
                           Value::Record{{"X", 0}, {"Y", 0}, {"B", 7}}, ba->Make({8, 9})};
  // The fourth record has no field A: output up to it, then the error.
  auto r = Render("{{range .}}{{.B}},{{.A}};{{end}}", rows);
  EXPECT_EQ(r.out, "2,1;3,4;6,5;7,");
  EXPECT_NE(r.err.Message().find("can't evaluate field A in record"), std::string::npos);

  // The second record has a single field, so a position remembered from the first must not be
  // applied to it unchecked.
  r = Render("{{range .}}{{.B}}{{end}}", Value::List{ab->Make({1, 2}), c->Make({3})});
  EXPECT_EQ(r.out, "2");
  EXPECT_NE(r.err.Message().find("can't evaluate field B in record"), std::string::npos);
}

TEST(Value, MapsAndRecords) {
  // Three entries but two keys: "k" is given twice and kept once, with its later value.
  Value m = Value::Map{{"k", 1}, {"a", 2}, {"k", 3}};
  ASSERT_EQ(m.kind(), Value::Kind::Map);
  EXPECT_EQ(m.AsMap().Entries().size(), 2u);
  EXPECT_EQ(m.AsMap().Find("k")->AsInt(), 3);  // the later duplicate wins
  EXPECT_EQ(m.AsMap().Find("zz"), nullptr);
  // Small and large maps (sorted two ways): keys in order, once each, each
  // with the value given last.
  for (int keys : {3, 5, 30}) {
    // Keys are given in descending order and in three rounds, so sorting and removal of duplicates
    // both have work to do. For 30 keys that makes 90 entries.
    std::vector<Value::Entry> entries;
    for (int round = 0; round < 3; round++) {
      for (int k = keys - 1; k >= 0; k--) {
        // Starting at 100 keeps all numbers three digits long, so that text order and number order
        // agree.
        entries.emplace_back("k" + std::to_string(100 + k), int64_t{round * 1000 + k});
      }
    }
    Value big = Value::Map(std::move(entries));
    const auto& got = big.AsMap().Entries();
    ASSERT_EQ(got.size(), static_cast<size_t>(keys)) << keys;
    for (int k = 0; k < keys; k++) {
      EXPECT_EQ(got[static_cast<size_t>(k)].first, "k" + std::to_string(100 + k)) << keys;
      // The last round is number 2, hence 2000 + k.
      EXPECT_EQ(got[static_cast<size_t>(k)].second.AsInt(), 2000 + k) << keys;
    }
  }

  auto type = RecordType::New({"A", "B"});
  // Fewer values than fields leaves the rest absent. Find then points at an absent value for B,
  // but returns null for C, which the type does not have.
  Value r = type->Make({1});
  EXPECT_EQ(r.AsRecord().Find("A")->AsInt(), 1);
  EXPECT_TRUE(r.AsRecord().Find("B")->IsAbsent());
  EXPECT_EQ(r.AsRecord().Find("C"), nullptr);

  // Copies share the built container.
  Value l = Value::List{1, 2};
  Value copy = l;
  // Equal addresses show that copying a list value does not copy the list.
  EXPECT_EQ(&l.AsList(), &copy.AsList());
}

}  // namespace
}  // namespace veldrin::tmpl

namespace veldrin::tmpl {
namespace {

// A text viewed in storage of its own behaves as the same text held by value
// everywhere a template meets one, and keeps its storage alive.
TEST(Language, ViewedTextActsAsText) {
  // The text holds characters that need escaping, so a view that skipped the escaping would show
  // in the output.
  auto storage = std::make_shared<const std::string>("<b>a&b</b> x");
  std::weak_ptr<const std::string> watch = storage;
  std::string_view text = *storage;
  Value viewed = Value::View(text, storage);
  // Drops the test's own reference. From here on `text` points at valid bytes only because
  // `viewed` holds the storage.
  storage.reset();
  ASSERT_FALSE(watch.expired());  // the value keeps its owner
  EXPECT_EQ(viewed.kind(), Value::Kind::Text);
  // The templates place the value in element text, an attribute, a URL, a script, function
  // arguments, comparisons and a map key, since each may read text by its own path.
  const char* templates[] = {
      "{{.T}}",
      "<a title=\"{{.T}}\" href=\"/q?x={{.T}}\">{{.T}}</a>",
      "<script>var t = {{.T}};</script>",
      "{{len .T}} {{index .T 1}} {{printf \"%s|%q|%x|%.3s\" .T .T .T .T}} {{print .T 1}}",
      "{{if .T}}yes{{end}} {{eq .T .Held}} {{lt .T \"z\"}} {{with .T}}{{.}}{{end}}",
      "{{index .M .T}}",
  };
  for (const char* t : templates) {
    std::string held_text(text);
    Value held_map =
        Value::Map{{"T", held_text}, {"Held", held_text}, {"M", Value::Map{{held_text, 7}}}};
    Value view_map =
        Value::Map{{"T", viewed}, {"Held", held_text}, {"M", Value::Map{{held_text, 7}}}};
    // The text held by value supplies the expected output, so the test asserts sameness without
    // spelling out how each place escapes.
    auto want = Render(t, held_map);
    auto got = Render(t, view_map);
    ASSERT_FALSE(want.err) << t << ": " << want.err.Message();
    ASSERT_FALSE(got.err) << t << ": " << got.err.Message();
    EXPECT_EQ(got.out, want.out) << t;
  }
  Value copy = viewed;
  // Replacing the first value must not free the storage while its copy still refers to it.
  viewed = Value();
  EXPECT_FALSE(watch.expired());  // a copy shares the owner
  // The maps of the loop are gone by now, so this is the last owner and the storage has to go with
  // it.
  copy = Value();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace veldrin::tmpl
