// Link: what a held connection (Conn) needs of the pool, inside lib/pg only.
//
// The pool implements it over one of its connections; Conn, CopyWriter and
// CopyReader drive COPY through it. Destroying the link gives the connection
// back by the rules in conn.hpp. Wait returns the context's error when the
// context ends (marking the link broken, so that the connection is closed
// and what it runs cancelled on the server), or the socket's error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/result.hpp"

struct pg_conn;

namespace veldrin::pg::detail {

class Link {
 public:
  enum class Mode { kIdle, kCopyIn, kCopyOut };

  virtual ~Link() = default;
  virtual pg_conn* pg() = 0;
  // Waits until the socket is readable (or writable).
  virtual boost::asio::awaitable<core::Error> Wait(const core::ContextPtr& ctx, bool write) = 0;
  virtual boost::asio::awaitable<core::Result<QueryResult>> Query(
      const core::ContextPtr& ctx, std::string sql, std::vector<std::string> params) = 0;
  virtual boost::asio::awaitable<core::Error> Exec(const core::ContextPtr& ctx,
                                                   const std::string& sql) = 0;

  // Marks the connection as not to be used again (it is closed when given
  // back) and returns `why`, which every later call then fails with.
  core::Error Fail(core::Error why) {
    Break(why);
    return why;
  }
  void Break(const core::Error& why) {
    if (!broken) broken = why;
  }
  // The connection's own error (libpq's text), failing the link.
  core::Error ConnError();
  // The error a call gets when its context has ended mid-way; fails the link.
  core::Error Abandon(const core::Error& why);

  Mode mode = Mode::kIdle;
  uint64_t copy_id = 0;  // the COPY running (or last run)
  core::Error broken;    // set once the connection is not to be used again
};

// Whether an error with this SQLSTATE means the connection is not to be used
// again (the server going away, a connection failure, a read-only server).
bool DropsConnection(std::string_view sqlstate);

}  // namespace veldrin::pg::detail
