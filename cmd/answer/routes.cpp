/*
 * Turns HTTP requests into calls on the searcher and the database pool, and their results into
 * JSON replies. A question passes through body reading, member extraction, cleaning and a length
 * check before the search, and the first step that fails writes its reply and ends the handler.
 * The handlers are const and share only the pointers in AnswerRoutes: Search and DB must be set
 * before a request arrives, while Unanswered may be null.
 */
#include "cmd/answer/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "lib/core/context.hpp"
#include "lib/json/json.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::answer {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kInvalidRequest = R"({"error":"invalid request"})";
constexpr std::string_view kTooLong = R"({"error":"question too long"})";
constexpr std::string_view kUnavailable = R"({"error":"database unavailable"})";

void writeJSON(ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The body's first JSON value, or why there is none.
struct Body {
  // Starts as Invalid, so the Body{} returned on a failed read ends in the 400 for an invalid
  // request.
  json::Scan status = json::Scan::Invalid;
  std::string text;
};

// Feeds the scanner pieces of at most 16384 bytes until it stops asking for more, so a 40,000-byte
// value takes at least three reads. Whatever follows the first value is not examined.
Task<Body> readFirstValue(http::BodyReader& body) {
  json::FirstValue first(kMaxBodyBytes);
  char buf[16384];
  json::Scan state = json::Scan::NeedMore;
  while (state == json::Scan::NeedMore) {
    auto n = co_await body.Read(buf, sizeof buf);
    if (!n.Ok()) co_return Body{};
    // A read of zero bytes is the end of the body; only Finish can then settle whether what came
    // so far is a whole value.
    state = *n == 0 ? first.Finish() : first.Feed(std::string_view(buf, *n));
  }
  Body out;
  out.status = state;
  if (state == json::Scan::Complete) out.text = std::string(first.Text());
  co_return out;
}

}  // namespace

Task<void> AnswerRoutes::GenerateAnswer(ResponseWriter& w, Request& r) const {
  Body body = co_await readFirstValue(*r.Body);
  if (body.status == json::Scan::TooLarge) {
    writeJSON(w, 400, kTooLong);
    co_return;
  }
  if (body.status != json::Scan::Complete) {
    writeJSON(w, 400, kInvalidRequest);
    co_return;
  }
  auto member = json::ReadStringMember(body.text, "question");
  if (!member.Ok()) {
    writeJSON(w, 400, kInvalidRequest);
    co_return;
  }
  std::string question = CleanQuestion(*member);
  if (question.empty()) {
    writeJSON(w, 400, kInvalidRequest);
    co_return;
  }
  // Measured in bytes after trimming, so outer spaces don't count: 4096 bytes pass, 4097 are
  // refused.
  if (question.size() > kMaxQuestionBytes) {
    writeJSON(w, 400, kTooLong);
    co_return;
  }

  // Copied before the search takes question by move; skipped when nothing will be noted.
  std::string asked = Unanswered ? question : std::string();
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kSearchDeadline);
  auto matches = co_await Search->Search(ctx, std::move(question));
  cancel();
  if (!matches.Ok()) {
    writeJSON(w, 503, kUnavailable);
    co_return;
  }
  writeJSON(w, 200, ReplyJSON(*matches));
  if (Unanswered) {
    // Runs after the reply is written, and failed searches have already returned, so they are
    // never noted.
    Unanswered->Note(co_await boost::asio::this_coro::executor, std::move(asked),
                     Answers(*matches));
  }
}

Task<void> AnswerRoutes::Healthz(ResponseWriter& w, Request& r) const {
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), std::chrono::seconds(2));
  core::Error err = co_await DB->Ping(ctx);
  cancel();
  if (err) {
    writeJSON(w, 503, R"({"status":"unavailable"})");
    co_return;
  }
  writeJSON(w, 200, R"({"status":"ok"})");
}

// Each handler captures its own shared_ptr copy, which keeps the routes object alive as long as
// the handler exists.
void AnswerRoutes::Register(http::Router& router, std::shared_ptr<const AnswerRoutes> routes) {
  router.Handle("/generate-answer",
                http::MethodGate({{"POST", [routes](ResponseWriter& w, Request& r) {
                                     return routes->GenerateAnswer(w, r);
                                   }}}));
  router.Handle("/healthz", http::MethodGate({{"GET", [routes](ResponseWriter& w, Request& r) {
                                                 return routes->Healthz(w, r);
                                               }}}));
}

}  // namespace veldrin::answer
