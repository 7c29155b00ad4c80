#include "lib/http/server.hpp"

#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "lib/core/duration.hpp"
#include "lib/core/signals.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/url.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

const core::Error ErrServerClosed = core::Error::New("http: Server closed");

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kInitialBuffer = 4096;
const core::Error ErrTimeout = core::Error::New("i/o timeout");
const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");
const core::Error ErrConnClosed = core::Error::New("connection closed");

// "Tue, 15 Dec 2026 14:14:10 GMT", made at most once a second per thread.
// Kept out of line: its thread-local cache must not be reached through an
// address a coroutine computed before it moved to another thread.
[[gnu::noinline]] std::string_view httpDate() {
  thread_local time_t cached_sec = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return {buf, len};
}

// System calls on the socket, each with its errno read in the same
// non-inlined function: errno is thread-local, and a coroutine may resume on
// another thread of the event loop, so it must never be read across a
// suspension (clang may keep its address from before).
struct SysResult {
  ssize_t n;
  int err;  // errno when n < 0, else 0
};

[[gnu::noinline]] SysResult sysSendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  ssize_t n = ::sendfile(out_fd, in_fd, offset, count);
  return {n, n < 0 ? errno : 0};
}

[[gnu::noinline]] SysResult sysPeek(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return {n, n < 0 ? errno : 0};
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Counts the server's live coroutines (the accept loop and each connection)
// so that an orderly close stops the event loop only once all have ended.
struct Tracker {
  explicit Tracker(asio::io_context& c) : ioc(c) {}
  void Enter() { live++; }
  void Leave() {
    if (--live == 0 && closing) ioc.stop();
  }
  asio::io_context& ioc;
  std::atomic<int> live{0};
  std::atomic<bool> closing{false};
};

// ---------------------------------------------------------------------------
// One connection: reads requests one after the other, runs the handler for
// each, writes its reply. Everything here runs on the connection's strand.

class Connection : public std::enable_shared_from_this<Connection>,
                   public BodyReader,
                   public ResponseWriter {
 public:
  Connection(tcp::socket sock, Handler& handler, const ServerOptions& opt,
             std::shared_ptr<Tracker> tracker)
      : tracker_(std::move(tracker)),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        handler_(handler),
        opt_(opt) {}

  // `self` keeps the connection alive from the moment the coroutine is made,
  // before it first runs on the connection's strand.
  static Task<void> Run(std::shared_ptr<Connection> self, Clock::time_point accepted) {
    return self->run(self, accepted);
  }
  void Close() {
    closed_ = true;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    timer_.cancel();
  }
  tcp::socket& socket() { return sock_; }

  // BodyReader
  Task<core::Result<size_t>> Read(char* out, size_t max) override;
  // ResponseWriter
  Header& Headers() override { return reply_headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Task<core::Error> Flush() override;
  Task<core::Error> SendFile(int fd, uint64_t offset, uint64_t length) override;
  bool WroteHeader() const override { return wrote_header_; }

 private:
  Task<void> run(std::shared_ptr<Connection> self, Clock::time_point accepted);
  // Reading and writing under the deadlines.
  // How a read or a wait ended. A wait that completes is Ready even when the
  // timer fired in the same turn: only a wait that the timer cut short is
  // TimedOut, so no time-out outlives the operation it ended.
  enum class Io { Ready, TimedOut, Failed };
  Task<Io> waitFor(tcp::socket::wait_type what, Clock::time_point deadline);
  // Reads more bytes into the buffer: Ready when some came, TimedOut, or
  // Failed (end of input, an error, a closed socket).
  Task<Io> fill(Clock::time_point deadline);
  Task<core::Error> writeAll(std::string_view a, std::string_view b = {}, std::string_view c = {});
  void armDeadline(Clock::time_point at);
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void onTimer(error_code ec, uint64_t gen);

  Task<void> rejectAndClose(int status, std::string_view reason);
  Task<void> lingeringClose();
  void resetRequest();
  bool http1Line() const;
  bool buildRequest(Request& req, std::string* reason);
  Task<core::Error> finishReply();
  Task<bool> drainBody();
  std::string serializeHead(bool final_reply);
  core::ContextPtr startClientWatch();
  void armClientWatch();

  std::shared_ptr<Tracker> tracker_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Handler& handler_;
  const ServerOptions& opt_;
  std::string remote_;

  // Read buffer: bytes [rstart_, rend_) are received and not yet parsed.
  std::vector<char> rbuf_;
  size_t rstart_ = 0, rend_ = 0;

  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  bool closed_ = false;

  // The request being served.
  std::optional<RequestParser> parser_;
  Clock::time_point request_deadline_{};
  Clock::time_point write_deadline_{};
  bool is_head_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = true;
  bool body_failed_ = false;

  // The reply being written.
  Header reply_headers_;
  Header sent_headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool write_failed_ = false;
  int64_t declared_length_ = -1;
  uint64_t body_sent_ = 0;
  uint64_t head_body_len_ = 0;  // bytes a HEAD handler "wrote", counted not kept
  std::string out_;

  // Watching for the client going away while the handler runs.
  core::ContextPtr ctx_;
  core::Cancel ctx_cancel_;
  bool handler_running_ = false;
  bool watch_wanted_ = false;
  bool watch_armed_ = false;
  uint64_t request_gen_ = 0;
};

// --- deadlines --------------------------------------------------------------
// One timer per connection. The deadline of the operation in progress lives
// in deadline_; the timer is re-armed only when a deadline earlier than its
// expiry is set, and otherwise wakes, sees a later deadline and sleeps again.

void Connection::armDeadline(Clock::time_point at) {
  deadline_ = at;
  if (timer_armed_ && timer_at_ <= at) return;
  timer_at_ = at;
  timer_armed_ = true;
  timer_.expires_at(at);
  uint64_t gen = ++timer_gen_;
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) { self->onTimer(ec, gen); });
}

