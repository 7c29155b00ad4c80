// The ask relay through real HTTP: the relay's routes on a server of their
// own, a fake answer service on loopback that records what it receives and
// answers as each test tells it, and a raw client playing the browser.
#include "internal/handlers/ask.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "lib/core/asio_context.hpp"
#include "lib/core/context.hpp"
#include "lib/http/fd_limit.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/http/test_client.hpp"
#include "lib/json/json.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin::handlers {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using http::testing::RawReply;

// One server on its own event loop and thread, on a free loopback port.
class Serving {
 public:
  explicit Serving(http::Handler h) : server_(ioc_, std::move(h)) {
    thread_ = std::thread([this] { (void)server_.ListenAndServe("127.0.0.1:0", 2); });
    for (int i = 0; i < 500 && server_.BoundPort() == 0; i++) std::this_thread::sleep_for(2ms);
  }
  ~Serving() {
    server_.Shutdown();
    thread_.join();
  }
  int Port() const { return server_.BoundPort(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  boost::asio::io_context ioc_;
  http::Server server_;
  std::thread thread_;
};

// What the answer service received.
struct Seen {
  std::string method, target, body;
  http::Header headers;
  std::string remote;  // "ip:port": one per connection the relay opened
};

// Waits `d` on the handler's executor, or until the request's context ends.
http::Task<bool> sleepFor(http::Request& r, std::chrono::milliseconds d) {
  auto ctx = r.Context();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex, d);
  core::ContextCancellation cc(ctx, ex);
  co_await t.async_wait(boost::asio::bind_cancellation_slot(
      cc.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return !ctx->Err();
}

// The field in which the fake hands the request body it read to `answer`.
constexpr const char* kBodySeen = "X-Fake-Body-Seen";

// The fake answer service: records every request, then lets `answer` write
// the reply (by default 200 with {"answer":"ok"}).
class FakeService {
 public:
  using Answer = std::function<http::Task<void>(http::ResponseWriter&, http::Request&)>;
  FakeService()
      : serving_([this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); }) {}

  void Set(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string URL() const { return serving_.URL(); }
  int Port() const { return serving_.Port(); }
  std::atomic<int> gone{0};  // requests whose client left before the answer

 private:
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await http::ReadAll(*r.Body, 64 << 20);
    Answer answer;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.Method, r.RequestURI, body.Ok() ? *body : "", r.Headers, r.RemoteAddr});
      if (body.Ok()) r.Headers.Set(kBodySeen, *body);  // for `answer`, which cannot read it again
      answer = answer_;
    }
    if (!answer) {
      w.Headers().Set("Content-Type", "application/json");
      w.Write(R"({"answer":"ok"})");
      co_return;
    }
    co_await answer(w, r);
  }

  std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
  Serving serving_;
};

// A fake answer service that speaks raw bytes, one connection at a time: it
// reads a request (head and Content-Length body), writes `reply`, and then
// closes, resets, or stays silent until the relay closes the connection.
class RawService {
 public:
  enum End { kClose, kReset, kSilent };
  RawService(std::string reply, End end) : reply_(std::move(reply)), end_(end) {
    listen_ = testing::ListenOnLoopback(&port_);
    EXPECT_GE(listen_, 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;  // shut down
        active_ = fd;
        serve(fd);
        active_ = -1;
        close(fd);
      }
    });
  }
  ~RawService() {
    shutdown(listen_, SHUT_RDWR);
    if (int fd = active_; fd >= 0) shutdown(fd, SHUT_RDWR);  // a silent one that was never left
    thread_.join();
    close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }
  int LeftByTheRelay() const { return left_; }  // silent connections the relay closed

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const size_t at = in.find("Content-Length: ");
    const size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
    while (in.size() < end + 4 + length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    requests_++;
    (void)send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (end_ == kReset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (end_ == kSilent) {
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      left_++;
    }
  }

  std::string reply_;
  End end_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> active_{-1}, requests_{0}, left_{0};
  std::thread thread_;
};

