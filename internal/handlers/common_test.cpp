#include "internal/handlers/common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/http/recorder.hpp"
#include "lib/log/log.hpp"

namespace veldrin::handlers {
namespace {

namespace fs = std::filesystem;

// A temporary template folder holding the given files.
class TemplateDir {
 public:
  explicit TemplateDir(std::vector<std::pair<std::string, std::string>> files) {
    char tmpl[] = "/tmp/veldrin-tmpl-XXXXXX";
    path_ = mkdtemp(tmpl);
    for (auto& [name, text] : files) std::ofstream(path_ + "/" + name) << text;
  }
  ~TemplateDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(NewRenderer, NoFilesIsAnErrorNamingThePattern) {
  TemplateDir empty({{"notes.txt", "x"}});
  auto r = NewRenderer(empty.path());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error().Message(),
            "template: pattern matches no files: `" + empty.path() + "/*.html`");
  auto missing = NewRenderer("/nonexistent/templates");
  ASSERT_FALSE(missing.Ok());
  EXPECT_NE(missing.error().Message().find("pattern matches no files"), std::string::npos);
}

TEST(NewRenderer, LaterFilesReplaceDefinitionsWithContent) {
  TemplateDir dir({
      {"a.html",
       R"({{define "layout"}}A{{template "content" .}}{{end}}{{define "content"}}a{{end}})"},
      {"b.html", R"({{define "content"}}b{{end}}{{define "layout"}}{{end}})"},
      {"c.txt", R"({{define "content"}}never read{{end}})"},
  });
  auto r = NewRenderer(dir.path());
  ASSERT_TRUE(r.Ok()) << r.error().Message();
  http::ResponseRecorder w;
  (*r)->Render(w, "layout", {});
  EXPECT_EQ(w.Body, "Ab");  // b's content wins; b's empty layout does not
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(NewRenderer, ParseErrorNamesTheTemplateAndLine) {
  TemplateDir dir({{"layout.html", "line one\n{{if}}\n"}});
  auto r = NewRenderer(dir.path());
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.error().Message().find("layout.html:2"), std::string::npos) << r.error().Message();
  TemplateDir unknown({{"layout.html", "{{nosuchfunc 1}}"}});
  EXPECT_FALSE(NewRenderer(unknown.path()).Ok());
}

TEST(Render, FailuresBeforeAndAfterOutput) {
  TemplateDir dir(
      {{"layout.html",
        R"({{define "layout"}}<p>{{.Question}}</p>{{if .Fail}}{{add .Fail 1}}{{end}}{{end}})"}});
  auto r = NewRenderer(dir.path());
  ASSERT_TRUE(r.Ok());

  http::ResponseRecorder ok;
  (*r)->Render(ok, "layout", {{"Question", "<script>alert(1)</script>"}});
  EXPECT_EQ(ok.Code, 200);
  EXPECT_EQ(ok.Body, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>");

  http::ResponseRecorder absent;
  (*r)->Render(absent, "layout", {});
  EXPECT_EQ(absent.Body, "<p></p>");  // an absent key prints nothing

  http::ResponseRecorder partial;
  (*r)->Render(partial, "layout", {{"Question", "q"}, {"Fail", "text"}});
  EXPECT_EQ(partial.Code, 200);
  EXPECT_EQ(partial.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(partial.Body, "<p>q</p>Template error\n");

  http::ResponseRecorder missing;
  (*r)->Render(missing, "no-such-template", {});
  EXPECT_EQ(missing.Code, 500);
  EXPECT_EQ(missing.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Body, "Template error\n");
}

// --- the page sent in blocks ---------------------------------------------------

// A reply that notes the body bytes pending at each Flush (what a socket
// would have been sent), and fails the Flush numbered `fail_at` (from 0) as
// when the client has gone.
class FlushRecorder : public http::ResponseRecorder {
 public:
  std::vector<size_t> flushed;
  int fail_at = -1;

  http::Task<core::Error> Flush() override {
    flushed.push_back(Body.size() - sent_);
    sent_ = Body.size();
    if (static_cast<int>(flushed.size()) - 1 == fail_at) {
      co_return core::Error::New("write tcp: broken pipe");
    }
    co_return co_await ResponseRecorder::Flush();
  }

 private:
  size_t sent_ = 0;
};

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { log::SetOutputFd(fileno(file_)); }
  ~LogCapture() {
    log::SetOutputFd(2);
    std::fclose(file_);
  }
  std::string Text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

class StreamedRender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewRenderer(dir_.path());
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    renderer_ = *r;
  }
  // The page rendered through the sending Render, for `method`.
  void Serve(http::ResponseRecorder& w, std::string_view name, PageData data,
             std::string method = "GET") {
    http::Request req = http::NewRequest(std::move(method), "/qa");
    auto renderer = renderer_;
    std::string n(name);
    http::Serve(
        [&](http::ResponseWriter& rw, http::Request& r) -> http::Task<void> {
          co_await renderer->Render(rw, r, n, std::move(data));
        },
        w, req);
  }
  // The same page gathered whole, as the reference.
  std::string Whole(std::string_view name, PageData data) {
    http::ResponseRecorder w;
    renderer_->Render(w, name, std::move(data));
    return w.Body;
  }
  // Items: `n` texts of `len` bytes, each with characters to escape.
  static PageData Items(int n, size_t len) {
    tmpl::Value::List items;
    for (int i = 0; i < n; i++)
      items.emplace_back(std::to_string(i) + std::string(len, 'x') + "<&>");
    return PageData{{"Items", std::move(items)}};
  }

  TemplateDir dir_{
      {{"layout.html", R"({{define "layout"}}<ol>{{range .Items}}<li>{{.}}</li>{{end}}</ol>)"
                       R"({{if .Fail}}{{add .Fail 1}}{{end}}{{end}})"
                       R"({{define "deep"}}x{{template "deep" .}}{{end}})"}}};
  std::shared_ptr<const TemplateRenderer> renderer_;
};

TEST_F(StreamedRender, LargePageGoesOutInBlocks) {
  FlushRecorder w;
  Serve(w, "layout", Items(40, 20000));
  std::string want = Whole("layout", Items(40, 20000));
  ASSERT_GT(want.size(), 20 * kRenderBlock);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body, want);
  // Each send carries exactly one block: no more than that is ever held.
  ASSERT_EQ(w.flushed.size(), want.size() / kRenderBlock);
  for (size_t n : w.flushed) EXPECT_EQ(n, kRenderBlock);
}

TEST_F(StreamedRender, SmallPagesAndHeadAreSentWhole) {
  struct Case {
    const char* method;
    int items;
    size_t len;
  };
  const Case cases[] = {{"GET", 3, 100}, {"POST", 1, kRenderBlock / 2}, {"HEAD", 40, 20000}};
  for (const Case& c : cases) {
    FlushRecorder w;
    Serve(w, "layout", Items(c.items, c.len), c.method);
    EXPECT_TRUE(w.flushed.empty()) << c.method << " " << c.items;
    EXPECT_EQ(w.Body, Whole("layout", Items(c.items, c.len))) << c.method;
    EXPECT_EQ(w.Code, 200);
  }
}

// Every way a page goes out carries the page's security fields, fixed with
// the status: whole, in blocks, to HEAD, and through the Render that fills
// the reply.
TEST_F(StreamedRender, EveryPageCarriesItsSecurityFields) {
  auto expectFields = [](const http::ResponseRecorder& w, const std::string& what) {
    EXPECT_EQ(w.Sent.Get("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'")
        << what;
    EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(w.Sent.Get("Referrer-Policy"), "same-origin") << what;
    EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8") << what;
  };
  const struct {
    const char* method;
    int items;
    size_t len;
  } cases[] = {{"GET", 3, 100}, {"GET", 40, 20000}, {"HEAD", 40, 20000}, {"POST", 3, 100}};
  for (const auto& c : cases) {
    FlushRecorder w;
    Serve(w, "layout", Items(c.items, c.len), c.method);
    EXPECT_EQ(w.Code, 200);
    expectFields(w, std::string(c.method) + " " + std::to_string(c.items));
  }
  http::ResponseRecorder whole;
  renderer_->Render(whole, "layout", Items(3, 100));
  expectFields(whole, "whole");
}

TEST_F(StreamedRender, FailedSendEndsTheExecution) {
  LogCapture log;
  FlushRecorder w;
  w.fail_at = 1;
  Serve(w, "layout", Items(40, 20000));
  // Two blocks were handed over, the second send failed: nothing of the page
  // is produced after it, only the error text the renderer appends.
  EXPECT_EQ(w.flushed.size(), 2u);
  EXPECT_EQ(w.Body.size(), 2 * kRenderBlock + std::string("Template error\n").size());
  EXPECT_TRUE(w.Body.ends_with("Template error\n"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_NE(log.Text().find("template render error: write tcp: broken pipe"), std::string::npos)
      << log.Text();
}

TEST_F(StreamedRender, FailuresBeforeAndAfterTheFirstBlock) {
  LogCapture log;
  // After blocks were sent: status 200 stays, the text is appended.
  FlushRecorder late;
  PageData failing = Items(10, 20000);
  failing.entries.emplace_back("Fail", "text");
  Serve(late, "layout", failing);
  EXPECT_EQ(late.Code, 200);
  EXPECT_FALSE(late.flushed.empty());
  EXPECT_TRUE(late.Body.ends_with("</ol>Template error\n"));
  EXPECT_EQ(late.WriteHeaderCalls, 2);  // the status set a second time
  // Nothing written yet: the plain error reply 500, as before.
  FlushRecorder missing;
  Serve(missing, "no-such-template", {});
  EXPECT_EQ(missing.Code, 500);
  EXPECT_EQ(missing.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Body, "Template error\n");
  EXPECT_TRUE(missing.flushed.empty());
  // The deepest nesting the engine allows fits the fiber's stack.
  FlushRecorder deep;
  Serve(deep, "deep", {});
  EXPECT_TRUE(deep.Body.ends_with("xxTemplate error\n"));
  EXPECT_NE(log.Text().find("exceeded maximum template depth"), std::string::npos) << log.Text();
}

// A reply whose sends never complete: the client stalls.
class StalledRecorder : public http::ResponseRecorder {
 public:
  int flushes = 0;
  http::Task<core::Error> Flush() override {
    flushes++;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return core::Error();
  }
};

TEST_F(StreamedRender, HandlerDestroyedWhileABlockIsSent) {
  StalledRecorder w;
  http::Request req = http::NewRequest("GET", "/qa");
  {
    boost::asio::io_context ioc;
    auto renderer = renderer_;
    auto page = [](std::shared_ptr<const TemplateRenderer> renderer, http::ResponseWriter& rw,
                   http::Request& r) -> http::Task<void> {
      co_await renderer->Render(rw, r, "layout", Items(40, 20000));
    };
    boost::asio::co_spawn(ioc, page(renderer, w, req), boost::asio::detached);
    ioc.poll();  // runs until the first send waits
    EXPECT_EQ(w.flushes, 1);
  }  // the loop goes with the handler paused mid-page: the execution ends
  EXPECT_EQ(w.Body.size(), kRenderBlock);
}

}  // namespace
}  // namespace veldrin::handlers
