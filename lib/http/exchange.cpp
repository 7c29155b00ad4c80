// One request and its reply: the request built from the parsed head, the
// body streamed to the handler, the reply buffered and framed.
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib/http/connection.hpp"
#include "lib/http/framing.hpp"
#include "lib/http/target.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {

namespace {

const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");
const core::Error ErrAborted = core::Error::New("http: reply aborted");

// "Tue, 15 Dec 2026 14:14:10 GMT", made at most once a second per thread.
// Kept out of line: its thread-local cache must not be reached through an
// address a coroutine computed before a suspension.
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

// sendfile with its errno read in the same non-inlined function: errno is
// thread-local and must never be read across a suspension.
[[gnu::noinline]] ssize_t sysSendfile(int out_fd, int in_fd, off_t* offset, size_t count,
                                      int* err) {
  ssize_t n = ::sendfile(out_fd, in_fd, offset, count);
  *err = n < 0 ? errno : 0;
  return n;
}

// pread, the same way (errno unused: a short or failed read falls back).
[[gnu::noinline]] ssize_t sysPread(int fd, char* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}

// Files up to this size are sent from memory together with the head.
constexpr uint64_t kInlineFile = 16 << 10;

std::string_view chunkSize(char (&buf)[24], uint64_t n) {
  int len = snprintf(buf, sizeof buf, "%llx\r\n", static_cast<unsigned long long>(n));
  return {buf, static_cast<size_t>(len)};
}

}  // namespace

