// Escaping by markup context: known attack strings in every context, and the
// template shapes that the analysis must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/tmpl/test_util.hpp"

namespace veldrin::tmpl {
namespace {

using testing::Render;

// Inputs shared by several tables, so one string can be followed through different contexts. This
// one becomes &lt;script&gt; in HTML text, but in srcdoc it is escaped twice, so its '<' ends up
// as &amp;lt; there.
constexpr const char* kScriptTag = "<script>alert(1)</script>";
constexpr const char* kJsUrl = "javascript:alert(1)";
constexpr const char* kDataUrl = "data:text/html,<script>alert(1)</script>";
constexpr const char* kAttrBreak = "\" onmouseover=\"alert(1)";
constexpr const char* kEndScript = "</script><script>alert(1)</script>";
constexpr const char* kCssExpr = "expression(alert(1))";
constexpr const char* kCssUrl = "url(javascript:alert(1))";
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of a table: the template, the value bound to .X, and the complete expected output. The
// comparison is exact, so literal template text that the analysis rewrites or drops must appear in
// its final form in want.
struct Case {
  const char* tmpl;
  Value x;
  const char* want;
};

// Runs a table through Render. The EXPECT macros record a failure and go on, so one bad row does
// not hide the results of later ones; the template text in the message identifies the row.
void Check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    auto r = Render(c.tmpl, Value::Map{{"X", c.x}});
    EXPECT_TRUE(r.err.Ok()) << c.tmpl << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.want) << "template " << c.tmpl;
  }
}

// The row with a NUL byte builds its input as a std::string with an explicit length of 10, because
// a plain C string would end at that first byte. NUL comes out as U+FFFD (EF BF BD), while the
// newline and non-ASCII UTF-8 pass through unchanged. A null value renders as nothing in text.
TEST(Escape, HtmlText) {
  const Case cases[] = {
      {"<p>{{.X}}</p>", kScriptTag, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.X}}</p>", kAttrBreak, "<p>&#34; onmouseover=&#34;alert(1)</p>"},
      {"<p>{{.X}}</p>", std::string("\0\"&'+<>\nok", 10),
       "<p>\xEF\xBF\xBD&#34;&amp;&#39;&#43;&lt;&gt;\nok</p>"},
      {"<p>{{.X}}</p>", "caf\xC3\xA9 \xE2\x80\xA8", "<p>caf\xC3\xA9 \xE2\x80\xA8</p>"},
      {"<p>{{.X}}</p>", Value(), "<p></p>"},
      {"<p>{{.X}}</p>", int64_t{-12}, "<p>-12</p>"},
      {"<p>{{.X}}</p>", Value::List{kInf, -kInf, std::nan(""), 0.1},
       "<p>[&#43;Inf -Inf NaN 0.1]</p>"},
      // A literal '<' before a value is written as text, so the value
      // cannot become a tag name.
      {"<p><{{.X}}</p>", "img src=x onerror=alert(1)", "<p>&lt;img src=x onerror=alert(1)</p>"},
      {"a < b {{.X}}", "1", "a &lt; b 1"},
      {"<!DOCTYPE html><p>{{.X}}</p>", "x", "<!DOCTYPE html><p>x</p>"},
  };
  Check(cases, std::size(cases));
}

// Texts long enough to be scanned in blocks: every special byte is found
// wherever it sits (first block, a later one, the tail after the last).
TEST(Escape, HtmlTextSpecialAtEveryPosition) {
  const std::pair<char, const char*> specials[] = {
      {'\0', "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"}, {'\'', "&#39;"},
      {'+', "&#43;"},         {'<', "&lt;"},  {'>', "&gt;"},
  };
  // Lengths sit on and around multiples of 16: 15, 16 and 17, then 32 and 33, and 47, which is one
  // short of 48. Together with the positions below, they put the special byte on both sides of
  // such boundaries and in the last byte.
  for (size_t len : {15, 16, 17, 32, 33, 47}) {
    // The size_t{} forms give the braced list a single element type, matching len - 1. For length
    // 15 only positions 0, 7 and 14 are used. For length 16, position 15 is tried twice, which
    // merely repeats a case.
    for (size_t pos : {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{31}, len - 1}) {
      // Keeps the write to text[pos] in bounds, and keeps len - pos - 1 below from wrapping around
      // to a huge unsigned count.
      if (pos >= len) continue;
      for (auto [c, repl] : specials) {
        std::string text(len, 'a');
        text[pos] = c;
        auto r = Render("<p>{{.X}}</p>", Value::Map{{"X", text}});
        // Only the special byte may change. For length 17, position 16 and '<', this gives sixteen
        // 'a's, then &lt;, and nothing before the closing tag.
        std::string want =
            "<p>" + std::string(pos, 'a') + repl + std::string(len - pos - 1, 'a') + "</p>";
        // The byte is printed as a number because NUL would be invisible in the message.
        EXPECT_EQ(r.out, want) << "length " << len << ", byte " << int(c) << " at " << pos;
      }
    }
  }
}

