// libFuzzer target: the answer service's POST /generate-answer.
//
// The input is the request body, streamed to the real route (router, method
// gate, GenerateAnswer) in slices. Its searcher works over a pool that is
// already closed, so a question that passes the checks reaches the store
// call and fails there as a database that is down (503); everything before
// it runs as in service. Checked:
//  - the reply is JSON with Content-Type "application/json" and one of the
//    route's statuses and error bodies;
//  - the verdict agrees with the input read whole: 503 exactly for a body
//    whose first value holds a usable question, "too long" only for an
//    over-long question or body;
//  - the reply built for that question (ReplyJSON) is valid JSON that gives
//    the question and the answer back.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/answer/routes.hpp"
#include "cmd/answer/search.hpp"
#include "fuzz/fuzz_util.hpp"
#include "lib/http/recorder.hpp"
#include "lib/json/json.hpp"
#include "lib/pg/pool.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

const http::Router& router() {
  static const http::Router* r = [] {
    static boost::asio::io_context pool_loop;
    pg::Config cfg;
    cfg.conn_params = {{"host", "127.0.0.1"}, {"port", "1"}};
    auto pool = pg::Pool::New(pool_loop.get_executor(), cfg);
    pool->Close();
    pool_loop.run();
    auto routes = std::make_shared<answer::AnswerRoutes>();
    routes->DB = pool;
    routes->Search = std::make_shared<answer::Searcher>(pool, "");
    auto* rt = new http::Router;
    answer::AnswerRoutes::Register(*rt, routes);
    return rt;
  }();
  return *r;
}

// What the route must answer for `body`, read whole: the status and, for a
// usable question, the question as searched.
int expected(std::string_view body, std::string* question) {
  json::FirstValue first(answer::kMaxBodyBytes);
  json::Scan s = first.Feed(body);
  if (s == json::Scan::NeedMore) s = first.Finish();
  if (s == json::Scan::TooLarge) return 400;
  if (s != json::Scan::Complete) return 400;
  auto member = json::ReadStringMember(first.Text(), "question");
  if (!member.Ok()) return 400;
  *question = answer::CleanQuestion(*member);
  if (question->empty() || question->size() > answer::kMaxQuestionBytes) return 400;
  return 503;
}

void checkReply(const std::string& question) {
  std::vector<answer::Match> matches{{7, question, question + "!", 0.9}, {8, question, "", 0.2}};
  std::string found = answer::ReplyJSON(matches);
  auto q = json::ReadStringMember(found, "question");
  auto a = json::ReadStringMember(found, "answer");
  Check(q.Ok() && *q == question, "the reply gives the question back");
  Check(a.Ok() && *a == question + "!", "the reply gives the answer back");
  matches[0].Score = 0.1;
  auto none = json::ReadStringMember(answer::ReplyJSON(matches), "answer");
  Check(none.Ok() && !none->empty(), "a reply without an answer says so");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  http::Request req = http::NewRequest("POST", "/generate-answer");
  req.Headers.Set("Content-Type", "application/json");
  fuzz::SliceBody reader(body, 4);
  req.Body = &reader;
  http::ResponseRecorder w;
  http::Serve([](http::ResponseWriter& w, http::Request& r) { return router().Serve(w, r); }, w,
              req);

  Check(w.Sent.Get("Content-Type") == "application/json", "the reply is JSON");
  std::string question;
  int want = expected(body, &question);
  Check(w.Code == want, "the status agrees with the body read whole");
  if (w.Code == 400) {
    bool too_long = w.Body == R"({"error":"question too long"})";
    Check(too_long || w.Body == R"({"error":"invalid request"})", "a 400 says why");
    bool long_question =
        question.size() > answer::kMaxQuestionBytes || body.size() > answer::kMaxBodyBytes;
    if (too_long) Check(long_question, "too long only for a long question or body");
  } else {
    Check(w.Body == R"({"error":"database unavailable"})", "a store failure is a 503");
    checkReply(question);
  }
  return 0;
}
