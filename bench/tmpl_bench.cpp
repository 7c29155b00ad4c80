// Rendering the list page of 10 pairs through the template engine, against
// hand-written string concatenation that produces the same bytes with the
// same escaping from plain structs. Both append to a reserved std::string.
// The program checks once that both outputs are identical before timing.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/signals.hpp"
#include "lib/tmpl/funcs.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/testdata.hpp"

namespace {

using namespace veldrin::tmpl;

struct Pair {
  int64_t id;
  std::string question, answer;
};
// What RenderByHand reads. NativePage leaves title empty, so the page is rendered without a title
// prefix.
struct Page {
  std::string contentTemplate, title;
  int64_t year = 0, total = 0, page = 0, pageSize = 0;
  std::string sort, search;
  bool hasSearch = false;
  std::vector<Pair> items;
};

// The same page data as plain structs, read out of the shared test data.
Page NativePage(const Value& v) {
  // Each key looked up here has to be in the test data, with the type asked for, because the
  // result of Find is dereferenced without a check. Texts are copied into strings of their own, so
  // the Page may outlive the Value it was read from.
  const MapValue& m = v.AsMap();
  Page p;
  p.contentTemplate = std::string(m.Find("ContentTemplate")->AsText());
  p.year = m.Find("Year")->AsInt();
  p.total = m.Find("Total")->AsInt();
  p.hasSearch = m.Find("HasSearch")->AsBool();
  const RecordValue& params = m.Find("Params")->AsRecord();
  p.page = params.Find("Page")->AsInt();
  p.pageSize = params.Find("PageSize")->AsInt();
  p.sort = std::string(params.Find("Sort")->AsText());
  p.search = std::string(params.Find("Search")->AsText());
  for (const Value& it : m.Find("Items")->AsList()) {
    const RecordValue& r = it.AsRecord();
    p.items.push_back({r.Find("ID")->AsInt(), std::string(r.Find("Question")->AsText()),
                       std::string(r.Find("Answer")->AsText())});
  }
  return p;
}

// Appends s with seven characters replaced, copying the stretches between them whole. The
// replacements have to match the engine's byte for byte: quotes become numeric references, a plus
// sign is escaped too, and a NUL byte becomes U+FFFD in UTF-8.
void html(std::string& o, std::string_view s) {
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* r;
    switch (s[i]) {
      case '\0':
        r = "\xEF\xBF\xBD";
        break;
      case '"':
        r = "&#34;";
        break;
      case '&':
        r = "&amp;";
        break;
      case '\'':
        r = "&#39;";
        break;
      case '+':
        r = "&#43;";
        break;
      case '<':
        r = "&lt;";
        break;
      case '>':
        r = "&gt;";
        break;
      default:
        // This continues the for loop, not the switch: the character stays in the pending stretch
        // that starts at last.
        continue;
    }
    // For "a<b" the match at i = 1 appends "a" and "&lt;" and sets last to 2; the append after the
    // loop adds "b".
    o.append(s.data() + last, i - last);
    o.append(r);
    last = i + 1;
  }
  o.append(s.data() + last, s.size() - last);
}

// Percent-encodes byte by byte, so a space becomes %20, not a plus sign, and "é" in UTF-8 becomes
// %C3%A9. The output holds only letters, digits and "-._~%", so it can go into an href without
// passing through html().
void query(std::string& o, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below instead of negative
    // ones.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      o += ch;
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
}

void num(std::string& o, int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room. It
  // writes no terminator; r.ptr marks the end.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, n);
  o.append(b, r.ptr);
}

// Page count, rounded up and at least 1: 23 pairs by 10 give 2 + 1 = 3, 20 give 2, and 0 give 1. A
// page size of 0 or less also gives 1, before the division is reached.
int64_t divCeil(int64_t a, int64_t b) {
  if (b <= 0 || a == 0) return 1;
  int64_t q = a / b + (a % b != 0 ? 1 : 0);
  return q <= 0 ? 1 : q;
}

// Appends to o without clearing it. The line breaks inside the raw strings are part of the output,
// so a change to the markup or white space of the templates has to be repeated here, or
// CheckSameOutput aborts the program.
void RenderByHand(const Page& p, std::string& o) {
  o += R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
  if (!p.title.empty()) {
    html(o, p.title);
    o += " · ";
  }
  o += R"(Veldrin</title>
<link rel="stylesheet" href="/static/style.css">
</head>
<body>
<header class="site-header">
<nav aria-label="Main">
<a class="brand" href="/">Veldrin</a>
<ul>
<li><a href="/")";
  if (p.contentTemplate == "content_home") o += R"( aria-current="page")";
  o += R"(>Home</a></li>
<li><a href="/qa")";
  if (p.contentTemplate == "content_qa_list") o += R"( aria-current="page")";
  o += R"(>Knowledge base</a></li>
<li><a href="/ask")";
  if (p.contentTemplate == "content_ask") o += R"( aria-current="page")";
  o += R"(>Ask</a></li>
