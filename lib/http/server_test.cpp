#include "lib/http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/core/asio_context.hpp"
#include "lib/http/test_client.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;

// A one-way signal between threads: Open once, Wait (bounded) any number of
// times.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [this] { return open_; });
  }
  void Reset() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// /race: opened once its connection's loop is blocked; the loop stays
// blocked until the test opens race_release.
Gate race_blocked, race_release;

// What the /wait handler saw when its wait ended.
std::atomic<bool> waited_done{false};
std::string waited_err;

// /long-body: opened once the handler has read the body's first bytes.
Gate long_body_begun;

// Answers every request with a short text naming what it received; some
// paths behave differently to exercise the server.
Task<void> testHandler(ResponseWriter& w, Request& r) {
  if (r.Path == "/echo") {
    auto body = co_await ReadAll(*r.Body, 1 << 20);
    if (!body.Ok()) {
      PlainError(w, body.error().Message(), 400);
      co_return;
    }
    w.Headers().Set("Content-Type", "text/plain");
    w.Write("got " + std::to_string(body->size()) + ": " + *body);
    co_return;
  }
  if (r.Path == "/race") {
    // Blocks this connection's loop until the test releases it, then reads
    // the body: the read's wait is pending (issued below, before the loop
    // runs the blocker) while the loop is blocked.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [] {
      race_blocked.Open();
      race_release.Wait(60s);
    });
    auto body = co_await ReadAll(*r.Body, 1 << 20);
    w.Write(body.Ok() ? "got " + std::to_string(body->size()) + ": " + *body
                      : body.error().Message());
    co_return;
  }
  if (r.Path == "/long-body") {
    // A minute for the body, then the body read whole, like /echo.
    r.AllowBodyTime(60s);
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = co_await r.Body->Read(buf, sizeof buf);
      if (!n.Ok()) {
        PlainError(w, n.error().Message(), 400);
        co_return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
      long_body_begun.Open();
    }
    w.Write("got " + std::to_string(body.size()) + ": " + body);
    co_return;
  }
  if (r.Path == "/long-work") {
    // A body that was given more time, then work on it longer than the
    // write time-out (the test's is 300 ms), then the reply.
    r.AllowBodyTime(60s);
    auto body = co_await ReadAll(*r.Body, 1 << 20);
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 900ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    w.Write(body.Ok() ? "worked on " + *body : body.error().Message());
    co_return;
  }
  if (r.Path == "/paced" || r.Path == "/unpaced") {
    // Three pieces 400 ms apart, past the test's write time-out (300 ms) in
    // all; each one alone well within it.
    if (r.Path == "/paced") w.TimeEachPiece();
    for (int i = 0; i < 3; i++) {
      if (i > 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 400ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      w.Write("piece" + std::to_string(i) + ",");
      if (co_await w.Flush()) co_return;
    }
    co_return;
  }
  if (r.Path == "/throw") throw std::runtime_error("boom");
  if (r.Path == "/late-field") {
    // Fields set after WriteHeader are not sent; reading them still works.
    w.Headers().Set("X-Early", "1");
    w.WriteHeader(202);
    w.Headers().Set("X-Late", "1");
    w.Write("early=" + std::string(w.Headers().Get("X-Early")));
    co_return;
  }
  if (r.Path == "/stream") {
    w.Write("part1,");
    (void)co_await w.Flush();  // a failed flush shows in what the client reads
    w.Write("part2");
    co_return;
  }
  if (r.Path == "/abort-sent" || r.Path == "/abort-unsent") {
    // A reply that fails part-way: cut off after one piece went out, or
    // before anything did.
    if (r.Path == "/abort-sent") {
      w.Write("part1,");
      (void)co_await w.Flush();
    }
    w.Write("part2");
    w.Abort();
    w.Write("part3");
    (void)co_await w.Flush();
    co_return;
  }
  if (r.Path == "/wait") {
    // Waits on the request's context: ends when the client goes away.
    auto ctx = r.Context();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, 10s);
    core::ContextCancellation cc(ctx, ex);
    co_await t.async_wait(boost::asio::bind_cancellation_slot(
        cc.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    waited_err = ctx->Err() ? ctx->Err().Message() : "none";
    waited_done = true;
    co_return;
  }
  if (r.Path == "/file") {
    // 200,000 bytes of a pattern, straight from a file.
    char name[] = "/tmp/veldrin-sendfile-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    std::string content;
    for (int i = 0; i < 200000; i++) content.push_back(static_cast<char>('a' + i % 26));
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("write");
    w.Headers().Set("Content-Length", std::to_string(content.size() - 10));
    (void)co_await w.SendFile(fd, 10, content.size() - 10);  // checked by the client
    close(fd);
    co_return;
  }
  if (r.Path == "/slow") {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  w.Headers().Set("Content-Type", "text/plain");
  w.Write(r.Method + " " + r.Path + " q=" + r.RawQuery + " host=" + r.Host);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(ServerOptions opt) {
    waited_done = false;
    server_ = std::make_unique<Server>(ioc_, testHandler, opt);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe("127.0.0.1:0", 2); });
    for (int i = 0; i < 500 && server_->BoundPort() == 0; i++) std::this_thread::sleep_for(2ms);
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }
  void stop() {
    if (!server_) return;
    server_->Shutdown();
    thread_.join();
    EXPECT_EQ(result_, ErrServerClosed);
    server_.reset();
    ioc_.restart();
  }
  void restart(ServerOptions opt) {
    stop();
    start(opt);
  }

  // One request on a new connection; the reply.
  testing::RawReply roundTrip(const std::string& raw, bool head = false) {
    Conn c(port_);
    EXPECT_TRUE(c.Send(raw));
    auto r = c.ReadReply(head);
    EXPECT_TRUE(r.has_value()) << raw;
    return r.value_or(testing::RawReply{});
  }

  boost::asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  core::Error result_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAliveRulesOfBothVersions) {
  Conn c(port_);
  ASSERT_TRUE(c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto a = c.ReadReply(), b = c.ReadReply();
  ASSERT_TRUE(a && b);  // pipelined: both answered in order on one connection
  EXPECT_EQ(a->body, "GET /a q=x=1 host=h");
  EXPECT_EQ(b->body, "GET /b q= host=h");
  EXPECT_EQ(a->Field("Content-Length"), "19");
  EXPECT_FALSE(a->Field("Date").empty());

  ASSERT_TRUE(c.Send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto last = c.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Field("Connection"), "close");
  EXPECT_TRUE(c.ClosedSilently(1000ms));

  // HTTP/1.0 closes unless asked to keep alive; no Host needed.
  Conn old(port_);
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  auto r10 = old.ReadReply();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->code, 200);
  EXPECT_TRUE(old.ClosedSilently(1000ms));

  // OPTIONS * is answered by the server itself.
  Conn star(port_);
  ASSERT_TRUE(star.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET /z HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto opt = star.ReadReply();
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->code, 200);
  EXPECT_EQ(opt->Field("Content-Length"), "0");
  auto z = star.ReadReply();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->body, "GET /z q= host=h");

  Conn kept(port_);
  ASSERT_TRUE(kept.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k1 = kept.ReadReply();
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->Field("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(kept.ReadReply());
}

TEST_F(ServerTest, RefusesBrokenRequestsAndCloses) {
  struct Case {
    const char* name;
    std::string raw;
    int code;
  } cases[] = {
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
      {"control in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n"), 400},
      {"conflicting lengths",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length list", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      {"signed length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"TE and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"length then TE",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\nabc",
       400},
      {"gzip TE and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", 505},
      {"odd Expect", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no slash", "GET a HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"star target", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw)) << c.name;
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->code, c.code) << c.name << ": " << r->status_line;
    EXPECT_EQ(r->Field("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedSilently(2000ms)) << c.name;
  }
}