// The relay's routes over the real template set, pointed at `flask_url`.
class Relay {
 public:
  explicit Relay(std::string flask_url)
      : serving_(
            [this](http::ResponseWriter& w, http::Request& r) { return router_.Serve(w, r); }) {
    auto renderer = NewRenderer(std::string(VELDRIN_SOURCE_DIR) + "/internal/templates");
    EXPECT_TRUE(renderer.Ok()) << renderer.error().Message();
    auto routes = std::make_shared<AskRoutes>();
    routes->Renderer = *renderer;
    routes->FlaskURL = std::move(flask_url);
    AskRoutes::Register(router_, routes);
  }
  int Port() const { return serving_.Port(); }

  // POSTs `body` to /api/ask (or `method` `path`) and reads the reply.
  RawReply Ask(const std::string& body, const std::string& method = "POST",
               const std::string& path = "/api/ask", std::string extra = "") {
    Conn c(Port());
    EXPECT_TRUE(c.Send(method + " " + path + " HTTP/1.1\r\nHost: b\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto r = c.ReadReply(method == "HEAD", 30s);
    EXPECT_TRUE(r) << body.substr(0, 100);
    return r.value_or(RawReply{});
  }

 private:
  http::Router router_;  // before serving_, which uses it
  Serving serving_;
};

const char* kUnavailable = "{\"error\":\"flask service unavailable\"}\n";
const char* kInvalid = "{\"error\":\"invalid request\"}\n";

void expectPlain(const RawReply& r, int code, const std::string& body) {
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
}

TEST(Ask, RelaysTheQuestionExactlyAndTheReplyUnchanged) {
  FakeService fake;
  Relay relay(fake.URL());
  fake.Set([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Headers().Set("Content-Type", "text/plain");
    w.Headers().Set("X-From-Service", "1");
    w.WriteHeader(201);
    w.Write("{\"answer\": \"<b>42</b>\"} \n");
    co_return;
  });
  auto r = relay.Ask(
      R"({"question":"What is it?","other":[1,2]})", "POST", "/api/ask",
      "Cookie: session=secret\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Type: text/plain\r\n");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{\"answer\": \"<b>42</b>\"} \n");
  EXPECT_EQ(r.Field("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasField("X-From-Service"));

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/generate-answer");
  EXPECT_EQ(seen[0].body, R"({"question":"What is it?"})");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Content-Length"), std::to_string(seen[0].body.size()));
  EXPECT_EQ(seen[0].headers.Get("Accept-Encoding"), "gzip");
  EXPECT_FALSE(seen[0].headers.Has("Cookie"));
  EXPECT_FALSE(seen[0].headers.Has("X-Forwarded-For"));
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

TEST(Ask, ReadsTheFirstValueAndWritesTheQuestionByTheRules) {
  FakeService fake;
  Relay relay(fake.URL());
  struct Case {
    std::string body;
    std::string sent;  // empty: refused with 400
  } cases[] = {
      {R"({"question":"hi"})", R"({"question":"hi"})"},
      {R"(  {"Question":"a"})", R"({"question":"a"})"},
      {R"({"QUESTION":"a"})", R"({"question":"a"})"},
      {R"({"question":"first","question":"last"})", R"({"question":"last"})"},
      {R"({"question":"   "})", R"({"question":"   "})"},
      {R"({"question":"<a> & b\nc\"d\\e/f"})",
       R"({"question":"\u003ca\u003e \u0026 b\nc\"d\\e/f"})"},
      {R"({"question":"\u2028\u0001\u007f\ud83d\ude00"})",
       "{\"question\":\"\\u2028\\u0001\x7f\xf0\x9f\x98\x80\"}"},
      {"{\"question\":\"\xff\xc0\x80\"}",
       "{\"question\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {R"({"question":"\ud800x"})", "{\"question\":\"\xef\xbf\xbdx\"}"},
      {R"({"question":"x"} trailing, not JSON {)", R"({"question":"x"})"},
      {R"({"question":""})", ""},
      {R"({"question":null})", ""},
      {R"({"other":"x"})", ""},
      {"", ""},
      {"   ", ""},
      {"null", ""},
      {"[]", ""},
      {"1", ""},
      {R"("question")", ""},
      {R"({"question":1})", ""},
      {R"({"question":"a","question":true})", ""},
      {R"({"question":"a")", ""},
      {"{\"question\":\"a\x01\"}", ""},
  };
  size_t relayed = 0;
  for (const auto& c : cases) {
    auto r = relay.Ask(c.body);
    if (c.sent.empty()) {
      expectPlain(r, 400, kInvalid);
      continue;
    }
    EXPECT_EQ(r.code, 200) << c.body;
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), ++relayed) << c.body;
    EXPECT_EQ(seen.back().body, c.sent) << c.body;
  }
  EXPECT_EQ(fake.Requests().size(), relayed);  // nothing sent for a refused body
}

TEST(Ask, RepliesOfTheServiceByStatus) {
  FakeService fake;
  Relay relay(fake.URL());
  struct Case {
    int status;
    std::string body;
    int want;
    std::string want_body;
  } cases[] = {
      {200, R"({"answer":"a"})", 200, R"({"answer":"a"})"},
      {201, "created", 200, "created"},
      {204, "", 200, ""},
      {200, "", 200, ""},
      {404, R"({"error":"no route"})", 502, "{\"error\":\"no route\"}\n"},
      {500, R"({"error":"boom"})", 502, "{\"error\":\"boom\"}\n"},
      {500, "", 502, "\n"},
      {300, "choices", 502, "choices\n"},
      {302, "no location", 502, "no location\n"},
  };
  for (const auto& c : cases) {
    fake.Set([c](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.WriteHeader(c.status);
      w.Write(c.body);
      co_return;
    });
    auto r = relay.Ask(R"({"question":"q"})");
    EXPECT_EQ(r.code, c.want) << c.status;
    EXPECT_EQ(r.body, c.want_body) << c.status;
    EXPECT_EQ(r.Field("Content-Type"),
              c.want == 200 ? "application/json" : "text/plain; charset=utf-8")
        << c.status;
  }
}

TEST(Ask, RedirectsAndGzip) {
  FakeService fake;
  Relay relay(fake.URL());
  for (int status : {301, 302, 303, 307, 308}) {
    fake.Set([status](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      if (r.Path == "/generate-answer") {
        w.Headers().Set("Location", "/moved?s=" + std::to_string(status));
        w.WriteHeader(status);
      } else {
        w.Write("at " + r.RequestURI);
      }
      co_return;
    });
    auto r = relay.Ask(R"({"question":"q"})");
    EXPECT_EQ(r.code, 200) << status;
    EXPECT_EQ(r.body, "at /moved?s=" + std::to_string(status)) << status;
    auto seen = fake.Requests();
    ASSERT_GE(seen.size(), 2u);
    const Seen& followed = seen.back();
    bool keeps = status == 307 || status == 308;
    EXPECT_EQ(followed.method, keeps ? "POST" : "GET") << status;
    EXPECT_EQ(followed.body, keeps ? R"({"question":"q"})" : "") << status;
    EXPECT_EQ(followed.headers.Get("Referer"), fake.URL() + "/generate-answer") << status;
  }

  // A gzip-coded reply reaches the browser decoded.
  fake.Set([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    static const char kGzip[] =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x4a\xcc\x2b\x2e\x4f\x2d\x52\xb2\x52\x2a"
        "\xcd\xab\xca\x2c\x28\x48\x4d\x51\xa8\x1a\x26\x40\xa9\x16\x00\x6e\x63\xbe\x93\xde\x00\x00"
        "\x00";
    w.Headers().Set("Content-Encoding", "gzip");
    w.Write(std::string_view(kGzip, sizeof kGzip - 1));
    co_return;
  });
  auto r = relay.Ask(R"({"question":"q"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{\"answer\":\"unzipped " + std::string(200, 'z') + "\"}");
}

// The head (200, Content-Length: 200) and 20 bytes of the body, then the
// service goes: the browser gets the 502 of an unreachable service, never a
// 200 with the 20 bytes. A silent service is in the twenty-second test below.
TEST(Ask, AReplyCutShortIsAFailedCall) {
  const std::string part = R"({"answer":"cut here)";
  const std::string twenty = part + std::string(20 - part.size(), ' ');
  ASSERT_EQ(twenty.size(), 20u);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, reply;
    RawService::End end;
  } cases[] = {
      {"closed", head + "Content-Length: 200\r\n\r\n" + twenty, RawService::kClose},
      {"reset", head + "Content-Length: 200\r\n\r\n" + twenty, RawService::kReset},
      {"chunked, closed before the last chunk",
       head + "Transfer-Encoding: chunked\r\n\r\n14\r\n" + twenty + "\r\n", RawService::kClose},
      {"an error status, closed", "HTTP/1.1 500 Oops\r\nContent-Length: 200\r\n\r\n" + twenty,
       RawService::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawService service(c.reply, c.end);
    Relay relay(service.URL());
    expectPlain(relay.Ask(R"({"question":"q"})"), 502, kUnavailable);
    EXPECT_EQ(service.Requests(), 1);
  }
}

