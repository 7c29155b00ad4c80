#include "internal/handlers/common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/http/recorder.hpp"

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

}  // namespace
}  // namespace veldrin::handlers
