// The service's entry point: start-up in a fixed order, then serving.
//
//   1. configuration from the environment (logs "config loaded: ...");
//      a PUBLIC_URL that is set must be an http(s) origin -> fatal
//      "PUBLIC_URL error: %v"
//   2. the connection pool, proven by a ping   -> fatal "db connect error: %v"
//   3. the schema script                        -> "warning: applying migration failed: %v"
//      then, with DATABASE_READ_URL, the replica's pool, proven the same way
//   4. the template set                         -> fatal "templates error: %v"
//   5. the store, the account stores and the handler groups; a switch
//      (READ_REQUIRES_SIGNIN, COOKIE_SECURE) that is not 0 or 1, or a
//      TRUSTED_PROXIES entry that is no IP address -> fatal "%s error: %v"
//   6. routes (the pages behind the access layer), the cross-site check in
//      front of every route, request log, server, the timer that purges
//      ended sessions and sign-in failures; the open file limit raised (in
//      silence), the start-up line, then the bind
//   7. serving until it fails                   -> fatal "server error: %v"
//      or until SIGTERM/SIGINT, which ends it in order (exit status 0)
// A fatal line ends the process with status 1 at once, with no clean-up.
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "cmd/server/home.hpp"
#include "internal/auth/access.hpp"
#include "internal/auth/client_address.hpp"
#include "internal/auth/cross_site.hpp"
#include "internal/auth/purge.hpp"
#include "internal/config/config.hpp"
#include "internal/db/db.hpp"
#include "internal/handlers/ask.hpp"
#include "internal/handlers/common.hpp"
#include "internal/handlers/history.hpp"
#include "internal/handlers/import.hpp"
#include "internal/handlers/qa.hpp"
#include "internal/handlers/signin.hpp"
#include "internal/handlers/unanswered.hpp"
#include "internal/models/qa.hpp"
#include "lib/core/signals.hpp"
#include "lib/http/fd_limit.hpp"
#include "lib/http/file_server.hpp"
#include "lib/http/request_log.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pool.hpp"

using namespace veldrin;

namespace {

// A switch's value, or the fatal line naming it.
bool switchOf(const char* name, const std::string& value) {
  auto on = config::ParseSwitch(value);
  if (!on.Ok()) {
    log::Fatal(std::string(name) + " error: " + log::Escape(value) + ": " + on.error().Message());
  }
  return *on;
}

}  // namespace