// gzip is undone; every other coding reaches the browser byte for byte,
// in a 200 and in the text of a 502 alike. Damaged gzip is a failed call.
TEST(Ask, ContentCodingsOfTheReply) {
  // {"answer":"unzipped zzz…"} (200 z), gzip-coded.
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x4a\xcc\x2b\x2e\x4f\x2d\x52\xb2\x52\x2a"
      "\xcd\xab\xca\x2c\x28\x48\x4d\x51\xa8\x1a\x26\x40\xa9\x16\x00\x6e\x63\xbe\x93\xde\x00\x00"
      "\x00";
  const std::string gz(kGzip, sizeof kGzip - 1);
  const std::string unzipped = "{\"answer\":\"unzipped " + std::string(200, 'z') + "\"}";
  std::string damaged = gz;
  damaged[damaged.size() - 8] ^= 0x55;  // the trailer's checksum
  // "hello" in zlib's deflate format.
  const std::string deflated("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
  struct Case {
    int status;
    std::string coding, body;
    int want;
    std::string want_body;
  } cases[] = {
      {200, "br", "hello", 200, "hello"},        {500, "br", "hello", 502, "hello\n"},
      {200, "deflate", deflated, 200, deflated}, {200, "deflate", "plain", 200, "plain"},
      {404, "deflate", "plain", 502, "plain\n"}, {200, "x-unknown", "plain", 200, "plain"},
      {200, "gzip", gz, 200, unzipped},          {500, "gzip", gz, 502, unzipped + "\n"},
      {200, "gzip", damaged, 502, kUnavailable}, {200, "gzip", "not gzip", 502, kUnavailable},
  };
  FakeService fake;
  Relay relay(fake.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.coding + " " + std::to_string(c.body.size()));
    fake.Set([c](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.Headers().Set("Content-Encoding", c.coding);
      w.WriteHeader(c.status);
      w.Write(c.body);
      co_return;
    });
    auto r = relay.Ask(R"({"question":"q"})");
    EXPECT_EQ(r.code, c.want);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_FALSE(r.HasField("Content-Encoding"));
  }
}

