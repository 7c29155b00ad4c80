// The service as a user runs it: the real executable, a real database, real
// HTTP on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "lib/http/test_client.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::ServiceProcess;
namespace fs = std::filesystem;

const std::string kBinary = VELDRIN_BINARY;
const std::string kSource = VELDRIN_SOURCE_DIR;

std::string testDSN() {
  const char* dsn = std::getenv("VELDRIN_TEST_SERVICE_DSN");
  return dsn ? dsn : "";
}

// A connection to the service on `port`. The start-up line comes just before
// the bind, so the first attempts may be refused: retry for up to 2 seconds.
std::unique_ptr<http::testing::Conn> connectWhenUp(int port) {
  auto conn = std::make_unique<http::testing::Conn>(port);
  for (int i = 0; i < 100 && !conn->Ok(); i++) {
    std::this_thread::sleep_for(20ms);
    conn = std::make_unique<http::testing::Conn>(port);
  }
  return conn;
}

// A working directory laid out like the repository, with chosen parts.
class WorkDir {
 public:
  WorkDir(bool templates, const char* migration) {
    char tmpl[] = "/tmp/veldrin-work-XXXXXX";
    path_ = mkdtemp(tmpl);
    if (templates) {
      fs::create_directories(path_ + "/internal");
      fs::copy(kSource + "/internal/templates", path_ + "/internal/templates",
               fs::copy_options::recursive);
    }
    if (migration) {
      fs::create_directories(path_ + "/migrations");
      std::ofstream(path_ + "/migrations/001_init.sql") << migration;
    }
  }
  ~WorkDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The request-log line's shape: method, path and query, then the elapsed time.
const std::regex kRequestLine(R"((\S+ \S.*) (0s|[0-9.]+(ns|µs|ms|s)))");

TEST(Service, ServesTheHomePageAndLogsEveryRequest) {
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";
  int port = FreePort();
  ServiceProcess svc(kBinary, kSource,
                     {{"DATABASE_URL", testDSN()}, {"PORT", std::to_string(port)}});
  const std::string listening = "web server listening on :" + std::to_string(port);
  ASSERT_TRUE(svc.WaitForLine(listening, 10s)) << svc.RawLog();
  // The start-up log is the config line, then the start-up line: nothing
  // between them (the schema script applies without a warning).
  const std::vector<std::string> start_up = {
      "config loaded: port=" + std::to_string(port) + " flask=http://localhost:5000", listening};
  EXPECT_EQ(svc.Lines(), start_up);
  EXPECT_EQ(svc.RawLog().find(testDSN()),
            std::string::npos);  // the connection string is never logged

  // Rejected by the server itself: answered, never logged. Sent first, so
  // that the lines awaited below come after any it could have caused.
  {
    auto bad = connectWhenUp(port);
    ASSERT_TRUE(bad->Ok());
    bad->Send("GET /no-host HTTP/1.1\r\n\r\n");
    auto r400 = bad->ReadReply();
    ASSERT_TRUE(r400);
    EXPECT_EQ(r400->code, 400);
  }

  auto conn = connectWhenUp(port);
  ASSERT_TRUE(conn->Ok());
  http::testing::Conn& c = *conn;
  struct Case {
    std::string method, target;
    int code;
    std::string logged;  // the request-log line's method, path and query
  } cases[] = {
      {"GET", "/", 200, "GET /"},
      {"POST", "/", 200, "POST /"},
      {"GET", "/index.html", 404, "GET /index.html"},
      {"GET", "/qa/../ask?x=1", 301, "GET /qa/../ask?x=1"},
      {"GET", "//qa", 301, "GET //qa"},
      {"GET", "/a%20b", 404, "GET /a b"},
      {"GET", "/caf%C3%A9", 404, "GET /caf\u00e9"},
      // A decoded line feed and terminal escape cannot forge a second line.
      {"GET", "/x%0A2026/01/01%2000:00:00%20forged%1B[31m", 404,
       "GET /x\\n2026/01/01 00:00:00 forged\\x1b[31m"},
      {"GET", "/ask?", 200, "GET /ask"},
      {"GET", "/ask/?", 404, "GET /ask/"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(k.method + " " + k.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->code, k.code) << k.target;
    if (k.code == 200) {
      EXPECT_EQ(r->Field("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r->body.find("<!doctype html>"), std::string::npos);
      EXPECT_NE(r->body.find("href=\"/qa\""), std::string::npos);
    }
    if (k.code == 404) EXPECT_EQ(r->body, "404 page not found\n");
  }
  EXPECT_EQ(c.ReadReply().has_value(), false);

  // A line may be written just after its reply has gone out. The requests of
  // one connection are logged in order, so once the last one's line is there
  // all of them are: wait for it in the log file.
  ASSERT_TRUE(svc.WaitForLine(cases[std::size(cases) - 1].logged + " ", 10s)) << svc.RawLog();
  auto lines = svc.Lines();
  ASSERT_EQ(lines.size(), start_up.size() + std::size(cases)) << svc.RawLog();
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string& l = lines[start_up.size() + i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kRequestLine)) << l;
    EXPECT_EQ(m[1], cases[i].logged);
  }
}

// The service takes the open file limit up to the hard limit before it binds
// (as root, both up to the kernel's fs.nr_open), and says nothing of it: the
// limit it runs with is the raised one, and the start-up log is the config
// line, then the start-up line.
TEST(Service, RaisesItsOpenFileLimitInSilence) {
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 512) GTEST_SKIP() << "hard limit";
  rlimit low = saved;
  low.rlim_cur = 512;  // inherited by the service
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int port = FreePort();
  ServiceProcess svc(kBinary, kSource,
                     {{"DATABASE_URL", testDSN()}, {"PORT", std::to_string(port)}});
  setrlimit(RLIMIT_NOFILE, &saved);
  const std::string listening = "web server listening on :" + std::to_string(port);
  ASSERT_TRUE(svc.WaitForLine(listening, 10s)) << svc.RawLog();
  const std::vector<std::string> start_up = {
      "config loaded: port=" + std::to_string(port) + " flask=http://localhost:5000", listening};
  EXPECT_EQ(svc.Lines(), start_up);
  std::string hard = std::to_string(saved.rlim_max), ceiling;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  std::ifstream limits("/proc/" + std::to_string(svc.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  // "Max open files  SOFT  HARD  files": soft and hard alike, one of the two.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(files\s+(\d+)\s+(\d+))"))) << line;
  EXPECT_EQ(m[1], m[2]) << line;
  EXPECT_TRUE(m[1] == hard || m[1] == ceiling) << line;
}

TEST(Service, FatalStartUpLinesAndExitStatus) {
  // An unreachable database stops start-up before the templates are read.
  {
    int dead = FreePort();
    WorkDir empty(false, nullptr);
    ServiceProcess svc(kBinary, empty.path(),
                       {{"DATABASE_URL", "postgres://nobody:s3cret@127.0.0.1:" +
                                             std::to_string(dead) + "/veldrin?sslmode=disable"}});
    EXPECT_EQ(svc.Wait(15s), 1);
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 2u) << svc.RawLog();
    EXPECT_EQ(
        lines[1].rfind("db connect error: failed to connect to `user=nobody database=veldrin`:", 0),
        0u)
        << lines[1];
    EXPECT_EQ(svc.RawLog().find("s3cret"), std::string::npos);
  }
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";

  // No template files: fatal after the database; a missing schema script is skipped in silence.
  {
    WorkDir no_templates(false, nullptr);
    ServiceProcess svc(kBinary, no_templates.path(), {{"DATABASE_URL", testDSN()}});
    EXPECT_EQ(svc.Wait(15s), 1);
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 2u) << svc.RawLog();
    EXPECT_EQ(lines[1],
              "templates error: template: pattern matches no files: `internal/templates/*.html`");
  }

  // A broken schema script warns and start-up goes on; the port in use is fatal after the start-up
  // line.
  {
    WorkDir broken(true, "CREATE TABLE ( oops;");
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin6_port));

