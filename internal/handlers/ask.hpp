// AskRoutes: the ask page and the relay behind it.
//
//   /ask       AskPage (any method): the page; nothing of the request is read
//   /api/ask   AskAPI (POST, behind the method gate): the relay
//
// AskAPI reads the first JSON value of the body (at most 10 MiB of it held)
// into a question by the rules of lib/json, sends {"question":"..."} as
// "application/json" to FlaskURL + "/generate-answer" through the shared HTTP
// client under a 20-second deadline derived from the request's context (it
// also ends when the browser goes away), and answers:
//   200 "application/json" with the service's body, byte for byte (a gzip
//       coding undone, any other coding kept), when the service's final
//       status is below 300;
//   400 {"error":"invalid request"} when the body is no object with a
//       non-empty string question (or its first value passes 10 MiB);
//   502 {"error":"flask service unavailable"} when no whole reply came
//       within the deadline: none at all, one whose body was cut, broke off,
//       stalled or came damaged, a redirect that failed (or the address
//       cannot be formed from FlaskURL);
//   502 with the service's body as the message when its status is 300 or more.
// Error replies are plain error replies (text with a trailing line feed).
// Every reply of AskAPI carries X-Content-Type-Options "nosniff".
#pragma once

#include <memory>
#include <string>

#include "internal/handlers/common.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

class AskRoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::string FlaskURL;

  http::Task<void> AskPage(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> AskAPI(http::ResponseWriter& w, http::Request& r) const;

  // Registers "/ask" behind guards.Read and "/api/ask" (POST through the
  // method gate) behind guards.Api. The group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const AskRoutes> routes,
                       const Guards& guards = {});
};

}  // namespace veldrin::handlers
