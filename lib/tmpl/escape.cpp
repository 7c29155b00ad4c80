// The contextual escaping analysis; see escape.hpp. One job in one file: the
// markup state machine and the walk that drives it, long because HTML is.
#include "lib/tmpl/escape.hpp"

#include <utility>

#include "lib/core/utf8.hpp"
#include "lib/tmpl/parse.hpp"

namespace veldrin::tmpl::internal {

namespace {

// Bounds the C++ recursion of instance(). Recursion into the same template in the same context is
// caught earlier by its unfinished entry, so this limit meets long call chains, or a recursion
// whose start context differs at each level.
constexpr int kMaxCallDepth = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case. `lowerPrefix` must already be in lower case, and `at`
// must not exceed s.size(), or the unsigned subtraction wraps round.
bool startsWithLower(std::string_view s, size_t at, std::string_view lowerPrefix) {
  if (s.size() - at < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (lower(s[at + i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// Covers the comment states of all three languages. text() drops literal text in these states when
// no attribute delimiter is set, and action() gives their values the Comment escaper.
bool isComment(State s) {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
         s == State::CSSBlockCmt || s == State::CSSLineCmt;
}
// The states between a tag's name and an attribute's value. While in them `elem` may already be
// Script although its content has not begun, which is why step() does not look for an end tag
// there.
bool isTagState(State s) {
  return s == State::Tag || s == State::AttrName || s == State::AfterName ||
         s == State::BeforeValue;
}

// The table is indexed by the enum's value without a bounds check, so its order must follow the
// declaration of State; a new state needs its name at the same position.
const char* stateName(State s) {
  static const char* const names[] = {
      "Text",     "Tag",        "AttrName",    "AfterName",  "BeforeValue", "HTMLCmt",  "RCDATA",
      "Attr",     "URL",        "Srcset",      "JS",         "JSDqStr",     "JSSqStr",  "JSTmplLit",
      "JSRegexp", "JSBlockCmt", "JSLineCmt",   "CSS",        "CSSDqStr",    "CSSSqStr", "CSSDqURL",
      "CSSSqURL", "CSSURL",     "CSSBlockCmt", "CSSLineCmt", "Error"};
  return names[static_cast<int>(s)];
}

// Only elements whose content is not ordinary markup are told apart. Any other name gives None,
// whose content is plain Text.
Element elementOf(std::string_view lowerName) {
  if (lowerName == "script") return Element::Script;
  if (lowerName == "style") return Element::Style;
  if (lowerName == "textarea") return Element::Textarea;
  if (lowerName == "title") return Element::Title;
  return Element::None;
}
std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    default:
      return "";
  }
}

// The context just inside an element's content.
Context contentOf(Element e) {
  Context c;
  c.elem = e;
  switch (e) {
    case Element::Script:
      c.state = State::JS;
      break;
    case Element::Style:
      c.state = State::CSS;
      break;
    case Element::Textarea:
    case Element::Title:
      c.state = State::RCDATA;
      break;
    case Element::None:
      break;
  }
  return c;
}

// The state in which an attribute's value begins, chosen by the attribute's kind. Kinds without a
// language of their own, including ScriptType and HtmlDoc, start in the plain Attr state.
State attrStart(AttrKind a) {
  switch (a) {
    case AttrKind::Script:
      return State::JS;
    case AttrKind::Style:
      return State::CSS;
    case AttrKind::Url:
      return State::URL;
    case AttrKind::Srcset:
      return State::Srcset;
    default:
      return State::Attr;
  }
}

// Bytes from 0x80 up count as part of a word, so a UTF-8 letter of several bytes does not split an
// identifier in two.
bool isJsIdentChar(char c) {
  return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether a '/' after this word starts a regular expression.
bool regexpAfterWord(std::string_view w) {
  static const std::string_view kw[] = {"break",   "case", "continue",   "delete", "do",    "else",
                                        "finally", "in",   "instanceof", "return", "throw", "try",
                                        "typeof",  "void", "yield",      "await",  "new"};
  for (auto k : kw) {
    if (w == k) return true;
  }
  return false;
}

// A reference to code point 0 yields U+FFFD, as an HTML parser does, rather than a NUL byte.
void appendUtf8(uint32_t r, std::string& out) { core::AppendUtf8(r == 0 ? 0xFFFD : r, out); }

// Decodes character references in attribute text, so that the rules for the
// value's language see what the browser will hand to it.
std::string htmlUnescape(std::string_view s) {
  static const struct {
    std::string_view name;
    const char* text;
  } named[] = {{"amp", "&"},   {"lt", "<"},          {"gt", ">"},       {"quot", "\""},
               {"apos", "'"},  {"nbsp", "\xC2\xA0"}, {"colon", ":"},    {"sol", "/"},
               {"lpar", "("},  {"rpar", ")"},        {"semi", ";"},     {"equals", "="},
               {"grave", "`"}, {"Tab", "\t"},        {"NewLine", "\n"}, {"bsol", "\\"},
               {"comma", ","}, {"period", "."},      {"num", "#"},      {"quest", "?"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t r = 0;
      size_t d = j;
      while (d < s.size() && d - j < 8) {
        char c = s[d];
        int v = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (v < 0) break;
        r = r * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        ++d;
      }
      // No digit followed "&#" or "&#x": the '&' stays as text and the loop copies the characters
      // after it one by one.
      if (d == j) {
        out += '&';
        continue;
      }
      appendUtf8(r, out);
      // The loop's ++i steps past the last character used. For "&#58;" that is the ';'. For "&#58
      // " without one it is the '8', so the blank is read next.
      i = d < s.size() && s[d] == ';' ? d : d - 1;
      continue;
    }
    bool found = false;
    for (const auto& n : named) {
      // Names match in their exact case and need the closing ';'; anything else keeps its '&'. `j`
      // may equal s.size() when '&' is the last character: compare() accepts that position and
      // finds no match.
      if (s.compare(j, n.name.size(), n.name) == 0 && j + n.name.size() < s.size() &&
          s[j + n.name.size()] == ';') {
        out += n.text;
        i = j + n.name.size();
        found = true;
        break;
      }
    }
    if (!found) out += '&';
  }
  return out;
}

}  // namespace

// Packs each field into a byte of its own: state in bits 0 to 7, delim from 8, url from 16, js
// from 24, attr from 32, elem from 40. Instances and memoised results are looked up by this
// number, so contexts that differ must not share a key: each enum has to stay below 256 values,
// and a field added to Context belongs here too.
uint64_t Context::Key() const {
  return static_cast<uint64_t>(state) | static_cast<uint64_t>(delim) << 8 |
         static_cast<uint64_t>(url) << 16 | static_cast<uint64_t>(js) << 24 |
         static_cast<uint64_t>(attr) << 32 | static_cast<uint64_t>(elem) << 40;
}

// For error messages. Each table is indexed by its enum's value, so the order of entries must
// match the declarations; an empty entry leaves that part out.
std::string Context::String() const {
  std::string s = "{";
  s += stateName(state);
  static const char* const delims[] = {"", " delimDoubleQuote", " delimSingleQuote",
                                       " delimSpaceOrTagEnd"};
  static const char* const urls[] = {"", " urlPartPreQuery", " urlPartQueryOrFrag",
                                     " urlPartUnknown"};
  static const char* const jss[] = {"", " jsCtxDivOp", " jsCtxUnknown"};
  static const char* const attrs[] = {"",         " attrScript", " attrScriptType", " attrStyle",
                                      " attrURL", " attrSrcset", " attrHTML"};
  s += delims[static_cast<int>(delim)];
  s += urls[static_cast<int>(url)];
  // The meaning of a '/' matters in script alone, so js is left out for other states even when it
  // holds a value.
  if (state == State::JS || state == State::JSRegexp) s += jss[static_cast<int>(js)];
  s += attrs[static_cast<int>(attr)];
  if (elem != Element::None) {
    s += " element ";
    s += elementName(elem);
  }
  return s + "}";
}

// One run of the analysis: the instances it creates are kept only if the
// whole run succeeds.
class Analysis {
 public:
  // Both references must outlive the run. An Analysis serves a single run: err_, depth_ and the
  // memo are not reset between runs.
  Analysis(Escaper& esc, const Escaper::Lookup& lookup) : esc_(esc), lookup_(lookup) {}

  // Control goes from instance() to list() and walkList(), which hand each node to text(),
  // action(), branch() or call(); call() comes back to instance() for the callee. Each step takes
  // the context before a node and returns the context after it. `*out` is written only on success.
  core::Error Run(const std::shared_ptr<const Tree>& root, const Instance** out) {
    Context end;
    const Instance* inst = instance(root, Context{}, end);
    if (!inst) return err_;
    // A page that stops inside a tag, a script or an attribute is refused. This applies to the
    // root alone: a called template may end in another context, which its caller then continues
    // from.
    if (end.state != State::Text) {
      return core::Error::New("template: " + root->file + ": template " + Quote(root->name) +
                              " ends in a non-text context: " + end.String());
    }
    // Moving the unique_ptr leaves the Instance at its address, so `inst` and the call targets
    // stored in other instances stay valid. No key can already be present, because instance()
    // looks in done_ before it creates one.
    for (auto& [k, v] : fresh_) esc_.done_.emplace(k, std::move(v));
    *out = inst;
    return {};
  }

 private:
  Context fail(const Tree& t, int line, const std::string& msg) {
    // The first error is kept, since later ones tend to follow from it. The returned Error context
    // makes the callers stop.
    if (!err_) {
      err_ = core::Error::New("template: " + t.file + ":" + std::to_string(line) + ": " + msg);
    }
    Context c;
    c.state = State::Error;
    return c;
  }

  // The instance of `tree` for start context `c`; nullptr on error.
  const Instance* instance(const std::shared_ptr<const Tree>& tree, Context c, Context& end) {
    // A template is analysed once per start context: the same template called in text and inside a
    // script gets two instances, each with its own escapers.
    auto key = std::make_pair(tree->name, c.Key());
    if (auto it = esc_.done_.find(key); it != esc_.done_.end()) {
      end = it->second->end;
      return it->second.get();
    }
    if (auto it = fresh_.find(key); it != fresh_.end()) {
      Instance* in = it->second.get();
      if (!in->complete) {
        // Recursion: assume the template ends where it started, and check
        // that assumption once its analysis is done.
        in->recursed = true;
        end = c;
      } else {
        end = in->end;
      }
      return in;
    }
    if (++depth_ > kMaxCallDepth) {
      fail(*tree, 1, "template calls nested too deeply to analyse");
      return nullptr;
    }
    auto owned = std::make_unique<Instance>();
    Instance* in = owned.get();
    // Registered before its body is walked, so that a recursive call finds the unfinished entry
    // above instead of starting over without end.
    fresh_.emplace(key, std::move(owned));
    in->tree = tree;
    in->start = c;
    // The parser's counts size the tables, which are then indexed by node id; the ids must
    // therefore lie below these counts.
    in->actions.resize(static_cast<size_t>(tree->actions));
    in->texts.resize(static_cast<size_t>(tree->texts));
    in->calls.resize(static_cast<size_t>(tree->calls));
    initTexts(*in, tree->root);
    // The body is recorded even when the caller is on a trial run: the instance is kept in fresh_
    // and may later be called for real.
    Context e = list(*in, tree->root, c, true);
    --depth_;
    if (e.state == State::Error) return nullptr;
    // The body was analysed as if the inner call returned in context `c`. If the body ends
    // elsewhere, what followed that call was judged in the wrong context, so the template is
    // refused.
    if (in->recursed && !(e == c)) {
      fail(*tree, 1,
           "cannot compute output context for template " + Quote(tree->name) +
               ": it calls itself and ends in " + e.String() + ", not " + c.String());
      return nullptr;
    }
    in->end = e;
    in->complete = true;
    end = e;
    return in;
  }

  // Starts with the original texts of all nodes, nested lists included. text() later replaces only
  // those it has to edit.
  void initTexts(Instance& in, const NodeList& l) {
    for (const auto& n : l) {
      if (n->kind == Node::Kind::Text) in.texts[static_cast<size_t>(n->id)] = n->text;
      initTexts(in, n->list);
      initTexts(in, n->elseList);
    }
  }

  // The context after a node list is a function of the list and its start
  // context, so trial runs (record == false) reuse earlier results; without
  // this, nested range bodies would be analysed 2^depth times.
  Context list(Instance& in, const NodeList& l, Context c, bool record) {
    // The list's address is its identity. It stays valid for the run, because the instances in
    // fresh_ hold the trees that are being walked.
    auto key = std::make_pair(&l, c.Key());
    // A recording run must walk the nodes even when the result is known, because the walk fills
    // the instance's tables. It still stores its result for later trial runs.
    if (!record) {
      if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    }
    c = walkList(in, l, c, record);
    if (c.state != State::Error) memo_[key] = c;
    return c;
  }

  Context walkList(Instance& in, const NodeList& l, Context c, bool record) {
    for (const auto& n : l) {
      if (c.state == State::Error) return c;
      switch (n->kind) {
        case Node::Kind::Text:
          c = text(in, *n, c, record);
          break;
        case Node::Kind::Action:
          c = action(in, *n, c, record);
          break;
        case Node::Kind::If:
        case Node::Kind::With:
        case Node::Kind::Range:
          c = branch(in, *n, c, record);
          break;
        case Node::Kind::Template:
          c = call(in, *n, c, record);
          break;
      }
    }
    return c;
  }

  // Moves a context to where a value written at this point would land. For `<a href={{.X}}` the
  // state BeforeValue with a URL attribute becomes URL with the delimiter SpaceOrTagEnd, as no
  // quote was opened. Inside a tag the value becomes an attribute name.
  static Context nudge(Context c) {
    switch (c.state) {
      case State::Tag:
      case State::AfterName:
        c.state = State::AttrName;
        c.attr = AttrKind::None;
        break;
      case State::BeforeValue:
        c.state = attrStart(c.attr);
        c.delim = Delim::SpaceOrTagEnd;
        c.url = UrlPart::None;
        c.js = JsCtx::Regexp;
        break;
      default:
        break;
    }
    return c;
  }

  // Builds the chain of escapers for one value: first those for the language it stands in, then
  // the one for the attribute around it. For `href="{{.X}}"` at the start of the URL that is
  // UrlFilter, UrlNormalize, Html.
  Context action(Instance& in, const Node& n, Context c, bool record) {
    if (!n.pipe->decl.empty()) return c;  // declarations print nothing
    c = nudge(c);
    EscChain ch;
    switch (c.state) {
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        switch (c.url) {
          case UrlPart::None:
            // The value may supply the scheme of the URL, so it is filtered before it is escaped.
            // The action leaves c.url as it was, so a second value directly after the first is
            // filtered too.
            ch.Push(Esc::UrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            ch.Push(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CssStr
                                                                             : Esc::UrlNormalize);
            break;
          case UrlPart::QueryOrFrag:
            ch.Push(Esc::UrlQuery);
            break;
          case UrlPart::Unknown:
            // Comes from a join of branches that ended in different parts of a URL: before the '?'
            // and after it a value needs different escaping, and neither choice fits both.
            return fail(*in.tree, n.line,
                        "{{" + n.pipe->src + "}} appears in an ambiguous context within a URL");
        }
        break;
      case State::JS:
        ch.Push(Esc::JsVal);
        c.js = JsCtx::DivOp;  // a '/' after a value divides
        break;
      case State::JSDqStr:
      case State::JSSqStr:
        ch.Push(Esc::JsStr);
        break;
      case State::JSTmplLit:
        ch.Push(Esc::JsTmpl);
        break;
      case State::JSRegexp:
        ch.Push(Esc::JsRegexp);
        break;
      case State::CSS:
        ch.Push(Esc::CssVal);
        break;
      case State::Text:
      case State::RCDATA:
        ch.Push(Esc::Html);
        break;
      case State::Attr:
        // A srcdoc value is decoded once and then parsed as a document: its
        // values are escaped as HTML text, then as attribute text.
        if (c.attr == AttrKind::HtmlDoc) ch.Push(Esc::Html);
        break;
      case State::AttrName:
        ch.Push(Esc::NameFilter);
        break;
      case State::Srcset:
        ch.Push(Esc::Srcset);
        break;
      default:
        if (isComment(c.state)) {
          ch.Push(Esc::Comment);
          if (record) in.actions[static_cast<size_t>(n.id)] = ch;
          return c;
        }
        // The chain is fixed before any value is known, so a state without a matching escaper
        // stops the analysis.
        return fail(*in.tree, n.line,
                    "{{" + n.pipe->src + "}} in unexpected context " + c.String());
    }
    switch (c.delim) {
      case Delim::None:
        break;
      case Delim::SpaceOrTagEnd:
        // An unquoted value ends at the first blank or '>', so it has an escaper of its own
        // instead of the one used between quotes.
        ch.Push(Esc::HtmlNospace);
        break;
      default:
        ch.Push(Esc::Html);
    }
    if (record) in.actions[static_cast<size_t>(n.id)] = ch;
    return c;
  }

  // The context after two paths meet. Where the two differ only in the URL part or in the meaning
  // of '/', the result is marked Unknown, and an error follows only if a later value or slash
  // depends on it. In `href="/a{{if .A}}?q{{end}}{{.B}}"` one path ends in the query and the other
  // before it; the join gives Unknown and .B is refused.
  Context join(const Instance& in, Context a, Context b, const Node& n, const char* what) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    Context t = a;
    t.url = b.url;
    if (t == b) {
      a.url = UrlPart::Unknown;
      return a;
    }
    t = a;
    t.js = b.js;
    if (t == b) {
      a.js = JsCtx::Unknown;
      return a;
    }
    // An attribute that one branch opened and closed against one it did not.
    Context na = nudge(a), nb = nudge(b);
    // In `<input {{if .A}}checked{{end}}>` one path ends in AttrName and the other in Tag. Both
    // become AttrName once nudged and so agree, provided the attribute is of no special kind.
    // BeforeValue is excluded because there a value is still owed.
    if (isTagState(a.state) && isTagState(b.state) && a.state != State::BeforeValue &&
        b.state != State::BeforeValue && na == nb) {
      return na;
    }
    return fail(*in.tree, n.line,
                std::string("{{") + what + "}} branches end in different contexts: " + a.String() +
                    ", " + b.String());
  }

  Context branch(Instance& in, const Node& n, Context c, bool record) {
    const char* what = n.kind == Node::Kind::If     ? "if"
                       : n.kind == Node::Kind::With ? "with"
                                                    : "range";
    Context c0 = list(in, n.list, c, record);
    if (c0.state == State::Error) return c0;
    if (n.kind == Node::Kind::Range && !(c0 == c)) {
      // The body may run again, starting where it ended.
      Context again = list(in, n.list, c0, false);
      if (again.state == State::Error) return again;
      if (!(again == c0)) {
        Context j = join(in, c0, again, n, "range");
        if (j.state == State::Error) {
          // The join has just failed, so err_ holds its message; the note tells this case from a
          // mismatch between the body and the else list.
          err_ = core::Error::New(err_.Message() + " (on range loop re-entry)");
          return j;
        }
        c0 = j;
      }
    }
    // Without an else list the other path is the body being skipped, which leaves the context as
    // it was before the node.
    Context c1 = n.elseList.empty() ? c : list(in, n.elseList, c, record);
    return join(in, c0, c1, n, what);
  }

  Context call(Instance& in, const Node& n, Context c, bool record) {
    auto callee = lookup_(n.text);
    if (!callee) return fail(*in.tree, n.line, "no such template " + Quote(n.text));
    Context end;
    const Instance* target = instance(callee, c, end);
    // The reason is already in err_, so only the Error state is passed on.
    if (!target) {
      Context e;
      e.state = State::Error;
      return e;
    }
    if (record) in.calls[static_cast<size_t>(n.id)] = target;
    // The caller goes on from the context in which the callee ended, not from the one in which it
    // was called.
    return end;
  }

  // ---- text ----

  Context text(Instance& in, const Node& n, Context c, bool record) {
    std::string_view s = n.text;
    std::string b;
    size_t written = 0, i = 0;
    bool edited = false;
    while (i != s.size()) {
      Context c1 = c;
      size_t nread = step(c1, s.substr(i));
      if (c1.state == State::Error) return fail(*in.tree, n.line, stepErr_);
      size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        // A '<' that does not open a tag or comment is written as text, so a
        // value after it can never form a tag.
        size_t end = i1;
        // The step went from content into markup. The last '<' before i1 is taken as its opener
        // and stays as it is; those before it are plain text and are escaped below. In "a < b <p"
        // the first becomes "&lt;" and the second is kept.
        if (c1.state != c.state) {
          for (size_t j = i1; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          // The exception leaves "<!" alone in Text, so that `<!DOCTYPE html>` survives. In RCDATA
          // there is no such exception.
          if (s[j] == '<' && !(c.state == State::Text && j + 1 < s.size() && s[j + 1] == '!')) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
            edited = true;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::None) {
        // Comment text is not written; a block comment in script or style
        // still separates what surrounds it.
        if (c1.state == c.state) {
          // still inside: the separator is written where the comment ends
        } else if (c.state == State::JSBlockCmt) {
          b += s.substr(written, i1 - written).find_first_of("\n\r") != std::string_view::npos
                   ? '\n'
                   : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
        edited = true;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
        size_t opener = (c1.state == State::HTMLCmt || s.substr(0, i1).ends_with("<!--")) ? 4 : 2;
        b.append(s.substr(written, i1 - opener - written));
        written = i1;
        edited = true;
      }
      // A step may consume nothing if it changes the context, as when a tag state gives way to
      // another. With neither, the loop would not end.
      if (nread == 0 && c1 == c) return fail(*in.tree, n.line, "escaping made no progress");
      c = c1;
      i = i1;
    }
    if (edited && record) {
      // When the text ends inside a dropped comment, the rest belongs to the comment and is left
      // out.
      if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      auto owned = std::make_unique<std::string>(std::move(b));
      in.texts[static_cast<size_t>(n.id)] = *owned;
      // The instance takes ownership of the edited string; moving the pointer does not move the
      // string that `texts` was set from.
      in.rewritten.push_back(std::move(owned));
    }
    return c;
  }

  // Advances `c` over a prefix of `s`; returns how much it consumed.
  size_t step(Context& c, std::string_view s) {
    if (c.delim == Delim::None) {
      if (c.elem != Element::None && !isTagState(c.state)) {
        // The end tag is looked for before the content's own rules apply, because an HTML parser
        // ends the element there even in the middle of a script string. Content before it is
        // handled first, cut off at k; the next step then finds the tag at 0.
        size_t k = findEndTag(s, c.elem);
        if (k == 0) {
          size_t len = 2 + elementName(c.elem).size();
          c = Context{};
          c.state = State::Tag;
          return len;
        }
        if (k != std::string_view::npos) s = s.substr(0, k);
      }
      return transition(c, s);
    }
    // Inside an attribute value.
    const char* ends = c.delim == Delim::DoubleQuote   ? "\""
                       : c.delim == Delim::SingleQuote ? "'"
                                                       : " \t\n\f\r>";
    size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
      // These characters in an unquoted value usually mean that a quote is missing, so the
      // template is refused rather than guessed at.
      size_t j = s.substr(0, i).find_first_of("\"'<=`");
      if (j != std::string_view::npos) {
        c.state = State::Error;
        stepErr_ = Quote(s.substr(j, 1)) + " in unquoted attr: " + Quote(s.substr(0, i));
        return s.size();
      }
    }
    // The value runs on past this text, so an action may follow and the exact state matters. The
    // text is decoded first: `onclick="f(&quot;a` is read as `f("a`, and a value after it stands
    // inside a JS string.
    if (i == s.size()) {
      std::string u = htmlUnescape(s);
      std::string_view rest = u;
      while (!rest.empty()) {
        Context before = c;
        size_t k = transition(c, rest);
        if (c.state == State::Error) return s.size();
        // No progress and no change: stops the loop, which would otherwise repeat the same
        // transition.
        if (k == 0 && before == c) break;
        rest.remove_prefix(k);
      }
      return s.size();
    }
    Element elem = c.elem;
    Delim delim = c.delim;
    if (c.state == State::Attr && c.elem == Element::Script && c.attr == AttrKind::ScriptType &&
        !IsScriptType(s.substr(0, i))) {
      elem = Element::None;  // a data block, not script: its content is HTML text
    }
    // The value is complete, so its state no longer matters and is not worked out. The element is
    // carried over, so that the closing '>' can open the right content.
    c = Context{};
    c.state = State::Tag;
    c.elem = elem;
    // An unquoted value's terminator is left for tTag, which needs to see a '>' to close the tag.
    return delim == Delim::SpaceOrTagEnd ? i : i + 1;  // consume the closing quote
  }

  // The position of the first end tag for `e`, or npos. The character after the name is checked,
  // so "</scripts>" does not end a script. A name at the very end of the text counts as a match.
  static size_t findEndTag(std::string_view s, Element e) {
    std::string_view name = elementName(e);
    for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
      if (!startsWithLower(s, i + 2, name)) continue;
      size_t after = i + 2 + name.size();
      if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
    }
    return std::string_view::npos;
  }

  // Applies the rules of the current state to `s`, which step() has already cut at an end tag or
  // decoded from an attribute. Returns the number of characters used, and may change `c`.
  size_t transition(Context& c, std::string_view s) {
    switch (c.state) {
      case State::Text:
        return tText(c, s);
      case State::Tag:
        return tTag(c, s);
      case State::AttrName:
        return tAttrName(c, s);
      case State::AfterName:
        return tAfterName(c, s);
      case State::BeforeValue:
        return tBeforeValue(c, s);
      case State::HTMLCmt:
        return tEndAt(c, s, "-->", State::Text);
      case State::RCDATA:
      case State::Attr:
      case State::Srcset:
        // Literal text changes nothing in these states; the delimiter or end tag that closes them
        // is handled in step().
        return s.size();
      case State::URL:
        urlPartOf(c, s);
        return s.size();
      case State::JS:
        return tJS(c, s);
      case State::JSDqStr:
        return tJSDelim(c, s, '"');
      case State::JSSqStr:
        return tJSDelim(c, s, '\'');
      case State::JSTmplLit:
        return tJSDelim(c, s, '`');
      case State::JSRegexp:
        return tJSDelim(c, s, '/');
      case State::JSBlockCmt:
        return tEndAt(c, s, "*/", State::JS);
      case State::JSLineCmt:
      case State::CSSLineCmt: {
        size_t k = s.find_first_of("\n\r");
        if (k == std::string_view::npos) return s.size();
        c.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
        c.js = JsCtx::Regexp;
        // The line break is not consumed, so it stays in the output after the comment before it
        // has been dropped.
        return k;
      }
      case State::CSS:
        return tCSS(c, s);
      case State::CSSDqStr:
      case State::CSSDqURL:
        return tCSSDelim(c, s, '"');
      case State::CSSSqStr:
      case State::CSSSqURL:
        return tCSSDelim(c, s, '\'');
      case State::CSSURL:
        return tCSSDelim(c, s, ')');
      case State::CSSBlockCmt:
        return tEndAt(c, s, "*/", State::CSS);
      case State::Error:
        return s.size();
    }
    return s.size();
  }

  static size_t tEndAt(Context& c, std::string_view s, std::string_view end, State next) {
    size_t k = s.find(end);
    if (k == std::string_view::npos) return s.size();
    c.state = next;
    // Going back to Text clears all fields. For the other targets the delimiter and attribute are
    // kept, so that a comment inside an event handler or a style attribute returns to the same
    // value.
    if (next == State::Text) c = Context{};
    return k + end.size();
  }

  // Follows how far a URL has got. A '?' or '#' settles it as QueryOrFrag, even from Unknown.
  // Otherwise the first non-blank character ends the None part, after which a value can no longer
  // supply the start of the URL.
  static void urlPartOf(Context& c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) {
      c.url = UrlPart::QueryOrFrag;
    } else if (c.url == UrlPart::None) {
      for (char ch : s) {
        if (!isSpace(ch)) {
          c.url = UrlPart::PreQuery;
          break;
        }
      }
    }
  }

  static size_t tText(Context& c, std::string_view s) {
    size_t i = 0;
    for (;;) {
      size_t j = s.find('<', i);
      // A '<' at the very end of the text opens nothing; text() then escapes it, so a value that
      // follows cannot complete a tag.
      if (j == std::string_view::npos || j + 1 == s.size()) return s.size();
      if (s.compare(j, 4, "<!--") == 0) {
        c = Context{};
        c.state = State::HTMLCmt;
        return j + 4;
      }
      size_t k = j + 1;
      bool endTag = false;
      if (s[k] == '/') {
        if (k + 1 == s.size()) return s.size();
        endTag = true;
        ++k;
      }
      if (!isAsciiAlpha(s[k])) {
        // Not a tag, as in "1 < 2": the search goes on behind this '<'.
        i = j + 1;
        continue;
      }
      size_t e = k;
      std::string name;
      while (e < s.size() && !isSpace(s[e]) && s[e] != '/' && s[e] != '>') name += lower(s[e++]);
      c = Context{};
      c.state = State::Tag;
      // An end tag opens no content, so its element is None and the text after its '>' is
      // ordinary.
      c.elem = endTag ? Element::None : elementOf(name);
      return e;
    }
  }

  size_t tTag(Context& c, std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (isSpace(s[i]) || s[i] == '/')) ++i;
    if (i == s.size()) return i;
    if (s[i] == '>') {
      // The tag is finished: the content's state follows from the element, JS for script or plain
      // Text for most others.
      c = contentOf(c.elem);
      return i + 1;
    }
    size_t j = i;
    if (s[j] == '=') ++j;  // a leading '=' belongs to the name
    for (; j < s.size() && !isSpace(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/'; ++j) {
      // A quote or '<' inside a name points to an unclosed value or tag before it, and so the
      // template is refused.
      if (s[j] == '"' || s[j] == '\'' || s[j] == '<') {
        c.state = State::Error;
        stepErr_ = Quote(s.substr(j, 1)) + " in attribute name: " + Quote(s.substr(i, j + 1 - i));
        return s.size();
      }
    }
    std::string_view name = s.substr(i, j - i);
    c.attr = ClassifyAttr(name);
    // Marked so that step() can look at the finished value and decide whether the element's
    // content is script at all.
    if (c.elem == Element::Script && name.size() == 4 && startsWithLower(name, 0, "type")) {
      c.attr = AttrKind::ScriptType;
    }
    // A name that reaches the end of the text may be continued by an action, as in `data-{{.K}}`;
    // one that stops earlier is complete.
    c.state = j == s.size() ? State::AttrName : State::AfterName;
    return j;
  }

  static size_t tAttrName(Context& c, std::string_view s) {
    size_t j = 0;
    while (j < s.size() && !isSpace(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
    if (j < s.size()) c.state = State::AfterName;
    return j;
  }

  static size_t tAfterName(Context& c, std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) return i;
    if (s[i] == '=') {
      c.state = State::BeforeValue;
      return i + 1;
    }
    c.state = State::Tag;  // another attribute, or the end of the tag
    c.attr = AttrKind::None;
    // The character is left for tTag, which decides between a new attribute and '>'.
    return i;
  }

  static size_t tBeforeValue(Context& c, std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) return i;
    if (s[i] == '>') {
      // `<a href=>` has no value: the tag ends here and the content begins.
      c = contentOf(c.elem);
      return i + 1;
    }
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '"') {
      d = Delim::DoubleQuote;
      ++i;
    } else if (s[i] == '\'') {
      d = Delim::SingleQuote;
      ++i;
    }
    // For an unquoted value nothing but the blanks is consumed; the change of context is the
    // progress. URL part and slash meaning are reset, so nothing carries over from an earlier
    // value.
    c.state = attrStart(c.attr);
    c.delim = d;
    c.url = UrlPart::None;
    c.js = JsCtx::Regexp;
    return i;
  }

  // Scans script up to the next string, comment or regular expression and returns just behind its
  // opener. On the way c.js records what a '/' would mean at this point: division after an
  // operand, a regular expression after an operator or at the start.
  size_t tJS(Context& c, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      switch (ch) {
        case '"':
          c.state = State::JSDqStr;
          return i + 1;
        case '\'':
          c.state = State::JSSqStr;
          return i + 1;
        case '`':
          c.state = State::JSTmplLit;
          return i + 1;
        case '/':
          if (i + 1 < s.size() && s[i + 1] == '/') {
            c.state = State::JSLineCmt;
            return i + 2;
          }
          if (i + 1 < s.size() && s[i + 1] == '*') {
            c.state = State::JSBlockCmt;
            return i + 2;
          }
          if (c.js == JsCtx::Regexp) {
            c.state = State::JSRegexp;
            return i + 1;
          }
          // Two branches left different meanings, and here the choice matters: one reading would
          // take the following text for a regular expression, the other for code.
          if (c.js == JsCtx::Unknown) {
            c.state = State::Error;
            stepErr_ = "'/' could start a division or regular expression: " + Quote(s.substr(i));
            return s.size();
          }
          c.js = JsCtx::Regexp;  // after a division an operand follows
          break;
        case '<':
          if (s.compare(i, 4, "<!--") == 0) {
            c.state = State::JSLineCmt;
            return i + 4;
          }
          c.js = JsCtx::Regexp;
          break;
        case ')':
        case ']':
          c.js = JsCtx::DivOp;
          break;
        case '+':
        case '-':
          // "++" and "--" are taken as ending an operand, as in `i++ / 2`. With "+++" the first
          // two form the pair and the third is a plain operator.
          if (i + 1 < s.size() && s[i + 1] == ch) {
            c.js = JsCtx::DivOp;
            ++i;
          } else {
            c.js = JsCtx::Regexp;
          }
          break;
        default:
          if (isSpace(ch)) break;
          if (isJsIdentChar(ch) ||
              (ch == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            size_t e = i + 1;
            while (e < s.size() && (isJsIdentChar(s[e]) || s[e] == '.')) ++e;
            // The word includes its dots, so `x.return` is not taken for the keyword. After
            // `return` a '/' opens a regular expression; after `total` it divides.
            c.js = regexpAfterWord(s.substr(i, e - i)) ? JsCtx::Regexp : JsCtx::DivOp;
            // The loop's ++i then lands on the first character behind the word.
            i = e - 1;
            break;
          }
          c.js = JsCtx::Regexp;
      }
    }
    return s.size();
  }

  // Looks for the end of a string, template literal or regular expression. Afterwards a finished
  // operand stands there, so a '/' divides.
  size_t tJSDelim(Context& c, std::string_view s, char quoteChar) {
    bool inClass = false;
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '\\') {
        // The escaped character would come from whatever follows this text, so its meaning cannot
        // be settled here.
        if (++i == s.size()) {
          c.state = State::Error;
          stepErr_ = "unfinished escape sequence in JS string: " + Quote(s);
          return s.size();
        }
        continue;
      }
      if (quoteChar == '/') {
        // Inside a character class a '/' does not end the expression: `/[/]/` ends at its last
        // slash.
        if (ch == '[') {
          inClass = true;
        } else if (ch == ']') {
          inClass = false;
        } else if (ch == '/' && !inClass) {
          c.state = State::JS;
          c.js = JsCtx::DivOp;
          return i + 1;
        }
      } else if (ch == quoteChar) {
        c.state = State::JS;
        c.js = JsCtx::DivOp;
        return i + 1;
      }
    }
    return s.size();
  }