    ServiceProcess svc(kBinary, broken.path(), {{"DATABASE_URL", testDSN()}, {"PORT", port}});
    EXPECT_EQ(svc.Wait(15s), 1);
    close(fd);
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 4u) << svc.RawLog();
    EXPECT_EQ(lines[1].rfind("warning: applying migration failed: ERROR: syntax error", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find("(SQLSTATE 42601)"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "web server listening on :" + port);
    EXPECT_EQ(lines[3], "server error: listen tcp :" + port + ": bind: Address already in use");
  }

  // A port text that is no port.
  {
    WorkDir ok(true, "");
    ServiceProcess svc(kBinary, ok.path(), {{"DATABASE_URL", testDSN()}, {"PORT", " "}});
    EXPECT_EQ(svc.Wait(15s), 1);
    auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 3u) << svc.RawLog();  // an empty script: no warning
    EXPECT_EQ(lines[1], "web server listening on : ");
    EXPECT_EQ(lines[2].rfind("server error: listen tcp : : ", 0), 0u) << lines[2];
  }
}

TEST(Service, ServesStaticFilesBelowStatic) {
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";
  std::ifstream css_file(kSource + "/static/css/site.css", std::ios::binary);
  std::string css((std::istreambuf_iterator<char>(css_file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(css.empty());
  int port = FreePort();
  ServiceProcess svc(kBinary, kSource,
                     {{"DATABASE_URL", testDSN()}, {"PORT", std::to_string(port)}});
  ASSERT_TRUE(svc.WaitForLine("web server listening on :" + std::to_string(port), 10s))
      << svc.RawLog();
  auto conn = connectWhenUp(port);
  ASSERT_TRUE(conn->Ok());
  http::testing::Conn& c = *conn;
  auto ask = [&](const std::string& head) {
    EXPECT_TRUE(c.Send(head + "Host: t\r\n\r\n"));
    auto r = c.ReadReply();
    EXPECT_TRUE(r) << head;
    return r.value_or(http::testing::RawReply{});
  };

  auto dir = ask("GET /static HTTP/1.1\r\n");
  EXPECT_EQ(dir.code, 301);
  EXPECT_EQ(dir.Field("Location"), "/static/");

  auto sheet = ask("GET /static/css/site.css HTTP/1.1\r\n");
  EXPECT_EQ(sheet.code, 200);
  EXPECT_EQ(sheet.Field("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(sheet.Field("Accept-Ranges"), "bytes");
  EXPECT_FALSE(sheet.Field("Last-Modified").empty());
  EXPECT_EQ(sheet.body, css);

  auto again = ask("GET /static/css/site.css HTTP/1.1\r\nIf-Modified-Since: " +
                   sheet.Field("Last-Modified") + "\r\n");
  EXPECT_EQ(again.code, 304);

  auto part = ask("GET /static/css/site.css HTTP/1.1\r\nRange: bytes=0-4\r\n");
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, css.substr(0, 5));

  auto css_dir = ask("GET /static/css?v=2 HTTP/1.1\r\n");
  EXPECT_EQ(css_dir.code, 301);
  EXPECT_EQ(css_dir.Field("Location"), "css/?v=2");

  EXPECT_EQ(ask("GET /static/missing.png HTTP/1.1\r\n").body, "404 page not found\n");
  EXPECT_EQ(ask("GET /st%61tic/css/site.css HTTP/1.1\r\n").code, 404);

  // The request log shows the full path, not what the route made of it.
  EXPECT_TRUE(svc.WaitForLine("GET /static/css/site.css ", 2s)) << svc.RawLog();
}

TEST(Service, SurvivesClientsThatLeaveMidDownload) {
  // Clients that close or reset their connection before reading a file
  // reply: the service must go on (a write into such a socket raises
  // SIGPIPE, which ends a process that does not ignore it).
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";
  WorkDir work(true, nullptr);
  fs::create_directories(work.path() + "/static");
  std::string big(8 << 20, 'b');
  std::ofstream(work.path() + "/static/big.bin", std::ios::binary) << big;
  std::ofstream(work.path() + "/static/small.txt") << std::string(100, 's');
  int port = FreePort();
  ServiceProcess svc(kBinary, work.path(),
                     {{"DATABASE_URL", testDSN()}, {"PORT", std::to_string(port)}});
  ASSERT_TRUE(svc.WaitForLine("web server listening on :" + std::to_string(port), 10s))
      << svc.RawLog();
  ASSERT_TRUE(connectWhenUp(port)->Ok());

  const std::string requests[] = {
      "GET /static/small.txt HTTP/1.0\r\n\r\n",
      "GET /static/big.bin HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /static/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-6000000\r\n\r\n",
      "GET /static/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9,3000000-7000000,-10\r\n\r\n",
      [] {
        std::string pipelined;
        for (int i = 0; i < 20; i++)
          pipelined += "GET /static/small.txt HTTP/1.1\r\nHost: t\r\n\r\n";
        return pipelined;
      }(),
  };
  for (int i = 0; i < 100; i++) {
    http::testing::Conn c(port);
    ASSERT_TRUE(c.Ok()) << "service gone after " << i << " downloads\n" << svc.RawLog();
    ASSERT_TRUE(c.Send(requests[i % 5]));
    if (i % 2 == 0) {
      // Reset: closing with a zero linger time sends RST at once.
      linger l{1, 0};
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (i % 4 == 1) {
      // Read a little of the reply first, then go.
      char buf[4096];
      recv(c.fd(), buf, sizeof buf, 0);
    }
  }  // each connection closes here, its reply unread
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.Wait(0ms), -1) << "the service ended\n" << svc.RawLog();
  auto c = connectWhenUp(port);
  ASSERT_TRUE(c->Ok());
  ASSERT_TRUE(c->Send("GET /static/small.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(100, 's'));
}

}  // namespace
}  // namespace veldrin

namespace veldrin {
namespace {

// SIGTERM while a relayed question waits on a slow answer service and
// another client idles on a kept-alive connection: the question still gets
// its answer (with "Connection: close"), the idle connection is closed, and
// the process exits 0 after saying so.
TEST(Service, SigtermFinishesTheRequestsInFlightThenExitsZero) {
  if (testDSN().empty()) GTEST_SKIP() << "VELDRIN_TEST_SERVICE_DSN not set";
  int slow_port = 0;
  int lfd = testing::ListenOnLoopback(&slow_port);
  ASSERT_GE(lfd, 0);
  std::thread slow([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    std::string got;
    char buf[4096];
    while (got.find("}") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    std::this_thread::sleep_for(800ms);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
        "Connection: close\r\n\r\n{\"answer\":\"ok\"}";
    (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  });
  WorkDir work(true, nullptr);
  int port = FreePort();
  ServiceProcess svc(kBinary, work.path(),
                     {{"DATABASE_URL", testDSN()},
                      {"PORT", std::to_string(port)},
                      {"FLASK_URL", "http://127.0.0.1:" + std::to_string(slow_port)}});
  ASSERT_TRUE(svc.WaitForLine("web server listening on :" + std::to_string(port), 10s))
      << svc.RawLog();
  auto idle = connectWhenUp(port);
  ASSERT_TRUE(idle->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle->ReadReply());
  http::testing::Conn asking(port);
  std::string body = R"({"question":"why?"})";
  ASSERT_TRUE(
      asking.Send("POST /api/ask HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  std::this_thread::sleep_for(300ms);  // the relay waits on the slow service
  svc.Signal(SIGTERM);

  auto r = asking.ReadReply(false, 5000ms);
  ASSERT_TRUE(r) << svc.RawLog();
  EXPECT_EQ(r->code, 200);
  EXPECT_NE(r->body.find("ok"), std::string::npos) << r->body;
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(idle->ClosedSilently(2000ms));
  EXPECT_EQ(svc.Wait(5000ms), 0) << svc.RawLog();
  EXPECT_TRUE(svc.WaitForLine("received SIGTERM: finishing the requests in flight", 100ms))
      << svc.RawLog();
  EXPECT_TRUE(svc.WaitForLine("stopped", 100ms));
  slow.join();
  close(lfd);
}

}  // namespace
}  // namespace veldrin
