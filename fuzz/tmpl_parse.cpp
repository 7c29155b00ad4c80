// libFuzzer target: parses arbitrary text as a template file, works out the
// escaping of every template it defines, and executes those whose running
// time is bounded by their size (no loops, no calls) with page-like data.
// Any crash, sanitizer report or hang is a bug; errors are expected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/tmpl/funcs.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/testdata.hpp"

namespace {

using namespace veldrin::tmpl;

// Discards output, but fails after a while, to reach the write-error paths.
class BoundedWriter : public Writer {
 public:
  veldrin::core::Error Write(std::string_view s) override {
    written_ += s.size();
    if (written_ > (1 << 20)) return veldrin::core::Error::New("full");
    return {};
  }

 private:
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Value kData = testdata::ListPageData();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Set set(StandardFuncs([] { return int64_t{2026}; }));
  if (set.Parse("f.html", text)) return 0;
  // A second file exercises the replacement rules against the first.
  (void)set.Parse("g.html", testdata::kList);
  bool bounded = text.find("range") == std::string_view::npos &&
                 text.find("template") == std::string_view::npos &&
                 text.find("block") == std::string_view::npos;
  for (const auto& name : set.Names()) {
    if (set.Prepare(name)) continue;
    if (bounded && name != "content_qa_list" && name != "g.html") {
      BoundedWriter w;
      (void)set.Execute(w, name, kData);
    }
  }
  return 0;
}
