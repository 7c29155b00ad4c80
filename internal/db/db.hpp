// Opening the service's connection pool and applying the schema script.
//
// Connect parses `dsn`, makes the pool on `ioc` and proves it with a ping
// ("-- ping" over the simple protocol) within 5 seconds; it drives `ioc` on
// the calling thread until then, so it must run before anything else runs
// `ioc`. On failure the pool is closed and the error returned ("cannot parse
// ...", a pool key's text, "failed to connect to ...", "context deadline
// exceeded" while the connection is opened, "timeout: context deadline
// exceeded" while the ping is answered).
//
// ApplyMigration reads the schema script whole and executes it as one
// simple-query message without a deadline. A script that cannot be read is
// skipped without a word; a failing one logs
// "warning: applying migration failed: %v". The error is also returned.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrin::pg {
class Pool;
}

namespace veldrin::db {

inline constexpr const char* kMigrationPath = "migrations/001_init.sql";

// A pool for `dsn`, proven by a ping within 5 seconds. Each of `runtime`
// (name, value) is set on every connection (pg::AddRuntimeParam).
core::Result<std::shared_ptr<pg::Pool>> Connect(
    boost::asio::io_context& ioc, const std::string& dsn,
    const std::vector<std::pair<std::string, std::string>>& runtime = {});

core::Error ApplyMigration(boost::asio::io_context& ioc, const std::shared_ptr<pg::Pool>& pool,
                           const std::string& path = kMigrationPath);

}  // namespace veldrin::db