bool Exchange::BuildRequest(Request& req, std::string* reason) {
  RequestParser& p = parser;
  RequestTarget t;
  if (!ParseRequestTarget(p.method, p.target, &t, reason)) return false;
  req.Method = std::move(p.method);
  req.RequestURI = std::move(p.target);
  req.ProtoMajor = p.version / 10;
  req.ProtoMinor = p.version % 10;
  req.Headers = std::move(p.headers);
  req.Host = t.has_host ? std::move(t.host) : std::string(req.Headers.Get("Host"));
  req.RemoteAddr = c_.remote_;
  req.Path = std::move(t.path);
  req.RawPath = std::move(t.raw_path);
  req.RawQuery = std::move(t.raw_query);
  is_head_ = req.Method == "HEAD";
  http10_ = p.version < 11;
  keep_alive_ = p.keep_alive();
  expect_continue_ = p.expect_continue && !http10_;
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

Task<core::Result<size_t>> Exchange::Read(char* out, size_t max) {
  if (body_failed_) co_return ErrUnexpectedEOF;
  if (body_done_ || max == 0) co_return size_t{0};
  if (expect_continue_ && !continue_sent_ && !wrote_header_) {
    continue_sent_ = true;
    if (auto err = co_await c_.writeAll(write_deadline, "HTTP/1.1 100 Continue\r\n\r\n"); err) {
      body_failed_ = true;
      co_return err;
    }
  }
  RequestParser& p = parser;
  p.sink = out;
  p.sink_cap = max;
  p.sink_len = 0;
  for (;;) {
    if (c_.rstart_ < c_.rend_) {
      boost::beast::error_code pec;
      size_t used =
          p.put(boost::asio::buffer(c_.rbuf_.data() + c_.rstart_, c_.rend_ - c_.rstart_), pec);
      c_.rstart_ += used;
      if (pec && pec != boost::beast::http::error::need_more) {
        body_failed_ = true;
        keep_alive_ = false;
        co_return core::Error::New("malformed chunked encoding");
      }
      if (p.is_done()) {
        body_done_ = true;
        c_.shedBuffer();
        c_.armClientWatch();
      }
      if (p.sink_len > 0 || body_done_) {
        if (body_time_moved_) {
          write_deadline = std::max(write_deadline, Clock::now() + c_.opt_.write_timeout);
        }
        co_return p.sink_len;
      }
      if (used > 0 && !pec) continue;  // framing consumed, maybe more to parse
    }
    if (auto got = co_await c_.fill(request_deadline); got != Connection::Io::Ready) {
      body_failed_ = true;
      keep_alive_ = false;
      co_return got == Connection::Io::TimedOut ? core::Error::New("i/o timeout")
                                                : ErrUnexpectedEOF;
    }
  }
}

void Exchange::AllowBodyUntil(Clock::time_point until) {
  if (until <= request_deadline) return;
  request_deadline = until;
  body_time_moved_ = true;
}

Task<bool> Exchange::DrainBody() {
  // A client still waiting for "100 Continue" has sent nothing more, so
  // there is nothing to drain and the connection ends.
  if (expect_continue_ && !continue_sent_) co_return false;
  if (body_failed_) co_return false;
  char scratch[16384];
  size_t total = 0;
  while (!body_done_) {
    auto n = co_await Read(scratch, sizeof scratch);
    if (!n.Ok()) co_return false;
    total += *n;
    if (total > c_.opt_.max_drain_bytes) co_return false;
  }
  co_return true;
}

// --- the reply ----------------------------------------------------------------

void Exchange::WriteHeader(int status) {
  if (wrote_header_) {
    log::Print("http: superfluous WriteHeader call (status " + std::to_string(status) + " after " +
               std::to_string(status_) + ")");
    return;
  }
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
}

void Exchange::Write(std::string_view data) {
  if (aborted_) return;
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return;
  if (is_head_) {
    head_body_len_ += data.size();
    return;
  }
  out_.append(data);
}

std::string Exchange::frameHead(bool complete) {
  ReplyFacts facts;
  facts.status = status_;
  facts.head_request = is_head_;
  facts.http10 = http10_;
  facts.keep_alive = keep_alive_ && !c_.draining_;
  if (!body_done_) {
    // The unread rest of the body must be drained before the next request;
    // when it is known to be too much, or the client awaits "100 Continue"
    // and so will send nothing more, the connection ends with this reply.
    auto left = parser.content_length();
    if ((expect_continue_ && !continue_sent_) || (left && *left > c_.opt_.max_drain_bytes))
      facts.keep_alive = false;
  }
  facts.complete = complete;
  facts.body_len = is_head_ ? head_body_len_ : out_.size();
  Framing f = FrameReply(facts, reply_headers_, httpDate());
  keep_alive_ = f.keep_alive;
  chunked_ = f.chunked;
  declared_length_ = f.length;
  head_sent_ = true;
  // A handler that took a long body may take long over it too (an import
  // merging what it read): its reply gets the whole write time-out from its
  // first byte.
  if (body_time_moved_) {
    write_deadline = std::max(write_deadline, Clock::now() + c_.opt_.write_timeout);
  }
  return std::move(f.head);
}

void Exchange::pieceDeadline() {
  if (time_each_piece_) {
    write_deadline = std::max(write_deadline, Clock::now() + c_.opt_.write_timeout);
  }
}

Task<core::Error> Exchange::Flush() {
  if (aborted_) co_return ErrAborted;
  if (write_failed_) co_return core::Error::New("http: connection has failed");
  pieceDeadline();
  if (!wrote_header_) WriteHeader(200);
  std::string head;
  if (!head_sent_) head = frameHead(false);
  core::Error err;
  if (chunked_ && !out_.empty()) {
    char size_line[24];
    err = co_await c_.writeAll(write_deadline, head, chunkSize(size_line, out_.size()), out_);
    if (!err) err = co_await c_.writeAll(write_deadline, "\r\n");
  } else {
    err = co_await c_.writeAll(write_deadline, head,
                               is_head_ ? std::string_view() : std::string_view(out_));
  }
  body_sent_ += out_.size();
  out_.clear();
  if (err) write_failed_ = true;
  co_return err;
}

Task<core::Error> Exchange::SendFile(int fd, uint64_t offset, uint64_t length) {
  if (aborted_) co_return ErrAborted;
  if (write_failed_) co_return core::Error::New("http: connection has failed");
  if (!wrote_header_) WriteHeader(200);
  bool sending = !is_head_ && BodyAllowed(status_) && length > 0;
  // The head, what was buffered and a chunk's size line go out with the
  // file's first bytes rather than as a packet of their own.
  std::string head;
  if (!head_sent_) head = frameHead(false);
  std::string_view body = is_head_ ? std::string_view() : std::string_view(out_);
  char size_line[24];
  std::string_view size = sending && chunked_ ? chunkSize(size_line, length) : std::string_view();
  core::Error err;
  if (sending && !chunked_ && length <= kInlineFile) {
    // A small file is read and goes out in the same write as the head: one
    // system call instead of two, and no page splicing for a kilobyte. A
    // file shorter than announced takes the path below, which reports it.
    std::string data(length, '\0');
    if (sysPread(fd, data.data(), length, static_cast<off_t>(offset)) ==
        static_cast<ssize_t>(length)) {
      err = co_await c_.writeAll(write_deadline, head, body, data);
      body_sent_ += body.size() + length;
      out_.clear();
      if (err) write_failed_ = true;
      co_return err;
    }
  }
  if (chunked_ && !body.empty()) {
    char buffered_line[24];
    head += chunkSize(buffered_line, body.size());
    std::string tail = "\r\n";
    tail += size;
    err = co_await c_.writeAll(write_deadline, head, body, tail, sending);
  } else {
    err = co_await c_.writeAll(write_deadline, head, body, size, sending);
  }
  body_sent_ += body.size();
  out_.clear();
  off_t off = static_cast<off_t>(offset);
  while (!err && sending && length > 0) {
    if (!c_.sock_.is_open()) {
      err = core::Error::New("connection closed");
      break;
    }
    if (Clock::now() >= write_deadline) {
      err = core::Error::New("i/o timeout");
      break;
    }
    int e = 0;
    ssize_t n = sysSendfile(c_.sock_.native_handle(), fd, &off,
                            std::min<uint64_t>(length, uint64_t{1} << 30), &e);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      body_sent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      err = ErrUnexpectedEOF;  // the file is shorter than announced
    } else if (e == EAGAIN || e == EWOULDBLOCK) {
      auto w = co_await c_.waitFor(Socket::wait_write, write_deadline);
      if (w == Connection::Io::TimedOut) err = core::Error::New("i/o timeout");
      if (w == Connection::Io::Failed) err = core::Error::New("connection closed");
    } else if (e != EINTR) {
      err = core::Error::New(std::strerror(e));
    }
  }
  if (!err && sending && chunked_) err = co_await c_.writeAll(write_deadline, "\r\n");
  if (err) write_failed_ = true;
  co_return err;
}

Task<core::Error> Exchange::Finish() {
  pieceDeadline();
  if (!wrote_header_) WriteHeader(200);
  std::string_view body = is_head_ ? std::string_view() : std::string_view(out_);
  core::Error err;
  if (!head_sent_) {
    std::string head = frameHead(true);
    err = co_await c_.writeAll(write_deadline, head, body);
  } else if (chunked_) {
    if (!body.empty()) {
      char size_line[24];
      err = co_await c_.writeAll(write_deadline, chunkSize(size_line, body.size()), body,
                                 "\r\n0\r\n\r\n");
    } else {
      err = co_await c_.writeAll(write_deadline, "0\r\n\r\n");
    }
  } else {
    err = co_await c_.writeAll(write_deadline, body);
    body_sent_ += body.size();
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

}  // namespace veldrin::http
