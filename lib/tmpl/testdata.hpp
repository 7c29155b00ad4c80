// A realistic page for tests and benchmarks: a site layout and the list of
// question/answer pairs (links with query strings, attributes, text), and
// page data for it with values that need escaping.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl::testdata {

inline constexpr const char* kLayout = R"({{define "layout"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{if .Title}}{{.Title}} · {{end}}Veldrin</title>
<link rel="stylesheet" href="/static/style.css">
</head>
<body>
<header class="site-header">
<nav aria-label="Main">
<a class="brand" href="/">Veldrin</a>
<ul>
<li><a href="/"{{if eq .ContentTemplate "content_home"}} aria-current="page"{{end}}>Home</a></li>
<li><a href="/qa"{{if eq .ContentTemplate "content_qa_list"}} aria-current="page"{{end}}>Knowledge base</a></li>
<li><a href="/ask"{{if eq .ContentTemplate "content_ask"}} aria-current="page"{{end}}>Ask</a></li>
</ul>
</nav>
</header>
<main id="main">
{{- if eq .ContentTemplate "content_home"}}{{template "content_home" .}}
{{- else if eq .ContentTemplate "content_qa_list"}}{{template "content_qa_list" .}}{{end}}
</main>
<footer><p>&copy; {{defaultYear .Year}} Veldrin</p></footer>
</body>
</html>
{{end}})";

inline constexpr const char* kList = R"({{define "content_qa_list"}}
<section class="qa-list">
<h1>Knowledge base</h1>
<form class="search" action="/qa" method="get" role="search">
<label for="q">Search</label>
<input id="q" type="search" name="q" value="{{.Params.Search}}">
<select name="sort">
<option value="new"{{if eq .Params.Sort "new"}} selected{{end}}>Newest</option>
<option value="old"{{if eq .Params.Sort "old"}} selected{{end}}>Oldest</option>
</select>
<button type="submit">Search</button>
</form>
{{if .HasSearch}}<p class="summary">{{.Total}} results for “{{.Params.Search}}”</p>{{end}}
<ol class="pairs">
{{range .Items}}<li class="pair" id="pair-{{.ID}}">
<h2 class="question"><a href="/qa/edit?id={{.ID}}">{{.Question}}</a></h2>
<p class="answer">{{.Answer}}</p>
<p class="actions"><a href="/qa/edit?id={{.ID}}" title="Edit {{.Question}}">Edit</a> <a href="/qa/delete?id={{.ID}}">Delete</a></p>
</li>
{{else}}<li class="empty">No pairs yet.</li>
{{end}}</ol>
<nav class="pager" aria-label="Pages">
{{if gt .Params.Page 1}}<a rel="prev" href="/qa?page={{sub .Params.Page 1}}&amp;q={{.Params.Search}}&amp;sort={{.Params.Sort}}">Previous</a>{{end}}
<span>Page {{.Params.Page}} of {{divCeil .Total .Params.PageSize}}</span>
{{if lt .Params.Page (divCeil .Total .Params.PageSize)}}<a rel="next" href="/qa?page={{add .Params.Page 1}}&amp;q={{.Params.Search}}&amp;sort={{.Params.Sort}}">Next</a>{{end}}
</nav>
</section>
{{end}})";

inline constexpr const char* kHome = R"({{define "content_home"}}<h1>Welcome</h1>{{end}})";

// The files of the page, in the order a renderer would parse them.
inline std::vector<std::pair<std::string, std::string>> Files() {
  return {{"content_home.html", kHome}, {"content_qa_list.html", kList}, {"layout.html", kLayout}};
}

// Ten pairs; every text holds characters that must be escaped.
inline Value ListPageData() {
  static const auto kPair = RecordType::New({"ID", "Question", "Answer"});
  static const auto kParams = RecordType::New({"Page", "PageSize", "Sort", "Search"});
  Value::List items;
  for (int64_t i = 1; i <= 10; ++i) {
    std::string n = std::to_string(i);
    items.push_back(kPair->Make(
        {100 + i, "How do I configure <feature " + n + "> with \"quotes\" & 'apostrophes'?",
         "Open the settings page, choose option " + n +
             " and save. If the value contains a + sign or a <tag>, it is shown as text: "
             "nothing you type is ever treated as markup. See the manual's section on "
             "escaping & safety for details (about 200 characters)."}));
  }
  return Value::Map{
      {"ContentTemplate", "content_qa_list"},
      {"Year", int64_t{2026}},
      {"Items", std::move(items)},
      {"Total", int64_t{57}},
      {"Params", kParams->Make({int64_t{2}, int64_t{10}, "new", "tag & <more>"})},
      {"QueryRaw", "q=tag+%26+%3Cmore%3E&page=2"},
      {"HasSearch", true},
  };
}

}  // namespace veldrin::tmpl::testdata
