/*
 * Shows the questions that got no answer and removes one on request. List turns the store's rows
 * into template records and renders them; Dismiss removes a row and redirects to the list, so the
 * next GET shows the result. Both cancel their deadline context as soon as the store has answered,
 * before writing the reply.
 */
#include "internal/handlers/unanswered.hpp"

#include <chrono>

#include "lib/core/context.hpp"
#include "lib/http/form.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// Built once, on first use, and shared by all requests; C++ makes that initialization thread-safe.
// List fills the fields by position, so the names here and its emplace_back calls must keep the
// same order.
const std::shared_ptr<const tmpl::RecordType>& rowType() {
  static const auto type = tmpl::RecordType::New(
      {"Key", "Question", "Times", "FirstAsked", "LastAsked", "LastAskedISO"});
  return type;
}

}  // namespace

Task<void> UnansweredRoutes::List(ResponseWriter& w, Request& r) const {
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  auto list = co_await Store->List(ctx, kUnansweredShown);
  cancel();
  if (!list.Ok()) {
    http::PlainError(w, list.error().Message(), 500);
    co_return;
  }
  tmpl::Value::List items;
  items.reserve(list->Items.size());
  // The texts are moved out of the store's result, so its Items must not be read after this loop.
  // Total is untouched and still used below.
  for (models::UnansweredQuestion& q : list->Items) {
    std::vector<tmpl::Value> fields;
    fields.reserve(6);
    fields.emplace_back(std::move(q.Key));
    fields.emplace_back(std::move(q.Question));
    fields.emplace_back(q.Times);
    fields.emplace_back(std::move(q.FirstAsked));
    fields.emplace_back(std::move(q.LastAsked));
    fields.emplace_back(std::move(q.LastAskedISO));
    items.push_back(rowType()->Make(std::move(fields)));
  }
  // Counted now because items is moved into the page data before "Shown" is added.
  auto shown = static_cast<int64_t>(items.size());
  std::vector<tmpl::Value::Entry> data;
  data.reserve(5);
  data.emplace_back("ContentTemplate", "content_qa_unanswered");
  data.emplace_back("Items", std::move(items));
  data.emplace_back("Shown", shown);
  data.emplace_back("Total", list->Total);
  data.emplace_back("Year", CurrentYear());
  co_await Renderer->Render(w, r, "layout", PageData(std::move(data)));
}

Task<void> UnansweredRoutes::Dismiss(ResponseWriter& w, Request& r) const {
  auto form = co_await http::ReadForm(r);
  if (!form.Ok()) {
    http::PlainError(w, "invalid form", 400);
    co_return;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStoreDeadline);
  core::Error err = co_await Store->Dismiss(ctx, std::string(form->Get("key")));
  cancel();
  if (err) {
    http::PlainError(w, err.Message(), 500);
    co_return;
  }
  // Redirecting after the post means that reloading the list does not send the removal again.
  w.Headers().Set("Location", "/qa/unanswered");
  w.WriteHeader(303);
}

void UnansweredRoutes::Register(http::Router& router,
                                std::shared_ptr<const UnansweredRoutes> routes,
                                const Guards& guards) {
  // Capturing by reference is enough here, as bind is used only while Register runs. The handler
  // it makes outlives the call, so that one copies routes and m.
  auto bind = [&](Task<void> (UnansweredRoutes::*m)(ResponseWriter&, Request&) const) {
    return Guards::Apply(
        guards.Manage, [routes, m](ResponseWriter& w, Request& r) { return ((*routes).*m)(w, r); });
  };
  router.Handle("/qa/unanswered", http::MethodGate({{"GET", bind(&UnansweredRoutes::List)}}));
  router.Handle("/qa/unanswered/dismiss",
                http::MethodGate({{"POST", bind(&UnansweredRoutes::Dismiss)}}));
}

}  // namespace veldrin::handlers
