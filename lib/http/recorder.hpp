// ResponseRecorder: a ResponseWriter that keeps the reply in memory,
// Serve(), which runs a handler to completion on a private event loop, and
// ChunkedBody, a request body held in memory. For tests (and fuzz targets)
// of handlers, routers and body readers without a socket.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <string>

#include "lib/http/handler.hpp"

namespace veldrin::http {

// A body handed out at most `chunk` bytes per read; at its end, `fail` when
// one is given (a client gone mid-body), else the end of the body.
class ChunkedBody : public BodyReader {
 public:
  ChunkedBody(std::string data, size_t chunk, core::Error fail = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)) {}
  Task<core::Result<size_t>> Read(char* out, size_t max) override {
    if (pos_ == data_.size()) {
      if (fail_) co_return fail_;
      co_return size_t{0};
    }
    size_t n = std::min({max, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out);
    pos_ += n;
    co_return n;
  }
  // Bytes handed out so far.
  size_t Served() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  core::Error fail_;
  size_t pos_ = 0;
};

class ResponseRecorder : public ResponseWriter {
 public:
  int Code = 200;
  Header Sent;  // the header fields as they stood at WriteHeader
  std::string Body;
  int WriteHeaderCalls = 0;
  bool Aborted = false;  // Abort was called

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    WriteHeaderCalls++;
    if (wrote_) return;
    wrote_ = true;
    Code = status;
    Sent = headers_;
  }
  void Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    Body.append(data);
  }
  Task<core::Error> Flush() override {
    if (!wrote_) WriteHeader(200);
    co_return core::Error();
  }
  Task<core::Error> SendFile(int fd, uint64_t offset, uint64_t length) override {
    if (!wrote_) WriteHeader(200);
    std::string buf(length, '\0');
    ssize_t n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
    if (n < 0 || static_cast<uint64_t>(n) != length) co_return core::Error::New("short read");
    Body.append(buf);
    co_return core::Error();
  }
  bool WroteHeader() const override { return wrote_; }
  void Abort() override { Aborted = true; }

 private:
  Header headers_;
  bool wrote_ = false;
};

// A request as the server would hand it over for `method` and `target`
// ("/path?query"), with no body.
Request NewRequest(std::string method, std::string_view target);

// Runs `handler` for `req` to its end; rethrows what it throws.
inline void Serve(const Handler& handler, ResponseWriter& w, Request& req) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, handler(w, req), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veldrin::http
