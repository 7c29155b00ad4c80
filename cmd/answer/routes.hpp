// AnswerRoutes: the answer service's two routes.
//
//   /generate-answer  POST (behind the method gate): {"question":"..."} in,
//                     the best stored pair (or a plain "not found") out
//   /healthz          GET: whether the database answers
//
// GenerateAnswer reads the first JSON value of the body (at most
// kMaxBodyBytes of it) and takes its "question" member by the rules of
// lib/json (the same rules as the relay that calls it). It answers, always
// with Content-Type "application/json":
//   200 the body of ReplyJSON (search.hpp), found or not;
//   400 {"error":"invalid request"} for a body that is no JSON object with a
//       string question holding more than white space and control characters;
//   400 {"error":"question too long"} for a body or question past its bound;
//   503 {"error":"database unavailable"} when the search fails or does not
//       end within kSearchDeadline (the request's context also ends it when
//       the client goes away).
// With Unanswered set, each 200 reply's question is then noted there (found
// or not), off the reply's path (unanswered.hpp).
// Healthz pings the database within 2 seconds: 200 {"status":"ok"}, or 503
// {"status":"unavailable"}.
// Other paths get the router's 404, other methods the gate's 405.
#pragma once

#include <chrono>
#include <memory>

#include "cmd/answer/search.hpp"
#include "cmd/answer/unanswered.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::answer {

inline constexpr size_t kMaxBodyBytes = 64 << 10;
// Below the relay's 20 seconds, so that a slow database reaches the page as
// this service's own 503 rather than as the relay's time-out.
inline constexpr auto kSearchDeadline = std::chrono::seconds(10);

class AnswerRoutes {
 public:
  std::shared_ptr<const Searcher> Search;
  std::shared_ptr<pg::Pool> DB;
  // Null: nothing is noted.
  std::shared_ptr<Recorder> Unanswered;

  http::Task<void> GenerateAnswer(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Healthz(http::ResponseWriter& w, http::Request& r) const;

  // Registers both routes. The group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const AnswerRoutes> routes);
};

}  // namespace veldrin::answer
