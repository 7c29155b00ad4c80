#include "lib/http/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "lib/http/target.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kInitialBuffer = 4096;

[[gnu::noinline]] ssize_t sysPeek(int fd, int* err) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  *err = n < 0 ? errno : 0;
  return n;
}

// Read buffers of the usual size, kept per thread while their connections
// are parked: a request then takes one instead of allocating 4 KiB afresh
// (whose release would also make the allocator consolidate its free lists).
// At most as many are kept as were in use at once, up to 64 per thread.
// Out of line: the thread-local list must not be reached through an address
// computed on another thread.
constexpr size_t kSpareBuffers = 64;
thread_local std::vector<std::vector<char>> spareBuffers;

[[gnu::noinline]] void takeBuffer(std::vector<char>& buf) {
  if (!spareBuffers.empty()) {
    buf.swap(spareBuffers.back());
    spareBuffers.pop_back();
  } else {
    buf.resize(kInitialBuffer);
  }
}

[[gnu::noinline]] void giveBuffer(std::vector<char>& buf) {
  if (buf.size() == kInitialBuffer && spareBuffers.size() < kSpareBuffers) {
    spareBuffers.push_back(std::move(buf));
  }
  std::vector<char>().swap(buf);
}

}  // namespace

Connection::Connection(Socket sock, Handler& handler, const ServerOptions& opt,
                       std::shared_ptr<Tracker> tracker)
    : tracker_(std::move(tracker)),
      sock_(std::move(sock)),
      timer_(sock_.get_executor()),
      handler_(handler),
      opt_(opt) {
  tracker_->Enter();
}

Connection::~Connection() { tracker_->Leave(); }

void Connection::Start() {
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    remote_ =
        (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }
  Clock::time_point now = Clock::now();
  park(now + opt_.head_timeout, now);
}

void Connection::Close() {
  closed_ = true;
  error_code ignored;
  sock_.shutdown(Socket::shutdown_both, ignored);
  sock_.close(ignored);
  timer_.cancel();
  // Nobody can read the reply any more: what the handler waits on ends.
  if (ctx_) ctx_->End(core::ErrCanceled);
}

void Connection::Drain(Clock::duration linger) {
  draining_ = true;
  if (serving_ || closed_) return;
  // Parked: the peer may be sending a request on this kept-open connection
  // right now (a proxy reuses its idle connections at any moment), and one
  // closed under it fails a request that may not be retried elsewhere. So a
  // parked connection waits a little longer: a request that comes is served
  // with "Connection: close", silence ends it.
  armDeadline(std::min(deadline_, Clock::now() + linger));
}

// --- deadlines --------------------------------------------------------------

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

Task<Connection::Io> Connection::waitFor(Socket::wait_type what, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return Io::TimedOut;
  armDeadline(deadline);
  auto [ec] = co_await sock_.async_wait(what, kAwait);
  clearDeadline();
  if (!ec) co_return Io::Ready;
  if (ec == asio::error::operation_aborted && !closed_ && Clock::now() >= deadline)
    co_return Io::TimedOut;
  co_return Io::Failed;
}

// --- reading and writing ---------------------------------------------------------

void Connection::shedBuffer() {
  if (rstart_ != rend_) return;  // pipelined bytes wait in it
  rstart_ = rend_ = 0;
  giveBuffer(rbuf_);
}

Task<Connection::Io> Connection::fill(Clock::time_point deadline) {
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  if (rbuf_.empty()) takeBuffer(rbuf_);  // shed while a handler worked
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
    if (Io w = co_await waitFor(Socket::wait_read, deadline); w != Io::Ready) co_return w;
  }
}

