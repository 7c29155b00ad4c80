// libFuzzer target: the HTTP server fed a whole request stream.
//
// Each input is one client connection. The server's own connection code
// (request parser, request loop, body reader, reply framing) serves a
// loopback TCP socket; the client writes the input in a few slices, shuts
// its side for writing and reads until the server closes. The handler picks
// a behaviour by the request path:
//   /flush   writes, flushes, writes the body back (a chunked reply)
//   /partial reads three bytes of the body and answers (the rest is drained)
//   /ignore  reads nothing
//   /length  declares its Content-Length, then writes
//   /file    sends 100 bytes of a file; /file/big 40,000 (sendfile)
//   /ctx     asks for the request's context (the watch on the client)
//   /304     answers 304 with a body that must not be sent
//   other    reads the whole body and writes it back
// Each reply of the handler carries X-Method and X-Seq (the count of
// requests it has seen on the connection). Checked: what the client reads is
// a sequence of well-formed HTTP/1.1 replies (status line, fields, body
// framed by Content-Length, chunked coding or the close; nothing after a
// reply that says "Connection: close"), one for each request the handler
// saw, in order. FUZZ_SHOW=1 prints the replies of each input run.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/core/signals.hpp"
#include "lib/http/connection.hpp"

namespace {

using namespace veldrin;
using namespace veldrin::http;
namespace asio = boost::asio;
using asio::ip::tcp;
using fuzz::Check;

int seen = 0;  // requests the handler saw on this input's connection

int scratchFile() {
  static int fd = [] {
    char name[] = "/tmp/veldrin-fuzz-stream-XXXXXX";
    int f = ::mkstemp(name);
    Check(f >= 0, "scratch file made");
    ::unlink(name);
    std::string content(40000, 'x');
    Check(::write(f, content.data(), content.size()) == 40000, "scratch file written");
    return f;
  }();
  return fd;
}

Task<void> handle(ResponseWriter& w, Request& r) {
  int seq = ++seen;
  w.Headers().Set("X-Method", r.Method);
  w.Headers().Set("X-Seq", std::to_string(seq));
  std::string_view path = r.Path;
  if (path.starts_with("/partial")) {
    char buf[3];
    (void)co_await r.Body->Read(buf, sizeof buf);
    w.Write("partial");
  } else if (path.starts_with("/ignore")) {
    w.Write("ignored");
  } else if (path.starts_with("/length")) {
    w.Headers().Set("Content-Length", "6");
    w.Write("length");
  } else if (path.starts_with("/file")) {
    uint64_t n = path == "/file/big" ? 40000 : 100;
    w.Headers().Set("Content-Length", std::to_string(n));
    (void)co_await w.SendFile(scratchFile(), 0, n);
  } else if (path.starts_with("/ctx")) {
    (void)r.Context();
    w.Write("ctx");
  } else if (path.starts_with("/304")) {
    w.WriteHeader(304);
    w.Write("never sent");
  } else {
    auto body = co_await ReadAll(*r.Body, 1 << 20);
    if (path.starts_with("/flush")) {
      w.Write("flushed:");
      (void)co_await w.Flush();
    }
    w.Write(body.Ok() ? *body : "unreadable");
  }
}

struct Loop {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Handler handler = handle;
  ServerOptions options;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>([] {});
  Loop() {
    core::IgnoreSigpipe();
    // Short, so that a stalled exchange cannot hold a run for long.
    options.head_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(3);
    options.write_timeout = std::chrono::seconds(3);
    options.idle_timeout = std::chrono::seconds(2);
    options.max_head_bytes = 8192;
    options.max_drain_bytes = 1024;
  }
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

Task<void> writeSlices(tcp::socket& s, std::string_view in) {
  size_t pos = 0;
  for (size_t cut : fuzz::Cuts(in, 4)) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(in.data() + pos, cut - pos),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the server closed first
    pos = cut;
    // One turn of the loop between slices, so the server may read each apart.
    co_await asio::post(s.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> readAll(tcp::socket& s, std::string& out) {
  char buf[65536];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return;
  }
}

// --- the reply stream ----------------------------------------------------------

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

uint64_t readHex(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  Check(!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size(), "a chunk size");
  return v;
}

// Checks the replies in `in`; returns how many carried X-Seq.
int checkReplies(std::string_view in) {
  int handled = 0;
  size_t pos = 0;
  auto line = [&]() {
    size_t end = in.find("\r\n", pos);
    Check(end != std::string_view::npos, "a line ends with CRLF");
    std::string_view l = in.substr(pos, end - pos);
    Check(l.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF in a reply head");
    pos = end + 2;
    return l;
  };
  while (pos < in.size()) {
    std::string_view status = line();
    Check(status.size() > 13 && status.starts_with("HTTP/1.1 ") && status[12] == ' ',
          "a status line");
    int code = 0;
    auto r = std::from_chars(status.data() + 9, status.data() + 12, code);
    Check(r.ec == std::errc() && r.ptr == status.data() + 12 && code >= 100, "a status code");
    Header h;
    for (std::string_view l = line(); !l.empty(); l = line()) {
      size_t colon = l.find(": ");
      Check(colon != std::string_view::npos && isToken(l.substr(0, colon)), "a field line");
      h.Add(l.substr(0, colon), l.substr(colon + 2));
    }
    if (code == 100) {
      Check(h.Empty(), "100 Continue carries no fields");
      continue;
    }
    Check(code >= 200, "one interim status only: 100");
    if (h.Has("X-Seq")) {
      handled++;
      Check(h.Get("X-Seq") == std::to_string(handled), "the handler's replies in order");
    }
    bool close = EqualFold(h.Get("Connection"), "close");
    bool chunked = h.Has("Transfer-Encoding");
    bool has_length = h.Has("Content-Length");
    Check(!(chunked && has_length), "never both Transfer-Encoding and Content-Length");
    if (h.Get("X-Method") == "HEAD" || code == 204 || code == 304) {
      Check(!chunked, "no chunked coding without a body");
    } else if (chunked) {
      Check(h.Get("Transfer-Encoding") == "chunked", "chunked is the only coding");
      for (;;) {
        uint64_t n = readHex(line());
        if (n == 0) break;
        Check(in.size() - pos >= n + 2, "a chunk is complete");
        pos += n;
        Check(line().empty(), "a chunk ends with CRLF");
      }
      Check(line().empty(), "the last chunk has no trailer");
    } else if (has_length) {
      std::string_view v = h.Get("Content-Length");
      uint64_t n = 0;
      auto rr = std::from_chars(v.data(), v.data() + v.size(), n);
      Check(rr.ec == std::errc() && rr.ptr == v.data() + v.size(), "a Content-Length");
      Check(in.size() - pos >= n, "the body is as long as its Content-Length");
      pos += n;
    } else {
      Check(close, "a body without a length ends with the connection");
      pos = in.size();
    }
    if (close) Check(pos == in.size(), "nothing follows a reply that closes");
  }
  return handled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loop& l = loop();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  seen = 0;
  tcp::socket client(l.ioc);
  client.connect(l.acceptor.local_endpoint());
  Socket served(l.ioc);
  l.acceptor.accept(served);
  auto conn = std::make_shared<Connection>(std::move(served), l.handler, l.options, l.tracker);
  conn->Start();
  conn.reset();

  std::string replies;
  asio::co_spawn(l.ioc, writeSlices(client, in), asio::detached);
  asio::co_spawn(l.ioc, readAll(client, replies), asio::detached);
  l.ioc.run();
  l.ioc.restart();
  // FUZZ_SHOW=1 prints what the client read, to look into a reproducer.
  if (std::getenv("FUZZ_SHOW")) std::fprintf(stderr, "%s\n", replies.c_str());
  Check(checkReplies(replies) == seen, "one reply for each request the handler saw");
  return 0;
}
