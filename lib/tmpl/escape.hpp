// Contextual escaping analysis (internal).
//
// The analysis follows the markup of a template, text node by text node, as
// a browser would parse it: HTML text, tags, attribute names and values
// (quoted or not; URLs, srcset, event handlers, style), comments, RCDATA
// (title, textarea), script (strings, template literals, regular
// expressions, comments) and style (strings, url(...), comments). At each
// action it chooses the chain of escapers for the context there; at each
// template call it analyses the callee in the caller's context. The result
// is an Instance: a template's tree plus, per start context, the escaper
// chains of its actions, its rewritten text (comments stripped, stray '<'
// made text) and the instances its calls reach. Branches of if/with/range
// that end in different contexts, ambiguous URL or script contexts, and a
// page that does not end in HTML text are errors.
//
// Instances are immutable once an analysis completes; the Escaper that owns
// them is guarded by its caller (the set's lock).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/tmpl/escapers.hpp"
#include "lib/tmpl/parse.hpp"

namespace veldrin::tmpl::internal {

enum class State : uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSTmplLit,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element elem = Element::None;

  friend bool operator==(const Context&, const Context&) = default;
  uint64_t Key() const;
  std::string String() const;
};

struct EscChain {
  std::array<Esc, 3> ops{};
  uint8_t n = 0;
  void Push(Esc e) { ops[n++] = e; }
};

struct Instance {
  std::shared_ptr<const Tree> tree;
  Context start, end;
  std::vector<EscChain> actions;                        // by action id
  std::vector<std::string_view> texts;                  // by text id: what to write
  std::vector<const Instance*> calls;                   // by template-call id
  std::vector<std::unique_ptr<std::string>> rewritten;  // storage for texts
  bool complete = false;
  bool recursed = false;  // reached again while being analysed
};

class Escaper {
 public:
  using Lookup = std::function<std::shared_ptr<const Tree>(std::string_view)>;
  // Analyses template `root` as a page (starting and ending in HTML text).
  // On success `*out` is its instance, valid as long as this Escaper.
  core::Error Analyze(const std::shared_ptr<const Tree>& root, const Lookup& lookup,
                      const Instance** out);

 private:
  friend class Analysis;
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<Instance>> done_;
};

}  // namespace veldrin::tmpl::internal
