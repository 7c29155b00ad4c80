#include "internal/handlers/qa.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/models/export.hpp"
#include "lib/core/context.hpp"
#include "lib/http/cookie.hpp"
#include "lib/http/form.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// The record types the templates see, one of each, shared by all pages.
const std::shared_ptr<const tmpl::RecordType>& pairType() {
  static const auto type = tmpl::RecordType::New({"ID", "Question", "Answer"});
  return type;
}
const std::shared_ptr<const tmpl::RecordType>& paramsType() {
  static const auto type = tmpl::RecordType::New({"Page", "PageSize", "Sort", "Search"});
  return type;
}

// Read-your-writes with a replica: after a save or a delete, the browser
// keeps for a minute where that write's commit ends in the primary's WAL,
// and the pages that read send it back, so that they read from the replica
// only once it has replayed that far (QAModel). Without a replica no write
// reports a position and no cookie is set.
constexpr std::string_view kWrittenCookie = "veldrin_lsn";
constexpr int kWrittenMaxAge = 60;  // seconds; see docs/scaling.md for the choice

// The position the request's cookie carries, or empty (none, or not a WAL
// position: a forged or damaged value is ignored, never sent to the server).
models::WalPosition writtenAt(const Request& r) {
  models::WalPosition out;
  for (std::string_view v : http::CookieValues(r.Headers, kWrittenCookie)) {
    if (models::IsWalPosition(v)) out = std::string(v);
  }
  return out;
}

void redirectToList(ResponseWriter& w, const models::WalPosition& written = {}) {
  w.Headers().Set("Location", "/qa");
  if (!written.empty()) {
    w.Headers().Set("Set-Cookie", std::string(kWrittenCookie) + "=" + written +
                                      "; Path=/qa; Max-Age=" + std::to_string(kWrittenMaxAge) +
                                      "; HttpOnly; SameSite=Lax");
  }
  w.WriteHeader(303);
}

// A pair's text for a page: viewed where the store read it, not copied.
tmpl::Value text(std::string_view s, const std::shared_ptr<const void>& owner) {
  return tmpl::Value::View(s, owner);
}

// The export's file name: knowledge-base-YYYY-MM-DD.EXT, today in UTC.
std::string exportFileName(models::TransferFormat format) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char day[16];
  size_t n = strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return "knowledge-base-" + std::string(day, n) + "." + std::string(models::FormatName(format));
}