int main() {
  core::IgnoreSigpipe();  // a client that goes away mid-reply must not end the process
  // A request head may be a megabyte, and serving it makes a few copies of
  // that size. With glibc's adaptive defaults each such block is given back
  // to the system when freed and faulted in afresh by the next request, which
  // costs more than the copying itself. Keep up to 16 MiB of free memory per
  // arena, and serve blocks below 4 MiB from the heap.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  config::Config cfg = config::Load();
  // The site's own origin, for the cross-site check behind a proxy that
  // rewrites Host; unset, the request's Host names the site.
  std::optional<auth::SiteOrigin> public_origin;
  if (!cfg.PublicURL.empty()) {
    auto o = auth::ParsePublicURL(cfg.PublicURL);
    if (!o.Ok()) {
      log::Fatal("PUBLIC_URL error: " + log::Escape(cfg.PublicURL) + ": " + o.error().Message());
    }
    public_origin = *o;
  }

  // The first event loop: start-up runs on it, then the server runs it on
  // this thread beside one loop of its own per further core.
  boost::asio::io_context ioc;

  auto pool = db::Connect(ioc, cfg.DatabaseURL);
  if (!pool.Ok()) log::Fatal("db connect error: " + log::Escape(pool.error().Message()));
  // A connection's replies wake the event loop of the request using it. The
  // server's loops outlive the pool: it is closed below, before they go.
  (*pool)->FollowCallers(true);
  (void)db::ApplyMigration(ioc, *pool);  // a failure is logged and start-up goes on
  // A replica for the pages' reads, when one is named: proven like the primary.
  std::shared_ptr<pg::Pool> replica;
  if (!cfg.DatabaseReadURL.empty()) {
    auto r = db::Connect(ioc, cfg.DatabaseReadURL);
    if (!r.Ok()) log::Fatal("db connect error: " + log::Escape(r.error().Message()));
    replica = *r;
    replica->FollowCallers(true);
  }

  auto renderer = handlers::NewRenderer();
  if (!renderer.Ok()) log::Fatal("templates error: " + renderer.error().Message());

  // The account stores. Password hashes run on threads of their own, never
  // on an event loop: half the cores, so that a burst of sign-ins leaves the
  // pages room (and holds at most that many hashes' memory at once).
  bool read_requires_signin = switchOf("READ_REQUIRES_SIGNIN", cfg.ReadRequiresSignIn);
  bool cookie_secure = switchOf("COOKIE_SECURE", cfg.CookieSecure);
  auto trusted = auth::ParseTrustedProxies(cfg.TrustedProxies);
  if (!trusted.Ok()) log::Fatal("TRUSTED_PROXIES error: " + log::Escape(trusted.error().Message()));
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::thread_pool hashing(std::max(1u, cores / 2));
  auto accounts = std::make_shared<auth::Accounts>(*pool, hashing.get_executor());
  accounts->WarmUp();
  auto sessions = std::make_shared<auth::Sessions>(*pool);
  auto throttle = std::make_shared<auth::SignInThrottle>(*pool);
  auto signin = std::make_shared<handlers::SignInRoutes>();
  auth::AccessOptions access_options;
  access_options.ReadRequiresSignIn = read_requires_signin;
  auto access = std::make_shared<const auth::Access>(
      sessions, accounts, access_options,
      // Weak: the sign-in routes hold the access layer, which would
      // otherwise keep them, and itself, alive for ever.
      [weak = std::weak_ptr<const handlers::SignInRoutes>(signin)](
          http::ResponseWriter& w, const http::Request& r, auth::Refusal why) {
        return weak.lock()->Refuse(w, r, why);
      });
  signin->Renderer = *renderer;
  signin->Accounts = accounts;
  signin->Throttle = throttle;
  signin->Access = access;
  signin->Site = public_origin;
  signin->TrustedProxies = std::move(*trusted);
  signin->CookieSecure = cookie_secure;
  handlers::Guards guards;
  guards.Page = [access](http::Handler h) { return access->Page(std::move(h)); };
  guards.Read = [access](http::Handler h) { return access->Read(std::move(h)); };
  guards.Api = [access](http::Handler h) { return access->Api(std::move(h)); };
  guards.Manage = [access](http::Handler h) { return access->Manage(std::move(h)); };

  auto model = std::make_shared<models::QAModel>();
  model->DB = *pool;
  model->ReadDB = replica;
  auto unanswered = std::make_shared<const models::UnansweredStore>(*pool);
  auto qa = std::make_shared<handlers::QARoutes>();
  qa->Renderer = *renderer;
  qa->Model = model;
  qa->Unanswered = unanswered;
  auto unansweredPage = std::make_shared<handlers::UnansweredRoutes>();
  unansweredPage->Renderer = *renderer;
  unansweredPage->Store = unanswered;
  auto history = std::make_shared<handlers::HistoryRoutes>();
  history->Renderer = *renderer;
  history->Store = std::make_shared<const models::HistoryStore>(*pool);
  auto imports = std::make_shared<handlers::ImportRoutes>();
  imports->Renderer = *renderer;
  imports->DB = *pool;
  auto ask = std::make_shared<handlers::AskRoutes>();
  ask->Renderer = *renderer;
  ask->FlaskURL = cfg.FlaskURL;

  http::Router router;
  router.Handle("/static/", http::StripPrefix("/static/", http::FileServer("static")));
  router.Handle("/", access->Page(server::HomeHandler(*renderer)));
  handlers::AskRoutes::Register(router, ask, guards);  // /ask, /api/ask
  handlers::QARoutes::Register(router, qa, guards);    // /qa, /qa/create, /qa/edit, /qa/delete
  handlers::ImportRoutes::Register(router, imports, guards);  // /qa/import
  // /qa/unanswered, /qa/unanswered/dismiss
  handlers::UnansweredRoutes::Register(router, unansweredPage, guards);
  // /qa/history, /qa/history/restore, /qa/trash, /qa/trash/restore,
  // /qa/trash/delete, /qa/trash/empty, /qa/activity
  handlers::HistoryRoutes::Register(router, history, guards);
  handlers::SignInRoutes::Register(router, signin);  // /signin, /signout

  // Inside the request log, so that a refused request still gets its line.
  http::Handler routes = [&router](http::ResponseWriter& w, http::Request& r) {
    return router.Serve(w, r);
  };
  http::Server srv(ioc, http::logging(auth::CrossSiteCheck(std::move(routes), public_origin)));
  // SIGTERM or SIGINT: the orderly end. New connections are refused, the
  // requests in flight get their replies (for at most 10 seconds), then the
  // pool is closed and the process exits 0, so that instances behind a load
  // balancer can be restarted one after another without a failed request.
  auto signals = http::DrainOnSignals(ioc, srv, std::chrono::seconds(10));
  // Ended sessions and forgotten sign-in failures leave the tables every
  // kPurgeEvery; every instance does it, and a purge finding nothing costs
  // two index scans.
  auth::PurgeEvery(ioc, sessions, throttle, auth::kPurgeEvery);
  // Each connection is a descriptor: take all the system allows.
  (void)http::RaiseOpenFileLimit();  // in silence: a low limit still serves
  log::Print("web server listening on :" + cfg.Port);
  int threads = static_cast<int>(cores);
  core::Error err = srv.ListenAndServe(":" + cfg.Port, threads);
  if (err != http::ErrServerClosed) log::Fatal("server error: " + err.Message());
  signals.reset();
  hashing.join();
  if (replica) replica->Close();
  (*pool)->Close();
  log::Print("stopped");
  return 0;
}
