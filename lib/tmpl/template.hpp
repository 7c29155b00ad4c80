// Template sets: named HTML templates, parsed once, executed many times with
// every inserted value escaped for the place in the markup where it lands.
//
//   Set set(StandardFuncs());                      // functions before parsing
//   if (auto err = set.Parse("layout.html", text)) ...;
//   StringWriter out;                               // or any Writer
//   core::Error err = set.Execute(out, "layout", page_data);
//
// Parse(name, text) adds the file's top-level text as the template `name` and
// each {{define "x"}} / {{block "x" .}} inside it as "x". Within one file two
// definitions of a name that both have content are an error; across files a
// later definition with content replaces an earlier one, and a definition
// without content (only white space and comments) never replaces one that
// has content. Parse errors read "template: FILE:LINE: message"; calling a
// function that is neither built in nor registered is a parse error.
//
// Escaping is worked out per template from the surrounding markup on its
// first execution (or by Prepare); an error found then is returned by that
// and every later execution of the template. Values are never trusted
// markup. Execution streams its output to the Writer as it goes: text in
// pieces of about 4 KiB, and a value whose escaped form is longer as one
// piece of its own. The engine holds no more than that; a writer that sends
// each piece on before taking the next (the pages' renderer does, in blocks)
// never has the page whole. On error everything produced before it is
// written first, then the error is returned. A failed Write ends the
// execution with the writer's own error, and nothing is written after it.
//
// Build a set on one thread; once it has been executed it is read-only
// (Parse then fails) and may be executed from any number of threads at once.
// A moved-from Set may only be destroyed or assigned to.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl {

// An output sink. A failed Write fails the execution with its error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Error Write(std::string_view s) = 0;
};

// A Writer that appends to a string.
class StringWriter final : public Writer {
 public:
  core::Error Write(std::string_view s) override {
    out.append(s);
    return {};
  }
  std::string out;
};

// A registered function: takes its arguments, returns a value or an error
// (which fails the execution). It must be safe to call from many threads.
using Func = std::function<core::Result<Value>(std::span<const Value>)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

class Set {
 public:
  Set();
  explicit Set(FuncMap funcs);
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Adds functions (replacing ones of the same name); they must be added
  // before the templates that call them are parsed.
  void AddFuncs(FuncMap funcs);

  // Parses one file's text; see the rules above. On error the set is left
  // as it was before the call.
  core::Error Parse(std::string_view name, std::string_view text);

  // Executes template `name` with `data` as dot, writing to `out`.
  core::Error Execute(Writer& out, std::string_view name, const Value& data) const;

  // Works out the escaping of template `name` now, returning what its first
  // execution would report.
  core::Error Prepare(std::string_view name) const;

  bool Has(std::string_view name) const;
  // The names of all templates, sorted.
  std::vector<std::string> Names() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldrin::tmpl
