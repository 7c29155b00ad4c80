#include "lib/httpclient/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veldrin::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Context;
using core::ContextPtr;
using core::Error;
using core::Result;
using Clock = std::chrono::steady_clock;

// --- a fake server on 127.0.0.1 ---------------------------------------------

// One request as the server read it.
struct Seen {
  // The target is kept exactly as it stood in the request line: a path and query on a direct
  // request, a whole URL on one sent through a proxy.
  std::string method, target;
  Fields headers;
  std::string body;
  int conn = 0;  // which accepted connection, from 1
  // Returns the first field of that name in any case, or nullptr when there is none, so that a
  // test can tell an absent field from an empty one. The pointer refers into `headers` and is good
  // only while this Seen lives unchanged.
  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return &v;
    }
    return nullptr;
  }
  // Folds an absent field and an empty one into the same "". Where the difference matters, tests
  // check Find against nullptr as well.
  std::string Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : "";
  }
};

// Peer and FakeServer refer to each other. Peer holds only a reference, so this declaration is
// enough here, and those of its methods that touch the server's members are defined below
// FakeServer.
class FakeServer;

// The server's end of one connection; its thread runs the server's script.
class Peer {
 public:
  // The Peer takes charge of `fd` but has no destructor to close it: the thread body in acceptLoop
  // calls Close once the script returns.
  Peer(FakeServer& server, int fd, int index) : server_(server), fd_(fd), index_(index) {}
  // The next request (head and, with `body`, a Content-Length body); none
  // when the client closed first.
  std::optional<Seen> Read(bool body = true);
  // Waits for any bytes at all (a TLS hello, say).
  bool ReadSome() { return fill(); }
  // send may take only part of the data, so the loop advances by what was taken. MSG_NOSIGNAL
  // turns a write to a connection the client has closed into an error return; the SIGPIPE sent
  // otherwise would end the whole test process. A failed write is dropped silently, as some
  // scripts expect the client to leave in the middle of one.
  void Write(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Writes `n` filler bytes through a small send buffer and returns once
  // they are all written. Past what the two sockets' buffers hold, the write
  // can only end once the client has read from the connection: when it
  // returns, the client has read what was written before it (a head, say).
  void Flood(size_t n) {
    // With 64 KiB asked for on this side, a flood of 8 MiB cannot simply disappear into the send
    // buffer, and that is what makes the return of Write say something about the client's reading.
    const int small = 64 << 10;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Write(std::string(n, 'f'));
  }
  void Close();   // an orderly close (FIN)
  void Reset() {  // an abortive close (RST)
    // SO_LINGER switched on with a time of 0 makes close discard unsent data and send a reset
    // where it would normally send a FIN.
    linger l{1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Discards input until the client closes the connection; false when
  // `bound` passes first. A close seen is counted by the server.
  bool AwaitClose(std::chrono::milliseconds bound = 10s);

 private:
  // Appends the result of one recv to buf_. False means end of stream, an error, or a connection
  // already closed here. It blocks without a time limit; a script stuck in it is released when the
  // client closes or when ~FakeServer shuts the socket down.
  bool fill() {
    char tmp[65536];
    ssize_t n = fd_ < 0 ? 0 : recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  FakeServer& server_;
  int fd_;
  int index_;
  // Bytes received and not yet consumed. One recv may bring the end of one request together with
  // the start of the next, so the rest stays here for the next Read on the same connection.
  std::string buf_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&)>;

  // Binding with port 0 left in the address lets the kernel pick a free port, which getsockname
  // then reads back, so tests running side by side do not collide. The socket is listening before
  // the constructor returns, so a client may connect at once, even if the acceptor thread has not
  // run yet.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 128) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    // Started in the body, when all members exist: acceptLoop uses scripts_, mu_ and open_, which
    // are declared after acceptor_ and would not yet be constructed if the thread began in the
    // initializer list.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. The flag goes up before the shutdown that wakes accept, so the acceptor
  // sees it and leaves. Once the acceptor is joined no connection or script thread can be added,
  // so scripts_ can be walked without a lock. The listening descriptor is closed only after the
  // join, so accept never runs on a number that has been reused.
  ~FakeServer() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    close(listen_);
    {
      // The lock covers only this loop and is released before the joins: each script thread still
      // has to take mu_ in Peer::Close, and joining with the lock held would deadlock.
      std::lock_guard lk(mu_);
      // A client that keeps its connection for reuse leaves the script waiting in Read. The
      // shutdown makes that recv return, the script ends, and the join below can finish. The
      // descriptor itself is still closed by its Peer.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : scripts_) t.join();
  }

  int Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Connections() const { return connections_; }
  // Counts scripts that have returned and whose connection has been closed, in that order, so a
  // test that sees the count rise knows that the socket is gone.
  int Finished() const { return finished_; }
  // Only AwaitClose adds to this count. A connection closed by the client while a script sits in
  // Read does not show up here.
  int ClosesSeen() const { return closes_; }
  // Returns a copy made under the lock, so a test can examine it while connection threads go on
  // recording.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  friend class Peer;
  void acceptLoop() {
    while (!stopping_) {
      int fd = accept(listen_, nullptr, nullptr);
      // accept also fails when the destructor shuts the socket down; going round again lets the
      // loop test stopping_ and leave.
      if (fd < 0) continue;
      const int index = ++connections_;
      {
        std::lock_guard lk(mu_);
        // Registered before the script's thread starts, so that Peer::Close always finds the entry
        // it erases and the destructor can reach every connection that is still open.
        open_.insert(fd);
      }
      scripts_.emplace_back([this, fd, index] {
        Peer p(*this, fd, index);
        script_(p);
        p.Close();
        finished_++;
      });
    }
  }

  // One function object called by all connection threads, possibly at the same time, so whatever
  // it captures must stand concurrent use: Routes takes a lock, and the flags that tests share
  // with a script are atomic.
  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, finished_{0}, closes_{0};
  std::thread acceptor_;
  std::vector<std::thread> scripts_;  // the acceptor's until it is joined
  std::mutex mu_;
  std::set<int> open_;
  std::vector<Seen> requests_;
};

// Collects input up to the blank line, cuts the head out of buf_, then takes as many body bytes as
// Content-Length names. A request cut short by a close gives nullopt and is not recorded.
std::optional<Seen> Peer::Read(bool body) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Seen r;
  r.conn = index_;
  // Keeps the CRLF of the last field line (end + 2) so that every line the loop below meets ends
  // in one, while the erase after it also takes the blank line's own CRLF (end + 4).
  std::string head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // The target lies between the first and the last space. In "POST /submit?q=1 HTTP/1.1" they are
  // at 4 and 16, so the target is the 11 characters from index 5.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string field = head.substr(pos, next - pos);
    size_t colon = field.find(':');
    // Skips the blanks after the colon. With nothing else on the line the search gives npos and
    // the value becomes "", whether or not a blank followed the colon.
    size_t v = field.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(field.substr(0, colon), v == std::string::npos ? "" : field.substr(v));
    pos = next + 2;
  }
  // Without a Content-Length the body counts as empty. Chunked request bodies are not read here,
  // and the tests expect the client to send no Transfer-Encoding.
  const size_t length = r.Find("Content-Length") ? std::stoul(r.Get("Content-Length")) : 0;
  // With `body` false the body stays unread: what arrived along with the head remains in buf_, the
  // rest in the socket. The client's sending then stalls once the buffers on the way are full.
  if (body) {
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
  }
  std::lock_guard lk(server_.mu_);
  // Recorded before the script gets the request, and so before any reply to it is written. A test
  // holding a response can therefore rely on its request being in Requests() already.
  server_.requests_.push_back(r);
  return r;
}

void Peer::Close() {
  // Erasing the entry and closing the descriptor happen under one lock. Otherwise ~FakeServer
  // could shut down a number that had just been closed and given to another socket. A second call
  // finds fd_ at -1 and does nothing, so a script may close early and the thread body may close
  // again.
  std::lock_guard lk(server_.mu_);
  if (fd_ < 0) return;
  server_.open_.erase(fd_);
  close(fd_);
  fd_ = -1;
}

bool Peer::AwaitClose(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Waits for at most the time that is left. A time-out or an interrupted poll goes back to the
    // top, where the clock decides whether to give up.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    // End of stream and an error both count as the client's close, so a reset by the client is
    // counted as well.
    if (recv(fd_, tmp, sizeof tmp, 0) <= 0) {
      server_.closes_++;
      return true;
    }
  }
  return false;
}