// In the last row the literal '<' of <b is rewritten to &lt;, but the literal quotes stay as they
// are. Only the quotes that come from the value turn into &#34;, as they would in HTML text.
TEST(Escape, Rcdata) {
  const Case cases[] = {
      {"<title>{{.X}}</title>", "</title><script>alert(1)</script>",
       "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"<textarea>{{.X}}</textarea>", "</textarea><b>x&y</b>",
       "<textarea>&lt;/textarea&gt;&lt;b&gt;x&amp;y&lt;/b&gt;</textarea>"},
      // Inside RCDATA a tag-like text is not a tag.
      {"<title><b title=\"{{.X}}\"></title>", "\"x\"",
       "<title>&lt;b title=\"&#34;x&#34;\"></title>"},
  };
  Check(cases, std::size(cases));
}

// Unquoted values need more escaping than quoted ones: whitespace, '=' and the backtick become
// character references too, so "x onmouseover=alert(1)" stays one value. For names taken from a
// value, onclick and style are refused although they are well formed, since the attribute's value
// would then be script or CSS; title is accepted.
TEST(Escape, Attributes) {
  const Case cases[] = {
      {"<p title=\"{{.X}}\">", kAttrBreak, "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<p title='{{.X}}'>", "' onmouseover='alert(1)",
       "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<p title={{.X}}>", "x onmouseover=alert(1)", "<p title=x&#32;onmouseover&#61;alert(1)>"},
      {"<p title={{.X}}>", "\t\n\v\f\r =`\"'<>&+",
       "<p title=&#9;&#10;&#11;&#12;&#13;&#32;&#61;&#96;&#34;&#39;&lt;&gt;&amp;&#43;>"},
      {"<p title=\"{{.X}}\">", Value(), "<p title=\"\">"},
      // An attribute name from a value must be a plain name.
      {"<p {{.X}}=\"1\">", "onclick", "<p ZgotmplZ=\"1\">"},
      {"<p {{.X}}=\"1\">", "style", "<p ZgotmplZ=\"1\">"},
      {"<p {{.X}}=\"1\">", "title", "<p title=\"1\">"},
      {"<p {{.X}}>", "a b", "<p ZgotmplZ>"},
      {"<input {{if .X}}checked{{end}} name=\"n\">", true, "<input checked name=\"n\">"},
      // srcdoc is decoded, then parsed as a document: escaped twice.
      {"<iframe srcdoc=\"{{.X}}\">", kScriptTag,
       "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\">"},
  };
  Check(cases, std::size(cases));
}

