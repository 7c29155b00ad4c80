#include "internal/handlers/ask.hpp"

#include <chrono>

#include "lib/core/context.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/json/json.hpp"

namespace veldrin::handlers {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr auto kServiceDeadline = std::chrono::seconds(20);
constexpr std::string_view kInvalidRequest = R"({"error":"invalid request"})";
constexpr std::string_view kUnavailable = R"({"error":"flask service unavailable"})";

// Reads the body up to the end of its first JSON value (holding at most
// json::kMaxValueBytes) and takes the question from it. Empty when the body
// is no object with a non-empty string question, cannot be read, or its
// first value is longer than the bound.
Task<std::string> readQuestion(http::BodyReader& body) {
  json::FirstValue first;
  char buf[16384];
  json::Scan state = json::Scan::NeedMore;
  while (state == json::Scan::NeedMore) {
    auto n = co_await body.Read(buf, sizeof buf);
    if (!n.Ok()) co_return std::string();
    state = *n == 0 ? first.Finish() : first.Feed(std::string_view(buf, *n));
  }
  if (state != json::Scan::Complete) co_return std::string();
  auto question = json::ReadStringMember(first.Text(), "question");
  co_return question.Ok() ? std::move(*question) : std::string();
}

}  // namespace

Task<void> AskRoutes::AskPage(ResponseWriter& w, Request& r) const {
  co_await Renderer->Render(w, r, "layout",
                            {{"ContentTemplate", "content_ask"}, {"Year", CurrentYear()}});
}

Task<void> AskRoutes::AskAPI(ResponseWriter& w, Request& r) const {
  w.Headers().Set("Content-Type", "application/json");
  // The answer service's body is passed on as it came: never to be taken
  // for anything but the type it is sent as.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  std::string question = co_await readQuestion(*r.Body);
  if (question.empty()) {
    http::PlainError(w, kInvalidRequest, 400);
    co_return;
  }

  httpclient::Request call;
  call.Method = "POST";
  call.URL = FlaskURL + "/generate-answer";  // joined as they are
  call.Headers.emplace_back("Content-Type", "application/json");
  call.Body = json::WriteStringMemberObject("question", question);

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kServiceDeadline);
  auto reply = co_await httpclient::Default().Do(ctx, std::move(call));
  cancel();
  // A reply is whole or an error: a body cut short is never passed on.
  if (!reply.Ok()) {
    http::PlainError(w, kUnavailable, 502);
    co_return;
  }
  if (reply->Status >= 300) {
    http::PlainError(w, reply->Body, 502);
    co_return;
  }
  w.WriteHeader(200);
  w.Write(reply->Body);
}

void AskRoutes::Register(http::Router& router, std::shared_ptr<const AskRoutes> routes,
                         const Guards& guards) {
  router.Handle("/ask", Guards::Apply(guards.Read, [routes](ResponseWriter& w, Request& r) {
                  return routes->AskPage(w, r);
                }));
  router.Handle(
      "/api/ask",
      http::MethodGate({{"POST", Guards::Apply(guards.Api, [routes](ResponseWriter& w, Request& r) {
                           return routes->AskAPI(w, r);
                         })}}));
}

}  // namespace veldrin::handlers
