// The wire work on one pool connection, inside lib/pg only: a connection with
// its socket watch and statement cache (PoolConn), the waits on its socket
// (Io), and the two ways statements go out (SimpleQuery, Pipeline).
//
// Nothing here blocks the thread: libpq is driven in non-blocking mode and the
// socket waited on through Asio. Every wait checks the caller's context on
// both sides and is cut short by its end; a statement abandoned so fails with
// "timeout: <the context's error>" (or the context's own "context canceled"),
// and one whose context has already ended when it is to be sent with
// "timeout: context already done: ...". Whatever leaves the connection in a
// state not to be used again (a lost connection, an abandoned wait, a COPY, an
// error by which the server drops the connection) sets Io::discard; the
// caller then closes the connection instead of giving it back.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/asio_context.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/config.hpp"
#include "lib/pg/pool.hpp"
#include "lib/pg/result.hpp"

struct pg_conn;
struct pg_result;

namespace veldrin::pg::detail {

// One connection of the pool; its destruction closes it.
struct PoolConn {
  pg_conn* pg = nullptr;
  // Watches a duplicate of libpq's socket, owned and closed by Asio. libpq
  // closes its own descriptor as soon as it sees the connection broken, and
  // another thread may get the same number for a new socket at once: a watch
  // on libpq's number would then take that socket out of the loop's epoll
  // set when it is released. The duplicate keeps its number until it is
  // closed here.
  std::unique_ptr<boost::asio::posix::stream_descriptor> sd;
  std::chrono::steady_clock::time_point created, last_used, expires;
  // Prepared statements by text; lru front = most recently used.
  std::list<std::string> lru;
  std::unordered_map<std::string, std::pair<std::string, std::list<std::string>::iterator>> stmts;
  std::vector<std::string> to_deallocate;
  uint64_t next_stmt = 0;
  bool tcp = false;  // over TCP (not a Unix socket): may be corked
  // Put in the idle list since its last use: the server may have said
  // farewell meanwhile, which is looked for before it serves again.
  bool sat_idle = false;

  ~PoolConn();
};

// The error a caller gets when its context ends while the server is awaited.
core::Error AbandonedError(const core::Error& why);

// Talking to one connection under one context.
struct Io {
  PoolConn& c;
  const core::ContextPtr& ctx;
  core::ContextCancellation& cc;
  bool discard = false;

  // libpq's error for the connection (or "connection lost"); sets discard.
  core::Error connError();

  // One wait for the socket: the context is checked on both sides, and its
  // end cuts the wait short. Awaited by the caller itself (no coroutine of
  // its own: one frame fewer per wait).
  core::Error beforeWait();
  auto waitOp(boost::asio::posix::descriptor_base::wait_type t) {
    namespace asio = boost::asio;
    return c.sd->async_wait(
        t, asio::bind_cancellation_slot(cc.slot(), asio::as_tuple(asio::use_awaitable)));
  }
  core::Error afterWait(const boost::system::error_code& ec);

  boost::asio::awaitable<core::Error> wait(boost::asio::posix::descriptor_base::wait_type t);

  // Sends what libpq holds; waits only when the socket is full.
  boost::asio::awaitable<core::Error> flush();

  // The next result, waiting for it without blocking; *out may be null.
  boost::asio::awaitable<core::Error> next(pg_result** out);
};

// Sends `sql` as one simple query and reads every result; the first error wins.
boost::asio::awaitable<core::Result<std::vector<QueryResult>>> SimpleQuery(Io& io,
                                                                           const std::string& sql);

// Sends the statements in pipeline mode, each followed by a sync, and reads
// their results in order into `out`, or their errors into `errs` (one per
// statement), calling `settled` (when set) with each statement's index as its
// outcome is in place. What fails the rest (the connection, the context) is
// returned. By cfg.exec_mode: prepared once and cached on the connection (at
// most cfg.statement_cache_capacity, least recently used deallocated), sent
// unnamed, or written in as literals and sent as one simple query.
boost::asio::awaitable<core::Error> Pipeline(Io& io, const Config& cfg,
                                             std::span<const Statement* const> stmts,
                                             std::span<QueryResult> out,
                                             std::span<core::Error> errs,
                                             const std::function<void(size_t)>& settled);

}  // namespace veldrin::pg::detail