TEST(Ask, ARedirectToALocationThatDoesNotParseFails) {
  FakeService fake;
  Relay relay(fake.URL());
  fake.Set([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path == "/generate-answer") {
      w.Headers().Set("Location", "/bad%zzpath");
      w.WriteHeader(302);
    } else {
      w.Write("followed to " + r.RequestURI);
    }
    co_return;
  });
  expectPlain(relay.Ask(R"({"question":"q"})"), 502, kUnavailable);
  EXPECT_EQ(fake.Requests().size(), 1u);  // that one request, nothing followed
}

TEST(Ask, AServiceThatIsDownOrCannotBeAddressed) {
  int closed_port;
  {
    FakeService gone;
    closed_port = gone.Port();
  }
  for (std::string base :
       {"http://127.0.0.1:" + std::to_string(closed_port), std::string("http://exa mple.com:1"),
        std::string("http://127.0.0.1:x"), std::string("ftp://127.0.0.1/"), std::string("http://"),
        std::string("127.0.0.1:99999")}) {
    Relay relay(base);
    auto r = relay.Ask(R"({"question":"q"})");
    expectPlain(r, 502, kUnavailable);
  }
}

TEST(Ask, BrowserLeavingMidCallEndsTheCall) {
  FakeService fake;
  Relay relay(fake.URL());
  std::atomic<bool> ended{false};
  fake.Set([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    bool finished = co_await sleepFor(r, 10s);  // ends early when the relay hangs up
    ended = !finished;
    w.Write("late");
  });
  {
    Conn c(relay.Port());
    std::string body = R"({"question":"q"})";
    c.Send("POST /api/ask HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    for (int i = 0; i < 200 && fake.Requests().empty(); i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.Requests().size(), 1u);
  }  // the browser goes away
  for (int i = 0; i < 300 && !ended; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended) << "the call to the service was not ended";
  // The relay is still there.
  fake.Set(nullptr);
  EXPECT_EQ(relay.Ask(R"({"question":"q"})").code, 200);
}

// Hundreds of asks wait on a slow service at once: each gets its own answer.
// Then a hundred more at once reuse the connections the crowd opened: the
// relay keeps that many idle ones.
TEST(Ask, HundredsInFlightAtOnceThenReusedConnections) {
  http::RaiseOpenFileLimit();  // a socket each for the browser, the relay and the service
  constexpr int kCrowd = 300, kAfter = 100;
  FakeService fake;
  Relay relay(fake.URL());
  std::atomic<int> arrived{0}, wave_end{kCrowd};
  // Every answer waits until its whole wave has arrived at the service.
  fake.Set([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    arrived++;
    while (arrived < wave_end) {
      if (!co_await sleepFor(r, 2ms)) co_return;
    }
    auto question = json::ReadStringMember(r.Headers.Get(kBodySeen), "question");
    w.Headers().Set("Content-Type", "application/json");
    w.Write(R"({"answer":")" + (question.Ok() ? *question : "") + R"("})");
  });
  auto wave = [&](int n, const std::string& tag) {
    std::vector<std::unique_ptr<Conn>> browsers;
    for (int i = 0; i < n; i++) {
      std::string body = R"({"question":")" + tag + std::to_string(i) + R"("})";
      browsers.push_back(std::make_unique<Conn>(relay.Port()));
      ASSERT_TRUE(browsers.back()->Send("POST /api/ask HTTP/1.1\r\nHost: b\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    for (int i = 0; i < n; i++) {
      auto reply = browsers[i]->ReadReply(false, 30s);
      ASSERT_TRUE(reply) << tag << i;
      EXPECT_EQ(reply->code, 200);
      EXPECT_EQ(reply->body, R"({"answer":")" + tag + std::to_string(i) + R"("})");
    }
  };
  wave(kCrowd, "crowd ");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), size_t{kCrowd});
  std::set<std::string> opened;
  for (const Seen& s : seen) opened.insert(s.remote);
  EXPECT_GT(opened.size(), size_t{kAfter});  // the crowd did not share a handful

  wave_end = kCrowd + kAfter;
  wave(kAfter, "after ");
  seen = fake.Requests();
  ASSERT_EQ(seen.size(), size_t{kCrowd + kAfter});
  int fresh = 0;
  for (size_t i = kCrowd; i < seen.size(); i++) fresh += opened.count(seen[i].remote) == 0;
  EXPECT_EQ(fresh, 0) << "asks after the crowd opened new connections";
}

TEST(Ask, BodyBoundOfTenMebibytes) {
  FakeService fake;
  Relay relay(fake.URL());
  const size_t limit = 10485760;
  std::string head = R"({"question":")", tail = R"("})";
  std::string fits = head + std::string(limit - head.size() - tail.size(), 'q') + tail;
  ASSERT_EQ(fits.size(), limit);
  EXPECT_EQ(relay.Ask(fits).code, 200);
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].body, fits);
  expectPlain(relay.Ask(head + std::string(limit - head.size() - tail.size() + 1, 'q') + tail), 400,
              kInvalid);
  // Text after a value within the bound is never read, however long: the
  // reply comes once the value is complete, and the rest is not waited for.
  Conn c(relay.Port());
  std::string value = R"({"question":"q"})";
  ASSERT_TRUE(c.Send("POST /api/ask HTTP/1.1\r\nHost: b\r\nContent-Length: " +
                     std::to_string(value.size() + limit * 2) + "\r\n\r\n" + value));
  (void)c.Send(std::string(limit, ' '));  // may fail: the relay stops reading
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(fake.Requests().back().body, value);
}