void Connection::onTimer(error_code ec, uint64_t gen) {
  if (gen != timer_gen_) return;  // superseded by an earlier deadline's wait
  timer_armed_ = false;
  if (closed_ || ec || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) {
    // Fail the pending wait; the connection stays open so that a handler
    // whose body read timed out can still answer.
    error_code ignored;
    sock_.cancel(ignored);
    return;
  }
  armDeadline(deadline_);
}

Task<Connection::Io> Connection::waitFor(tcp::socket::wait_type what, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return Io::TimedOut;
  armDeadline(deadline);
  auto [ec] = co_await sock_.async_wait(what, kAwait);
  clearDeadline();
  if (!ec) co_return Io::Ready;
  if (ec == asio::error::operation_aborted && !closed_ && Clock::now() >= deadline)
    co_return Io::TimedOut;
  co_return Io::Failed;
}

Task<Connection::Io> Connection::fill(Clock::time_point deadline) {
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  if (rend_ == rbuf_.size()) {
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    if (rend_ == rbuf_.size()) {
      rbuf_.resize(
          std::max(kInitialBuffer, std::min(rbuf_.size() * 2, opt_.max_head_bytes + 1024)));
    }
  }
  for (;;) {
    if (!sock_.is_open()) co_return Io::Failed;
    error_code ec;
    size_t n = sock_.read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), ec);
    if (!ec) {
      rend_ += n;
      co_return n > 0 ? Io::Ready : Io::Failed;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Io::Failed;
    if (Io w = co_await waitFor(tcp::socket::wait_read, deadline); w != Io::Ready) co_return w;
  }
}

