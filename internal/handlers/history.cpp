/*
 * Answers the requests about the past of question-and-answer pairs: a pair's versions and their
 * comparison, the trash, and the list of changes. A GET handler reads its numbers from the query,
 * asks Store under a deadline of kStoreDeadline, turns the models::Version values into template
 * records and renders "layout" with a ContentTemplate naming the inner part. A POST handler reads
 * the form first, makes one change in Store and answers with a redirect to a GET page. The records
 * are positional and take their texts by move, so the order of fields, and of reading before
 * moving, matters throughout. Register ties the handlers to their paths behind the Manage guard.
 */
#include "internal/handlers/history.hpp"

#include "internal/models/qa.hpp"
#include "lib/core/context.hpp"
#include "lib/diff/words.hpp"
#include "lib/http/form.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// Record fills fields by position, so the names here must stay in the order of the arguments in
// version(). The type is built on first use and shared by all later records.
const std::shared_ptr<const tmpl::RecordType>& versionType() {
  static const auto type =
      tmpl::RecordType::New({"Number", "PairID", "Action", "ActionLabel", "Actor", "At", "AtISO",
                             "Question", "Stored", "Restorable"});
  return type;
}
// Kind is "same", "removed" or "added", as sides() sets it.
const std::shared_ptr<const tmpl::RecordType>& pieceType() {
  static const auto type = tmpl::RecordType::New({"Kind", "Text"});
  return type;
}
// From and To are whole version records; the four texts are lists of pieces from sides(). The
// order must match the Record call in History.
const std::shared_ptr<const tmpl::RecordType>& compareType() {
  static const auto type = tmpl::RecordType::New(
      {"From", "To", "OldQuestion", "NewQuestion", "OldAnswer", "NewAnswer", "Same"});
  return type;
}
const std::shared_ptr<const tmpl::RecordType>& filterType() {
  static const auto type = tmpl::RecordType::New({"Account", "From", "To"});
  return type;
}

// What a version's action reads as on the pages.
std::string_view label(std::string_view action) {
  if (action == "initial") return "Before history";
  if (action == "create") return "Created";
  if (action == "edit") return "Edited";
  if (action == "delete") return "Deleted";
  if (action == "restore") return "Restored";
  if (action == "import") return "Imported";
  // An action without a label is shown as it is stored. The view returned then points into the
  // caller's own string, so it must be copied before that string is moved or changed.
  return action;
}

// Moves the texts out of `v`: afterwards only its numbers, its Stored flag and texts not named
// here, such as Answer, may still be read. `restorable` is the caller's decision, as it depends on
// the version's place in the list.
tmpl::Value version(models::Version& v, bool restorable) {
  std::string_view lbl = label(v.Action);
  // The label may be a view of v.Action. Copying it here is in time, because std::move only passes
  // a reference and Action is emptied inside Record, after all arguments are built.
  return Record(*versionType(), v.Number, v.PairID, std::move(v.Action), std::string(lbl),
                std::move(v.Actor), std::move(v.At), std::move(v.AtISO), std::move(v.Question),
                v.Stored, restorable);
}

// The two sides of a comparison: `a` with what `b` lacks marked removed,
// `b` with what `a` lacks marked added.
void sides(std::string_view a, std::string_view b, tmpl::Value* left, tmpl::Value* right) {
  tmpl::Value::List l, r;
  // A piece that is the same goes to both lists, so each side reads as its full text. Pieces same
  // "x", removed "y", added "z" give x, y on the left and x, z on the right.
  for (const diff::Piece& p : diff::Words(a, b)) {
    if (p.op != diff::Op::kAdded) {
      l.push_back(Record(*pieceType(), std::string(p.op == diff::Op::kSame ? "same" : "removed"),
                         std::string(p.text)));
    }
    if (p.op != diff::Op::kRemoved) {
      r.push_back(Record(*pieceType(), std::string(p.op == diff::Op::kSame ? "same" : "added"),
                         std::string(p.text)));
    }
  }
  *left = tmpl::Value(std::move(l));
  *right = tmpl::Value(std::move(r));
}

// 303 makes the browser fetch `to` with GET, so reloading the page it lands on does not post the
// form again.
void redirect(ResponseWriter& w, const std::string& to) {
  w.Headers().Set("Location", to);
  w.WriteHeader(303);
}

}  // namespace