// At the start of a URL the scheme is checked first, ignoring case, and a refused value is
// replaced whole by #ZgotmplZ. Accepted values are normalised: %41 is kept as a valid escape,
// while the '%' of %zz becomes %25. Attribute escaping comes last and turns '&' into &amp;. For
// srcset each comma-separated candidate is judged alone, so one can be replaced, descriptor
// included, while its neighbour survives.
TEST(Escape, Urls) {
  const Case cases[] = {
      {"<a href=\"{{.X}}\">", kJsUrl, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", "JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", " javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", kDataUrl, "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.X}}\">", kDataUrl, "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{.X}}\">", kJsUrl, "<form action=\"#ZgotmplZ\">"},
      {"<button formaction=\"{{.X}}\">", kJsUrl, "<button formaction=\"#ZgotmplZ\">"},
      {"<q cite=\"{{.X}}\">", kJsUrl, "<q cite=\"#ZgotmplZ\">"},
      {"<video poster=\"{{.X}}\">", kJsUrl, "<video poster=\"#ZgotmplZ\">"},
      {"<a xlink:href=\"{{.X}}\">", kJsUrl, "<a xlink:href=\"#ZgotmplZ\">"},
      {"<a href={{.X}}>", kJsUrl, "<a href=#ZgotmplZ>"},
      {"<a href=\"{{.X}}\">", "http://x.com/a b?c=<d>&e",
       "<a href=\"http://x.com/a%20b?c=%3Cd%3E&amp;e\">"},
      {"<a href=\"{{.X}}\">", "HTTPS://x.com/", "<a href=\"HTTPS://x.com/\">"},
      {"<a href=\"{{.X}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{.X}}\">", "/rel/p?x=1&y=2", "<a href=\"/rel/p?x=1&amp;y=2\">"},
      {"<a href=\"{{.X}}\">", "%zz%41", "<a href=\"%25zz%41\">"},
      {"<a href=\"{{.X}}\">", kAttrBreak, "<a href=\"%22%20onmouseover=%22alert%281%29\">"},
      {"<a href=\"{{.X}}\">", int64_t{7}, "<a href=\"7\">"},
      {"<a href=\"{{.X}}\">", Value(), "<a href=\"\">"},
      // Values in the query part are query-escaped; no scheme check there.
      {"<a href=\"/search?q={{.X}}&amp;p=1\">", "a b&c=d#e+",
       "<a href=\"/search?q=a%20b%26c%3Dd%23e%2B&amp;p=1\">"},
      {"<a href=\"/search?q={{.X}}\">", kJsUrl, "<a href=\"/search?q=javascript%3Aalert%281%29\">"},
      // After a path the value cannot set the scheme: normalised only.
      {"<a href=\"/u/{{.X}}\">", "../x y:z", "<a href=\"/u/../x%20y:z\">"},
      {"<img srcset=\"{{.X}}\">", "javascript:alert(1) 1x, /ok.png 2x",
       "<img srcset=\"#ZgotmplZ, /ok.png 2x\">"},
      {"<img srcset=\"{{.X}}\">", "/a<b.png 1x,/c.png 2x\" onerror=x",
       "<img srcset=\"/a%3Cb.png 1x,#ZgotmplZ\">"},
  };
  Check(cases, std::size(cases));
}