Task<core::Error> Connection::writeAll(std::string_view a, std::string_view b, std::string_view c) {
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()),
                                         asio::buffer(b.data(), b.size()),
                                         asio::buffer(c.data(), c.size())};
  size_t left = a.size() + b.size() + c.size();
  while (left > 0) {
    if (!sock_.is_open()) co_return ErrConnClosed;
    if (Clock::now() >= write_deadline_) co_return ErrTimeout;
    error_code ec;
    size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Io w = co_await waitFor(tcp::socket::wait_write, write_deadline_);
      if (w == Io::TimedOut) co_return ErrTimeout;
      if (w == Io::Failed) co_return ErrConnClosed;
      continue;
    }
    if (ec) co_return core::Error::New(ec.message());
    left -= n;
    for (auto& buf : bufs) {
      size_t k = std::min(n, buf.size());
      buf += k;
      n -= k;
    }
  }
  co_return core::Error();
}

// --- the request loop ---------------------------------------------------------

Task<void> Connection::run(std::shared_ptr<Connection> self, Clock::time_point accepted) {
  struct Leave {
    Tracker& t;
    ~Leave() { t.Leave(); }
  } leave{*tracker_};
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    remote_ =
        (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }
  rbuf_.resize(kInitialBuffer);

  Clock::time_point first_byte = accepted;
  bool first = true;
  for (;;) {
    if (!first && rstart_ == rend_) {
      // Idle between requests: an idle connection holds no buffer and no
      // parser while it waits for the next request's first bytes, which
      // start that request's clocks.
      parser_.reset();
      rstart_ = rend_ = 0;
      std::vector<char>().swap(rbuf_);
      if (co_await waitFor(tcp::socket::wait_read, Clock::now() + opt_.idle_timeout) != Io::Ready)
        break;
      rbuf_.resize(kInitialBuffer);
      if (co_await fill(Clock::now() + opt_.head_timeout) != Io::Ready) break;
      first_byte = Clock::now();
    } else if (!first) {
      first_byte = Clock::now();  // pipelined: already here
    }
    first = false;

    // Read and parse the head.
    resetRequest();
    Clock::time_point head_deadline = first_byte + opt_.head_timeout;
    request_deadline_ = first_byte + opt_.request_timeout;
    parser_.emplace();
    // The head gets at most max_head_bytes, to the byte: the parser is shown
    // no more than what is left of that budget (its own limit counts each
    // line afresh, so it is set out of the way).
    parser_->header_limit(static_cast<std::uint32_t>(opt_.max_head_bytes + 1));
    parser_->body_limit(boost::none);
    size_t head_used = 0;
    bool head_ok = false;
    for (;;) {
      if (rstart_ < rend_) {
        boost::beast::error_code pec;
        size_t budget = opt_.max_head_bytes - head_used;
        size_t shown = std::min(rend_ - rstart_, budget);
        size_t used = parser_->put(asio::buffer(rbuf_.data() + rstart_, shown), pec);
        rstart_ += used;
        head_used += used;
        if (!pec && parser_->is_header_done()) {
          head_ok = true;
          break;
        }
        if (pec == boost::beast::http::error::header_limit ||
            (pec == boost::beast::http::error::need_more && shown == budget)) {
          co_await rejectAndClose(431, "");
          co_return;
        }
        if (pec && pec != boost::beast::http::error::need_more) {
          int status = parser_->reject_status ? parser_->reject_status : 400;
          if (status == 400 && pec == boost::beast::http::error::bad_version && !http1Line())
            status = 505;
          std::string reason = parser_->reject_status ? parser_->reject_reason : pec.message();
          co_await rejectAndClose(status, reason);
          co_return;
        }
      }
      if (co_await fill(std::min(head_deadline, request_deadline_)) != Io::Ready) break;
    }
    if (!head_ok) break;  // time-out, end of input or read error: no reply

    Request req;
    std::string reason;
    if (!buildRequest(req, &reason)) {
      co_await rejectAndClose(400, reason);
      co_return;
    }
    write_deadline_ = Clock::now() + opt_.write_timeout;

    if (req.RequestURI == "*") {
      // A request about the server as a whole: OPTIONS gets an empty 200,
      // any other method a 400. No handler sees it.
      if (req.Method != "OPTIONS") {
        co_await rejectAndClose(400, "invalid request target");
        co_return;
      }
      WriteHeader(200);
      sent_headers_.Set("Content-Length", "0");
      if (co_await finishReply() || !keep_alive_) break;
      if (!body_done_ && !co_await drainBody()) break;
      continue;
    }

    // Run the handler.
    handler_running_ = true;
    ++request_gen_;
    req.make_context_ = [this] { return startClientWatch(); };
    bool fault = false;
    std::string what;
    try {
      co_await handler_(*this, req);
    } catch (const std::exception& e) {
      fault = true;
      what = e.what();
    } catch (...) {
      fault = true;
      what = "unknown exception";
    }
    handler_running_ = false;
    if (watch_armed_) {
      error_code ignored;
      sock_.cancel(ignored);  // stops the watch on the client
    }
    ctx_cancel_();  // the request's context ends with its handler
    ctx_ = nullptr;

    if (fault) {
      log::Print("http: handler fault serving " + remote_ + ": " + what);
      break;
    }
    if (core::Error err = co_await finishReply(); err) break;
    if (!keep_alive_ || write_failed_) break;
    if (!body_done_ && !co_await drainBody()) break;
  }
  closed_ = true;
  Close();
}

