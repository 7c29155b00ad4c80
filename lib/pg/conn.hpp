// Conn: one pool connection held by its caller across statements, with
// COPY in and out.
//
// Pool::Acquire hands out a Conn (move-only). The connection is the caller's
// until the handle is destroyed or Release()d, so a transaction can span
// several statements and a COPY: BEGIN; CREATE TEMP TABLE ...; COPY ... FROM
// STDIN; INSERT ... SELECT; COMMIT. Everything is an Asio coroutine that never
// blocks its thread (waits go through the pool's watch on the socket); use a
// handle, its writer and its reader from one strand (or one-thread loop), one
// call at a time.
//
// Promises:
// - Query and Exec work as the pool's, on this connection (Query with
//   parameters by the pool's exec mode and statement cache; Exec one simple
//   query of any number of statements). A COPY statement is refused there:
//   CopyIn and CopyOut run it.
// - CopyIn(ctx, "COPY t FROM STDIN ...") gives a CopyWriter once the server
//   is ready for data. Write sends the bytes as they come (any chunking: rows
//   may be cut anywhere); it waits while the socket is full, and libpq never
//   holds more than about 128 KiB of unsent data, whatever the size of the
//   chunks (back-pressure: the writer keeps no copy of its own). Finish ends
//   the data and gives the number of rows copied, or the server's error (a bad
//   row: "ERROR: ... (SQLSTATE 22P02)"). Abort ends the COPY with `reason` as
//   the server's error; the statement (and a transaction around it) fails.
// - CopyOut(ctx, "COPY (SELECT ...) TO STDOUT ...") gives a CopyReader whose
//   Next returns one row of COPY data at a time, as the server sent it, then
//   std::nullopt at the end, or the server's error if the statement failed.
// - A statement that is no COPY of the asked direction fails with an error
//   ("not a COPY FROM STDIN statement"); one that the server refuses gives the
//   server's error. Either way the connection stays usable (inside a
//   transaction, that transaction is then failed: ROLLBACK it).
// - While a COPY runs, the handle's other calls fail with "COPY in progress".
// - A context that ends mid-way (deadline, client gone) fails the call with
//   the context's error ("timeout: context deadline exceeded" or "context
//   canceled"), as the pool's Query does; the statement or COPY is cancelled
//   on the server and the connection closed when the handle lets go of it.
//   So does a connection that fails (the server gone: its error, never a
//   hang). Every later call on the handle fails with the same error.
// - Giving the connection back (destroying or Release()ing the handle):
//   * idle, outside a transaction: it returns to the pool as it is (session
//     state such as a temporary table created outside a transaction or a SET
//     stays with it: make temporary tables ON COMMIT DROP);
//   * inside a transaction (open or failed): the pool sends ROLLBACK in the
//     background, on the connection's loop, and takes it back once the
//     server has answered (within 5 s, else it is closed); a caller waiting
//     for a connection meanwhile waits for it or gets another;
//   * in the middle of a COPY or a statement, after a failure, or after its
//     context ended: closed (what it runs is cancelled on the server), and a
//     new one opened when needed.
//   So the next user never gets a connection inside a transaction or a COPY.
// - A CopyWriter or CopyReader serves while the COPY it came from runs;
//   past that its calls fail with "no COPY in progress", and once the handle
//   has let go of the connection with "connection not held". Destroying one
//   mid-COPY leaves the COPY running: the connection is then closed when the
//   handle lets go of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/pg/result.hpp"

namespace veldrin::pg {

namespace detail {
class Link;
}

class Pool;

class CopyWriter {
 public:
  CopyWriter() = default;
  // Sends `data` (held by the caller until this returns).
  boost::asio::awaitable<core::Error> Write(core::ContextPtr ctx, std::string_view data);
  // Ends the data; the rows copied, or the server's error.
  boost::asio::awaitable<core::Result<int64_t>> Finish(core::ContextPtr ctx);
  // Ends the COPY as failed with `reason`. Empty once the server has
  // confirmed; an error only when the connection failed.
  boost::asio::awaitable<core::Error> Abort(core::ContextPtr ctx, std::string reason);

 private:
  friend class Conn;
  CopyWriter(std::weak_ptr<detail::Link> link, uint64_t id) : link_(std::move(link)), id_(id) {}
  std::weak_ptr<detail::Link> link_;
  uint64_t id_ = 0;
  uint64_t pending_ = 0;  // bytes given to libpq since its buffer was last empty
};

class CopyReader {
 public:
  CopyReader() = default;
  // The next row, std::nullopt at the end (and on every call after it).
  boost::asio::awaitable<core::Result<std::optional<std::string>>> Next(core::ContextPtr ctx);

 private:
  friend class Conn;
  CopyReader(std::weak_ptr<detail::Link> link, uint64_t id) : link_(std::move(link)), id_(id) {}
  std::weak_ptr<detail::Link> link_;
  uint64_t id_ = 0;
  bool done_ = false;
};

class Conn {
 public:
  Conn();  // holds nothing
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Whether it holds a connection.
  explicit operator bool() const { return link_ != nullptr; }

  boost::asio::awaitable<core::Result<QueryResult>> Query(core::ContextPtr ctx, std::string sql,
                                                          std::vector<std::string> params);
  boost::asio::awaitable<core::Error> Exec(core::ContextPtr ctx, std::string sql);
  boost::asio::awaitable<core::Result<CopyWriter>> CopyIn(core::ContextPtr ctx, std::string sql);
  boost::asio::awaitable<core::Result<CopyReader>> CopyOut(core::ContextPtr ctx, std::string sql);

  // Gives the connection back now (see the contract); the handle then holds
  // nothing.
  void Release();

 private:
  friend class Pool;
  explicit Conn(std::shared_ptr<detail::Link> link);
  boost::asio::awaitable<core::Result<uint64_t>> startCopy(const core::ContextPtr& ctx,
                                                           const std::string& sql, bool in);
  std::shared_ptr<detail::Link> link_;  // owned here alone
};

}  // namespace veldrin::pg
