// TemplateRenderer: every HTML page of the service comes from here.
//
// NewRenderer reads the template files once, at start: every file directly
// inside internal/templates whose name ends in ".html", in byte-wise order of
// their names, into one set with the page functions registered first.
// Render executes one template of that set with the page data into a reply:
// the HTML content type, status 200 once output begins, and on failure the
// log line "template render error: %v" with either the plain error reply 500
// "Template error" (nothing written yet) or "Template error\n" appended to
// the partial page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"
#include "lib/tmpl/template.hpp"

namespace veldrin::handlers {

inline constexpr const char* kTemplateDir = "internal/templates";

// Page data: a map of text keys to values, built afresh for each request.
using PageData = tmpl::Value::Map;

class TemplateRenderer {
 public:
  explicit TemplateRenderer(tmpl::Set templates) : templates(std::move(templates)) {}
  void Render(http::ResponseWriter& w, std::string_view name, PageData data) const;

  tmpl::Set templates;
};

// Parses the template files of `dir`; the error names what failed.
core::Result<std::shared_ptr<const TemplateRenderer>> NewRenderer(
    const std::string& dir = kTemplateDir);

// The current year in local time, as every page's "Year".
int64_t CurrentYear();

}  // namespace veldrin::handlers
