// TemplateRenderer: every HTML page of the service comes from here.
//
// NewRenderer reads the template files once, at start: every file directly
// inside internal/templates whose name ends in ".html", in byte-wise order of
// their names, into one set with the page functions registered first.
// Render executes one template of that set with the page data into a reply:
// the HTML content type and the page's security fields (below), status 200
// once output begins, and on failure the
// log line "template render error: %v" with either the plain error reply 500
// "Template error" (nothing written yet) or "Template error\n" appended to
// the partial page.
//
// The page goes out as it is produced. It is first rendered on the
// handler's own stack, held up to one block (kRenderBlock bytes); a page
// that fits is sent as any reply is, when the handler returns, with its
// Content-Length. A page that does not is rendered again from the start on
// a fiber of its own, which pauses at every kRenderBlock bytes while that
// block is sent (the first send commits the status and the header fields;
// the rest of the body follows chunked, or to the connection's end for
// HTTP/1.0). So a page is never held whole, whatever its size. A reply to
// HEAD is sent as any reply is, with its Content-Length; its body is counted
// and dropped. A send that fails (the
// client has gone) fails the execution, as its write error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"
#include "lib/tmpl/template.hpp"

namespace veldrin::handlers {

inline constexpr const char* kTemplateDir = "internal/templates";

// How long a page waits for one call of a store before it gives up (its
// request's own end still cuts it shorter).
inline constexpr auto kStoreDeadline = std::chrono::seconds(5);
// Every page carries Content-Security-Policy kPagePolicy (scripts, styles,
// images, frames and form targets of this site only; framed by this site
// only; no <base>), X-Content-Type-Options "nosniff" and Referrer-Policy
// "same-origin". The pages use no inline script or style, so the policy
// costs them nothing. The plain error replies (text, nosniff) carry no
// policy: a text reply runs nothing and holds nothing to click.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'";
// How much of a page is produced before it is sent.
inline constexpr size_t kRenderBlock = 32 << 10;

// Page data: a map of text keys to values, built afresh for each request.
// The renderer adds "Viewer" to the data of a page that answers a request,
// once accounts exist: a record of Name (the signed-in account's, or empty),
// FormToken (the session's, for forms that post) and Next (the page's own
// target, for the Sign in link; empty when signed in). Without accounts there is no "Viewer", and
// the pages are what they were before accounts.
using PageData = tmpl::Value::Map;

// Page data with every value moved in: an initializer list would copy each
// text (the pairs' questions and answers among them).
class Page {
 public:
  explicit Page(size_t n) { entries_.reserve(n); }
  void Add(const char* key, tmpl::Value v) { entries_.emplace_back(key, std::move(v)); }
  PageData Done() { return PageData(std::move(entries_)); }

 private:
  std::vector<tmpl::Value::Entry> entries_;
};

// A record of `type` from its field values, moved in.
template <class... V>
tmpl::Value Record(const tmpl::RecordType& type, V&&... values) {
  std::vector<tmpl::Value> fields;
  fields.reserve(sizeof...(V));
  (fields.emplace_back(std::forward<V>(values)), ...);
  return type.Make(std::move(fields));
}

class TemplateRenderer {
 public:
  explicit TemplateRenderer(tmpl::Set templates) : templates(std::move(templates)) {}
  // Renders and sends the page in blocks (see above); `r` is the request the
  // page answers.
  http::Task<void> Render(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                          PageData data) const;
  // Renders the whole page into the reply, to be sent when the handler
  // returns: for pages known to be small.
  void Render(http::ResponseWriter& w, std::string_view name, PageData data) const;
  // The same for the page answering `r`, with `status`. A status other than
  // 200 is sent only with the whole page: a page that fails is the plain
  // error reply 500 "Template error" instead.
  void RenderWhole(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                   PageData data, int status = 200) const;

  tmpl::Set templates;
};

// Holds one of a bounded number of places (a count shared by the holders);
// empty when none was free. For work that holds a database connection for
// long (an export, an import), so that the pages keep theirs.
class Slot {
 public:
  Slot(std::atomic<int>& used, int limit) : used_(&used) {
    if (used_->fetch_add(1) >= limit) {
      used_->fetch_sub(1);
      used_ = nullptr;
    }
  }
  ~Slot() {
    if (used_) used_->fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  explicit operator bool() const { return used_ != nullptr; }

 private:
  std::atomic<int>* used_;
};

// How a group wraps its routes as it registers them: the access layer's
// wrappers (auth::Access), one per kind of route. An empty one wraps
// nothing, as do all of them by default.
struct Guards {
  using Wrapper = std::function<http::Handler(http::Handler)>;
  Wrapper Page, Read, Api, Manage;
  static http::Handler Apply(const Wrapper& w, http::Handler h) {
    return w ? w(std::move(h)) : std::move(h);
  }
};

// Parses the template files of `dir`; the error names what failed.
core::Result<std::shared_ptr<const TemplateRenderer>> NewRenderer(
    const std::string& dir = kTemplateDir);

// The name of the account signed in on `r`, or empty: who a change made
// through the pages is by, in the history.
std::string ActorOf(const http::Request& r);

// The current year in local time, as every page's "Year".
int64_t CurrentYear();

}  // namespace veldrin::handlers
