// Template sets: how files build a set, executing by name, failures part way
// through, and concurrent execution.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "lib/tmpl/test_util.hpp"
#include "lib/tmpl/testdata.hpp"

namespace veldrin::tmpl {
namespace {

// Runs one template into a fresh StringWriter and returns the output. An error is recorded without
// ending the test, so the caller still gets whatever was written before the failure. Set::Execute
// freezes the set, so every Parse has to come before the first call.
std::string Exec(const Set& s, std::string_view name, const Value& data = {}) {
  StringWriter w;
  core::Error err = s.Execute(w, name, data);
  EXPECT_TRUE(err.Ok()) << name << ": " << err.Message();
  return w.out;
}

struct File {
  const char* name;
  const char* text;
};

TEST(SetBuilding, FilesAndDefinitions) {
  struct Case {
    const char* what;
    std::vector<File> files;
    // The template to execute, which may be a file's own top-level text or one of its definitions.
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"file text is named after the file",
       {{"a.html", "top{{define \"x\"}}X{{end}}"}},
       "a.html",
       "top"},
      {"a definition joins under its own name",
       {{"a.html", "top{{define \"x\"}}X{{end}}"}},
       "x",
       "X"},
      {"in one file an empty and a full definition do not clash",
       {{"a.html", "{{define \"x\"}}X{{end}}{{define \"x\"}} {{end}}"}},
       "x",
       "X"},
      {"in one file a full definition replaces an empty one",
       {{"a.html", "{{define \"x\"}}\n{{end}}{{define \"x\"}}X{{end}}"}},
       "x",
       "X"},
      {"a later file's definition replaces an earlier one",
       {{"a.html", "{{define \"x\"}}A{{end}}"}, {"b.html", "{{define \"x\"}}B{{end}}"}},
       "x",
       "B"},
      {"an empty later definition does not replace one with content",
       {{"a.html", "{{define \"x\"}}A{{end}}"}, {"b.html", "{{define \"x\"}} \n\t{{end}}"}},
       "x",
       "A"},
      {"a definition of only a comment is empty",
       {{"a.html", "{{define \"x\"}}A{{end}}"}, {"b.html", "{{define \"x\"}} {{/* c */}} {{end}}"}},
       "x",
       "A"},
      {"a later definition with content replaces an empty one",
       {{"a.html", "{{define \"x\"}} {{end}}"}, {"b.html", "{{define \"x\"}}B{{end}}"}},
       "x",
       "B"},
      {"a block defines its body and calls it",
       {{"a.html", "[{{block \"b\" .}}body{{end}}]"}, {"b.html", "{{define \"b\"}}over{{end}}"}},
       "a.html",
       "[over]"},
      {"a definition may call one parsed later",
       {{"a.html", "{{define \"x\"}}<{{template \"y\" 1}}>{{end}}"},
        {"b.html", "{{define \"y\"}}y{{.}}{{end}}"}},
       "x",
       "&lt;y1>"},
  };
  for (const auto& c : cases) {
    // Each case needs its own set: Exec freezes it, and a definition left from one case would
    // affect which definition wins in the next.
    Set s = testing::NewSet();
    // Files are parsed in the listed order, which decides the replacement cases: with A in a.html
    // and B in b.html, B wins because it comes second.
    for (const auto& f : c.files) ASSERT_TRUE(s.Parse(f.name, f.text).Ok()) << c.what;
    EXPECT_EQ(Exec(s, c.name), c.want) << c.what;
  }
}

// Set::Parse collects the trees in a local vector and returns on an error before it touches the
// map, so a bad file adds nothing, not even the definitions ahead of the error.
TEST(SetBuilding, FailedParseLeavesSetUnchanged) {
  Set s = testing::NewSet();
  ASSERT_TRUE(s.Parse("a.html", "{{define \"x\"}}A{{end}}").Ok());
  // The valid x stands before the faulty y, so adding trees while parsing would show up as "B"
  // below.
  core::Error err = s.Parse("b.html", "{{define \"x\"}}B{{end}}{{define \"y\"}}{{.A 1}}{{end}}");
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "template: b.html:1: can't give argument to non-function .A");
  EXPECT_EQ(Exec(s, "x"), "A");
  EXPECT_FALSE(s.Has("y"));
  EXPECT_FALSE(s.Has("b.html"));
  // Names follow the map's key order. "a.html" is listed although that file holds only a
  // definition, since its top-level tree is stored even when empty.
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"a.html", "x"}));
}