// A whole reply with a Content-Length (none for 1xx, 204 and 304).
std::string Reply(int status, std::string_view body = "", std::string_view fields = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + std::string(fields);
  // status / 100 is the class of the status, so 100 to 199 all give 1. Only the length field is
  // left out for these replies; a body passed in is still appended after the head.
  if (status / 100 != 1 && status != 204 && status != 304) {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + std::string(body);
}

// A script that answers every request on the connection by `reply`.
FakeServer::Script Answer(std::function<std::string(const Seen&)> reply) {
  // The loop ends when Read finds the connection closed, so a single script serves a kept
  // connection for as long as the client uses it.
  return [reply = std::move(reply)](Peer& p) {
    while (auto r = p.Read()) p.Write(reply(*r));
  };
}

// Fixed replies by request target, 404 for the rest; set before use.
struct Routes {
  // Set runs on the test's thread while the server is already up, and lookups run on the
  // connections' threads.
  std::mutex mu;
  std::map<std::string, std::string> replies;
  void Set(const std::string& target, std::string reply) {
    std::lock_guard lk(mu);
    replies[target] = std::move(reply);
  }
  // The script keeps a pointer to this Routes, which must therefore outlive the server that runs
  // it. Targets are compared whole, query included, so "/start?x=1" and "/start" are different
  // routes.
  FakeServer::Script Script() {
    return Answer([this](const Seen& r) {
      std::lock_guard lk(mu);
      auto it = replies.find(r.target);
      return it == replies.end() ? Reply(404, "no route") : it->second;
    });
  }
};

// True once `cond` holds; false if it still does not after `bound`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  // The condition is tested at least once, and again after each sleep of 5 ms. The bound is
  // checked only between tests, so `cond` itself must not block.
  const auto until = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- running calls -----------------------------------------------------------

// Runs one call on an io_context of its own. The bound only proves that the
// call ends: a call still running after it is cancelled; one that then does
// not end aborts the run (its handler would outlive the io_context).
Result<Response> Fetch(Client& client, Request req, ContextPtr ctx = Context::Background()) {
  asio::io_context ioc;
  // A context derived from the caller's lets Fetch cancel this one call after the bound without
  // ending the context the test passed in.
  auto [child, cancel] = Context::WithCancel(ctx);
  std::optional<Result<Response>> out;
  asio::co_spawn(
      ioc,
      [&client, &out, child = child, req = std::move(req)]() mutable -> asio::awaitable<void> {
        // Writes into a local of Fetch by reference. Fetch must therefore not return while the
        // coroutine is pending, which is why a call that survives even its cancellation aborts
        // below.
        out.emplace(co_await client.Do(child, std::move(req)));
      },
      asio::detached);
  // Returns as soon as the io_context has no work left, which is normally when the call completes,
  // so the 30 s are spent only by a call that hangs.
  ioc.run_for(30s);
  if (!out) {
    ADD_FAILURE() << "the call did not end within the bound";
    cancel();
    // If the first run ended because it ran out of work, the io_context is marked stopped and
    // another run would return at once; restart clears that mark.
    ioc.restart();
    ioc.run_for(5s);
    if (!out) std::abort();
  }
  return std::move(*out);
}

Request Get(std::string url) {
  Request r;
  r.URL = std::move(url);
  return r;
}

Request Post(std::string url, std::string body, Fields headers = {}) {
  Request r;
  r.Method = "POST";
  r.URL = std::move(url);
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

// Sets environment variables for one test and puts them back after it.
class Env {
 public:
  // Removes all eight variables as well as saving them, so proxy settings of the machine that runs
  // the tests cannot influence a case. The environment belongs to the whole process, so an Env
  // should be in place before the calls that depend on it.
  Env() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      const char* v = std::getenv(name);
      // nullopt records a variable that was not set, which is different from one set to the empty
      // string; the destructor unsets the first kind and restores the second as empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, v] : vars) setenv(name.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// gzip of `first` then `second`, with a full flush between them: the byte at
// *split starts a fresh deflate block, so damaging it breaks only what follows.
std::string Gzip(std::string_view first, std::string_view second = {}, size_t* split = nullptr) {
  z_stream z{};
  // Window bits of 15 choose the largest deflate window, and the 16 added to them asks zlib for a
  // gzip header and trailer around the data.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out;
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A completely filled output buffer means that deflate may hold more, so it is called again
    // with the same flush value until it leaves room. Space left over shows that the input is
    // consumed and the flush is complete.
    do {
      char buf[16384];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(first, Z_FULL_FLUSH);
  // Taken after the flush has been written out in full and before any byte of `second` goes in, so
  // it is the offset at which the compressed form of `second` begins.
  if (split) *split = out.size();
  feed(second, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Text that compresses only moderately, so that it spans many reads.
std::string Text(size_t lines, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < lines; i++) {
    // Unsigned arithmetic wraps around, so the sequence is well defined and the same seed always
    // gives the same text, which keeps a failure repeatable.
    seed = seed * 1664525u + 1013904223u;
    // Even the longest possible line fits: 5 characters of "line ", up to 20 digits, 2 for ": ", 8
    // hex digits, a newline and the closing NUL make 37 of the 48 bytes.
    char line[48];
    snprintf(line, sizeof line, "line %zu: %08x\n", i, seed);
    s += line;
  }
  return s;
}

// --- what is sent -------------------------------------------------------------

TEST(HttpClient, SendsExactlyTheRequest) {
  struct Case {
    std::string method, target, body;
    Fields headers;
    std::string content_type;    // "" = absent
    std::string content_length;  // "" = absent
  };
  // The expected lengths follow the framing rules: {"a":1} is 7 bytes, a POST with an empty body
  // still announces 0, and GET, DELETE and HEAD without a body send no length field at all.
  const std::vector<Case> cases = {
      {"POST",
       "/submit?q=1",
       "{\"a\":1}",
       {{"Content-Type", "application/json"}, {"X-Trace", "abc"}},
       "application/json",
       "7"},
      {"POST", "/empty", "", {}, "", "0"},
      {"GET", "/get", "", {{"X-Trace", "abc"}}, "", ""},
      {"PUT", "/put", "data", {{"Content-Type", "text/plain"}}, "text/plain", "4"},
      {"DELETE", "/item/3", "", {}, "", ""},
      {"HEAD", "/head", "", {}, "", ""},
      // After a HEAD, on the handle the client kept from it: a body again.
      {"GET", "/after-head", "", {}, "", ""},
      {"POST", "/after-get", "x", {}, "", "1"},
  };
  // One client, so that each case runs on the easy handle kept from the
  // case before it: nothing of one request's method may leak into the next.
  Client client;
  // A reply to HEAD has the head of the reply to GET and no body.
  FakeServer server(Answer([](const Seen& s) {
    const std::string r = Reply(200, "ok");
    // Drops the two bytes "ok" and leaves the head with its Content-Length of 2. If they were sent
    // after a HEAD, the client could take them for the start of the next reply on the kept
    // connection.
    return s.method == "HEAD" ? r.substr(0, r.size() - 2) : r;
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.Method = c.method;
    req.URL = server.URL(c.target);
    req.Body = c.body;
    req.Headers = c.headers;
    req.Headers.emplace_back("X-Empty", "");
    // Framing and encoding are the client's: these are dropped.
    req.Headers.emplace_back("Content-Length", "999");
    req.Headers.emplace_back("Expect", "100-continue");
    auto res = Fetch(client, req);
    ASSERT_TRUE(res.Ok()) << res.error().Message();
    EXPECT_EQ(res->Body, c.method == "HEAD" ? "" : "ok");
    Seen got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Get("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(got.Get("Accept-Encoding"), "gzip");
    EXPECT_EQ(got.Get("Content-Type"), c.content_type);
    // Get gives "" for an absent field too, so this second check, like the one for Content-Length
    // below, is what proves that the field was really left out.
    EXPECT_EQ(got.Find("Content-Type") != nullptr, !c.content_type.empty());
    EXPECT_EQ(got.Get("Content-Length"), c.content_length);
    EXPECT_EQ(got.Find("Content-Length") != nullptr, !c.content_length.empty());
    EXPECT_EQ(got.Find("Expect"), nullptr);
    EXPECT_EQ(got.Find("Accept"), nullptr);
    EXPECT_EQ(got.Find("Transfer-Encoding"), nullptr);
    // rfind with a start position of 0 can match only at the beginning, which makes this a test
    // for the prefix alone; the version after it varies with the library installed.
    EXPECT_EQ(got.Get("User-Agent").rfind("libcurl/", 0), 0u) << got.Get("User-Agent");
    ASSERT_NE(got.Find("X-Empty"), nullptr);
    EXPECT_EQ(got.Get("X-Empty"), "");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.Get(name), value) << name;
  }
}

TEST(HttpClient, CallerUserAgentReplacesTheDefault) {
  Client client;
  FakeServer server(Answer([](const Seen&) { return Reply(200); }));
  Request req = Get(server.URL("/"));
  req.Headers = {{"User-Agent", "veldrin-test/1"}};
  ASSERT_TRUE(Fetch(client, req).Ok());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("User-Agent"), "veldrin-test/1");
}

TEST(HttpClient, RefusesBadRequestsWithoutSending) {
  struct Case {
    Request req;
    std::string error;  // part of the message
  };
  auto with = [](std::string method, std::string url, Fields headers = {}) {
    Request r;
    r.Method = std::move(method);
    r.URL = std::move(url);
    r.Headers = std::move(headers);
    return r;
  };
  // The URL holding a NUL byte is built with an explicit length of 19 (17 characters up to the
  // slash, the NUL and the x); without it the string would end at the NUL and become a valid URL.
  const std::vector<Case> cases = {
      {with("GET", ""), "invalid URL"},
      {with("GET", "/relative/path"), "invalid URL"},
      {with("GET", "127.0.0.1:80/x"), "invalid URL"},
      {with("GET", "ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {with("GET", "file:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {with("GET", "http:///x"), "no host in URL"},
      {with("GET", "http:/x"), "no host in URL"},
      {with("GET", "http://:80/x"), "no host in URL"},
      {with("GET", "http://[::1"), "invalid URL"},
      {with("GET", "http://a b/"), "invalid URL"},
      {with("GET", "http://%zz/"), "invalid URL"},
      {with("GET", "http://127.0.0.1:99999/"), "invalid URL"},
      {with("GET", std::string("http://127.0.0.1/\0x", 19)), "invalid URL"},
      {with("GET", "http://127.0.0.1/bad%zzpath"), "invalid URL: invalid percent-escape"},
      {with("GE T", "http://127.0.0.1/"), "invalid method"},
      {with("GET", "http://127.0.0.1/", {{"Bad Name", "v"}}), "invalid header field"},
      {with("GET", "http://127.0.0.1/", {{"X-Split", "a\r\nInjected: 1"}}), "invalid header field"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.URL);
    auto res = Fetch(client, c.req);
    ASSERT_FALSE(res.Ok());
    // The text has to be compared because a mere failure proves little: several of these addresses
    // would also fail later, while connecting.
    EXPECT_NE(res.error().Message().find(c.error), std::string::npos) << res.error().Message();
  }
}

// --- what is returned ----------------------------------------------------------

TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  struct Case {
    std::string reply;  // raw bytes the server sends (then it closes)
    int status;
    std::string body;
  };
  // Between them the replies mark the end of a body in each way: by length, by chunks, by the
  // close of an HTTP/1.0 connection, and by a status that has no body. One comes after an interim
  // 100 reply, which must not be taken for the final one.
  const std::vector<Case> cases = {
      {Reply(200, "hello", "X-Answer: 42\r\n"), 200, "hello"},
      {Reply(201, "created", "X-Answer: 42\r\n"), 201, "created"},
      {Reply(204, "", "X-Answer: 42\r\n"), 204, ""},
      {Reply(404, "not found", "X-Answer: 42\r\n"), 404, "not found"},
      {Reply(500, "boom", "X-Answer: 42\r\n"), 500, "boom"},
      {Reply(200, "", "X-Answer: 42\r\n"), 200, ""},
      {"HTTP/1.1 200 OK\r\nX-Answer: 42\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n"
       "0\r\n\r\n",
       200, "abcdef"},
      {"HTTP/1.0 200 OK\r\nX-Answer: 42\r\n\r\nuntil the end", 200, "until the end"},
      {"HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, "after 100", "X-Answer: 42\r\n"), 200,
       "after 100"},
      {"HTTP/1.1 200 OK\r\nX-Answer: 4\r\n 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeServer server([&](Peer& p) {
      if (p.Read()) p.Write(c.reply);
    });
    auto res = Fetch(client, Get(server.URL("/x")));
    ASSERT_TRUE(res.Ok()) << res.error().Message();
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Body, c.body);
    EXPECT_EQ(res->URL, server.URL("/x"));
    // The last case folds the value over two lines, "4" and then "2", so its joined form need not
    // be "42". The first character is what all the cases have in common.
    EXPECT_EQ(res->Header("x-answer").substr(0, 1), "4");
  }
}

// A reply head is bounded as libcurl bounds it: one field line at most
// 102,400 bytes, the head 300 KiB in all; past either the call fails.
TEST(HttpClient, BoundsTheReplyHead) {
  struct Case {
    std::string name;
    std::string fields;
    bool ok;
  };
  const std::string filler(8000, 'v');
  std::string many;  // 40 lines of about 8 KB: 320 KB in all
  // Each line is a little over 8,000 bytes, far below the limit for one line, so only the total
  // can fail: about 320,000 bytes against 307,200 (300 KiB).
  for (int i = 0; i < 40; i++) many += "X-F" + std::to_string(i) + ": " + filler + "\r\n";
  // "X-Long: " and the CRLF take 10 bytes, which the filler leaves room for. The two lines come to
  // 102,380 and 102,410 bytes, just below and just above the limit of 102,400.
  const std::vector<Case> cases = {
      {"a line of 102,380 bytes", "X-Long: " + std::string(102380 - 10, 'a') + "\r\n", true},
      {"a line of 102,410 bytes", "X-Long: " + std::string(102410 - 10, 'a') + "\r\n", false},
      {"a head of 320 KB", many, false},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (p.Read()) p.Write(Reply(200, "ok", c.fields));
    });
    auto res = Fetch(client, Get(server.URL("/x")));
    EXPECT_EQ(res.Ok(), c.ok) << (res.Ok() ? std::to_string(res->Headers.size()) +
                                                 " fields, body " + res->Body
                                           : res.error().Message());
  }
}

// Only a body coded with gzip alone is decoded, whatever the status; every
// other coding, and a plain body under any coding's name, comes byte for byte.
TEST(HttpClient, DecodesGzipAndPassesOtherCodingsOn) {
  const std::string text = Text(5000, 1);
  const std::string gz = Gzip(text);
  // "hello" under zlib's deflate format.
  const std::string deflated("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
  struct Case {
    std::string coding;  // the Content-Encoding field(s)
    std::string sent;
    std::string want;
    bool chunked = false;
  };
  // "identity" adds no coding, so "identity, gzip" is still gzip alone and is decoded, while two
  // separate gzip fields count as two codings and the body stays as sent. An empty body is
  // accepted under gzip, and two gzip members in a row decode to their joined text.
  const std::vector<Case> cases = {
      {"Content-Encoding: gzip\r\n", gz, text},
      {"Content-Encoding: GZIP\r\n", gz, text},
      {"Content-Encoding: x-gzip\r\n", gz, text},
      {"Content-Encoding: identity, gzip\r\n", gz, text},
      {"Content-Encoding: gzip\r\n", gz, text, true},
      {"Content-Encoding: gzip\r\n", "", ""},
      {"Content-Encoding: gzip\r\n", Gzip("one ") + Gzip("two"), "one two"},
      // Far more output than input: inflate's output stays pending after
      // the last input byte is taken.
      {"Content-Encoding: gzip\r\n", Gzip(std::string(4 << 20, 'a')), std::string(4 << 20, 'a')},
      {"Content-Encoding: br\r\n", "hello", "hello"},
      {"Content-Encoding: deflate\r\n", deflated, deflated},
      {"Content-Encoding: deflate\r\n", "plain", "plain"},
      {"Content-Encoding: compress\r\n", "plain", "plain"},
      {"Content-Encoding: x-unknown\r\n", "plain", "plain"},
      {"Content-Encoding: gzip, br\r\n", "coded twice", "coded twice"},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gz, gz},
      {"Content-Encoding: a, b, c, d, e, f, g\r\n", "seven", "seven"},
  };
  Client client;
  for (const Case& c : cases) {
    for (int status : {200, 500}) {
      SCOPED_TRACE(c.coding + std::to_string(status) + (c.chunked ? " chunked" : ""));
      std::string reply = Reply(status, c.sent, c.coding);
      if (c.chunked) {
        char size[16];
        // A chunk's size is written in hex. The whole body goes out as one chunk, followed by the
        // chunk of size 0 that ends it.
        snprintf(size, sizeof size, "%zx", c.sent.size());
        reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + c.coding +
                "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + c.sent + "\r\n0\r\n\r\n";
      }
      FakeServer server(Answer([&](const Seen& r) {
        // A client that failed to ask for gzip gets a 400, and the status check below then fails
        // with it.
        if (r.Get("Accept-Encoding") != "gzip") return Reply(400, "no gzip asked for");
        return reply;
      }));
      auto res = Fetch(client, Get(server.URL("/z")));
      ASSERT_TRUE(res.Ok()) << res.error().Message();
      EXPECT_EQ(res->Status, status);
      // EXPECT_EQ would print both bodies in full on a mismatch, up to 4 MiB each; this form
      // prints the size and the first 40 bytes.
      EXPECT_TRUE(res->Body == c.want) << res->Body.size() << " bytes: " << res->Body.substr(0, 40);
      EXPECT_FALSE(res->Header("Content-Encoding").empty());
    }
  }
}

// A gzip body that does not decode whole fails the call: nothing of it is
// returned as the body.
TEST(HttpClient, DamagedGzipFailsTheCall) {
  const std::string first = Text(10000, 1), second = Text(1000, 2);
  size_t split = 0;
  const std::string gz = Gzip(first, second, &split);
  // The damaged byte must lie inside the data. Everything before it still inflates correctly, so
  // the client already holds good text when it meets the damage and must discard it.
  ASSERT_LT(split, gz.size());
  std::string bad_block = gz;
  // In binary 0x07 is 111: the lowest bit marks the final block and the next two give its type as
  // 3.
  bad_block[split] = 0x07;  // a final block of the reserved type: inflate fails right there
  std::string bad_crc = gz;
  // The gzip trailer is 8 bytes, a 4-byte checksum and then a 4-byte length. The checksum covers
  // size - 8 to size - 5, so size - 6 falls inside it and the length stays right.
  bad_crc[gz.size() - 6] ^= 0x55;  // the trailer's checksum
  struct Case {
    std::string name, reply;
  };
  // The unframed body loses 3 bytes of the trailer only. All its text inflates, and since a close
  // is the normal end of such a body, nothing but the incomplete trailer shows that it was cut.
  const std::vector<Case> cases = {
      {"bad block", Reply(200, bad_block, "Content-Encoding: gzip\r\n")},
      {"bad checksum", Reply(200, bad_crc, "Content-Encoding: gzip\r\n")},
      {"bytes after the member", Reply(200, gz + "junk", "Content-Encoding: gzip\r\n")},
      {"not gzip at all", Reply(200, "plain text", "Content-Encoding: gzip\r\n")},
      {"cut inside the gzip data, framing whole",
       Reply(200, gz.substr(0, gz.size() / 2), "Content-Encoding: gzip\r\n")},
      {"cut by the close of an unframed body",
       "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() - 3)},
      {"an error status too", Reply(500, bad_crc, "Content-Encoding: gzip\r\n")},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (p.Read()) p.Write(c.reply);
    });
    auto res = Fetch(client, Get(server.URL("/z")));
    ASSERT_FALSE(res.Ok()) << res->Body.size() << " bytes returned";
    EXPECT_NE(res.error().Message().find("damaged gzip body"), std::string::npos)
        << res.error().Message();
  }
}

// --- redirects ----------------------------------------------------------------------

TEST(HttpClient, FollowsRedirectsByStatus) {
  struct Case {
    int status;
    std::string method, location, final_method;
    bool body_kept;
    std::string start = "/a/b/start", final_target = "/final";
  };
  // Relative locations resolve against /a/b/start: "final" replaces the last segment to give
  // /a/b/final, "../final" goes up one level to /a/final, and "?page=2" keeps the path and sets
  // the query.
  const std::vector<Case> cases = {
      {301, "POST", "/final", "GET", false},
      {302, "POST", "/final", "GET", false},
      {303, "POST", "/final", "GET", false},
      {303, "PUT", "/final", "GET", false},
      {302, "HEAD", "/final", "HEAD", false},
      {307, "POST", "/final", "POST", true},
      {308, "POST", "/final", "POST", true},
      {307, "PUT", "/final", "PUT", true},
      {302, "POST", "final", "GET", false, "/a/b/start", "/a/b/final"},
      {307, "POST", "../final", "POST", true, "/a/b/start", "/a/final"},
      {302, "GET", "?page=2", "GET", false, "/a/b/start", "/a/b/start?page=2"},
      {302, "GET", "//127.0.0.1:PORT/final", "GET", false},
      {308, "POST", "http://127.0.0.1:PORT/final", "POST", true},
      // Escapes as they stand; a raw "%" only in the query.
      {302, "GET", "/fi%6Eal?off=50%", "GET", false, "/a/b/start", "/fi%6Eal?off=50%"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " -> " + c.location);
    Routes routes;
    FakeServer server(routes.Script());
    std::string location = c.location;
    // The port is known only once the server has bound its socket, so the table carries the word
    // PORT and the real number is put in here.
    if (size_t p = location.find("PORT"); p != std::string::npos) {
      location.replace(p, 4, std::to_string(server.Port()));
    }
    routes.Set(c.start, Reply(c.status, "redirect body", "Location: " + location + "\r\n"));
    routes.Set(c.final_target, Reply(200, "final body"));
    Request req;
    req.Method = c.method;
    req.URL = server.URL(c.start);
    // The GET cases carry a body as well, so they also show that a 302 drops the body although the
    // method does not change.
    req.Body = c.method == "HEAD" ? "" : "the body";
    req.Headers = {{"Content-Type", "text/plain"}, {"X-Trace", "abc"}};
    auto res = Fetch(client, req);
    ASSERT_TRUE(res.Ok()) << res.error().Message();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, c.method == "HEAD" ? "" : "final body");
    EXPECT_EQ(res->URL, server.URL(c.final_target));
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.final_method);
    EXPECT_EQ(seen[1].target, c.final_target);
    EXPECT_EQ(seen[1].body, c.body_kept ? "the body" : "");
    EXPECT_EQ(seen[1].Find("Content-Length") != nullptr, c.body_kept);
    // The caller's fields go along even where the body was dropped, so a GET made from a POST
    // still carries the Content-Type.
    EXPECT_EQ(seen[1].Get("Content-Type"), "text/plain");
    EXPECT_EQ(seen[1].Get("X-Trace"), "abc");
  }
}