// True unless the request line names a well-formed protocol version other
// than HTTP/1.x ("HTTP/2.0", "HTTP/3"): those get 505, all else 400.
bool Connection::http1Line() const {
  std::string_view buf(rbuf_.data() + rstart_, rend_ - rstart_);
  std::string_view line = buf.substr(0, buf.find("\r\n"));
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return true;
  std::string_view v = line.substr(sp + 1);
  if (v.size() < 6 || v.substr(0, 5) != "HTTP/") return true;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  std::string_view major = v.substr(0, dot);
  if (major.empty() || major.find_first_not_of("0123456789") != std::string_view::npos) return true;
  if (dot != std::string_view::npos) {
    std::string_view minor = v.substr(dot + 1);
    if (minor.empty() || minor.find_first_not_of("0123456789") != std::string_view::npos)
      return true;
  }
  return major == "1";
}

void Connection::resetRequest() {
  parser_.reset();
  is_head_ = http10_ = expect_continue_ = continue_sent_ = false;
  keep_alive_ = true;
  body_done_ = true;
  body_failed_ = false;
  reply_headers_.Clear();
  sent_headers_.Clear();
  status_ = 0;
  wrote_header_ = head_sent_ = chunked_ = write_failed_ = false;
  declared_length_ = -1;
  body_sent_ = head_body_len_ = 0;
  out_.clear();
  watch_wanted_ = watch_armed_ = false;
}

bool Connection::buildRequest(Request& req, std::string* reason) {
  RequestParser& p = *parser_;
  req.Method = p.method;
  req.RequestURI = p.target;
  req.ProtoMajor = p.version / 10;
  req.ProtoMinor = p.version % 10;
  req.Headers = std::move(p.headers);
  req.Host = std::string(req.Headers.Get("Host"));
  req.RemoteAddr = remote_;
  is_head_ = req.Method == "HEAD";
  http10_ = p.version < 11;
  keep_alive_ = p.keep_alive();
  expect_continue_ = p.expect_continue && !http10_;

  std::string_view target = p.target;
  if (!VisibleText(target)) {
    *reason = "invalid request target";
    return false;
  }
  std::string_view path_part;
  if (target == "*") {
    path_part = "*";
  } else if (req.Method == "CONNECT" && !target.empty() && target[0] != '/') {
    req.Host = std::string(target);  // authority form
    path_part = "";
  } else {
    if (target.size() > 7 && (EqualFold(target.substr(0, 7), "http://") ||
                              (target.size() > 8 && EqualFold(target.substr(0, 8), "https://")))) {
      // Absolute form: the authority names the host, the rest is the path.
      size_t start = target.find("//") + 2;
      size_t slash = target.find_first_of("/?", start);
      req.Host = std::string(target.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target[0] == '?') {
        *reason = "invalid request target";
        return false;
      }
    } else if (target.empty() || target[0] != '/') {
      *reason = "invalid request target";
      return false;
    }
    size_t q = target.find('?');
    path_part = target.substr(0, q);
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
  }
  auto decoded = PercentDecode(path_part);
  if (!decoded) {
    *reason = "invalid URL escape";
    return false;
  }
  req.Path = std::move(*decoded);
  req.RawPath = std::string(path_part);

  if (p.chunked()) {
    req.ContentLength = -1;
  } else if (auto len = p.content_length()) {
    req.ContentLength = static_cast<int64_t>(*len);
  }
  body_done_ = p.is_done();
  req.Body = this;
  return true;
}

