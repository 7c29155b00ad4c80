#include "internal/handlers/common.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/tmpl/funcs.hpp"

namespace veldrin::handlers {
namespace {

// Streams template output into the reply as the template produces it.
class ReplyWriter final : public tmpl::Writer {
 public:
  explicit ReplyWriter(http::ResponseWriter& w) : w_(w) {}
  core::Error Write(std::string_view s) override {
    w_.Write(s);
    return {};
  }

 private:
  http::ResponseWriter& w_;
};

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Error::New("read " + path + ": " + std::strerror(errno));
  return text.str();
}

}  // namespace

int64_t CurrentYear() { return tmpl::CurrentLocalYear(); }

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
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  ReplyWriter out(w);
  tmpl::Value page(std::move(data));
  if (core::Error err = templates.Execute(out, name, page)) {
    log::Print("template render error: " + log::Escape(err.Message()));
    // Before any output this is the whole reply; after, the status is already
    // sent and only the text is appended to the partial page.
    http::PlainError(w, "Template error", 500);
  }
}

}  // namespace veldrin::handlers