TEST(HttpClient, ReturnsRedirectsItDoesNotFollow) {
  struct Case {
    int status;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {301, ""},
      {302, ""},
      {303, ""},
      {307, ""},
      {308, ""},                // no Location
      {302, "Location: \r\n"},  // an empty one
      {300, "Location: /final\r\n"},
      {304, "Location: /final\r\n"},
      {305, "Location: /final\r\n"},
      {306, "Location: /final\r\n"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.fields);
    Routes routes;
    FakeServer server(routes.Script());
    routes.Set("/start", Reply(c.status, "its own body", c.fields));
    auto res = Fetch(client, Get(server.URL("/start")));
    ASSERT_TRUE(res.Ok()) << res.error().Message();
    EXPECT_EQ(res->Status, c.status);
    // Reply appends the text after the head of the 304 too, but a 304 never has a body, so the
    // client must report an empty one.
    EXPECT_EQ(res->Body, c.status == 304 ? "" : "its own body");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpClient, RedirectToABadLocationFails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://[::1", "invalid URL"},
      {"http://a b/", "invalid URL"},
      {"http:///x", "no host in URL"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme"},
      {"http://127.0.0.1:99999/", "invalid URL"},
      {"/bad%zzpath", "invalid percent-escape"},
      {"/bad%2", "invalid percent-escape"},
      {"/ok#bad%", "invalid percent-escape"},
      {"http://u%zz@127.0.0.1/", "invalid percent-escape"},
  };
  Client client;
  for (const auto& [location, error] : cases) {
    SCOPED_TRACE(location);
    Routes routes;
    FakeServer server(routes.Script());
    routes.Set("/start", Reply(302, "", "Location: " + location + "\r\n"));
    auto res = Fetch(client, Get(server.URL("/start")));
    ASSERT_FALSE(res.Ok());
    EXPECT_NE(res.error().Message().find(error), std::string::npos) << res.error().Message();
    // The count stays at the first request: a bad Location fails the call before anything is sent
    // to it.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpClient, StopsAtTheTenthRedirect) {
  Client client;
  Routes routes;
  FakeServer server(routes.Script());
  for (int i = 1; i <= 10; i++) {
    routes.Set("/hop/" + std::to_string(i),
               Reply(302, "", "Location: /hop/" + std::to_string(i - 1) + "\r\n"));
  }
  routes.Set("/hop/0", Reply(200, "arrived"));

  // 9 redirects: 10 requests, the last one answered.
  auto nine = Fetch(client, Get(server.URL("/hop/9")));
  ASSERT_TRUE(nine.Ok()) << nine.error().Message();
  EXPECT_EQ(nine->Body, "arrived");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[9].Get("Referer"), server.URL("/hop/1"));

  // 10 redirects: the 10th request's reply is a redirect too.
  auto ten = Fetch(client, Get(server.URL("/hop/10")));
  ASSERT_FALSE(ten.Ok());
  EXPECT_TRUE(ten.error().Is(ErrTooManyRedirects)) << ten.error().Message();
  // The second call adds the ten requests from /hop/10 down to /hop/1 to the ten of the first.
  // /hop/0 is not asked for again, although the tenth reply points to it.
  EXPECT_EQ(server.Requests().size(), 20u);
}

TEST(HttpClient, FollowedRequestsCarryTheReferer) {
  Client client;
  Routes routes;
  FakeServer server(routes.Script());
  routes.Set("/start?x=1", Reply(302, "", "Location: /final\r\n"));
  routes.Set("/final", Reply(200, "ok"));
  const std::string origin = "127.0.0.1:" + std::to_string(server.Port());
  Request req = Get("http://user:secret@" + origin + "/start?x=1#part");
  req.Headers = {{"Referer", "http://caller.example/"}};
  auto res = Fetch(client, req);
  ASSERT_TRUE(res.Ok()) << res.error().Message();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The caller's own Referer goes out on the first request only; on the followed one it gives way
  // to the previous URL, stripped of its user, password and fragment.
  EXPECT_EQ(seen[0].Get("Referer"), "http://caller.example/");
  EXPECT_EQ(seen[1].Get("Referer"), "http://" + origin + "/start?x=1");
}

TEST(HttpClient, RefererFor) {
  struct Case {
    std::string from, to, want;
  };
  const std::vector<Case> cases = {
      {"http://a.example/x?q=1#frag", "http://b.example/", "http://a.example/x?q=1"},
      {"https://user:pw@a.example/x", "https://b.example/", "https://a.example/x"},
      {"http://user@a.example/", "http://a.example/y", "http://a.example/"},
      {"https://a.example/x", "http://a.example/y", ""},
      {"http://a.example/x", "https://a.example/y", "http://a.example/x"},
      {"https://a.example/x", "https://a.example/y", "https://a.example/x"},
      {"not a url", "http://a.example/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefererFor(c.from, c.to), c.want) << c.from << " -> " << c.to;
  }
}

// --- peers that fail ------------------------------------------------------------

TEST(HttpClient, ConnectionRefusedIsAnError) {
  // A socket bound but not listening: connecting to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Client client;
  auto res = Fetch(client, Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  // Held open until the call is over: while this socket owns the port, no other process can start
  // listening on it and accept the connection.
  close(fd);
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error().Message().find("httpclient: GET \"http://127.0.0.1:"), std::string::npos)
      << res.error().Message();
}

TEST(HttpClient, TlsFailureIsAnError) {
  Client client;
  FakeServer server([](Peer& p) {
    // Waits for the client's TLS hello, so that the plain text arrives as the answer to it.
    if (p.ReadSome()) p.Write(Reply(400, "this is not TLS"));
  });
  auto res = Fetch(client, Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  EXPECT_FALSE(res.Ok());
  EXPECT_EQ(server.Connections(), 1);
}

// The peer sends some bytes of a reply, then stalls, closes or resets. The
// call must end promptly, and with an error whatever was sent: a response is
// never returned without its whole body. A stall is ended by a 300 ms
// deadline, and its error is the context's.
TEST(HttpClient, PeersThatStallCloseOrReset) {
  // kClose has no branch in the script: the script just returns, and the connection's thread then
  // closes the socket in the orderly way.
  enum End { kStall, kClose, kReset };
  struct Case {
    std::string name;
    std::string sent;  // after reading the request's head (and body unless uploading)
    End end;
    size_t flood = 0;   // filler body bytes then written, so that the client has read `sent`
    size_t upload = 0;  // bytes of request body; the peer never reads them
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // Announces 33,554,432 bytes (32 MiB). The flood sends 8 MiB of them, so the body is still
  // incomplete however much of it the client has read.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string half_head = "HTTP/1.1 200 OK\r\nContent-Le";
  const size_t kFlood = 8 << 20;
  const std::vector<Case> cases = {
      {"no reply, stall", "", kStall},
      {"no reply, close", "", kClose},
      {"no reply, reset", "", kReset},
      {"half a head, stall", half_head, kStall},
      {"half a head, close", half_head, kClose},
      {"half a head, reset", half_head, kReset},
      {"not HTTP, close", "SSH-2.0-nope\r\n\r\n", kClose},
      {"head, stall", head, kStall},
      {"part of the body, stall", head + "0123456789", kStall},
      {"part of the body, close", head + "0123456789", kClose},
      {"part of the body, reset", head + "0123456789", kReset},
      {"much of the body, stall", big, kStall, kFlood},
      {"much of the body, close", big, kClose, kFlood},
      {"much of the body, reset", big, kReset, kFlood},
      {"part of a chunk, stall", chunked + "5\r\nhello\r\n6\r\n wo", kStall},
      {"part of a chunk, close", chunked + "5\r\nhello\r\n6\r\n wo", kClose},
      {"chunks without the last, close", chunked + "5\r\nhello\r\n", kClose},
      {"request body, stall", "", kStall, 0, 16 << 20},
      {"request body, reset", "", kReset, 0, 16 << 20},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      // In the upload cases only the head is read. The 16 MiB body then fills the buffers, and the
      // client is caught in the middle of sending when the stall or the reset comes.
      if (!p.Read(c.upload == 0)) return;
      p.Write(c.sent);
      if (c.flood > 0) p.Flood(c.flood);
      if (c.end == kStall) p.AwaitClose();
      if (c.end == kReset) p.Reset();
    });
    // Where the peer ends the connection the context has 30 s, far beyond the 5 s allowed below,
    // so such a call can pass only by noticing the close or reset itself.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.end == kStall ? 300ms : 30s);
    const auto start = Clock::now();
    auto res = Fetch(client, Post(server.URL("/p"), std::string(c.upload, 'u')), ctx);
    EXPECT_LT(Clock::now() - start, 5s);  // ended by the deadline or the peer, not hung
    ASSERT_FALSE(res.Ok()) << res->Status << ", " << res->Body.size() << " bytes";
    // Checked in both directions: a stall must report the deadline, and a close or reset must not
    // be passed off as one.
    EXPECT_EQ(res.error().Is(core::ErrDeadlineExceeded), c.end == kStall) << res.error().Message();
    if (c.end == kStall) {
      // The transfer was ended, not just abandoned: its connection is closed.
      EXPECT_TRUE(Eventually([&] { return server.ClosesSeen() == 1; }));
    }
  }
}

TEST(HttpClient, CancelEndsTheCallAndItsConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n";
  struct Case {
    std::string name;
    bool send_head;
  };
  for (const Case& c : {Case{"before the head", false}, Case{"in the body", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ready{false};
    Client client;
    FakeServer server([&](Peer& p) {
      if (!p.Read()) return;
      if (c.send_head) {
        p.Write(head);
        p.Flood(8 << 20);  // returns once the client reads the body
      }
      // Set when the call is known to be waiting: its request has been read and, in the second
      // case, part of the body has reached the client.
      ready = true;
      p.AwaitClose();
    });
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Like a browser going away while the call waits.
    std::thread leaver([&, &cancel = cancel] {
      // If the flag never comes up, Eventually gives up after 10 s and the cancel still follows,
      // so the call ends and the test fails on its time check without hanging.
      Eventually([&] { return ready.load(); });
      cancel();
    });
    const auto start = Clock::now();
    auto res = Fetch(client, Get(server.URL("/slow")), ctx);
    leaver.join();
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(res.Ok()) << res->Body.size() << " bytes returned";
    EXPECT_TRUE(res.error().Is(core::ErrCanceled)) << res.error().Message();
    EXPECT_TRUE(Eventually([&] { return server.ClosesSeen() == 1; }));
  }
}

TEST(HttpClient, AContextAlreadyEndedSendsNothing) {
  Client client;
  FakeServer server(Answer([](const Seen&) { return Reply(200); }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto res = Fetch(client, Get(server.URL("/")), ctx);
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(res.error().Is(core::ErrCanceled));
  // Not even a connection is opened, so the ended context is noticed before the client dials.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HttpClient, DestroyingTheClientEndsCallsInFlight) {
  FakeServer server([](Peer& p) {
    if (p.Read()) p.AwaitClose();
  });
  auto client = std::make_unique<Client>();
  asio::io_context ioc;
  std::optional<Result<Response>> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await client->Do(Context::Background(), Get(server.URL("/"))));
      },
      asio::detached);
  // The io_context runs on a second thread because the main thread is about to destroy the client,
  // and the pending call needs a running loop on which to resume with its error.
  std::thread runner([&] { ioc.run_for(30s); });
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 1; }));
  // Runs only after the server has recorded the request, so the call is certainly waiting for its
  // reply when the client goes.
  client.reset();
  runner.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->Ok());
  EXPECT_TRUE(out->error().Is(ErrClosed)) << out->error().Message();
  EXPECT_TRUE(Eventually([&] { return server.ClosesSeen() == 1; }));
}

