// UnansweredRoutes: the page of the questions the bundled answer service
// could not answer (models::UnansweredStore).
//
//   GET  /qa/unanswered          the first kUnansweredShown questions, most
//                                asked first, then the latest, each with its
//                                count, when it was last asked, a link to
//                                the add form with the question filled in
//                                (/qa/create?question=...) and a Dismiss form
//   POST /qa/unanswered/dismiss  removes the row of the form field "key",
//                                then 303 to /qa/unanswered (also for a key
//                                that names no row)
//
// Both sit behind guards.Manage (the page shows what readers asked, and the
// post changes it). Each store call runs under a 5-second deadline from the
// request's context. A failure of the store is 500 with its text; a form
// that cannot be read is 400 "invalid form".
#pragma once

#include <memory>

#include "internal/handlers/common.hpp"
#include "internal/models/unanswered.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

inline constexpr int64_t kUnansweredShown = 100;

class UnansweredRoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<const models::UnansweredStore> Store;

  http::Task<void> List(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Dismiss(http::ResponseWriter& w, http::Request& r) const;

  // Registers both routes behind the method gate and guards.Manage. The
  // group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const UnansweredRoutes> routes,
                       const Guards& guards = {});
};

}  // namespace veldrin::handlers