TEST(SetBuilding, FunctionsMustBeRegisteredBeforeParsing) {
  Set s;
  core::Error err = s.Parse("a.html", "{{add 1 2}}");
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "template: a.html:1: function \"add\" not defined");
  // The failed Parse did not freeze the set, and each Parse reads the current function map, so the
  // same text is accepted once add is registered.
  s.AddFuncs(StandardFuncs());
  ASSERT_TRUE(s.Parse("a.html", "{{add 1 2}}").Ok());
  EXPECT_EQ(Exec(s, "a.html"), "3");
  // Once executed, the set is read-only.
  EXPECT_FALSE(s.Parse("b.html", "x").Ok());
}

// The name lookup fails in prepare, before internal::Execute is reached, so the writer is never
// called.
TEST(Execute, UndefinedTemplateWritesNothing) {
  Set s = testing::NewSet();
  ASSERT_TRUE(s.Parse("a.html", "{{define \"x\"}}X{{end}}").Ok());
  StringWriter w;
  core::Error err = s.Execute(w, "layout", Value::Map{});
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "template: \"layout\" is undefined");
  EXPECT_EQ(w.out, "");
}

TEST(Execute, FailureKeepsPartialOutput) {
  struct Case {
    const char* tmpl;
    const char* wantOut;
    const char* wantErr;
  };
  // In the second case the first pass writes <li>7</li>, then add gets 7 and "x" and fails, so
  // neither the 8 nor </ul> is written.
  const Case cases[] = {
      {"<p>a {{.A}}</p>{{index .L 5}}<p>never</p>", "<p>a 1</p>", "index out of range: 5"},
      {"<ul>{{range .L}}<li>{{.}}</li>{{add . \"x\"}}{{end}}</ul>", "<ul><li>7</li>",
       "error calling add: add: argument 2 is text, want integer"},
      {"head {{divCeil .A}}", "head ", "error calling divCeil: divCeil: want 2 arguments, got 1"},
  };
  for (const auto& c : cases) {
    Set s = testing::NewSet();
    // Parsing must succeed even for divCeil with one argument: the argument count is checked only
    // when the call runs.
    ASSERT_TRUE(s.Parse("p.html", c.tmpl).Ok()) << c.tmpl;
    StringWriter w;
    core::Error err = s.Execute(w, "p.html", Value::Map{{"A", 1}, {"L", Value::List{7, 8}}});
    ASSERT_FALSE(err.Ok()) << c.tmpl;
    EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
    EXPECT_EQ(w.out, c.wantOut) << c.tmpl;
  }
}

// Accepts `budget` writes, then fails every write with its own error.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int budget) : budget_(budget) {}
  core::Error Write(std::string_view s) override {
    // The test uses the value before the decrement: a budget of 2 lets two writes through and the
    // third fails, as do those after it.
    if (budget_-- <= 0) return err;
    // An empty write would use up budget without producing output, so it counts as a test failure.
    EXPECT_FALSE(s.empty());
    out.append(s);
    return {};
  }
  core::Error err = core::Error::New("broken pipe");
  std::string out;

 private:
  int budget_;
};