// --- the request body ---------------------------------------------------------

Task<core::Result<size_t>> Connection::Read(char* out, size_t max) {
  if (body_failed_) co_return ErrUnexpectedEOF;
  if (body_done_ || max == 0) co_return size_t{0};
  if (expect_continue_ && !continue_sent_ && !wrote_header_) {
    continue_sent_ = true;
    if (auto err = co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n"); err) {
      body_failed_ = true;
      co_return err;
    }
  }
  RequestParser& p = *parser_;
  p.sink = out;
  p.sink_cap = max;
  p.sink_len = 0;
  for (;;) {
    if (rstart_ < rend_) {
      boost::beast::error_code pec;
      size_t used = p.put(asio::buffer(rbuf_.data() + rstart_, rend_ - rstart_), pec);
      rstart_ += used;
      if (pec && pec != boost::beast::http::error::need_more) {
        body_failed_ = true;
        keep_alive_ = false;
        co_return core::Error::New("malformed chunked encoding");
      }
      if (p.is_done()) {
        body_done_ = true;
        if (watch_wanted_) armClientWatch();
      }
      if (p.sink_len > 0 || body_done_) co_return p.sink_len;
      if (used > 0 && !pec) continue;  // framing consumed, maybe more to parse
    }
    if (Io got = co_await fill(request_deadline_); got != Io::Ready) {
      body_failed_ = true;
      keep_alive_ = false;
      co_return got == Io::TimedOut ? ErrTimeout : ErrUnexpectedEOF;
    }
  }
}

Task<bool> Connection::drainBody() {
  // The handler left part of the body unread. Read and drop a bounded amount
  // to keep the connection; a client still waiting for "100 Continue" has
  // sent nothing more, so there is nothing to drain and the connection ends.
  if (expect_continue_ && !continue_sent_) co_return false;
  if (body_failed_) co_return false;
  char scratch[16384];
  size_t total = 0;
  while (!body_done_) {
    auto n = co_await Read(scratch, sizeof scratch);
    if (!n.Ok()) co_return false;
    total += *n;
    if (total > opt_.max_drain_bytes) co_return false;
  }
  co_return true;
}

// --- the client watch -----------------------------------------------------------
// While the handler runs, a readable socket with nothing to read means the
// client has gone: the request's context is then cancelled, which ends
// whatever the handler is waiting on.

core::ContextPtr Connection::startClientWatch() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  ctx_cancel_ = std::move(cancel);
  watch_wanted_ = true;
  armClientWatch();
  return ctx;
}

void Connection::armClientWatch() {
  if (!watch_wanted_ || !body_done_ || watch_armed_ || !handler_running_ || closed_) return;
  watch_armed_ = true;
  uint64_t gen = request_gen_;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
    if (gen != self->request_gen_ || !self->handler_running_) return;
    self->watch_armed_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec && self->rstart_ == self->rend_) {
      SysResult r = sysPeek(self->sock_.native_handle());
      if (r.n > 0) return;  // the next request is already arriving: the client is there
      if (r.n < 0 && (r.err == EAGAIN || r.err == EWOULDBLOCK)) {
        self->armClientWatch();
        return;
      }
    } else if (!ec) {
      return;
    }
    if (self->ctx_) self->ctx_->End(core::ErrCanceled);
  });
}

