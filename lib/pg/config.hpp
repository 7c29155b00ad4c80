// Pool configuration from a PostgreSQL connection string.
//
// ParseConfig accepts both forms that PostgreSQL documents (a URL beginning
// "postgres://" or "postgresql://", or keyword/value pairs), with `database`
// accepted as another name for `dbname`. The pool keys (pool_max_conns ...
// default_query_exec_mode) are taken out with their defaults and ranges;
// description_cache_capacity is checked as a count and otherwise has no
// effect (results are read as text, so no statement description is kept); every
// other key that libpq does not know is sent to the server as a run-time
// parameter (through libpq's `options`), plan_cache_mode included. libpq
// merges the rest at connect time
// (environment variables, service file, password file, defaults); the merged
// values are checked here so that a bad port, connect_timeout, sslmode or
// target_session_attrs fails at parse time. When no source names a host, the
// loopback host is used. Errors never show a password (MaskPassword).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"

namespace veldrin::pg {

// How statements with parameters are sent.
enum class ExecMode {
  kCacheStatement,  // prepared once per connection (named), then executed
  kCacheDescribe,   // unnamed statement, parse+bind+execute in one round trip
  kDescribeExec,    // as kCacheDescribe (results are read as text: no description needed)
  kExec,            // as kCacheDescribe
  kSimpleProtocol,  // parameters written into the text as quoted literals, simple query
};

struct Config {
  // libpq keywords and values, to be passed with expand_dbname = 0.
  std::vector<std::pair<std::string, std::string>> conn_params;
  // Merged values (string, service file, environment, defaults) for error texts.
  std::string user;
  std::string database;
  // Bound of one connection attempt: connect_timeout, or 2 minutes when 0 or absent.
  std::chrono::milliseconds connect_timeout{std::chrono::minutes(2)};

  int32_t max_conns = 4;
  int32_t min_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime{std::chrono::hours(1)};
  std::chrono::nanoseconds max_conn_idle_time{std::chrono::minutes(30)};
  std::chrono::nanoseconds health_check_period{std::chrono::minutes(1)};
  std::chrono::nanoseconds max_conn_lifetime_jitter{0};
  int32_t statement_cache_capacity = 512;
  ExecMode exec_mode = ExecMode::kCacheStatement;
};

core::Result<Config> ParseConfig(const std::string& dsn);

// The connection string with every password replaced (see the header comment
// of config.cpp for the rules).
std::string MaskPassword(std::string_view dsn);

// The default of pool_max_conns: the larger of 4 and the processor count.
int32_t DefaultMaxConns();

// Escapes a value for libpq's `options` (backslash before blanks and backslashes).
std::string EscapeOptionValue(std::string_view v);

// Adds a run-time parameter to every connection made with `cfg`: "-c
// key=value" before the `options` it already has (or those of PGOPTIONS,
// which libpq reads only when the connection names none), so that a setting
// of the same key there still wins.
void AddRuntimeParam(Config& cfg, std::string_view key, std::string_view value);

}  // namespace veldrin::pg
