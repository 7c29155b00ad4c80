// Pool: the asynchronous PostgreSQL connection pool.
//
// Every operation is an Asio coroutine that never blocks its thread: libpq is
// driven in non-blocking mode and a duplicate of its socket waited on through
// Asio (libpq closes its own once it sees the connection broken, and the
// number may at once be another socket's); opening a connection (name
// resolution, password file) runs on a thread of its own, and cancel requests
// go out on one worker thread shared by the whole process (at most 256 wait;
// more are dropped). Callers run on a strand (or a one-thread
// loop). The pool is destroyed while its io_context still exists.
//
// Promises:
// - At most cfg.max_conns connections, opened on demand; cfg.min_conns kept
//   open by the health check, which also closes connections past their
//   lifetime (plus a random jitter) or idle time.
// - A caller waits for a free connection until its context ends, then fails
//   with the context's error ("context deadline exceeded" / "context
//   canceled"). A connection opened for a caller that gave up joins the pool.
// - A connection idle for more than a second, or one on which the server has
//   sent something while it was idle (a terminated backend's error, the end of
//   the stream), is pinged before it is handed out; a broken one is closed and
//   another taken or opened, so the pool recovers on its own when the server
//   comes back. A connection whose statement fails with a connection error,
//   a server shutting down (57P01..57P03) or a read-only refusal (25006) is
//   closed too: a new one goes through the connection string's hosts and
//   target_session_attrs again, which is how a pool given several hosts
//   follows a failover to the new primary.
// - Query and QueryBatch callers that find no free connection wait in line;
//   a connection that comes free takes its share of the line (all of it
//   divided among max_conns connections, one caller while more connections
//   may still be opened, at most 16) and sends their statements in one write,
//   each statement its own implicit transaction as ever, telling each caller
//   as soon as its own statements are answered. Exec, Ping and Acquire lease
//   a connection of their own.
// - A statement whose caller's context ends while the answer is awaited fails
//   with "timeout: context deadline exceeded" (or the context's "context
//   canceled"). When no other caller still waits on the same round trip, the
//   statement is cancelled on the server and its connection closed; otherwise
//   its answer is dropped when it comes. A context already ended when the
//   statement is to be sent gives "timeout: context already done: ...".
// - Statements with parameters are sent by cfg.exec_mode unless they ask to be
//   planned per execution (Planning::kPerExecution: sent unnamed); prepared
//   statements are cached per connection (cfg.statement_cache_capacity, least
//   recently used evicted). Query and QueryBatch use the extended protocol in pipeline
//   mode: a batch's statements go out in one round trip, each its own implicit
//   transaction. Exec sends its text as one simple-query message.
// - A parameter is never cut: one holding a NUL byte (where libpq's text
//   values end) goes in binary form with its length, so that the server reads
//   it whole (and refuses it as an invalid byte sequence for a text); in
//   simple-protocol mode a statement whose values cannot be written as
//   literals (a NUL byte, bytes invalid in the client encoding) is sent as in
//   exec mode instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/config.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/result.hpp"

namespace veldrin::pg {

// How the server plans a statement with parameters.
enum class Planning {
  // As cfg.exec_mode says: in kCacheStatement mode prepared once per
  // connection, after which the server may keep a generic plan for it.
  kByExecMode,
  // Planned afresh for each execution's values: sent unnamed (parse, bind
  // and execute in the same round trip), never prepared or cached. For
  // statements whose best plan depends on the values, such as a search
  // pattern that a generic plan cannot know to be rare.
  kPerExecution,
};

// One statement and its parameters, in text form.
struct Statement {
  Statement() = default;
  Statement(std::string s, std::vector<std::string> p, Planning pl = Planning::kByExecMode)
      : sql(std::move(s)), params(std::move(p)), planning(pl) {}
  std::string sql;
  std::vector<std::string> params;
  Planning planning = Planning::kByExecMode;
};

struct PoolStats {
  int total = 0;     // open or being opened
  int idle = 0;      // open and free
  int acquired = 0;  // handed out
  int opening = 0;   // being opened
};

class Pool {
 public:
  // Makes the pool on `ex` (the service's io_context). Opens nothing itself
  // except cfg.min_conns connections in the background.
  static std::shared_ptr<Pool> New(boost::asio::any_io_executor ex, Config cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::awaitable<core::Result<QueryResult>> Query(
      core::ContextPtr ctx, std::string sql, std::vector<std::string> params,
      Planning planning = Planning::kByExecMode);
  // All statements in one round trip; the results in order, or the first error.
  boost::asio::awaitable<core::Result<std::vector<QueryResult>>> QueryBatch(
      core::ContextPtr ctx, std::vector<Statement> stmts);
  // Runs `sql` (any number of statements, no parameters) as one simple query.
  boost::asio::awaitable<core::Error> Exec(core::ContextPtr ctx, std::string sql);
  // Takes a connection of the caller's own (waiting as Exec does), held
  // until the handle lets go of it: transactions across statements and COPY
  // (conn.hpp says how it is given back).
  boost::asio::awaitable<core::Result<Conn>> Acquire(core::ContextPtr ctx);
  // Takes a connection, sends "-- ping" over the simple protocol, gives it back.
  boost::asio::awaitable<core::Error> Ping(core::ContextPtr ctx);

  // Closes every idle connection, stops the health check and aborts openings;
  // connections in use are closed when given back. Later calls fail with
  // "closed pool". Returns at once: openings under way are counted out and
  // end on their own threads (closing what they opened), touching nothing
  // that the pool's owner or the io_context frees. Destroying the pool
  // closes it and then waits up to 2 seconds for those openings to end, so
  // let go of it off the event loop (at the end of start-up or of main).
  void Close();
  // Watches each connection's socket from the event loop of the caller that
  // leases it (moving the watch when a caller on another loop takes it, and
  // preferring idle connections already on the caller's loop, and, for a
  // batch, the callers in line on the loop it is driven on; one passed over
  // is served first after at most 4 passes), so that a reply wakes the
  // caller's own thread. Only for callers on loops that
  // outlive the pool's connections: the pool must be closed, and every
  // statement finished, before any of those loops is destroyed.
  void FollowCallers(bool on);
  PoolStats Stat() const;
  const Config& config() const;

  struct State;

 private:
  struct Health;
  Pool(std::shared_ptr<State> st, std::shared_ptr<Health> health)
      : st_(std::move(st)), health_(std::move(health)) {}
  std::shared_ptr<State> st_;
  std::shared_ptr<Health> health_;
};

}  // namespace veldrin::pg
