#include "internal/db/db.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/db/run.hpp"
#include "lib/core/context.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pool.hpp"

namespace veldrin::db {

namespace asio = boost::asio;

core::Result<std::shared_ptr<pg::Pool>> Connect(
    asio::io_context& ioc, const std::string& dsn,
    const std::vector<std::pair<std::string, std::string>>& runtime) {
  auto cfg = pg::ParseConfig(dsn);
  if (!cfg.Ok()) return cfg.error();
  for (const auto& [k, v] : runtime) pg::AddRuntimeParam(*cfg, k, v);
  auto pool = pg::Pool::New(ioc.get_executor(), std::move(*cfg));
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  core::Error err = RunToEnd<core::Error>(ioc, pool->Ping(ctx));
  cancel();
  if (err) {
    pool->Close();
    return err;
  }
  return pool;
}

core::Error ApplyMigration(asio::io_context& ioc, const std::shared_ptr<pg::Pool>& pool,
                           const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  core::Error err = RunToEnd<core::Error>(ioc, pool->Exec(core::Context::Background(), text.str()));
  if (err) log::Print("warning: applying migration failed: " + log::Escape(err.Message()));
  return err;
}

}  // namespace veldrin::db
