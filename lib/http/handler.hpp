// The contract between the server and the code that answers requests.
//
// A Handler is a coroutine that takes the reply being written and the
// request, and writes the whole reply itself. The server hands it a request
// whose head has been read and checked; the body arrives as a stream through
// Request::Body, read only as far as the handler asks. The reply is buffered:
// Write never blocks, the server sends the reply when the handler returns (or
// earlier at each co_await Flush()). The status and header fields are fixed at
// the first WriteHeader or Write; later changes to Headers() are not sent.
// A reply that fails after part of it went out is cut off with Abort, so the
// client never takes it for a complete one.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/http/header.hpp"

namespace veldrin::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// The body of a request, as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most `max` bytes into `out`. A result of 0 means the body ended.
  virtual Task<core::Result<size_t>> Read(char* out, size_t max) = 0;
};

// Reads the whole body, failing with "http: request body too large" once it
// passes `limit` bytes (so at most limit + 1 bytes are ever held).
Task<core::Result<std::string>> ReadAll(BodyReader& body, size_t limit);

extern const core::Error ErrBodyTooLarge;

struct Request {
  std::string Method;      // as received, case kept
  std::string RequestURI;  // the request target as received
  std::string Path;        // percent-decoded path, without the query
  std::string RawPath;     // the path as received, still escaped
  std::string RawQuery;    // the query as received, without "?"; may be empty
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Headers;
  std::string Host;
  std::string RemoteAddr;      // "ip:port" of the client
  int64_t ContentLength = 0;   // -1 when unknown (chunked)
  BodyReader* Body = nullptr;  // never null for a request from the server
  // What a layer in front of the handlers found out about the request, for
  // the handlers behind it (the service keeps who is signed in here); empty
  // as the server hands the request over.
  std::any Local;

  // The path in escaped form: RawPath when it is a valid spelling of Path,
  // otherwise Path escaped.
  std::string EscapedPath() const;

  // The request's context: it ends when the client goes away or the handler
  // returns. Asking for it is what starts the watch on the client, so
  // handlers that never wait on anything pay nothing for it.
  core::ContextPtr Context() const;

  // Gives the body more time than the server's request time-out: the body
  // may then arrive until `d` after the request's first byte. It only ever
  // moves that deadline later, never earlier. For an upload over a slow
  // link: call it before reading the body. Once it has moved the deadline,
  // the reply's write time-out counts from the latest of the head, the last
  // body byte read and the reply's first byte sent, so that neither a long
  // body nor long work on it leaves the reply short of its full time. Does
  // nothing for a request not built by the server.
  void AllowBodyTime(std::chrono::steady_clock::duration d) const {
    if (allow_body_time_) allow_body_time_(d);
  }

  // Set by whoever builds the request: a test sets ctx_, the server sets
  // make_context_, which is called once, on first use, and
  // allow_body_time_.
  mutable core::ContextPtr ctx_;
  mutable std::function<core::ContextPtr()> make_context_;
  std::function<void(std::chrono::steady_clock::duration)> allow_body_time_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sets the status; a second call is ignored and logged.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first call implies WriteHeader(200).
  virtual void Write(std::string_view data) = 0;
  // Sends what is buffered so far (the head first). Fails when the client
  // has gone or the write time-out has passed.
  virtual Task<core::Error> Flush() = 0;
  // Sends what is buffered, then `length` bytes of the open file `fd` from
  // `offset`, straight from the file to the socket. Set Content-Length first
  // (or the bytes go out as one chunk). A HEAD request sends no bytes.
  virtual Task<core::Error> SendFile(int fd, uint64_t offset, uint64_t length) = 0;
  // True once the status is fixed.
  virtual bool WroteHeader() const = 0;
  // Ends the reply unfinished: what is buffered and not yet sent is dropped,
  // later writes are ignored and flushes fail, and once the handler returns
  // the connection closes without ending the reply (no closing chunk, a
  // declared length left short). The client sees a cut-off reply, never a
  // complete-looking one; before anything was sent it sees no reply at all.
  // An HTTP/1.0 reply of unknown length ends with the connection anyway, so
  // its client cannot tell the cut.
  virtual void Abort() = 0;
  // From now on the write time-out bounds each piece rather than the whole
  // reply: what a Flush (or the end of the reply) sends must be taken by
  // the client within the time-out from that call. For a long download
  // streamed in pieces (a client may take it as slowly as it likes, as long
  // as each piece moves). Nothing for a writer that sends nothing.
  virtual void TimeEachPiece() {}
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// The plain error reply: `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length carried over, and the
// message followed by one line feed.
void PlainError(ResponseWriter& w, std::string_view message, int status);
// PlainError 404 "404 page not found": what every part of the server answers
// for a page that is not there.
void NotFound(ResponseWriter& w);

// A redirect to `target` (a path, possibly with "?query") with `status`. For
// GET and HEAD it carries "text/html; charset=utf-8"; for GET alone a small
// anchor body: <a href="target">Moved Permanently</a>.\n\n (text per status).
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace veldrin::http
