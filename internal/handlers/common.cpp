#include "internal/handlers/common.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/auth/access.hpp"
#include "lib/core/fiber.hpp"
#include "lib/log/log.hpp"
#include "lib/tmpl/funcs.hpp"

namespace veldrin::handlers {
namespace {

// Template output into the reply. Given the fiber the execution runs on, it
// pauses the execution whenever a block is pending, for the caller to send
// it; once told that a send failed, every later write fails with that error
// and touches the reply no more.
class ReplyWriter final : public tmpl::Writer {
 public:
  explicit ReplyWriter(http::ResponseWriter& w) : w_(w) {}
  void PauseOn(core::Fiber* fiber) { fiber_ = fiber; }
  void Fail(core::Error err) { failed_ = std::move(err); }

  core::Error Write(std::string_view s) override {
    if (failed_) return failed_;
    if (!fiber_) {
      w_.Write(s);
      return {};
    }
    while (!s.empty()) {
      size_t n = std::min(s.size(), kRenderBlock - pending_);
      w_.Write(s.substr(0, n));
      s.remove_prefix(n);
      pending_ += n;
      if (pending_ == kRenderBlock) {
        fiber_->Suspend();  // the block is sent meanwhile
        pending_ = 0;
        if (failed_) return failed_;
      }
    }
    return {};
  }

 private:
  http::ResponseWriter& w_;
  core::Fiber* fiber_ = nullptr;
  size_t pending_ = 0;
  core::Error failed_;
};

// Template output held for a page that fits in one block: most pages do, and
// they then render on the handler's own stack, with no fiber to set up and
// switch to (each switch costs system calls for the signal mask). A write
// that would pass one block fails the execution with ErrPastOneBlock, and
// the page is rendered again from the start on a fiber: execution has no
// effect beyond its output, so the second run writes the same bytes.
const core::Error ErrPastOneBlock = core::Error::New("page past one block");
class BlockWriter final : public tmpl::Writer {
 public:
  core::Error Write(std::string_view s) override {
    if (held.size() + s.size() > kRenderBlock) return ErrPastOneBlock;
    held.append(s);
    return {};
  }
  std::string held;
};

// The execution must end before its fiber goes: should the handler be
// destroyed while a block is being sent, the paused execution is resumed
// with its writes failing, and so ends at once.
const core::Error ErrRenderAbandoned = core::Error::New("render abandoned");
struct FinishFiber {
  core::Fiber& fiber;
  ReplyWriter& out;
  ~FinishFiber() {
    while (!fiber.Done()) {
      out.Fail(ErrRenderAbandoned);
      try {
        fiber.Resume();
      } catch (...) {
      }
    }
  }
};

// The fields every HTML page carries, set before anything is written: the
// page may be framed and may load or post only to this site, no script may
// change where relative links point, the HTML type is never second-guessed,
// and another site's link never learns the page's address.
void pageHeaders(http::ResponseWriter& w) {
  http::Header& h = w.Headers();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy", kPagePolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
}

void renderFailed(http::ResponseWriter& w, const core::Error& err) {
  log::Print("template render error: " + log::Escape(err.Message()));
  // Before any output this is the whole reply; after, the status is already
  // sent and only the text is appended to the partial page.
  http::PlainError(w, "Template error", 500);
}

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Error::New("read " + path + ": " + std::strerror(errno));
  return text.str();
}

const std::shared_ptr<const tmpl::RecordType>& viewerType() {
  static const auto type = tmpl::RecordType::New({"Name", "FormToken", "Next"});
  return type;
}

void addViewer(const http::Request& r, PageData& data) {
  const auth::Viewer* v = auth::ViewerOf(r);
  if (v == nullptr || !v->AccountsExist) return;
  std::vector<tmpl::Value> fields;
  fields.reserve(3);
  fields.emplace_back(v->Account ? v->Account->Name : std::string());
  fields.emplace_back(v->FormToken);
  // Only the Sign in link, shown to whoever is signed out, uses it.
  fields.emplace_back(v->Account ? std::string() : auth::ReturnTarget(r));
  data.entries.emplace_back("Viewer", viewerType()->Make(std::move(fields)));
}

}  // namespace

int64_t CurrentYear() { return tmpl::CurrentLocalYear(); }

std::string ActorOf(const http::Request& r) {
  const auth::Viewer* v = auth::ViewerOf(r);
  return v != nullptr && v->Account ? v->Account->Name : std::string();
}

core::Result<std::shared_ptr<const TemplateRenderer>> NewRenderer(const std::string& dir) {
  const std::string pattern = dir + "/*.html";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".html") != 0) continue;
      struct stat st;
      std::string path = dir + "/" + name;
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      names.push_back(std::move(name));
    }
    closedir(d);
  }
  if (names.empty()) {
    return core::Error::New("template: pattern matches no files: `" + pattern + "`");
  }
  std::sort(names.begin(), names.end());  // byte-wise

  tmpl::Set set(tmpl::StandardFuncs());
  for (const std::string& name : names) {
    auto text = readFile(dir + "/" + name);
    if (!text.Ok()) return text.error();
    if (core::Error err = set.Parse(name, *text)) return err;
  }
  return std::make_shared<const TemplateRenderer>(std::move(set));
}

void TemplateRenderer::Render(http::ResponseWriter& w, std::string_view name, PageData data) const {
  pageHeaders(w);
  ReplyWriter out(w);
  tmpl::Value page(std::move(data));
  if (core::Error err = templates.Execute(out, name, page)) renderFailed(w, err);
}

void TemplateRenderer::RenderWhole(http::ResponseWriter& w, const http::Request& r,
                                   std::string_view name, PageData data, int status) const {
  addViewer(r, data);
  if (status == 200) {
    Render(w, name, std::move(data));
    return;
  }
  std::string held;
  class Held final : public tmpl::Writer {
   public:
    explicit Held(std::string& out) : out_(out) {}
    core::Error Write(std::string_view s) override {
      out_.append(s);
      return {};
    }

   private:
    std::string& out_;
  } out(held);
  tmpl::Value page(std::move(data));
  if (core::Error err = templates.Execute(out, name, page)) {
    renderFailed(w, err);
    return;
  }
  pageHeaders(w);
  w.WriteHeader(status);
  w.Write(held);
}

http::Task<void> TemplateRenderer::Render(http::ResponseWriter& w, const http::Request& r,
                                          std::string_view name, PageData data) const {
  // A HEAD reply keeps no body: nothing to send in pieces, and its head then
  // tells the page's length.
  if (r.Method == "HEAD") {
    RenderWhole(w, r, name, std::move(data));
    co_return;
  }
  addViewer(r, data);
  pageHeaders(w);
  tmpl::Value page(std::move(data));
  {
    BlockWriter first;
    core::Error err = templates.Execute(first, name, page);
    if (err != ErrPastOneBlock) {
      // The whole page, or what came before its failure, as the writer
      // would have had it.
      if (!first.held.empty()) w.Write(first.held);
      if (err) renderFailed(w, err);
      co_return;
    }
  }
  ReplyWriter out(w);
  core::Error err;
  core::Fiber fiber([&](core::Fiber& self) {
    out.PauseOn(&self);
    err = templates.Execute(out, name, page);
  });
  FinishFiber finish{fiber, out};
  fiber.Resume();
  while (!fiber.Done()) {
    // A block is pending: send it, then let the execution go on. A failed
    // send fails the execution's next write, which ends it.
    if (core::Error sent = co_await w.Flush()) out.Fail(sent);
    fiber.Resume();
  }
  if (err) renderFailed(w, err);
}

}  // namespace veldrin::handlers