// The head of a download; the status is fixed by the caller.
void downloadHead(ResponseWriter& w, models::TransferFormat format) {
  http::Header& h = w.Headers();
  h.Set("Content-Type", format == models::TransferFormat::kCsv ? "text/csv; charset=utf-8"
                                                               : "application/json; charset=utf-8");
  h.Set("Content-Disposition", "attachment; filename=\"" + exportFileName(format) + "\"");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

Task<void> QARoutes::List(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  models::ListParams params;
  params.Page = http::ParseInt(q.Get("page"));
  params.PageSize = http::ParseInt(q.Get("page_size"));
  params.Sort = q.Get("sort");
  params.Search = q.Get("search");

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto result = co_await Model->List(std::move(ctx), params, writtenAt(r));
  cancel();
  if (!result.Ok()) {
    http::PlainError(w, result.error().Message(), 500);
    co_return;
  }

  tmpl::Value::List items;
  items.reserve(result->Items.size());
  for (models::QAPair& p : result->Items) {
    items.push_back(Record(*pairType(), p.ID, text(p.Question, p.Owner), text(p.Answer, p.Owner)));
  }
  bool has_search = !models::TrimSpace(params.Search).empty();
  Page page(7);
  page.Add("ContentTemplate", "content_qa_list");
  page.Add("Items", std::move(items));
  page.Add("Total", result->TotalCount);
  page.Add("Params", Record(*paramsType(), params.Page, params.PageSize, std::move(params.Sort),
                            std::move(params.Search)));
  page.Add("QueryRaw", r.RawQuery);
  page.Add("HasSearch", has_search);
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

Task<void> QARoutes::CreateForm(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  Page page(4);
  page.Add("ContentTemplate", "content_qa_form");
  page.Add("Mode", "create");
  page.Add("Year", CurrentYear());
  // A question to answer, from the list of unanswered ones.
  if (q.Has("question")) page.Add("Question", std::string(q.Get("question")));
  co_await Renderer->Render(w, r, "layout", page.Done());
}

// After a save: the question has an answer now, so it leaves the unanswered
// ones. Under a deadline of its own (the save's has been spent); a failure
// leaves the row for an editor to dismiss.
Task<void> QARoutes::answered(Request& r, std::string question) const {
  if (!Unanswered) co_return;
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  (void)co_await Unanswered->Forget(ctx, std::move(question));
  cancel();
}

Task<void> QARoutes::Create(ResponseWriter& w, Request& r) const {
  return save(w, r, std::nullopt);
}

// A save of the form: a new pair, or pair `id`. A form that cannot be read is
// 400; a save the store refuses shows the form again; a saved one takes its
// question off the unanswered ones and returns to the list.
Task<void> QARoutes::save(ResponseWriter& w, Request& r, std::optional<int64_t> id) const {
  auto form = co_await http::ReadForm(r);
  if (!form.Ok()) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  std::string question(form->Get("question")), answer(form->Get("answer"));

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  models::WalPosition written;
  core::Error err;
  if (id) {
    err = co_await Model->Update(ctx, *id, question, answer, &written, ActorOf(r));
  } else {
    auto created = co_await Model->Create(ctx, question, answer, &written, ActorOf(r));
    if (!created.Ok()) err = created.error();
  }
  cancel();
  if (err) {
    co_await formAgain(w, r, err, id, std::move(question), std::move(answer));
    co_return;
  }
  co_await answered(r, std::move(question));
  redirectToList(w, written);
}

// The form shown again after a failed save (status 200): the store's error
// and the texts as submitted; an edit form also carries the id it saved to.
Task<void> QARoutes::formAgain(ResponseWriter& w, const Request& r, core::Error err,
                               std::optional<int64_t> id, std::string question,
                               std::string answer) const {
  Page page(7);
  page.Add("ContentTemplate", "content_qa_form");
  page.Add("Mode", id ? "edit" : "create");
  page.Add("Error", err.Message());
  page.Add("Question", std::move(question));
  page.Add("Answer", std::move(answer));
  page.Add("Year", CurrentYear());
  if (id) page.Add("ID", *id);
  co_await Renderer->Render(w, r, "layout", page.Done());
}

// The pair named by the query's "id". Get bounds itself by a deadline
// tighter than the store deadline, so the request's context is given as it
// is: another deadline around it could never be the one to end the call.
Task<core::Result<models::QAPair>> QARoutes::pairOfQuery(Request& r) const {
  static_assert(models::kGetTimeout <= kStoreDeadline);
  int64_t id = http::ParseInt(http::ParseQuery(r.RawQuery).Get("id"));
  return Model->Get(r.Context(), id, writtenAt(r));
}

Task<void> QARoutes::EditForm(ResponseWriter& w, Request& r) const {
  auto pair = co_await pairOfQuery(r);
  if (!pair.Ok()) {
    http::NotFound(w);  // whatever the reason: no such pair, a failure, the deadline
    co_return;
  }
  Page page(6);
  page.Add("ContentTemplate", "content_qa_form");
  page.Add("Mode", "edit");
  page.Add("ID", pair->ID);
  page.Add("Question", text(pair->Question, pair->Owner));
  page.Add("Answer", text(pair->Answer, pair->Owner));
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

Task<void> QARoutes::Edit(ResponseWriter& w, Request& r) const {
  return save(w, r, http::ParseInt(http::ParseQuery(r.RawQuery).Get("id")));
}

Task<void> QARoutes::DeleteConfirm(ResponseWriter& w, Request& r) const {
  auto pair = co_await pairOfQuery(r);
  if (!pair.Ok()) {
    http::NotFound(w);
    co_return;
  }
  Page page(4);
  page.Add("ContentTemplate", "content_qa_delete");
  page.Add("ID", pair->ID);
  page.Add("Question", text(pair->Question, pair->Owner));
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

Task<void> QARoutes::Delete(ResponseWriter& w, Request& r) const {
  int64_t id = http::ParseInt(http::ParseQuery(r.RawQuery).Get("id"));
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  // Whatever the outcome (deleted, no such pair, a failure), the list follows.
  models::WalPosition written;
  (void)co_await Model->Delete(ctx, id, &written, ActorOf(r));
  cancel();
  redirectToList(w, written);
}

Task<void> QARoutes::Export(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  std::string_view name = q.Get("format");
  models::TransferFormat format = models::TransferFormat::kCsv;
  if (name == "json") {
    format = models::TransferFormat::kJson;
  } else if (!name.empty() && name != "csv") {
    http::PlainError(w, "unknown export format (want format=csv or format=json)", 400);
    co_return;
  }
  if (r.Method == "HEAD") {
    downloadHead(w, format);
    w.WriteHeader(200);
    co_return;
  }
  Slot slot(exports_, std::max(1, Model->DB->config().max_conns / 2));
  if (!slot) {
    w.Headers().Set("Retry-After", "10");
    http::PlainError(w, "too many exports in progress, try again shortly", 503);
    co_return;
  }

  // A download of a large base outlasts the write time-out: each piece gets
  // it instead.
  w.TimeEachPiece();
  // The head goes out with the first piece, so that a failure before it can
  // still be told as an error.
  bool sent = false;
  auto sink = [&w, &sent, format](std::string_view piece) -> Task<core::Error> {
    if (!sent) {
      sent = true;
      downloadHead(w, format);
      w.WriteHeader(200);
    }
    w.Write(piece);
    co_return co_await w.Flush();
  };
  auto exported = co_await models::ExportPairs(r.Context(), *Model->DB, format,
                                               std::string(q.Get("search")), std::move(sink));
  if (exported.Ok()) co_return;
  if (sent) {
    w.Abort();
  } else {
    http::PlainError(w, exported.error().Message(), 500);
  }
}

void QARoutes::Register(http::Router& router, std::shared_ptr<const QARoutes> routes,
                        const Guards& guards) {
  using Method = Task<void> (QARoutes::*)(ResponseWriter&, Request&) const;
  auto bindAs = [routes](const Guards::Wrapper& guard, Method m) -> http::Handler {
    return Guards::Apply(
        guard, [routes, m](ResponseWriter& w, Request& r) { return ((*routes).*m)(w, r); });
  };
  auto bind = [&](Method m) { return bindAs(guards.Manage, m); };
  router.Handle("/qa", bindAs(guards.Read, &QARoutes::List));
  router.Handle("/qa/create", http::MethodGate({{"GET", bind(&QARoutes::CreateForm)},
                                                {"POST", bind(&QARoutes::Create)}}));
  router.Handle("/qa/edit", http::MethodGate({{"GET", bind(&QARoutes::EditForm)},
                                              {"POST", bind(&QARoutes::Edit)}}));
  router.Handle("/qa/delete", http::MethodGate({{"GET", bind(&QARoutes::DeleteConfirm)},
                                                {"POST", bind(&QARoutes::Delete)}}));
  router.Handle("/qa/export", http::MethodGate({{"GET", bindAs(guards.Read, &QARoutes::Export)},
                                                {"HEAD", bindAs(guards.Read, &QARoutes::Export)}}));
}

}  // namespace veldrin::handlers