// --- the reply ----------------------------------------------------------------

void Connection::WriteHeader(int status) {
  if (wrote_header_) {
    log::Print("http: superfluous WriteHeader call (status " + std::to_string(status) + " after " +
               std::to_string(status_) + ")");
    return;
  }
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
  sent_headers_ = reply_headers_;  // later changes to Headers() are not sent
}

void Connection::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!bodyAllowed(status_)) return;
  if (is_head_) {
    head_body_len_ += data.size();
    return;
  }
  out_.append(data);
}

std::string Connection::serializeHead(bool final_reply) {
  Header& h = sent_headers_;
  std::string_view cl = h.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    declared_length_ = (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) ? v : -1;
    if (declared_length_ < 0) h.Del("Content-Length");
  }
  if (EqualFold(h.Get("Connection"), "close")) keep_alive_ = false;
  // A body the client cannot delimit can only end with the connection.
  bool allowed = bodyAllowed(status_);
  if (!allowed) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
  } else if (final_reply) {
    if (!is_head_) {
      declared_length_ = static_cast<int64_t>(out_.size());
      h.Set("Content-Length", std::to_string(out_.size()));
    } else if (declared_length_ < 0 && head_body_len_ > 0) {
      h.Set("Content-Length", std::to_string(head_body_len_));
    }
  } else if (declared_length_ < 0 && !is_head_) {
    if (http10_) {
      keep_alive_ = false;
    } else {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    }
  }
  if (!body_done_) {
    // The unread rest of the body must be drained before the next request;
    // when it is known to be too much, or the client awaits "100 Continue"
    // and so will send nothing more, the connection ends with this reply.
    auto left = parser_->content_length();
    if ((expect_continue_ && !continue_sent_) || (left && *left > opt_.max_drain_bytes)) {
      keep_alive_ = false;
    }
  }

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  appendInt(head, static_cast<uint64_t>(status_));
  head += ' ';
  std::string_view text = StatusText(status_);
  head += text.empty() ? std::string_view("status code") : text;
  head += "\r\n";
  for (const auto& [name, value] : h.Fields()) {
    // Field names and values come from handlers: refuse line breaks.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!h.Has("Date")) {
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
  }
  if (!keep_alive_) {
    if (!h.Has("Connection")) head += "Connection: close\r\n";
  } else if (http10_) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

Task<core::Error> Connection::Flush() {
  if (write_failed_) co_return core::Error::New("http: connection has failed");
  if (!wrote_header_) WriteHeader(200);
  std::string head;
  if (!head_sent_) {
    head = serializeHead(false);
    head_sent_ = true;
  }
  core::Error err;
  if (chunked_ && !out_.empty()) {
    char size_line[24];
    int n = snprintf(size_line, sizeof size_line, "%zx\r\n", out_.size());
    err = co_await writeAll(head, std::string_view(size_line, n), out_);
    if (!err) err = co_await writeAll("\r\n");
  } else {
    err = co_await writeAll(head, is_head_ ? std::string_view() : std::string_view(out_));
  }
  body_sent_ += out_.size();
  out_.clear();
  if (err) write_failed_ = true;
  co_return err;
}