TEST(Execute, OutputStreamsAndWriteFailureEndsExecutionWithThatError) {
  // A page far larger than one piece of output.
  Value::List rows;
  // Each row is 40 copies of one letter, cycling through a to z. It is printed twice, so the
  // values alone give 500 * 80 = 40000 bytes and the markup takes the page over the limit asserted
  // below.
  for (int i = 0; i < 500; ++i) rows.push_back(Value(std::string(40, 'a' + i % 26)));
  Value data = Value::Map{{"Rows", std::move(rows)}};
  Set s = testing::NewSet();
  ASSERT_TRUE(
      s.Parse("p.html", "<ul>{{range .Rows}}<li title=\"{{.}}\">{{.}}</li>{{end}}</ul>").Ok());
  std::string full = Exec(s, "p.html", data);
  ASSERT_GT(full.size(), 40000u);

  // Each row has two values and three stretches of text, about 2500 pieces in all, so 1000 writes
  // suffice only if pieces are gathered before they reach the writer.
  FailingWriter all(1000);
  ASSERT_TRUE(s.Execute(all, "p.html", data).Ok());
  EXPECT_EQ(all.out, full);

  FailingWriter w(2);
  core::Error err = s.Execute(w, "p.html", data);
  EXPECT_TRUE(err.Is(w.err)) << err.Message();
  EXPECT_FALSE(w.out.empty());
  // Two writes must carry less than half the page, which fails if the whole page is buffered and
  // written at once.
  EXPECT_LT(w.out.size(), full.size() / 2);
  // What did get out must be an exact prefix of the full page, with nothing lost or reordered.
  EXPECT_EQ(full.compare(0, w.out.size(), w.out), 0);
}

TEST(Execute, PageThroughLayout) {
  Set s = testing::NewSet();
  for (const auto& [name, text] : testdata::Files()) ASSERT_TRUE(s.Parse(name, text).Ok()) << name;
  std::string out = Exec(s, "layout", testdata::ListPageData());
  // Spot checks of the escaping the page needs; the benchmark compares the
  // whole page with a hand-written rendering.
  EXPECT_NE(out.find("<li><a href=\"/qa\" aria-current=\"page\">Knowledge base</a></li>"),
            std::string::npos);
  EXPECT_NE(out.find("value=\"tag &amp; &lt;more&gt;\""), std::string::npos);
  // The value passes through two escapings: "tag & <more>" is percent-encoded for the query, while
  // the & between parameters becomes &amp; for the attribute.
  EXPECT_NE(out.find("href=\"/qa?page=1&amp;q=tag%20%26%20%3Cmore%3E&amp;sort=new\""),
            std::string::npos);
  EXPECT_NE(out.find("<a href=\"/qa/edit?id=101\">How do I configure &lt;feature 1&gt; with "
                     "&#34;quotes&#34; &amp; &#39;apostrophes&#39;?</a>"),
            std::string::npos);
  EXPECT_NE(out.find("<span>Page 2 of 6</span>"), std::string::npos);
  EXPECT_NE(out.find("&copy; 2026 Veldrin"), std::string::npos);
  EXPECT_EQ(out.find("<feature"), std::string::npos);
}

TEST(Execute, EightThreadsShareOneSetFromFirstExecution) {
  Value data = testdata::ListPageData();
  std::string want;
  {
    // The expected page comes from a separate set, because executing "layout" on the shared one
    // would finish its analysis before the threads start.
    Set ref = testing::NewSet();
    for (const auto& [name, text] : testdata::Files()) ASSERT_TRUE(ref.Parse(name, text).Ok());
    want = Exec(ref, "layout", data);
  }
  // A fresh set, so that the escaping analysis itself runs under contention.
  Set s = testing::NewSet();
  for (const auto& [name, text] : testdata::Files()) ASSERT_TRUE(s.Parse(name, text).Ok());
  constexpr int kThreads = 8, kRounds = 200;
  // Holds each thread until all eight have arrived, so that their first Execute calls fall close
  // together, while the entry may still be unanalysed.
  std::latch start(kThreads);
  // One counter per thread, so no lock is needed; they are read only after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t; the rest is by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        StringWriter w;
        core::Error err = s.Execute(w, "layout", data);
        if (!err.Ok() || w.out != want) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
}

}  // namespace
}  // namespace veldrin::tmpl