Task<core::Error> Connection::writeAll(Clock::time_point deadline, std::string_view a,
                                       std::string_view b, std::string_view c, bool more) {
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()),
                                         asio::buffer(b.data(), b.size()),
                                         asio::buffer(c.data(), c.size())};
  size_t left = a.size() + b.size() + c.size();
  auto flags = more ? static_cast<Socket::message_flags>(MSG_MORE) : 0;
  while (left > 0) {
    if (!sock_.is_open()) co_return core::Error::New("connection closed");
    if (Clock::now() >= deadline) co_return core::Error::New("i/o timeout");
    error_code ec;
    size_t n = sock_.send(bufs, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Io w = co_await waitFor(Socket::wait_write, deadline);
      if (w == Io::TimedOut) co_return core::Error::New("i/o timeout");
      if (w == Io::Failed) co_return core::Error::New("connection closed");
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

// --- parking -------------------------------------------------------------------

void Connection::park(Clock::time_point deadline, std::optional<Clock::time_point> first_byte) {
  serving_ = false;
  if (draining_) {
    Close();
    return;
  }
  rstart_ = rend_ = 0;
  giveBuffer(rbuf_);
  armDeadline(deadline);
  sock_.async_wait(Socket::wait_read, [self = shared_from_this(), first_byte](error_code ec) {
    self->clearDeadline();
    if (ec || self->closed_) {
      self->Close();  // timed out, failed or shut down: no reply
      return;
    }
    self->serving_ = true;
    asio::co_spawn(self->sock_.get_executor(), serve(self, first_byte ? *first_byte : Clock::now()),
                   asio::detached);
  });
}

// --- the request loop ---------------------------------------------------------

Task<void> Connection::serve(std::shared_ptr<Connection> self, Clock::time_point first_byte) {
  Connection& c = *self;
  takeBuffer(c.rbuf_);
  for (;;) {
    if (!co_await c.serveOne(first_byte) || c.draining_) break;
    if (c.rstart_ == c.rend_) {
      // Idle: the next request's first bytes start its clocks.
      c.park(Clock::now() + c.opt_.idle_timeout, std::nullopt);
      co_return;
    }
    first_byte = Clock::now();  // pipelined: already here
  }
  // After a reply, the client may have sent more than was read (a pipelined
  // request, the rest of a body): closing with unread bytes makes the kernel
  // reset the connection, which throws away the part of the reply still on
  // its way. So the close is gentle then, as for a refused request.
  if (c.replied_) co_await c.lingeringClose();
  c.serving_ = false;
  c.Close();
}

Task<bool> Connection::serveOne(Clock::time_point first_byte) {
  replied_ = false;
  Exchange ex(*this);
  RequestParser& p = ex.parser;
  Clock::time_point head_deadline = first_byte + opt_.head_timeout;
  ex.request_deadline = first_byte + opt_.request_timeout;
  // The head gets at most max_head_bytes, to the byte: the parser is shown
  // no more than what is left of that budget (its own limit counts each
  // line afresh, so it is set out of the way).
  p.header_limit(static_cast<std::uint32_t>(opt_.max_head_bytes + 1));
  p.body_limit(boost::none);
  size_t head_used = 0;
  for (;;) {
    if (rstart_ < rend_) {
      boost::beast::error_code pec;
      size_t budget = opt_.max_head_bytes - head_used;
      size_t shown = std::min(rend_ - rstart_, budget);
      size_t used = p.put(asio::buffer(rbuf_.data() + rstart_, shown), pec);
      rstart_ += used;
      head_used += used;
      if (!pec && p.is_header_done()) break;
      if (pec == boost::beast::http::error::header_limit ||
          (pec == boost::beast::http::error::need_more && shown == budget)) {
        co_await rejectAndClose(431, "");
        co_return false;
      }
      if (pec && pec != boost::beast::http::error::need_more) {
        int status = p.reject_status ? p.reject_status : 400;
        if (status == 400 && pec == boost::beast::http::error::bad_version &&
            !IsHTTP1OrMalformed(std::string_view(rbuf_.data() + rstart_, rend_ - rstart_)))
          status = 505;
        std::string reason = p.reject_status ? p.reject_reason : pec.message();
        co_await rejectAndClose(status, reason);
        co_return false;
      }
    }
    // A time-out, the end of input or a read error while the head is read
    // closes the connection without a reply.
    if (co_await fill(std::min(head_deadline, ex.request_deadline)) != Io::Ready) co_return false;
  }

  Request req;
  std::string reason;
  if (!ex.BuildRequest(req, &reason)) {
    co_await rejectAndClose(400, reason);
    co_return false;
  }
  ex.write_deadline = Clock::now() + opt_.write_timeout;

  if (req.RequestURI == "*") {
    // A request about the server as a whole: OPTIONS gets an empty 200, any
    // other method a 400. No handler sees it.
    if (req.Method != "OPTIONS") {
      co_await rejectAndClose(400, "invalid request target");
      co_return false;
    }
    ex.WriteHeader(200);
    ex.Headers().Set("Content-Length", "0");
  } else {
    exchange_ = &ex;
    handler_running_ = true;
    if (ex.BodyDone()) shedBuffer();
    ++request_gen_;
    req.make_context_ = [this] { return startClientWatch(); };
    req.allow_body_time_ = [this, gen = request_gen_, first_byte](Clock::duration d) {
      if (exchange_ != nullptr && gen == request_gen_) exchange_->AllowBodyUntil(first_byte + d);
    };
    std::string fault;
    try {
      co_await handler_(ex, req);
    } catch (const std::exception& e) {
      fault = e.what();
      if (fault.empty()) fault = "exception";
    } catch (...) {
      fault = "unknown exception";
    }
    endClientWatch();
    exchange_ = nullptr;
    if (!fault.empty()) {
      log::Print("http: handler fault serving " + log::Escape(remote_) + ": " + log::Escape(fault));
      co_return false;
    }
    // A reply cut off by its handler is not ended: closing the connection
    // mid-reply is how the client learns that it is incomplete.
    if (ex.Aborted()) co_return false;
  }
  if (core::Error err = co_await ex.Finish(); err) co_return false;
  replied_ = true;
  if (!ex.KeepAlive()) co_return false;
  if (!ex.BodyDone() && !co_await ex.DrainBody()) co_return false;
  co_return true;
}

// --- the client watch -----------------------------------------------------------

core::ContextPtr Connection::startClientWatch() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  ctx_cancel_ = std::move(cancel);
  watch_wanted_ = true;
  armClientWatch();
  return ctx;
}

void Connection::armClientWatch() {
  if (!watch_wanted_ || watch_armed_ || !handler_running_ || closed_) return;
  if (exchange_ == nullptr || !exchange_->BodyDone()) return;
  watch_armed_ = true;
  uint64_t gen = request_gen_;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
    if (gen != self->request_gen_ || !self->handler_running_) return;
    self->watch_armed_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec && self->rstart_ == self->rend_) {
      int err = 0;
      ssize_t n = sysPeek(self->sock_.native_handle(), &err);
      if (n > 0) return;  // the next request is already arriving: the client is there
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        self->armClientWatch();
        return;
      }
    } else if (!ec) {
      return;
    }
    if (self->ctx_) self->ctx_->End(core::ErrCanceled);
  });
}

void Connection::endClientWatch() {
  handler_running_ = false;
  if (watch_armed_) {
    error_code ignored;
    sock_.cancel(ignored);  // stops the watch on the client
  }
  watch_wanted_ = watch_armed_ = false;
  ctx_cancel_ = core::Cancel();  // the request's context ends with its handler
  ctx_ = nullptr;
}

// --- rejected requests -----------------------------------------------------------

Task<void> Connection::rejectAndClose(int status, std::string_view reason) {
  std::string reply = "HTTP/1.1 ";
  reply += std::to_string(status);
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
  // The connection closes next, written or not.
  (void)co_await writeAll(Clock::now() + opt_.write_timeout, reply);
  co_await lingeringClose();
}

Task<void> Connection::lingeringClose() {
  // Close our side for writing, then read and drop what the client still
  // sends for a moment, so that it reads our reply instead of a reset.
  error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
  size_t dropped = 0;
  while (dropped < (1u << 20)) {
    rstart_ = rend_ = 0;
    if (co_await fill(until) != Io::Ready) break;
    dropped += rend_;
  }
  Close();
}

}  // namespace veldrin::http