Task<core::Error> Connection::SendFile(int fd, uint64_t offset, uint64_t length) {
  if (core::Error err = co_await Flush(); err) co_return err;
  if (is_head_ || !bodyAllowed(status_) || length == 0) co_return core::Error();
  core::Error err;
  if (chunked_) {
    char size_line[24];
    int n =
        snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(length));
    err = co_await writeAll(std::string_view(size_line, n));
  }
  off_t off = static_cast<off_t>(offset);
  while (!err && length > 0) {
    if (!sock_.is_open()) {
      err = ErrConnClosed;
      break;
    }
    if (Clock::now() >= write_deadline_) {
      err = ErrTimeout;
      break;
    }
    SysResult r = sysSendfile(sock_.native_handle(), fd, &off, std::min<uint64_t>(length, 1 << 20));
    if (r.n > 0) {
      length -= static_cast<uint64_t>(r.n);
      body_sent_ += static_cast<uint64_t>(r.n);
      continue;
    }
    if (r.n == 0) {
      err = ErrUnexpectedEOF;  // the file is shorter than announced
    } else if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      Io w = co_await waitFor(tcp::socket::wait_write, write_deadline_);
      if (w == Io::TimedOut) err = ErrTimeout;
      if (w == Io::Failed) err = ErrConnClosed;
    } else if (r.err != EINTR) {
      err = core::Error::New(std::strerror(r.err));
    }
  }
  if (!err && chunked_) err = co_await writeAll("\r\n");
  if (err) write_failed_ = true;
  co_return err;
}

Task<core::Error> Connection::finishReply() {
  if (!wrote_header_) WriteHeader(200);
  core::Error err;
  if (!head_sent_) {
    std::string head = serializeHead(true);
    head_sent_ = true;
    err = co_await writeAll(head, is_head_ ? std::string_view() : std::string_view(out_));
  } else if (chunked_) {
    if (!out_.empty()) {
      char size_line[24];
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", out_.size());
      err = co_await writeAll(std::string_view(size_line, n), out_, "\r\n0\r\n\r\n");
    } else {
      err = co_await writeAll("0\r\n\r\n");
    }
  } else {
    err = co_await writeAll(is_head_ ? std::string_view() : std::string_view(out_));
    body_sent_ += out_.size();
    // A declared length the handler did not keep to leaves the framing broken.
    if (!is_head_ && declared_length_ >= 0 &&
        body_sent_ != static_cast<uint64_t>(declared_length_)) {
      keep_alive_ = false;
    }
  }
  out_.clear();
  if (err) write_failed_ = true;
  co_return err;
}

// --- rejected requests -----------------------------------------------------------

Task<void> Connection::rejectAndClose(int status, std::string_view reason) {
  write_deadline_ = Clock::now() + opt_.write_timeout;
  std::string reply = "HTTP/1.1 ";
  appendInt(reply, static_cast<uint64_t>(status));
  reply += ' ';
  reply += StatusText(status);
  if (status == 431) {
    reply +=
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "431 Request Header Fields Too Large";
  } else if (status == 417) {
    reply += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!reason.empty()) body += ": " + std::string(reason);
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += body;
  }
  (void)co_await writeAll(reply);  // the connection closes next, written or not
  co_await lingeringClose();
}

Task<void> Connection::lingeringClose() {
  // Close our side for writing, then read and drop what the client still
  // sends for a moment, so that it reads our reply instead of a reset.
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
  size_t dropped = 0;
  while (dropped < (1u << 20)) {
    rstart_ = rend_ = 0;
    if (co_await fill(until) != Io::Ready) break;
    dropped += rend_;
  }
  closed_ = true;
  Close();
}

// ---------------------------------------------------------------------------

struct Server::Impl {
  Impl(asio::io_context& c, Handler h, ServerOptions o)
      : ioc(c),
        handler(std::move(h)),
        opt(o),
        acceptor(asio::make_strand(c)),
        tracker(std::make_shared<Tracker>(c)) {}

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opt;
  tcp::acceptor acceptor;
  std::shared_ptr<Tracker> tracker;
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> conns;
  bool closing = false;
  uint64_t accepted = 0;
  core::Error serve_error;
};

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(ioc, std::move(handler), options)) {
  core::IgnoreSigpipe();  // a client gone mid-reply must not end the process
}

Server::~Server() = default;