TEST(Ask, RoutesAndMethods) {
  FakeService fake;
  Relay relay(fake.URL());
  for (const char* method : {"GET", "PUT", "post", "HEAD"}) {
    auto r = relay.Ask(R"({"question":"q"})", method);
    EXPECT_EQ(r.code, 405) << method;
    if (std::string(method) != "HEAD") EXPECT_EQ(r.body, "method not allowed\n");
  }
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = relay.Ask("ignored", method, "/ask?x=1");
    EXPECT_EQ(r.code, 200) << method;
    EXPECT_NE(r.body.find("id=\"ask-form\""), std::string::npos) << method;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(Ask, ProxyFromTheEnvironmentButNeverForLoopback) {
  // A tiny proxy: records the request line it gets and answers itself.
  std::mutex mu;
  std::vector<std::string> proxied;
  Serving proxy([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    {
      std::lock_guard lk(mu);
      proxied.push_back(r.Method + " " + r.RequestURI);
    }
    w.Write("via proxy");
    co_return;
  });
  FakeService fake;
  const char* saved = std::getenv("HTTP_PROXY");
  std::string saved_value = saved ? saved : "";
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);

  // A name that resolves nowhere can only be reached through the proxy.
  Relay far("http://answers.veldrin-test.invalid:8000");
  auto r = far.Ask(R"({"question":"q"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "via proxy");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0], "POST http://answers.veldrin-test.invalid:8000/generate-answer");
  }
  // Loopback goes straight to the service.
  Relay near(fake.URL());
  EXPECT_EQ(near.Ask(R"({"question":"q"})").body, R"({"answer":"ok"})");
  EXPECT_EQ(fake.Requests().size(), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(proxied.size(), 1u);
  }
  if (saved)
    setenv("HTTP_PROXY", saved_value.c_str(), 1);
  else
    unsetenv("HTTP_PROXY");
}

