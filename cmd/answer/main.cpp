// The answer service's entry point: start-up in a fixed order, then serving.
//
//   1. configuration from the environment: DATABASE_URL (the service's
//      default and pool settings) and PORT (default 5000); logs
//      "config loaded: port=%s"
//   2. the connection pool, proven by a ping   -> fatal "db connect error: %v"
//   3. the schema script (the search indexes)  -> "warning: applying migration failed: %v"
//   4. whether pg_trgm is there, logged        -> fatal "search setup error: %v"
//      the lexicon (ANSWER_LEXICON, else lexicon.txt beside the executable,
//      which may be missing), logged            -> fatal "lexicon error: %v"
//      then, with DATABASE_READ_URL, the replica's pool that searches use
//      (proven by a ping)                       -> fatal "db connect error: %v"
//   5. routes (each ask's outcome noted in the unanswered questions on the
//      primary, through a pool of kRecorderConns connections of their own,
//      unanswered.hpp), request log, server; the open file limit raised (in
//      silence), the start-up line, then the bind
//   6. serving until it fails                   -> fatal "server error: %v"
// A fatal line ends the process with status 1 at once, with no clean-up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cmd/answer/routes.hpp"
#include "cmd/answer/search.hpp"
#include "internal/config/config.hpp"
#include "internal/db/db.hpp"
#include "internal/db/run.hpp"
#include "lib/core/signals.hpp"
#include "lib/http/fd_limit.hpp"
#include "lib/http/request_log.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pool.hpp"

using namespace veldrin;
namespace asio = boost::asio;

namespace {

constexpr const char* kDefaultPort = "5000";

}  // namespace

int main() {
  core::IgnoreSigpipe();  // a client that goes away mid-reply must not end the process
  std::string dsn = config::Getenv("DATABASE_URL", config::kDefaultDatabaseURL);
  std::string port = config::Getenv("PORT", kDefaultPort);
  log::Print("config loaded: port=" + port);

  asio::io_context ioc;
  // The search is one statement of a few milliseconds, prepared once per
  // connection. Its cost estimate can pass jit_above_cost, and compiling it
  // would take twenty times as long as running it: no JIT. Planning it for
  // each ask's values would take as long as running it, and gains nothing:
  // what it searches for comes from the question through its own steps,
  // which no plan can foresee: the generic plan, always.
  const std::vector<std::pair<std::string, std::string>> runtime = {
      {"jit", "off"}, {"plan_cache_mode", "force_generic_plan"}};
  auto pool = db::Connect(ioc, dsn, runtime);
  if (!pool.Ok()) log::Fatal("db connect error: " + log::Escape(pool.error().Message()));
  // A connection's replies wake the event loop of the request using it. The
  // server's loops outlive the pool: it is closed below, before they go.
  (*pool)->FollowCallers(true);
  (void)db::ApplyMigration(ioc, *pool);  // a failure is logged and start-up goes on

  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  auto trgm = db::RunToEnd(ioc, answer::FindTrigramSchema(ctx, **pool));
  cancel();
  if (!trgm.Ok()) log::Fatal("search setup error: " + log::Escape(trgm.error().Message()));
  log::Print(trgm->empty() ? "search: full-text only (pg_trgm is not installed)"
                           : "search: full-text and trigrams (pg_trgm in " + *trgm + ")");

  // The English words and their synonyms. The default file is built beside
  // the executable (from WordNet); without it the search goes on without
  // synonyms, mending any word no stored text uses. A file named by
  // ANSWER_LEXICON must load.
  std::shared_ptr<const answer::Lexicon> lexicon;
  {
    std::string path = config::Getenv("ANSWER_LEXICON", "");
    bool named = !path.empty();
    if (!named) path = answer::DefaultLexiconPath();
    if (auto lex = answer::Lexicon::Load(path); lex.Ok()) {
      lexicon = std::make_shared<const answer::Lexicon>(std::move(*lex));
      log::Print("lexicon: " + std::to_string(lexicon->Size()) + " words from " +
                 log::Escape(path));
    } else if (named) {
      log::Fatal("lexicon error: " + log::Escape(lex.error().Message()));
    } else {
      log::Print("lexicon: none (" + log::Escape(lex.error().Message()) + ")");
    }
  }

  // With DATABASE_READ_URL, searches (and the health check) go to that
  // replica; the primary's pool served the schema script only.
  std::shared_ptr<pg::Pool> reads = *pool;
  if (std::string url = config::Getenv("DATABASE_READ_URL", ""); !url.empty()) {
    auto r = db::Connect(ioc, url, runtime);
    if (!r.Ok()) log::Fatal("db connect error: " + log::Escape(r.error().Message()));
    reads = *r;
    reads->FollowCallers(true);
  }

  auto routes = std::make_shared<answer::AnswerRoutes>();
  routes->DB = reads;
  routes->Search = std::make_shared<answer::Searcher>(reads, *trgm, lexicon);
  // Unanswered questions are written to the primary, after each reply,
  // through a small pool of their own: a slow or locked write never holds a
  // connection (or a pipelined batch) that a search waits for.
  pg::Config record_cfg = (*pool)->config();
  record_cfg.max_conns = answer::kRecorderConns;
  record_cfg.min_conns = 0;
  auto records = pg::Pool::New(ioc.get_executor(), record_cfg);
  records->FollowCallers(true);
  routes->Unanswered = std::make_shared<answer::Recorder>(records, answer::Recorder::Options{});
  http::Router router;
  answer::AnswerRoutes::Register(router, routes);  // /generate-answer, /healthz

  http::Server srv(ioc, http::logging([&router](http::ResponseWriter& w, http::Request& r) {
                     return router.Serve(w, r);
                   }));
  // SIGTERM or SIGINT: the requests in flight are answered (10 s at most),
  // then the pool is closed and the process exits 0.
  auto signals = http::DrainOnSignals(ioc, srv, std::chrono::seconds(10));
  // Each connection is a descriptor: take all the system allows.
  (void)http::RaiseOpenFileLimit();  // in silence: a low limit still serves
  log::Print("answer service listening on :" + port);
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  core::Error err = srv.ListenAndServe(":" + port, threads);
  if (err != http::ErrServerClosed) log::Fatal("server error: " + err.Message());
  signals.reset();
  records->Close();
  if (reads != *pool) reads->Close();
  (*pool)->Close();
  log::Print("stopped");
  return 0;
}