Task<void> HistoryRoutes::History(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  int64_t id = http::ParseInt(q.Get("id"));
  int64_t from = http::ParseInt(q.Get("from")), to = http::ParseInt(q.Get("to"));
  // Decided by the text being there, not by its value: "from=7" alone already asks for a
  // comparison, and a number that finds no version then ends in 404 rather than in a page without
  // one.
  bool comparing = !q.Get("from").empty() || !q.Get("to").empty();
  if (id <= 0) {
    http::NotFound(w);
    co_return;
  }
  // One deadline spans the list and both versions of a comparison: the three calls share the five
  // seconds.
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto h = co_await Store->Versions(ctx, id);
  if (!h.Ok()) {
    http::PlainError(w, h.error().Message(), 500);
    co_return;
  }
  // Either one is enough for a page: a pair without recorded versions is still shown when Current
  // is there.
  if (h->Versions.empty() && !h->Current) {
    http::NotFound(w);
    co_return;
  }
  tmpl::Value compare;
  if (comparing) {
    auto a = co_await Store->Get(ctx, from);
    auto b = co_await Store->Get(ctx, to);
    if (!a.Ok() || !b.Ok()) {
      // A missing version on either side wins over another failure: if `a` timed out and `b` has
      // no row, the reply is 404. Otherwise the first failure's message is sent with 500.
      bool missing =
          (!a.Ok() && a.error().Is(pg::ErrNoRows)) || (!b.Ok() && b.error().Is(pg::ErrNoRows));
      if (missing) {
        http::NotFound(w);
      } else {
        http::PlainError(w, (!a.Ok() ? a.error() : b.error()).Message(), 500);
      }
      co_return;
    }
    // Get finds a version by its number alone, so a number belonging to another pair is found too
    // and has to be refused here.
    if (a->PairID != id || b->PairID != id) {
      http::NotFound(w);
      co_return;
    }
    tmpl::Value oq, nq, oa, na;
    // The pieces and `same` must be made before the Record call below, where version() moves both
    // questions away.
    sides(a->Question, b->Question, &oq, &nq);
    sides(a->Answer, b->Answer, &oa, &na);
    bool same = a->Question == b->Question && a->Answer == b->Answer;
    compare = Record(*compareType(), version(*a, false), version(*b, false), std::move(oq),
                     std::move(nq), std::move(oa), std::move(na), same);
  }
  cancel();

  // Every version can be restored but the one the stored pair holds now.
  tmpl::Value::List items;
  items.reserve(h->Versions.size());
  for (size_t i = 0; i < h->Versions.size(); i++) {
    // Index 0 is the newest version. With three versions of a stored pair the flags are false,
    // true, true; for a pair no longer stored all three are true.
    bool current = i == 0 && h->Stored;
    items.push_back(version(h->Versions[i], !current));
  }
  int64_t n = static_cast<int64_t>(h->Versions.size());
  // The number only reserves room. Current and Compare are left out when there is nothing to show,
  // and an absent key prints nothing.
  Page page(11);
  page.Add("ContentTemplate", "content_qa_history");
  page.Add("ID", id);
  page.Add("Stored", h->Stored);
  page.Add("Versions", std::move(items));
  page.Add("Truncated", h->Truncated);
  if (h->Current) page.Add("Current", version(*h->Current, false));
  // The comparison the form offers first: the newest version against the
  // one before it.
  page.Add("DefaultFrom", n >= 2 ? h->Versions[1].Number : int64_t{0});
  // Number is still valid after the loop above, since version() only copies it. Versions 12, 9, 4
  // offer 9 against 12; a single version 12 gives 0 and 12; none gives 0 and 0.
  page.Add("DefaultTo", n >= 1 ? h->Versions[0].Number : int64_t{0});
  if (comparing) page.Add("Compare", std::move(compare));
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

// The common part of Restore and TrashRestore; `toTrash` chooses only the page shown afterwards.
// The store is not asked until the form has parsed and the version number is positive.
Task<void> HistoryRoutes::restore(ResponseWriter& w, Request& r, bool toTrash) const {
  auto form = co_await http::ReadForm(r);
  if (!form.Ok()) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  int64_t number = http::ParseInt(form->Get("version"));
  if (number <= 0) {
    http::NotFound(w);
    co_return;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto id = co_await Store->Restore(ctx, number, ActorOf(r));
  cancel();
  if (!id.Ok()) {
    if (id.error().Is(models::ErrNotFound)) {
      http::NotFound(w);
    } else {
      http::PlainError(w, id.error().Message(), 500);
    }
    co_return;
  }
  // The pair's id comes from the store's answer, as the form is asked only for a version number.
  redirect(w, toTrash ? "/qa/trash" : "/qa/history?id=" + std::to_string(*id));
}

Task<void> HistoryRoutes::Restore(ResponseWriter& w, Request& r) const {
  return restore(w, r, false);
}

Task<void> HistoryRoutes::TrashRestore(ResponseWriter& w, Request& r) const {
  return restore(w, r, true);
}

Task<void> HistoryRoutes::Trash(ResponseWriter& w, Request& r) const {
  int64_t before = http::ParseInt(http::ParseQuery(r.RawQuery).Get("before"));
  if (before < 0) before = 0;
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto trash = co_await Store->Trash(ctx, before, kHistoryShown);
  cancel();
  if (!trash.Ok()) {
    http::PlainError(w, trash.error().Message(), 500);
    co_return;
  }
  tmpl::Value::List items;
  items.reserve(trash->Items.size());
  int64_t next = 0;
  for (models::Version& v : trash->Items) {
    // Ends as the number of the last item shown, the point from which the following page goes on.
    next = v.Number;
    items.push_back(version(v, true));
  }
  // A full page is taken to mean that more may follow; a shorter one sets Next to 0. The count
  // must be taken before `items` is moved into the page.
  bool more = static_cast<int64_t>(items.size()) == kHistoryShown;
  Page page(6);
  page.Add("ContentTemplate", "content_qa_trash");
  page.Add("Items", std::move(items));
  page.Add("Total", trash->Total);
  page.Add("Before", before);
  page.Add("Next", more ? next : int64_t{0});
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

// Only asks: nothing is removed until the POST to the same path reaches DeleteForever.
Task<void> HistoryRoutes::DeleteForeverConfirm(ResponseWriter& w, Request& r) const {
  int64_t id = http::ParseInt(http::ParseQuery(r.RawQuery).Get("id"));
  if (id <= 0) {
    http::NotFound(w);
    co_return;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  // One version is enough, as only the newest decides whether the pair is in the trash and gives
  // the question to show.
  auto h = co_await Store->Versions(ctx, id, 1);
  cancel();
  if (!h.Ok()) {
    http::PlainError(w, h.error().Message(), 500);
    co_return;
  }
  // Only a pair in the trash: not stored, its last version a delete.
  if (h->Stored || h->Versions.empty() || h->Versions[0].Action != "delete") {
    http::NotFound(w);
    co_return;
  }
  Page page(5);
  page.Add("ContentTemplate", "content_qa_trash_confirm");
  page.Add("Mode", "forever");
  page.Add("ID", id);
  page.Add("Question", std::move(h->Versions[0].Question));
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

// The id comes from the query, unlike in restore(); the body has to parse, but none of its fields
// is used.
Task<void> HistoryRoutes::DeleteForever(ResponseWriter& w, Request& r) const {
  int64_t id = http::ParseInt(http::ParseQuery(r.RawQuery).Get("id"));
  auto form = co_await http::ReadForm(r);
  if (!form.Ok()) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  core::Error err = co_await Store->DeleteForever(ctx, id);
  cancel();
  // Gone already (removed by another editor, or restored): the trash shows
  // what is left, as after a removal.
  if (err && !err.Is(models::ErrNotFound)) {
    http::PlainError(w, err.Message(), 500);
    co_return;
  }
  redirect(w, "/qa/trash");
}

Task<void> HistoryRoutes::EmptyTrashConfirm(ResponseWriter& w, Request& r) const {
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  // Only Total is shown, so a single item is asked for.
  auto trash = co_await Store->Trash(ctx, 0, 1);
  cancel();
  if (!trash.Ok()) {
    http::PlainError(w, trash.error().Message(), 500);
    co_return;
  }
  Page page(4);
  page.Add("ContentTemplate", "content_qa_trash_confirm");
  page.Add("Mode", "empty");
  page.Add("Total", trash->Total);
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

Task<void> HistoryRoutes::EmptyTrash(ResponseWriter& w, Request& r) const {
  auto form = co_await http::ReadForm(r);
  if (!form.Ok()) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto n = co_await Store->EmptyTrash(ctx);
  cancel();
  if (!n.Ok()) {
    http::PlainError(w, n.error().Message(), 500);
    co_return;
  }
  redirect(w, "/qa/trash");
}

// A badly written date is no error reply: the page is rendered with the message, an empty list and
// the filter as typed, and the store is not asked.
Task<void> HistoryRoutes::Activity(ResponseWriter& w, Request& r) const {
  http::Values q = http::ParseQuery(r.RawQuery);
  models::ActivityFilter f;
  f.Actor = std::string(models::TrimSpace(q.Get("account")));
  f.From = std::string(models::TrimSpace(q.Get("from")));
  f.To = std::string(models::TrimSpace(q.Get("to")));
  f.Before = std::max<int64_t>(0, http::ParseInt(q.Get("before")));
  f.Limit = kHistoryShown;
  std::string error;
  if ((!f.From.empty() && !models::IsDate(f.From)) || (!f.To.empty() && !models::IsDate(f.To))) {
    error = "Dates are written YYYY-MM-DD, for example 2026-01-31.";
  }
  tmpl::Value::List items;
  int64_t next = 0;
  if (error.empty()) {
    auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
    auto list = co_await Store->Activity(ctx, f);
    cancel();
    if (!list.Ok()) {
      http::PlainError(w, list.error().Message(), 500);
      co_return;
    }
    items.reserve(list->size());
    for (models::Version& v : *list) {
      next = v.Number;
      items.push_back(version(v, false));
    }
    // The same rule as in Trash: a list shorter than the limit is the last, so no next number is
    // offered.
    if (static_cast<int64_t>(items.size()) < kHistoryShown) next = 0;
  }
  // Must be worked out before the filter's texts are moved into the record below; f.Before, a
  // number, can still be read after that.
  bool filtered = !f.Actor.empty() || !f.From.empty() || !f.To.empty();
  Page page(8);
  page.Add("ContentTemplate", "content_qa_activity");
  page.Add("Items", std::move(items));
  page.Add("Filter", Record(*filterType(), std::move(f.Actor), std::move(f.From), std::move(f.To)));
  page.Add("Filtered", filtered);
  page.Add("Error", std::move(error));
  page.Add("Before", f.Before);
  page.Add("Next", next);
  page.Add("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", page.Done());
}

void HistoryRoutes::Register(http::Router& router, std::shared_ptr<const HistoryRoutes> routes,
                             const Guards& guards) {
  // Each handler holds its own copy of `routes`, which keeps the object alive for the member's
  // coroutine. The lambda is no coroutine itself and only passes the task on, so the handler must
  // outlive that task.
  auto bind = [&](Task<void> (HistoryRoutes::*m)(ResponseWriter&, Request&) const) {
    return Guards::Apply(
        guards.Manage, [routes, m](ResponseWriter& w, Request& r) { return ((*routes).*m)(w, r); });
  };
  router.Handle("/qa/history", http::MethodGate({{"GET", bind(&HistoryRoutes::History)}}));
  router.Handle("/qa/history/restore", http::MethodGate({{"POST", bind(&HistoryRoutes::Restore)}}));
  router.Handle("/qa/trash", http::MethodGate({{"GET", bind(&HistoryRoutes::Trash)}}));
  router.Handle("/qa/trash/restore",
                http::MethodGate({{"POST", bind(&HistoryRoutes::TrashRestore)}}));
  // Here and for "/qa/trash/empty", GET shows the question and POST on the same path carries it
  // out.
  router.Handle("/qa/trash/delete",
                http::MethodGate({{"GET", bind(&HistoryRoutes::DeleteForeverConfirm)},
                                  {"POST", bind(&HistoryRoutes::DeleteForever)}}));
  router.Handle("/qa/trash/empty",
                http::MethodGate({{"GET", bind(&HistoryRoutes::EmptyTrashConfirm)},
                                  {"POST", bind(&HistoryRoutes::EmptyTrash)}}));
  router.Handle("/qa/activity", http::MethodGate({{"GET", bind(&HistoryRoutes::Activity)}}));
}

}  // namespace veldrin::handlers