// --- connections ---------------------------------------------------------------------

TEST(HttpClient, ReusesOneConnectionForSequentialCalls) {
  Client client;
  FakeServer server(Answer([](const Seen& r) { return Reply(200, r.method + " " + r.body); }));
  // Each Fetch brings a new io_context, so the single connection counted below is carried over
  // from one event loop to the next. Alternating GET and POST also shows that no body or method is
  // left behind on it.
  for (int i = 0; i < 20; i++) {
    auto res = i % 2 ? Fetch(client, Post(server.URL("/p"), std::to_string(i)))
                     : Fetch(client, Get(server.URL("/g")));
    ASSERT_TRUE(res.Ok()) << res.error().Message();
    EXPECT_EQ(res->Body, i % 2 ? "POST " + std::to_string(i) : "GET ");
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 20u);
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsReplaced) {
  Client client;
  std::atomic<bool> kept{false};
  FakeServer server([&](Peer& p) {
    if (!p.Read()) return;
    p.Write(Reply(200, "once"));
    // The call has returned, so the client has put the connection back.
    Eventually([&] { return kept.load(); });
    // Returning closes the idle connection, as a server's idle time-out would.
  });
  ASSERT_TRUE(Fetch(client, Get(server.URL("/1"))).Ok());
  kept = true;
  // A finished script means that its socket is closed, so the second call is sure to start with a
  // kept connection that is already dead at the server's end.
  ASSERT_TRUE(Eventually([&] { return server.Finished() == 1; }));
  auto second = Fetch(client, Post(server.URL("/2"), "body"));
  ASSERT_TRUE(second.Ok()) << second.error().Message();
  // The second connection runs the same script, and `kept` is already true by then, so it answers
  // and closes without waiting.
  EXPECT_EQ(second->Body, "once");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, ARequestThatWasWrittenIsNeverSentAgain) {
  Client client;
  FakeServer server([](Peer& p) {
    if (!p.Read()) return;
    p.Write(Reply(200, "first"));
    // Reads the whole request so that it is recorded, which lets the count at the end show whether
    // it was ever delivered twice.
    p.Read();  // the second request arrives whole, and the server closes without a reply
  });
  ASSERT_TRUE(Fetch(client, Get(server.URL("/1"))).Ok());
  auto second = Fetch(client, Post(server.URL("/2"), "pay once"));
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.error().Message().find("connection closed after the request was sent"),
            std::string::npos)
      << second.error().Message();
  // libcurl may open a fresh connection for its retry, but the request
  // never goes out on it.
  ASSERT_TRUE(Eventually([&] { return server.Finished() == server.Connections(); }));
  // Counted after the scripts of all accepted connections have ended, so a repeat on another
  // connection would be included. The two are "/1" and "/2", once each.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, ConcurrentCallsFromTwoThreads) {
  constexpr int kCalls = 50;
  Client client;
  FakeServer server(Answer([](const Seen& r) { return Reply(200, r.target + "=" + r.body); }));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  asio::io_context ioc(2);
  std::vector<std::optional<Result<Response>>> results(kCalls);
  for (int i = 0; i < kCalls; i++) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          Request req = Post(server.URL("/n/" + std::to_string(i)), "body-" + std::to_string(i));
          // Each coroutine writes only its own slot, and the vector was given its full size
          // beforehand and never grows, so two threads can store results without a lock.
          results[i].emplace(co_await client.Do(ctx, std::move(req)));
        },
        asio::detached);
  }
  std::thread second([&] { ioc.run(); });
  // run returns on both threads when no call is left. The 60 s context guarantees that this
  // happens even if a reply never comes.
  ioc.run();
  second.join();
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_TRUE(results[i]->Ok()) << results[i]->error().Message();
    // The server echoes the target and the body, so a response handed to the wrong caller would
    // show up as a mismatch.
    EXPECT_EQ((*results[i])->Body, "/n/" + std::to_string(i) + "=body-" + std::to_string(i));
  }
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kCalls));
}