  static size_t tCSS(Context& c, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      // For "url('a" the '(' is at 3 and the quote at 4, so 5 characters are consumed and the
      // state is CSSSqURL. Without a quote the URL runs to the ')'.
      if (ch == '(' && i >= 3 && startsWithLower(s, i - 3, "url")) {
        size_t j = i + 1;
        while (j < s.size() && isSpace(s[j])) ++j;
        c.url = UrlPart::None;
        if (j < s.size() && s[j] == '"') {
          c.state = State::CSSDqURL;
          return j + 1;
        }
        if (j < s.size() && s[j] == '\'') {
          c.state = State::CSSSqURL;
          return j + 1;
        }
        c.state = State::CSSURL;
        return j;
      }
      if (ch == '/' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '/')) {
        c.state = s[i + 1] == '*' ? State::CSSBlockCmt : State::CSSLineCmt;
        return i + 2;
      }
      if (ch == '"' || ch == '\'') {
        c.state = ch == '"' ? State::CSSDqStr : State::CSSSqStr;
        // Plain strings track the URL part too, because action() picks the escapers for CSS
        // strings by it.
        c.url = UrlPart::None;
        return i + 1;
      }
    }
    return s.size();
  }

  size_t tCSSDelim(Context& c, std::string_view s, char endChar) {
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '\\') {
        if (++i == s.size()) {
          c.state = State::Error;
          stepErr_ = "unfinished escape sequence in CSS string: " + Quote(s);
          return s.size();
        }
        continue;
      }
      if (ch == endChar) {
        c.state = State::CSS;
        c.url = UrlPart::None;
        return i + 1;
      }
    }
    // The string or URL is still open at the end of this text, so its URL part is updated for the
    // value that may follow.
    urlPartOf(c, s);
    return s.size();
  }

  Escaper& esc_;
  const Escaper::Lookup& lookup_;
  // Instances made in this run, finished or not. They are dropped with the Analysis when the run
  // fails, so no half-filled one reaches the Escaper.
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<Instance>> fresh_;
  core::Error err_;
  // Set along with State::Error by step() and the transitions, which know neither file nor line;
  // text() adds those through fail().
  std::string stepErr_;
  int depth_ = 0;
  // The context after a list, by list and start context. Errors are not stored.
  std::map<std::pair<const NodeList*, uint64_t>, Context> memo_;
};

core::Error Escaper::Analyze(const std::shared_ptr<const Tree>& root, const Lookup& lookup,
                             const Instance** out) {
  // Each call gets a fresh Analysis; what it shares with earlier calls is the set of finished
  // instances in the Escaper, which also owns the one returned through `out`.
  Analysis a(*this, lookup);
  return a.Run(root, out);
}

}  // namespace veldrin::tmpl::internal
