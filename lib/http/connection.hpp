// One client connection of the server, in two parts:
//  - Connection: the socket, its deadlines, the read buffer and the request
//    loop. Between requests it parks: no coroutine, no buffer, only the
//    socket, its timer and this record, until bytes arrive.
//  - Exchange: one request and its reply, the handler's BodyReader and
//    ResponseWriter; it lives in the request loop's frame while the request
//    is served.
// Everything of a connection runs on the one-thread event loop its socket
// belongs to. Internal to the server: included by its units (server.cpp,
// listener.cpp through listener.hpp, connection.cpp, exchange.cpp) and by the
// HTTP stream fuzz target.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/server.hpp"
#include "lib/http/tracker.hpp"

namespace veldrin::http {

using Clock = std::chrono::steady_clock;
using LoopExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

class Exchange;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket sock, Handler& handler, const ServerOptions& opt,
             std::shared_ptr<Tracker> tracker);
  ~Connection();

  // Starts serving: waits for the first request, whose clocks start now.
  void Start();
  // Ends the connection: pending waits fail and the request loop stops.
  void Close();
  // Ends the connection once the request in progress, if any, has had its
  // reply (which says "Connection: close"); a parked one gets `linger` for a
  // last request.
  void Drain(Clock::duration linger);
  Socket& socket() { return sock_; }

 private:
  friend class Exchange;

  // How a read or a wait ended. A wait that completes is Ready even when the
  // timer fired in the same turn: only a wait that the timer cut short is
  // TimedOut, so no time-out outlives the operation it ended.
  enum class Io { Ready, TimedOut, Failed };

  // Waits outside any coroutine for the next request's first bytes until
  // `deadline`, then runs the request loop with `first_byte` (or the moment
  // the bytes came) as the request's start. A time-out or the end of input
  // closes the connection without a word.
  void park(Clock::time_point deadline, std::optional<Clock::time_point> first_byte);
  // The request loop: serves requests while they keep coming, then parks
  // (or closes).
  static Task<void> serve(std::shared_ptr<Connection> self, Clock::time_point first_byte);
  // One request and its reply; false when the connection must close.
  Task<bool> serveOne(Clock::time_point first_byte);

  Task<Io> waitFor(Socket::wait_type what, Clock::time_point deadline);
  // Reads more bytes into the buffer: Ready when some came, TimedOut, or
  // Failed (end of input, an error, a closed socket).
  Task<Io> fill(Clock::time_point deadline);
  // Gives the read buffer back to the thread's spares when nothing read is
  // left unparsed: while a handler works (seconds, for a relayed ask) the
  // connection holds no buffer. fill() takes one again.
  void shedBuffer();
  // Writes the three pieces in full by `deadline`; `more` tells the kernel
  // that more of the reply follows at once (a file), so the pieces need not
  // go out as a packet of their own.
  Task<core::Error> writeAll(Clock::time_point deadline, std::string_view a,
                             std::string_view b = {}, std::string_view c = {}, bool more = false);
  void armDeadline(Clock::time_point at);
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void onTimer(boost::system::error_code ec, uint64_t gen);

  Task<void> rejectAndClose(int status, std::string_view reason);
  Task<void> lingeringClose();

  // The client watch: while a handler runs with the whole body read, a
  // readable socket with nothing to read means the client has gone, and the
  // request's context is cancelled.
  core::ContextPtr startClientWatch();
  void armClientWatch();
  void endClientWatch();

  std::shared_ptr<Tracker> tracker_;
  Socket sock_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, LoopExecutor> timer_;
  Handler& handler_;
  const ServerOptions& opt_;
  std::string remote_;

  // Read buffer: bytes [rstart_, rend_) are received and not yet parsed.
  // Empty while the connection is parked.
  std::vector<char> rbuf_;
  size_t rstart_ = 0, rend_ = 0;

  // One timer per connection. The deadline of the operation in progress
  // lives in deadline_; the timer is re-armed only when a deadline earlier
  // than its expiry is set, and otherwise wakes, sees a later deadline and
  // sleeps again.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();
  uint64_t timer_gen_ = 0;
  bool timer_armed_ = false;
  bool closed_ = false;
  bool serving_ = false;   // the request loop runs (not parked)
  bool draining_ = false;  // close after the current reply
  bool replied_ = false;   // the last request's reply was sent whole

  // The request being served, while there is one.
  Exchange* exchange_ = nullptr;
  bool handler_running_ = false;
  bool watch_wanted_ = false;
  bool watch_armed_ = false;
  uint64_t request_gen_ = 0;
  core::ContextPtr ctx_;
  core::Cancel ctx_cancel_;
};

// One request and its reply.
class Exchange final : public BodyReader, public ResponseWriter {
 public:
  explicit Exchange(Connection& c) : c_(c) {}

  // BodyReader
  Task<core::Result<size_t>> Read(char* out, size_t max) override;
  // ResponseWriter
  // After WriteHeader the fields are frozen for sending; a handler that
  // still asks gets a copy of them, whose changes are not sent.
  Header& Headers() override {
    if (!wrote_header_) return reply_headers_;
    if (!late_headers_) late_headers_ = std::make_unique<Header>(reply_headers_);
    return *late_headers_;
  }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Task<core::Error> Flush() override;
  Task<core::Error> SendFile(int fd, uint64_t offset, uint64_t length) override;
  bool WroteHeader() const override { return wrote_header_; }
  void Abort() override {
    aborted_ = true;
    out_.clear();
  }
  void TimeEachPiece() override { time_each_piece_ = true; }

  // Fills `req` from the parsed head; false with the reason for a 400.
  bool BuildRequest(Request& req, std::string* reason);
  // Sends what the handler left unsent and ends the reply.
  Task<core::Error> Finish();
  // Reads and drops a bounded rest of the body the handler left unread;
  // false when the connection must close instead.
  Task<bool> DrainBody();
  // The connection may carry another request after this one.
  bool KeepAlive() const { return keep_alive_ && !write_failed_; }
  // The handler cut the reply off: the connection closes without Finish.
  bool Aborted() const { return aborted_; }
  bool BodyDone() const { return body_done_; }
  // Moves request_deadline to `until` when that is later; from then on each
  // body read that gets bytes gives the reply write_timeout from that moment
  // (write_deadline is never moved earlier).
  void AllowBodyUntil(Clock::time_point until);

  RequestParser parser;
  Clock::time_point request_deadline{};
  Clock::time_point write_deadline{};

 private:
  // The head, framed from what the handler set; `complete` when the handler
  // has returned and the buffered body is all of it.
  std::string frameHead(bool complete);

  Connection& c_;
  bool is_head_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = true;
  bool body_failed_ = false;
  bool body_time_moved_ = false;

  Header reply_headers_;  // the handler's fields; framed and sent as they are
  std::unique_ptr<Header> late_headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool write_failed_ = false;
  bool aborted_ = false;
  bool time_each_piece_ = false;
  // A piece about to be sent: with TimeEachPiece, its own write time-out.
  void pieceDeadline();
  int64_t declared_length_ = -1;
  uint64_t body_sent_ = 0;
  uint64_t head_body_len_ = 0;  // bytes a HEAD handler "wrote", counted not kept
  std::string out_;
};

}  // namespace veldrin::http