TEST(Escape, Script) {
  // A record is written to script as an object whose keys are these field names, so they have to
  // match the keys in the expected output.
  const auto kPair = RecordType::New({"ID", "Question"});
  // Some outputs guard against token clashes. -1 gets a leading space because 1--1 would read as a
  // decrement, and an empty regular expression becomes (?:) because // would start a comment. Null
  // is written as null where an expression is expected but as nothing inside a string. Map keys
  // come out sorted: b is given first, a is written first. The U+2028 literal is split because a
  // hex escape would otherwise swallow the following 'b'.
  const Case cases[] = {
      {"<script>var x = {{.X}};</script>", kEndScript,
       "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/"
       "script\\u003e\";</script>"},
      {"<script>var x = {{.X}};</script>",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "<script>var x = \"a\\u2028b\\u2029c\";</script>"},
      {"<script>var x = {{.X}};</script>", "\"; alert(1); \"",
       "<script>var x = \"\\u0022; alert(1); \\u0022\";</script>"},
      {"<script>var x = {{.X}};</script>", "a\\b\n'`${x}&+",
       "<script>var x = \"a\\\\b\\n\\u0027\\u0060\\u0024\\u007bx\\u007d\\u0026\\u002b\";</script>"},
      {"<script>var x = {{.X}};</script>", int64_t{42}, "<script>var x = 42;</script>"},
      {"<script>var x = 1-{{.X}};</script>", int64_t{-1}, "<script>var x = 1- -1;</script>"},
      {"<script>var x = {{.X}};</script>", 2.5, "<script>var x = 2.5;</script>"},
      // Infinities are script's names for them; NaN reads the same as in text.
      {"<script>var x = {{.X}};</script>", kInf, "<script>var x = Infinity;</script>"},
      {"<script>var x = {{.X}};</script>", Value::List{-kInf, std::nan("")},
       "<script>var x = [-Infinity,NaN];</script>"},
      {"<script>var x = {{.X}};</script>", true, "<script>var x = true;</script>"},
      {"<script>var x = {{.X}};</script>", Value(), "<script>var x = null;</script>"},
      {"<script>var x = {{.X}};</script>", Value::List{1, "<a>"},
       "<script>var x = [1,\"\\u003ca\\u003e\"];</script>"},
      {"<script>var x = {{.X}};</script>", Value::Map{{"b", Value()}, {"a", false}},
       "<script>var x = {\"a\":false,\"b\":null};</script>"},
      {"<script>var x = {{.X}};</script>", kPair->Make({1, "Q"}),
       "<script>var x = {\"ID\":1,\"Question\":\"Q\"};</script>"},
      {"<script>var s = \"{{.X}}\";</script>", "\"; alert(1); //",
       "<script>var s = \"\\u0022; alert(1); \\/\\/\";</script>"},
      {"<script>var s = '{{.X}}';</script>", "'; alert(1); '",
       "<script>var s = '\\u0027; alert(1); \\u0027';</script>"},
      {"<script>var s = '{{.X}}';</script>", kEndScript,
       "<script>var s = '\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/"
       "script\\u003e';</script>"},
      {"<script>var s = \"{{.X}}\";</script>", Value(), "<script>var s = \"\";</script>"},
      {"<script>var s = `a${1}{{.X}}`;</script>", "${alert(1)}`",
       "<script>var s = `a${1}\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"<script>var r = /{{.X}}/;</script>", "a.b/(c)",
       "<script>var r = /a\\.b\\/\\(c\\)/;</script>"},
      {"<script>var r = /{{.X}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      // After a value a '/' divides; the next value is again an expression.
      {"<script>var x = {{.X}} / {{.X}};</script>", int64_t{4}, "<script>var x = 4 / 4;</script>"},
      // Event handlers: script literals, then attribute escaping.
      {"<button onclick=\"f({{.X}})\">", "\");alert(1);(\"",
       "<button onclick=\"f(&#34;\\u0022);alert(1);(\\u0022&#34;)\">"},
      {"<button onclick=\"f({{.X}})\">", Value(), "<button onclick=\"f(null)\">"},
      {"<button onclick='f(\"{{.X}}\")'>", kAttrBreak,
       "<button onclick='f(\"\\u0022 onmouseover=\\u0022alert(1)\")'>"},
      {"<a onclick=\"x(&quot;{{.X}}&quot;)\">", "\"", "<a onclick=\"x(&quot;\\u0022&quot;)\">"},
      // A data block is not script: its content is HTML text.
      {"<script type=\"text/template\"><b>{{.X}}</b></script>", "<i>",
       "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"},
      {"<script type=\"module\">f({{.X}})</script>", "<i>",
       "<script type=\"module\">f(\"\\u003ci\\u003e\")</script>"},
  };
  Check(cases, std::size(cases));
}

// A bare CSS value is filtered, not escaped: if it is refused, the whole value becomes ZgotmplZ,
// as with the semicolon in "red; background: blue". Expr-Ession shows that neither case nor a
// hyphen hides the word. Inside url(...) the URL rules apply, with a single quote as %27, and
// inside a CSS string special characters become hex escapes such as \3c.
TEST(Escape, Style) {
  const Case cases[] = {
      {"<style>p { color: {{.X}} }</style>", "red", "<style>p { color: red }</style>"},
      {"<style>p { color: {{.X}} }</style>", "#fff", "<style>p { color: #fff }</style>"},
      {"<style>p { width: {{.X}}px }</style>", int64_t{10}, "<style>p { width: 10px }</style>"},
      {"<style>p { color: {{.X}} }</style>", kCssExpr, "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.X}} }</style>", "Expr-Ession", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.X}} }</style>", kCssUrl, "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.X}} }</style>", "red; background: blue",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.X}} }</style>", "</style><script>alert(1)</script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.X}}\">", kCssExpr, "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.X}}\">", kAttrBreak, "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.X}}\">", "blue", "<p style=\"color: blue\">"},
      {"<style>p { background: url({{.X}}) }</style>", kJsUrl,
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<style>p { background: url('{{.X}}') }</style>", "/a b'.png",
       "<style>p { background: url('/a%20b%27.png') }</style>"},
      {"<p style=\"background: url(&quot;{{.X}}&quot;)\">", kJsUrl,
       "<p style=\"background: url(&quot;#ZgotmplZ&quot;)\">"},
      {"<style>p:after { content: \"{{.X}}\" }</style>", "\"</style>",
       "<style>p:after { content: \"\\22\\3c\\2fstyle\\3e\" }</style>"},
  };
  Check(cases, std::size(cases));
}

