// The template set: named trees from parsed files, each analysed for
// escaping on first use.
//
// Parse adds trees under the rules in template.hpp. The escaping analysis
// of a template runs once, on its first Execute or Prepare, under the set's
// lock; its outcome (the analysed Instance, or the error) is then published
// through the entry's state, so later executions, on any thread, take no
// lock. The first Execute or Prepare freezes the set: Parse is refused then,
// so the map of templates never changes while it is read without a lock.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "lib/tmpl/escape.hpp"
#include "lib/tmpl/exec.hpp"
#include "lib/tmpl/fmt.hpp"
#include "lib/tmpl/parse.hpp"
#include "lib/tmpl/template.hpp"

namespace veldrin::tmpl {

using internal::Escaper;
using internal::Instance;
using internal::Tree;

namespace {
struct Entry {
  std::shared_ptr<const Tree> tree;
  // 0: not analysed yet; 1: inst is ready; 2: err holds the analysis error.
  std::atomic<int> state{0};
  const Instance* inst = nullptr;
  core::Error err;
};
}  // namespace

struct Set::Impl {
  FuncMap funcs;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> templates;
  std::mutex mu;  // guards the analysis: escaper and every Entry's inst/err
  Escaper escaper;
  std::atomic<bool> frozen{false};

  core::Error prepare(std::string_view name, const Instance** out) {
    frozen.store(true, std::memory_order_relaxed);
    auto it = templates.find(name);
    if (it == templates.end()) {
      return core::Error::New("template: " + internal::QuoteText(name) + " is undefined");
    }
    Entry& e = *it->second;
    int st = e.state.load(std::memory_order_acquire);
    if (st == 0) {
      std::lock_guard<std::mutex> lock(mu);
      st = e.state.load(std::memory_order_relaxed);
      if (st == 0) {
        auto lookup = [this](std::string_view n) -> std::shared_ptr<const Tree> {
          auto t = templates.find(n);
          return t == templates.end() ? nullptr : t->second->tree;
        };
        e.err = escaper.Analyze(e.tree, lookup, &e.inst);
        st = e.err ? 2 : 1;
        e.state.store(st, std::memory_order_release);
      }
    }
    if (st == 2) return e.err;
    *out = e.inst;
    return {};
  }
};

Set::Set() : impl_(std::make_unique<Impl>()) {}
Set::Set(FuncMap funcs) : Set() { AddFuncs(std::move(funcs)); }
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

void Set::AddFuncs(FuncMap funcs) {
  for (auto& [k, f] : funcs) impl_->funcs[k] = std::move(f);
}

core::Error Set::Parse(std::string_view name, std::string_view text) {
  if (impl_->frozen.load(std::memory_order_relaxed)) {
    return core::Error::New("template: cannot parse " + std::string(name) +
                            " after the set has been executed");
  }
  std::vector<std::shared_ptr<Tree>> trees;
  if (auto err = internal::ParseText(name, text, impl_->funcs, trees)) return err;
  for (auto& t : trees) {
    auto it = impl_->templates.find(t->name);
    if (it != impl_->templates.end() && internal::IsEmpty(*t) &&
        !internal::IsEmpty(*it->second->tree)) {
      continue;  // an empty definition never replaces one with content
    }
    auto e = std::make_unique<Entry>();
    e->tree = std::move(t);
    std::string key = e->tree->name;
    impl_->templates[key] = std::move(e);
  }
  return {};
}

core::Error Set::Execute(Writer& out, std::string_view name, const Value& data) const {
  const Instance* inst = nullptr;
  if (auto err = impl_->prepare(name, &inst)) return err;
  return internal::Execute(out, *inst, data);
}

core::Error Set::Prepare(std::string_view name) const {
  const Instance* inst = nullptr;
  return impl_->prepare(name, &inst);
}

bool Set::Has(std::string_view name) const {
  return impl_->templates.find(name) != impl_->templates.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : impl_->templates) names.push_back(k);
  return names;
}

}  // namespace veldrin::tmpl
