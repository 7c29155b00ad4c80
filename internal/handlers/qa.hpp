// QARoutes: the pages that manage the question/answer pairs.
//
//   /qa          List (any method): search, sort and page through the pairs
//   /qa/create   GET CreateForm, POST Create
//   /qa/edit     GET EditForm, POST Edit           ("id" from the query only)
//   /qa/delete   GET DeleteConfirm, POST Delete    ("id" from the query only)
//
// Inputs are read by the query and form rules of lib/http/form.hpp; each
// store call runs under a 5-second deadline derived from the request's
// context (so it also ends when the client goes away), released on every way
// out; reading the pair to edit or delete has Get's tighter bound instead. Replies: a page rendered
// through "layout" (status 200, also for a form shown again after a failed save, with the texts
// exactly as submitted and the error's text); 303 to "/qa" with no body after a save or a delete,
// whatever the delete found; 404 "404 page not found" when the pair to edit
// or delete cannot be read; 500 with the error's text when the list cannot;
// 400 "invalid form" when a form cannot be read. No handler logs.
// With a replica (QAModel::ReadDB), a save or delete that succeeded sets the
// cookie "veldrin_lsn" (the WAL position of its commit, for a minute, path
// /qa), and the list and the two forms pass it to the store, so that whoever
// has just written reads what they wrote.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/handlers/common.hpp"
#include "internal/models/qa.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

class QARoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<models::QAModel> Model;

  http::Task<void> List(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> CreateForm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Create(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> EditForm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Edit(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> DeleteConfirm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Delete(http::ResponseWriter& w, http::Request& r) const;

  // Registers the four routes on `router`, the three with two handlers
  // behind the method gate: the list behind guards.Read, each handler of the
  // three behind guards.Manage (inside the gate, so that a method nobody
  // serves is 405 as before). The group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const QARoutes> routes,
                       const Guards& guards = {});

 private:
  http::Task<core::Result<models::QAPair>> pairOfQuery(http::Request& r) const;
  http::Task<void> formAgain(http::ResponseWriter& w, const http::Request& r, core::Error err,
                             std::optional<int64_t> id, std::string question,
                             std::string answer) const;
};

}  // namespace veldrin::handlers