</ul>
</nav>
</header>
<main id="main">)";
  // Only these two names produce a body; with another one, content_ask included, the main element
  // stays empty.
  if (p.contentTemplate == "content_home") {
    o += "<h1>Welcome</h1>";
  } else if (p.contentTemplate == "content_qa_list") {
    o += R"(
<section class="qa-list">
<h1>Knowledge base</h1>
<form class="search" action="/qa" method="get" role="search">
<label for="q">Search</label>
<input id="q" type="search" name="q" value=")";
    html(o, p.search);
    o += R"(">
<select name="sort">
<option value="new")";
    if (p.sort == "new") o += " selected";
    o += R"(>Newest</option>
<option value="old")";
    if (p.sort == "old") o += " selected";
    o += R"(>Oldest</option>
</select>
<button type="submit">Search</button>
</form>
)";
    // The flag decides, not whether the search text is empty.
    if (p.hasSearch) {
      o += R"(<p class="summary">)";
      num(o, p.total);
      o += " results for “";
      html(o, p.search);
      o += "”</p>";
    }
    o += R"(
<ol class="pairs">
)";
    for (const Pair& it : p.items) {
      o += R"(<li class="pair" id="pair-)";
      num(o, it.id);
      o += R"(">
<h2 class="question"><a href="/qa/edit?id=)";
      num(o, it.id);
      o += R"(">)";
      html(o, it.question);
      o += R"(</a></h2>
<p class="answer">)";
      html(o, it.answer);
      o += R"(</p>
<p class="actions"><a href="/qa/edit?id=)";
      num(o, it.id);
      o += R"(" title="Edit )";
      html(o, it.question);
      o += R"(">Edit</a> <a href="/qa/delete?id=)";
      num(o, it.id);
      o += R"(">Delete</a></p>
</li>
)";
    }
    if (p.items.empty()) o += "<li class=\"empty\">No pairs yet.</li>\n";
    o += R"(</ol>
<nav class="pager" aria-label="Pages">
)";
    // On page 2 of 23 pairs by 10 there are 3 pages, so both links appear; page 1 has no Previous
    // and page 3 no Next. The links keep q and sort even when they are empty, and write "&amp;"
    // because they stand inside an attribute.
    int64_t pages = divCeil(p.total, p.pageSize);
    if (p.page > 1) {
      o += R"(<a rel="prev" href="/qa?page=)";
      num(o, p.page - 1);
      o += "&amp;q=";
      query(o, p.search);
      o += "&amp;sort=";
      query(o, p.sort);
      o += R"(">Previous</a>)";
    }
    o += "\n<span>Page ";
    num(o, p.page);
    o += " of ";
    num(o, pages);
    o += "</span>\n";
    if (p.page < pages) {
      o += R"(<a rel="next" href="/qa?page=)";
      num(o, p.page + 1);
      o += "&amp;q=";
      query(o, p.search);
      o += "&amp;sort=";
      query(o, p.sort);
      o += R"(">Next</a>)";
    }
    o += "\n</nav>\n</section>\n";
  }
  o += R"(
</main>
<footer><p>&copy; )";
  // A year of 0, the field's default, or less falls back to the fixed one.
  num(o, p.year > 0 ? p.year : 2026);
  o += R"( Veldrin</p></footer>
</body>
</html>
)";
}

// Parses the templates on the first call and returns the same set afterwards. CheckSameOutput
// makes that first call, so parsing stays out of the timings. The set is never deleted and lives
// until the process ends; a template that does not parse aborts the program.
const Set& PageSet() {
  static const Set* set = [] {
    auto* s = new Set(StandardFuncs());
    for (const auto& [name, text] : testdata::Files()) {
      if (auto err = s->Parse(name, text)) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        std::abort();
      }
    }
    return s;
  }();
  return *set;
}

// Feeds one Value to both renderers, directly to the engine and through NativePage to the
// hand-written code. On a difference it prints both outputs in full, for comparison, and aborts.
void CheckSameOutput() {
  Value data = testdata::ListPageData();
  StringWriter w;
  if (auto err = PageSet().Execute(w, "layout", data)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
  std::string hand;
  RenderByHand(NativePage(data), hand);
  if (w.out != hand) {
    std::fprintf(stderr, "outputs differ\n--- template\n%s\n--- by hand\n%s\n", w.out.c_str(),
                 hand.c_str());
    std::abort();
  }
}

void BM_TemplateListPage(benchmark::State& state) {
  const Set& set = PageSet();
  Value data = testdata::ListPageData();
  // Kept outside the loop: clear() normally leaves the capacity in place, so the reserve below
  // allocates in the first round and later rounds reuse the buffer.
  StringWriter w;
  for (auto _ : state) {
    w.out.clear();
    w.out.reserve(16384);
    auto err = set.Execute(w, "layout", data);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(w.out.data());
  }
  // The size of the last output stands for every round, as each one renders the same data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.out.size()));
}
BENCHMARK(BM_TemplateListPage);

void BM_HandWrittenListPage(benchmark::State& state) {
  // The conversion to plain structs happens once, before the loop, so only the concatenation and
  // escaping are timed.
  Page page = NativePage(testdata::ListPageData());
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.reserve(16384);
    RenderByHand(page, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_HandWrittenListPage);

}  // namespace

int main(int argc, char** argv) {
  veldrin::core::IgnoreSigpipe();
  // Runs before the benchmark flags are read, so a mismatch ends the program whatever the
  // arguments are.
  CheckSameOutput();
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv; what is left over is reported as an
  // error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