namespace {

// Splits "host:port" (host may be empty or bracketed) and resolves the port
// as a number or a service name.
core::Result<tcp::endpoint> resolveListen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return core::Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && (port.size() > 5 || std::stoi(port) > 65535)) {
    return core::Error::New("listen tcp " + addr + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    const char* why = (rc == EAI_SERVICE || rc == EAI_NONAME) && !port.empty() && host.empty()
                          ? "unknown port"
                          : gai_strerror(rc);
    return core::Error::New("listen tcp " + addr + ": " + why);
  }
  tcp::endpoint ep;
  std::memcpy(ep.data(), res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return ep;
}

}  // namespace

core::Error Server::ListenAndServe(const std::string& addr, int threads) {
  Impl& s = *impl_;
  auto ep = resolveListen(addr);
  if (!ep.Ok()) return ep.error();
  error_code ec;
  s.acceptor.open(ep->protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep->protocol() == tcp::v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    s.acceptor.bind(*ep, ec);
    if (ec) return core::Error::New("listen tcp " + addr + ": bind: " + ec.message());
  }
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error::New("listen tcp " + addr + ": " + ec.message());
  bound_port_ = s.acceptor.local_endpoint(ec).port();

  s.tracker->Enter();
  asio::co_spawn(
      s.acceptor.get_executor(),
      [this]() -> Task<void> {
        Impl& s = *impl_;
        struct Leave {
          Tracker& t;
          ~Leave() { t.Leave(); }
        } leave{*s.tracker};
        auto backoff = std::chrono::milliseconds(0);
        for (;;) {
          auto [ec, sock] = co_await s.acceptor.async_accept(asio::make_strand(s.ioc), kAwait);
          if (ec) {
            bool closing = false;
            {
              std::lock_guard lk(s.mu);
              closing = s.closing;
            }
            if (closing || ec == asio::error::operation_aborted) co_return;
            bool temporary = ec == asio::error::no_descriptors ||
                             ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                             ec == asio::error::connection_aborted || ec.value() == ENFILE ||
                             ec.value() == EPROTO || ec.value() == EPERM;
            if (!temporary) {
              std::lock_guard lk(s.mu);
              s.serve_error = core::Error::New("accept tcp: " + ec.message());
              s.ioc.stop();
              co_return;
            }
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            log::Print("http: accept error: " + ec.message() + "; retrying in " +
                       core::FormatDuration(backoff));
            asio::steady_timer t(s.acceptor.get_executor(), backoff);
            co_await t.async_wait(kAwait);
            continue;
          }
          backoff = std::chrono::milliseconds(0);
          auto conn = std::make_shared<Connection>(std::move(sock), s.handler, s.opt, s.tracker);
          {
            std::lock_guard lk(s.mu);
            if (s.closing) co_return;
            // Forget connections that have ended, now and then.
            if (++s.accepted % 256 == 0) s.conns.remove_if([](auto& w) { return w.expired(); });
            s.conns.push_back(conn);
          }
          auto ex = conn->socket().get_executor();
          s.tracker->Enter();
          asio::co_spawn(ex, Connection::Run(conn, Clock::now()), asio::detached);
        }
      },
      asio::detached);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; i++) pool.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : pool) t.join();
  std::lock_guard lk(s.mu);
  if (s.serve_error) return s.serve_error;
  return ErrServerClosed;
}

void Server::Shutdown() {
  Impl& s = *impl_;
  std::list<std::weak_ptr<Connection>> conns;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return;
    s.closing = true;
    conns.swap(s.conns);
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
  for (auto& weak : conns) {
    if (auto c = weak.lock()) {
      asio::post(c->socket().get_executor(), [c] { c->Close(); });
    }
  }
  // The event loop stops once the accept loop and every connection have
  // ended; at once when none is left.
  s.tracker->closing = true;
  if (s.tracker->live == 0) s.ioc.stop();
}

}  // namespace veldrin::http