TEST_F(ServerTest, NothingIsSmuggledPastAContestedFraming) {
  // Each request is followed on its connection by "GET /next". Where the
  // framing could be read two ways the request is refused (or its body
  // fails) and the connection ends, so that /next, which might just as well
  // be the tail of a body, is never served; where it is read one way only,
  // /next is served as the request it is.
  struct Case {
    const char* name;
    std::string raw;
    int code;
  } refused[] = {
      // Head refused: 400 for a framing that contradicts itself or a field
      // that breaks the grammar (chunked twice among them), 501 for a coding
      // other than chunked alone.
      {"TE in capitals with a length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"TE folded under a length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding:\r\n "
       "chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"a folded length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n 0\r\n\r\nhello",
       400},
      {"one length in two spellings",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\nhello",
       400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\nhello", 400},
      {"hexadecimal length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nhello",
       400},
      {"length past 64 bits",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551621\r\n\r\nhello", 400},
      {"empty length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       501},
      {"a coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"TE in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"blank before the colon",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"first field line indented",
       "POST /echo HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: a\r\n\r\n0\r\n\r\n", 400},
      {"vertical tab before chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \x0b"
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bare line feeds", "GET /x HTTP/1.1\nHost: a\n\n", 400},
      {"a bare line feed among fields", "GET /x HTTP/1.1\r\nHost: a\nX: y\r\n\r\n", 400},
      {"a bare carriage return", "GET /x HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
      // The body's chunked framing broken: the handler's read fails (/echo
      // answers 400 with the error), or the drain after a handler that did
      // not read (/x); either way the connection ends.
      {"negative chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk size with 0x",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
       400},
      {"blank before the chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n "
       "5\r\nhello\r\n0\r\n\r\n",
       400},
      {"blank after the chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5 "
       "\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk size past 64 bits",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000005\r\nhello\r\n0\r\n\r\n",
       400},
      {"no chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n",
       400},
      {"bare line feed after the chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",
       400},
      {"chunk longer than its size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       400},
      {"a broken chunk nobody reads",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
       200},
      {"a last chunk with bare line feeds nobody reads",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\n\n", 200},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code) << r->status_line << ": " << r->body;
    EXPECT_FALSE(conn.ReadReply(false, 2000ms).has_value());
    EXPECT_TRUE(conn.Closed());
  }

  // Read one way only: served, and /next after it.
  struct Served {
    const char* name;
    std::string raw, body;
  } served[] = {
      {"a fold inside another field",
       "POST /echo HTTP/1.1\r\nHost: a\r\nX-Fold: a\r\n Transfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "got 5: hello"},
      {"one length twice",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "got 5: hello"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.body);
    auto next = conn.ReadReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next q= host=a");
  }
  EXPECT_EQ(roundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n").code, 200);
}

// A request head of exactly `total` bytes: the request line, Host, and
// `fields` more fields sharing the rest; with no fields the target takes it.
std::string headOfSize(size_t total, int fields) {
  auto build = [&](const std::string& target, size_t fill) {
    std::string h = "GET " + target + " HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < fields; i++) {
      size_t share = fill / fields + (i == fields - 1 ? fill % fields : 0);
      h += "X-F" + std::to_string(i) + ": " + std::string(share, 'v') + "\r\n";
    }
    return h + "\r\n";
  };
  size_t bare = build("/", 0).size();
  if (fields == 0) return build("/" + std::string(total - bare, 'a'), 0);
  return build("/", total - bare);
}

TEST_F(ServerTest, HeadSizeLimitIsExactWhateverTheShape) {
  const size_t limit = (1 << 20) + 4096;
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "431 Request Header Fields Too Large";
  struct Case {
    const char* shape;
    int fields;
  } cases[] = {{"one long field", 1},
               {"1,000 fields", 1000},
               {"10,000 fields", 10000},
               {"a long request line", 0}};
  for (const auto& c : cases) {
    std::string fits = headOfSize(limit, c.fields);
    ASSERT_EQ(fits.size(), limit) << c.shape;
    EXPECT_EQ(roundTrip(fits).code, 200) << c.shape;

    std::string over = headOfSize(limit + 1, c.fields);
    ASSERT_EQ(over.size(), limit + 1) << c.shape;
    Conn conn(port_);
    conn.Send(over);
    EXPECT_EQ(conn.ReadAll(), k431) << c.shape;
  }

  // One field longer than 65,535 bytes is fine; far past the limit is not.
  EXPECT_EQ(roundTrip(headOfSize(70000, 1)).code, 200);
  Conn big(port_);
  big.Send(headOfSize(limit * 2, 1));
  EXPECT_EQ(big.ReadAll(), k431);
  // The server is still there.
  EXPECT_EQ(roundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n").code, 200);
}

TEST_F(ServerTest, BodiesStreamChunkedAndContinue) {
  auto r = roundTrip("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.body, "got 5: hello");
  r = roundTrip(
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(r.body, "got 5: abcde");

  // "100 Continue" comes first, once the handler reads.
  Conn c(port_);
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadReply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("ok"));
  auto done = c.ReadReply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "got 2: ok");

  // A handler that ignores a small body: it is drained and the connection kept.
  Conn d(port_);
  ASSERT_TRUE(
      d.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd"
             "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(d.ReadReply());
  auto next = d.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next q= host=a");

  // An unread body too large to drain ends the connection after the reply.
  Conn big(port_);
  ASSERT_TRUE(big.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\nabc"));
  auto bigr = big.ReadReply();
  ASSERT_TRUE(bigr);
  EXPECT_EQ(bigr->Field("Connection"), "close");
}

TEST_F(ServerTest, StreamedRepliesAndHead) {
  auto r = roundTrip("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.Field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, "part1,part2");

  Conn c(port_);
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto head = c.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Field("Content-Length"), "17");  // what the handler wrote, not sent
  auto get = c.ReadReply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /y q= host=a");  // no stray body bytes in between

  auto late = roundTrip("GET /late-field HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(late.code, 202);
  EXPECT_EQ(late.Field("X-Early"), "1");
  EXPECT_FALSE(late.HasField("X-Late"));
  EXPECT_EQ(late.body, "early=1");
}

// An aborted reply never looks complete: no closing chunk, nothing of what
// was unsent or written afterwards, and the connection ends there, the
// request pipelined behind it unanswered.
TEST_F(ServerTest, AnAbortedReplyIsCutOff) {
  struct Case {
    const char* path;
    std::string sent;  // everything the client receives
  } cases[] = {
      {"/abort-sent", "6\r\npart1,\r\n"},
      {"/abort-unsent", ""},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.Send("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                          "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string got = conn.ReadAll();
    EXPECT_TRUE(conn.Closed()) << c.path;
    size_t body = got.find("\r\n\r\n");
    if (c.sent.empty()) {
      EXPECT_EQ(got, "") << c.path;
      continue;
    }
    ASSERT_NE(body, std::string::npos) << c.path << ": " << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(body + 4), c.sent) << c.path;
  }
}

TEST_F(ServerTest, FilesGoStraightToTheSocket) {
  Conn c(port_);
  ASSERT_TRUE(
      c.Send("GET /file HTTP/1.1\r\nHost: a\r\n\r\nHEAD /file HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /after HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), 199990u);
  EXPECT_EQ(r->body.substr(0, 3), "klm");  // from offset 10
  auto head = c.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Field("Content-Length"), "199990");
  auto after = c.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after q= host=a");  // the framing held
}

// A client that sent more than the server reads before a reply that ends the
// connection still gets that reply whole, however late it reads: the unread
// bytes must not make the server reset the connection, which would throw
// away the part of the reply still on its way.
TEST_F(ServerTest, AReplyThatClosesReachesAClientThatSentMore) {
  // Pipelined behind: a request with a body larger than one read of the server.
  const std::string next =
      "POST /next HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x');
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"Connection: close", "GET /file HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + next},
      {"HTTP/1.0", "GET /file HTTP/1.0\r\n\r\n" + next},
      // A body too large to drain, left unread by the handler.
      {"unread upload",
       "POST /file HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n" + next},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw)) << c.name;
    std::this_thread::sleep_for(200ms);  // the server has replied and closed by now
    auto r = conn.ReadReply();
    if (!r) {
      ADD_FAILURE() << c.name << ": no whole reply";
      continue;
    }
    EXPECT_EQ(r->code, 200) << c.name;
    EXPECT_EQ(r->body.size(), 199990u) << c.name;
    EXPECT_TRUE(conn.ClosedSilently(1000ms)) << c.name;  // nothing more, then the end
  }
}

TEST_F(ServerTest, HandlerFaultClosesOnlyItsConnection) {
  Conn other(port_);
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(other.ReadReply());

  Conn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c.ClosedSilently(2000ms));

  ASSERT_TRUE(other.Send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = other.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  {
    Conn c(port_);
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
  }  // closed
  for (int i = 0; i < 200 && !waited_done; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waited_done);
  EXPECT_EQ(waited_err, "context canceled");
}

TEST_F(ServerTest, TimeOutsCloseWithoutAReply) {
  ServerOptions opt;
  opt.head_timeout = 300ms;
  opt.request_timeout = 600ms;
  opt.idle_timeout = 400ms;
  restart(opt);

  // Nothing sent after connecting; a head left incomplete.
  Conn silent(port_);
  EXPECT_TRUE(silent.ClosedSilently(2000ms));
  Conn partial(port_);
  partial.Send("GET / HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.ClosedSilently(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

  // Idle after a reply.
  Conn idle(port_);
  idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.ReadReply());
  EXPECT_TRUE(idle.ClosedSilently(2000ms));

  // A body that stops arriving: the handler's read fails at the request time-out.
  Conn body(port_);
  body.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  auto r = body.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400);
  EXPECT_EQ(r->body, "i/o timeout\n");

  // A handler slower than the head time-out is not cut by it.
  Conn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  auto s = slow.ReadReply();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 200);
}

TEST_F(ServerTest, AHandlerCanAllowItsBodyMoreTime) {
  // Step by step: the allowed request's handler has read its first bytes,
  // so its clocks started before the next step. A request without the
  // allowance then starts and times out: the first one's request time-out
  // has passed. Another, started after that, times out too: the first one's
  // write time-out (twice as long) has passed as well. The rest of the
  // first body is still read whole and its reply sent.
  ServerOptions opt;
  opt.request_timeout = 300ms;
  opt.write_timeout = 600ms;
  restart(opt);
  long_body_begun.Reset();
  Conn allowed(port_);
  ASSERT_TRUE(allowed.Send("POST /long-body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(long_body_begun.Wait());

  for (int i = 0; i < 2; i++) {
    Conn plain(port_);
    ASSERT_TRUE(plain.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
    auto timedOut = plain.ReadReply(false, 10000ms);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->code, 400);
    EXPECT_EQ(timedOut->body, "i/o timeout\n");
  }

  ASSERT_TRUE(allowed.Send("defghij"));
  auto r = allowed.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "got 10: abcdefghij");
  // The next request on the connection has the usual time again.
  ASSERT_TRUE(allowed.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto next = allowed.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next q= host=a");
}

// Long work on such a body (an import merging what it read) still leaves
// the reply its whole write time-out, counted from its first byte.
TEST_F(ServerTest, ALongBodysReplyHasItsWriteTimeFromItsFirstByte) {
  ServerOptions opt;
  opt.write_timeout = 300ms;
  restart(opt);
  Conn c(port_);
  ASSERT_TRUE(c.Send("POST /long-work HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  auto r = c.ReadReply(false, 10000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "worked on abc");
}

// A download timed piece by piece goes on past the write time-out as long as
// each piece moves; without that, the time-out bounds the whole reply.
TEST_F(ServerTest, ADownloadTimedPieceByPieceOutlastsTheWriteTimeOut) {
  ServerOptions opt;
  opt.write_timeout = 300ms;
  restart(opt);
  for (auto [path, whole] : {std::pair{"/paced", true}, {"/unpaced", false}}) {
    Conn c(port_);
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c.ReadReply(false, 10000ms);
    if (whole) {
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->body, "piece0,piece1,piece2,") << path;
    } else {
      EXPECT_TRUE(!r || r->body != "piece0,piece1,piece2,") << path;
    }
  }
}

TEST_F(ServerTest, AWaitEndingAsItsTimerFiresKeepsTheConnection) {
  // /race blocks its connection's strand while its body read waits, so that
  // the read's time-out fires and then the body arrives before the strand is
  // free: the timer's handler and the completed wait run back to back. The
  // body was read in time, so the connection must go on serving.
  //
  // Step by step: the loop is blocked with the read waiting; the deadline
  // passes (it counts from the head's first byte, which came before the
  // block began); the body reaches the server's socket (its kernel has
  // acknowledged every byte); then the loop is released and finds both the
  // expired timer and the readable socket.
  ServerOptions opt;
  opt.request_timeout = 150ms;
  restart(opt);
  race_blocked.Reset();
  race_release.Reset();
  struct Release {
    ~Release() { race_release.Open(); }  // on every way out, or Shutdown would wait for ever
  } release_at_end;
  Conn c(port_);
  ASSERT_TRUE(c.Send("POST /race HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(race_blocked.Wait());
  // The time-out is the event itself: wait until its moment is surely past.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + opt.request_timeout + 10ms);
  ASSERT_TRUE(c.Send("hello"));
  bool acknowledged = false;
  for (int i = 0; i < 1000 && !acknowledged; i++) {  // no event to wait on: polled, 10 s at most
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    acknowledged = info.tcpi_unacked == 0;
    if (!acknowledged) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(acknowledged) << "the body never reached the server";
  race_release.Open();
  auto first = c.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "got 5: hello");
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto next = c.ReadReply();
  ASSERT_TRUE(next) << "the connection was dropped";
  EXPECT_EQ(next->body, "GET /next q= host=a");
}

TEST_F(ServerTest, ParkedConnectionsServeAgainAndEndWithShutdown) {
  // Between requests a connection waits without a coroutine or buffer. Each
  // is served again when its next request comes; clients that reset or close
  // meanwhile cost nothing; Shutdown ends all of them, busy ones included.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 40; i++) {
    conns.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(conns.back()->Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(conns.back()->ReadReply()) << i;
  }
  std::this_thread::sleep_for(50ms);  // all parked
  for (int i = 0; i < 40; i++) {
    std::string q = std::to_string(i);
    ASSERT_TRUE(conns[i]->Send("GET /again?" + q + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = conns[i]->ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET /again q=" + q + " host=a");
  }
  for (int i = 0; i < 40; i += 2) {
    if (i % 4 == 0) {
      linger l{1, 0};  // a reset instead of an orderly close
      setsockopt(conns[i]->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    conns[i].reset();
  }
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 5; i++) silent.push_back(std::make_unique<Conn>(port_));
  Conn waiting(port_);
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(roundTrip("GET /late HTTP/1.1\r\nHost: a\r\n\r\n").body, "GET /late q= host=a");

  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (auto& c : conns) {
    if (c) EXPECT_TRUE(c->ClosedSilently(2000ms));
  }
  for (auto& c : silent) EXPECT_TRUE(c->ClosedSilently(2000ms));
}

TEST_F(ServerTest, DrainFinishesRequestsInFlightThenEnds) {
  Conn parked(port_);
  ASSERT_TRUE(parked.Send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(parked.ReadReply());
  Conn reused(port_);
  ASSERT_TRUE(reused.Send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(reused.ReadReply());
  Conn busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // the handler is running

  auto t0 = std::chrono::steady_clock::now();
  server_->Drain(5s);
  // An idle connection reused at that moment (as a proxy does) still gets
  // its request answered, and then ends.
  ASSERT_TRUE(reused.Send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto last = reused.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /b q= host=a");
  EXPECT_EQ(last->Field("Connection"), "close");
  EXPECT_TRUE(reused.ClosedSilently(1000ms));
  // The request in flight gets its reply, which ends the connection.
  auto r = busy.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(busy.ClosedSilently(1000ms));
  EXPECT_TRUE(parked.ClosedSilently(2000ms));
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(result_, ErrServerClosed);
  server_.reset();
  ioc_.restart();

  // A handler that outlasts the grace period is cut at its end.
  start({});
  Conn stuck(port_);
  ASSERT_TRUE(stuck.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  t0 = std::chrono::steady_clock::now();
  server_->Drain(300ms);
  EXPECT_TRUE(stuck.ClosedSilently(3000ms));
  thread_.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  server_.reset();
  ioc_.restart();
}

TEST(ServerListen, PortInUseAndBadPort) {
  boost::asio::io_context ioc;
  Server first(ioc, testHandler);
  std::thread t([&] { (void)first.ListenAndServe("127.0.0.1:0", 1); });  // ends by Shutdown
  for (int i = 0; i < 500 && first.BoundPort() == 0; i++) std::this_thread::sleep_for(2ms);
  int port = first.BoundPort();
  ASSERT_NE(port, 0);

  boost::asio::io_context ioc2;
  Server second(ioc2, testHandler);
  core::Error err = second.ListenAndServe("127.0.0.1:" + std::to_string(port), 1);
  EXPECT_EQ(err.Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");

  for (const char* bad : {": ", ":99999", ":abc", "nocolon"}) {
    boost::asio::io_context ioc3;
    Server s(ioc3, testHandler);
    core::Error e = s.ListenAndServe(bad, 1);
    EXPECT_TRUE(e) << bad;
    EXPECT_NE(e, ErrServerClosed) << bad;
  }
  first.Shutdown();
  t.join();
}

}  // namespace
}  // namespace veldrin::http