// Both ways a service can go silent, at once so that the test takes the
// twenty seconds once: before its reply's head, and after the head and 20 of
// the 200 bytes of the body. Each gets the 502 at the deadline.
TEST(Ask, AServiceSilentForTwentySecondsGets502) {
  FakeService fake;
  Relay relay(fake.URL());
  fake.Set([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    (void)co_await sleepFor(r, 25s);
    w.Write("too late");
  });
  RawService cut("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(20, 'a'),
                 RawService::kSilent);
  Relay cut_relay(cut.URL());
  auto start = std::chrono::steady_clock::now();
  RawReply cut_reply;
  std::chrono::steady_clock::duration cut_took{};
  std::thread second([&] {
    cut_reply = cut_relay.Ask(R"({"question":"q"})");
    cut_took = std::chrono::steady_clock::now() - start;
  });
  auto r = relay.Ask(R"({"question":"q"})");
  auto took = std::chrono::steady_clock::now() - start;
  second.join();
  for (auto [reply, time] : {std::pair{&r, took}, std::pair{&cut_reply, cut_took}}) {
    expectPlain(*reply, 502, kUnavailable);
    EXPECT_GE(time, 19900ms);
    EXPECT_LT(time, 24s);
  }
  EXPECT_EQ(cut.Requests(), 1);
  // The relay ended the call and closed its connection (seen a moment later).
  for (int i = 0; i < 1000 && cut.LeftByTheRelay() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cut.LeftByTheRelay(), 1);
}

}  // namespace
}  // namespace veldrin::handlers