// An action inside a comment disappears along with it, so its value never reaches the output. A
// block comment in script or style leaves one space, which keeps neighbouring tokens apart; a line
// comment leaves its newline, so b() still starts on a new line.
TEST(Escape, CommentsAreNotOutput) {
  const Case cases[] = {
      {"a<!-- {{.X}} -->b", kScriptTag, "ab"},
      {"<p>a<!-- secret -->b</p>", "", "<p>ab</p>"},
      {"<script>/* {{.X}} */var a=1;// {{.X}}\nb()</script>", kEndScript,
       "<script> var a=1;\nb()</script>"},
      {"<style>/* {{.X}} */p{}</style>", "x", "<style> p{}</style>"},
  };
  Check(cases, std::size(cases));
}

// One definition, "v", is called from HTML text, from the start of an href and from a script
// expression. The same value must come out three ways: with only its angle brackets escaped,
// refused for its scheme, and as a quoted script string.
TEST(Escape, CalleesAreEscapedForTheCallersContext) {
  auto r = Render(
      "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .X}}</p><a href=\"{{template \"v\" "
      ".X}}\"><script>f({{template \"v\" .X}})</script>",
      Value::Map{{"X", "javascript:a<b>"}});
  // Stops here on an error, since comparing the output of a failed render would only add noise.
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_EQ(
      r.out,
      "<p>javascript:a&lt;b&gt;</p><a href=\"#ZgotmplZ\"><script>f(\"javascript:a\\u003cb\\u003e\")"
      "</script>");
}

TEST(Escape, AmbiguousTemplatesAreErrorsAtEveryExecution) {
  struct ErrCase {
    const char* tmpl;
    const char* want;
  };
  // Each template parses but has no single context at some point. With .C true, {{.X}} in the URL
  // row follows a '?', otherwise it starts the URL. After "x =" a '/' opens a regular expression,
  // after "1" it divides. A range may run zero times, so its body must end where it began.
  // Template "r" starts in text but ends inside a title value, so its recursive call and the
  // skipped branch cannot agree.
  const ErrCase cases[] = {
      {"<a {{if .C}}href=\"{{else}}title=\"{{end}}x\">",
       "{{if}} branches end in different contexts"},
      {"{{if .C}}<script>{{end}}</script>", "{{if}} branches end in different contexts"},
      {"{{range .L}}<a href=\"{{end}}\">", "branches end in different contexts"},
      {"<a href=\"{{if .C}}/x?{{end}}{{.X}}\">", "appears in an ambiguous context within a URL"},
      {"<script>var r = 1 {{if .C}}x ={{end}} / 2;</script>",
       "'/' could start a division or regular expression"},
      {"<script>", "ends in a non-text context"},
      {"<p title=\"x", "ends in a non-text context"},
      {"<a title=x\"y>", "in unquoted attr"},
      {"<a ti\"tle=x>", "in attribute name"},
      {"{{template \"nope\"}}", "no such template \"nope\""},
      {"{{define \"r\"}}{{if .C}}{{template \"r\"}}{{end}}<p title=\"{{end}}{{template \"r\"}}",
       "cannot compute output context for template \"r\""},
  };
  for (const auto& c : cases) {
    Set s = testing::NewSet();
    // Parsing has to succeed even for the undefined template "nope": these errors belong to the
    // context analysis, which Prepare reports without being given any data.
    ASSERT_TRUE(s.Parse("t.html", c.tmpl).Ok()) << c.tmpl;
    core::Error prepared = s.Prepare("t.html");
    ASSERT_FALSE(prepared.Ok()) << c.tmpl;
    // Executing twice shows that the failure persists: a second attempt must neither succeed nor
    // report something different from Prepare.
    for (int i = 0; i < 2; ++i) {
      StringWriter w;
      core::Error err = s.Execute(w, "t.html", Value::Map{{"C", true}, {"X", "x"}});
      ASSERT_FALSE(err.Ok()) << c.tmpl;
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.tmpl << " -> " << err.Message();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.Message().rfind("template: t.html", 0), 0u) << err.Message();
      EXPECT_EQ(err.Message(), prepared.Message());
      // The page must be refused before its first byte is written, even when the template opens
      // with harmless literal text.
      EXPECT_EQ(w.out, "") << c.tmpl;
    }
  }
}

}  // namespace
}  // namespace veldrin::tmpl
