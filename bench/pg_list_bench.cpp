// Load generator for the store's List: CALLERS coroutines, each on a strand of
// its own over one io_context run by every processor, call List back to back
// for SECONDS and the calls per second are printed.
//   pg_list_bench DSN SECONDS CALLERS [SEARCH [SORT]]
// The pool's size comes from the connection string (pool_max_conns).
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/models/qa.hpp"
#include "lib/core/signals.hpp"
#include "lib/pg/pool.hpp"

namespace asio = boost::asio;
using namespace veldrin;

int main(int argc, char** argv) {
  veldrin::core::IgnoreSigpipe();
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DSN SECONDS CALLERS [SEARCH [SORT]]\n", argv[0]);
    return 2;
  }
  std::string dsn = argv[1];
  // atof and atoi give 0 for text that is not a number: with SECONDS 0 the callers are told to
  // stop as soon as the threads are started, and with CALLERS 0 there is nothing to wait for.
  double seconds = std::atof(argv[2]);
  int callers = std::atoi(argv[3]);
  std::string search = argc > 4 ? argv[4] : "";
  std::string sort = argc > 5 ? argv[5] : "";

  asio::io_context ioc;
  auto pool = db::Connect(ioc, dsn);
  if (!pool.Ok()) {
    std::fprintf(stderr, "connect: %s\n", pool.error().Message().c_str());
    return 1;
  }
  models::QAModel model;
  model.DB = *pool;

  // The coroutines hold these by reference and run on several threads, so the counters are atomic,
  // and main has to see running at 0 before it lets them go.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0}, errors{0}, items{0};
  std::atomic<int> running{callers};
  std::string lastError;
  std::mutex lastErrorMu;
  // The callers are queued before a thread enters run(), which would return at once on a context
  // without work.
  for (int i = 0; i < callers; i++) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          while (!stop.load(std::memory_order_relaxed)) {
            // The 5 seconds count from the start of each call, not of the whole run.
            auto [ctx, cancel] =
                core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
            models::ListParams p;
            p.Page = 1;
            p.PageSize = 10;
            p.Sort = sort;
            p.Search = search;
            auto r = co_await model.List(ctx, p);
            if (r.Ok()) {
              calls++;
              items += static_cast<int64_t>(r->Items.size());
            } else {
              errors++;
              std::lock_guard lk(lastErrorMu);
              lastError = r.error().Message();
            }
          }
          running--;
        },
        asio::detached);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the number is unknown; one thread is then used.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; i++) threads.emplace_back([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // A caller looks at the flag only between calls, so the call under way is finished and counted.
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken after the last caller is done, so the time covers the calls that ended after the stop:
  // 10 s asked and a last call 40 ms late divide by 10.04.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*pool)->Close();
  ioc.stop();
  for (auto& t : threads) t.join();
  // The threads are joined by now, so lastError is read without its mutex.
  std::printf(
      "veldrin list: %lld calls in %.2f s = %.1f calls/s, %.1f items/call, %lld errors%s%s\n",
      static_cast<long long>(calls.load()), took, calls.load() / took,
      calls.load() ? static_cast<double>(items.load()) / calls.load() : 0.0,
      static_cast<long long>(errors.load()), errors.load() ? ", last: " : "", lastError.c_str());
  return errors.load() ? 1 : 0;
}