TEST(HttpClient, DefaultClientIsOneAndWorks) {
  EXPECT_EQ(&Default(), &Default());
  FakeServer server(Answer([](const Seen&) { return Reply(200, "default"); }));
  auto res = Fetch(Default(), Get(server.URL("/")));
  ASSERT_TRUE(res.Ok()) << res.error().Message();
  EXPECT_EQ(res->Body, "default");
}

// The process-wide client's thread is stopped at exit, before OpenSSL and
// static objects go: exiting with a call in flight ends cleanly.
TEST(HttpClientDeathTest, ExitingWithACallInFlightIsClean) {
  // This style starts the test binary afresh for the child, which suits a process with threads;
  // after a plain fork only the forking thread would exist in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when the server has seen the request, which proves that the call
  // was in flight. std::exit does not unwind the stack, so ~FakeServer does not run and cannot end
  // the connection first.
  EXPECT_EXIT(
      {
        FakeServer server([](Peer& p) {
          if (p.Read()) p.AwaitClose(60s);
        });
        auto* ioc = new asio::io_context();  // still running at exit
        asio::co_spawn(
            *ioc,
            [&]() -> asio::awaitable<void> {
              // The result never comes: the process exits first.
              (void)co_await Default().Do(Context::Background(), Get(server.URL("/")));
            },
            asio::detached);
        std::thread([ioc] { ioc->run(); }).detach();
        std::exit(Eventually([&] { return server.Requests().size() == 1; }) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// --- proxies ---------------------------------------------------------------------------

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  Env env;
  // The proxy answers itself: the name below never resolves, so the call can
  // only succeed through it, and nothing leaves the machine.
  FakeServer proxy(Answer([](const Seen&) { return Reply(200, "via proxy"); }));
  // ALL_PROXY points to a different port, so a client that obeyed it would not get its request to
  // this proxy.
  env.Set({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port())},
           {"ALL_PROXY", "http://127.0.0.1:1"}});
  Client client;
  auto res = Fetch(client, Post("http://veldrin-proxied.test:8080/path?q=1", "payload",
                                {{"Content-Type", "text/plain"}}));
  ASSERT_TRUE(res.Ok()) << res.error().Message();
  EXPECT_EQ(res->Body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // A plain http request to a proxy names the whole URL in its request line, since the proxy has
  // to learn the destination from it. Host below likewise names the destination and not the proxy.
  EXPECT_EQ(seen[0].target, "http://veldrin-proxied.test:8080/path?q=1");
  EXPECT_EQ(seen[0].Get("Host"), "veldrin-proxied.test:8080");
  EXPECT_EQ(seen[0].Get("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClient, LoopbackHostsNeverUseTheProxy) {
  Env env;
  FakeServer proxy(Answer([](const Seen&) { return Reply(200, "via proxy"); }));
  FakeServer server(Answer([](const Seen&) { return Reply(200, "direct"); }));
  const std::string p = "http://127.0.0.1:" + std::to_string(proxy.Port());
  env.Set({{"HTTP_PROXY", p}, {"http_proxy", p}, {"ALL_PROXY", p}});
  Client client;
  const std::string port = std::to_string(server.Port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/"}) {
    auto res = Fetch(client, Get(url));
    ASSERT_TRUE(res.Ok()) << url << ": " << res.error().Message();
    EXPECT_EQ(res->Body, "direct") << url;
  }
  // Counts connections and not requests, so it would also catch a client that reached the proxy
  // and then sent nothing.
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HttpClient, ProxyFor) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  };
  const std::string P = "http://proxy.example:3128", Q = "http://other.example:3128";
  // Among the less obvious cases: an empty HTTP_PROXY lets http_proxy take over, a NO_PROXY that
  // is set hides no_proxy even when it does not match, and an https URL without a port is matched
  // as port 443.
  const std::vector<Case> cases = {
      {{}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}}, "http://example.com/", P},
      {{{"http_proxy", P}}, "http://example.com/", P},
      {{{"HTTP_PROXY", P}, {"http_proxy", Q}}, "http://example.com/", P},
      {{{"HTTP_PROXY", ""}, {"http_proxy", Q}}, "http://example.com/", Q},
      {{{"HTTP_PROXY", P}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", P}}, "https://example.com/", P},
      {{{"https_proxy", Q}}, "https://example.com/", Q},
      {{{"HTTPS_PROXY", P}, {"https_proxy", Q}}, "https://example.com/", P},
      {{{"HTTPS_PROXY", P}}, "http://example.com/", ""},
      {{{"ALL_PROXY", P}, {"all_proxy", P}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", P}}, "http://127.9.8.7/", ""},
      {{{"HTTP_PROXY", P}}, "http://localhost/", ""},
      {{{"HTTP_PROXY", P}}, "http://LocalHost./", ""},
      {{{"HTTP_PROXY", P}}, "http://api.localhost:5000/", ""},
      {{{"HTTP_PROXY", P}}, "http://[::1]:5000/", ""},
      {{{"HTTP_PROXY", P}}, "http://notlocalhost/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http://www.example.com/", ""},
      {{{"HTTP_PROXY", P}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "http://example.com/",
       P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"HTTPS_PROXY", P}, {"NO_PROXY", "example.com:443"}}, "https://example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}}, "not a url", ""},
  };
  for (const Case& c : cases) {
    // A new Env for each case clears what the previous case set, so a case that sets one variable
    // really runs with only that one.
    Env env;
    env.Set(c.env);
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(ProxyFor(c.url), c.want) << vars << c.url;
  }
}

TEST(HttpClient, NoProxyMatches) {
  struct Case {
    std::string no_proxy, host;
    int port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "example.com", 80, false},
      {"*", "example.com", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "x.example.com", 80, true},
      {"example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil.org", 80, false},
      {" EXAMPLE.com. ", "Example.COM.", 80, true},
      {"other.org, example.com", "example.com", 80, true},
      {",, ,", "example.com", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:x", "example.com", 80, false},
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"10.0.0.1", "10.0.0.2", 80, false},
      {"10.0.0.1:8080", "10.0.0.1", 8080, true},
      {"10.0.0.1:8080", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"1.2.3", "4.1.2.3", 80, false},  // a name never covers an address
      {"::1", "[::1]", 80, true},
      {"0:0:0:0:0:0:0:1", "::1", 80, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"2001:db8::/32", "[2001:db8:1::5]", 80, true},
      {"2001:db8::/32", "2001:db9::1", 80, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "'" << c.no_proxy << "' " << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace veldrin::httpclient
