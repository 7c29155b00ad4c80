// QARoutes: the pages that manage the question/answer pairs.
//
//   /qa          List (any method): search, sort and page through the pairs
//   /qa/create   GET CreateForm (its question box filled from the query's
//                "question" when there is one), POST Create
//   /qa/edit     GET EditForm, POST Edit           ("id" from the query only)
//   /qa/delete   GET DeleteConfirm, POST Delete    ("id" from the query only)
//   /qa/export   GET, HEAD Export: the pairs "search" finds (all without
//                one), as a file of "format" csv (the default) or json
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
// With Unanswered set, a save (create or edit) that succeeded then removes the
// unanswered question its question normalises to, if any (a failure there
// is ignored: the pair is saved).
// With a replica (QAModel::ReadDB), a save or delete that succeeded sets the
// cookie "veldrin_lsn" (the WAL position of its commit, for a minute, path
// /qa), and the list and the two forms pass it to the store, so that whoever
// has just written reads what they wrote.
//
// Export streams models::ExportPairs from the primary as an attachment named
// knowledge-base-YYYY-MM-DD.csv or .json (today in UTC), not cached: each
// piece is sent before the next is made, so memory stays flat and a slow
// client slows only its own download: the server's limit on writing a reply
// (30 s by default) bounds each piece, not the whole download
// (ResponseWriter::TimeEachPiece), so a client that stops taking it is cut
// off. It runs under the request's context alone (no 5-second deadline: a
// large base takes longer), which ends when the client goes away. A failure
// before anything was sent is 500 with the error's text; one after is a
// reply cut off (ResponseWriter::Abort), never a file that looks complete.
// Each export holds a database connection, so at most half of the pool's
// connections (at least one) export at once; beyond that the reply is 503
// "too many exports in progress, try again shortly" with Retry-After, and
// the pages keep their connections. HEAD answers the same head without
// reading the store; a "format" other than csv or json is 400; other
// methods are 405.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "internal/handlers/common.hpp"
#include "internal/models/qa.hpp"
#include "internal/models/unanswered.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

class QARoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<models::QAModel> Model;
  // Null: saves touch no unanswered question.
  std::shared_ptr<const models::UnansweredStore> Unanswered;

  http::Task<void> List(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> CreateForm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Create(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> EditForm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Edit(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> DeleteConfirm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Delete(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Export(http::ResponseWriter& w, http::Request& r) const;

  // Registers the five routes on `router`, the three with two handlers and
  // the export behind the method gate: the list and the export behind
  // guards.Read, each handler of the three behind guards.Manage (inside the
  // gate, so that a method nobody serves is 405 as before). The group must
  // outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const QARoutes> routes,
                       const Guards& guards = {});

 private:
  http::Task<core::Result<models::QAPair>> pairOfQuery(http::Request& r) const;
  http::Task<void> answered(http::Request& r, std::string question) const;
  http::Task<void> save(http::ResponseWriter& w, http::Request& r, std::optional<int64_t> id) const;
  http::Task<void> formAgain(http::ResponseWriter& w, const http::Request& r, core::Error err,
                             std::optional<int64_t> id, std::string question,
                             std::string answer) const;

  // Exports running now (Export's bound).
  mutable std::atomic<int> exports_{0};
};

}  // namespace veldrin::handlers
