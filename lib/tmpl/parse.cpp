// The parser: a file's tokens into trees; see parse.hpp.
#include "lib/tmpl/parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/core/utf8.hpp"
#include "lib/tmpl/lexer.hpp"

namespace veldrin::tmpl::internal {
namespace {

// Deeper nesting than this (control structures, parentheses, definitions)
// is refused, so that no recursive walk over a tree can exhaust the stack.
constexpr int kMaxNesting = 200;

// Turns one file's tokens into trees by recursive descent: one for the file itself and one for
// each definition. Run lexes the whole text, then parseList, parseAction and parsePipeline call
// one another while pos_ moves over the tokens. cur_ is the tree being filled and vars_ the
// variables in scope; parseBody exchanges both for the length of a definition. The first parse
// error is stored and thrown up to Run, so the caller's list gains trees only when the whole file
// is good. Trees point into the function table, which must outlive them.
const struct {
  const char* name;
  Builtin b;
} kBuiltins[] = {
    {"and", Builtin::And},       {"or", Builtin::Or},           {"not", Builtin::Not},
    {"eq", Builtin::Eq},         {"ne", Builtin::Ne},           {"lt", Builtin::Lt},
    {"le", Builtin::Le},         {"gt", Builtin::Gt},           {"ge", Builtin::Ge},
    {"len", Builtin::Len},       {"index", Builtin::Index},     {"print", Builtin::Print},
    {"printf", Builtin::Printf}, {"println", Builtin::Println}, {"urlquery", Builtin::Urlquery},
};

// Decodes a quoted string or character literal (with its quotes).
bool unquote(std::string_view q, std::string& out) {
  out.clear();
  // Runs from behind the opening quote to before the closing one.
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // After the step, `i` must still lie before the closing quote; otherwise the backslash has
    // nothing to escape.
    if (++i + 1 > q.size() - 1) return false;
    char e = q[i];
    auto hexval = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    // Refuses surrogates and values past U+10FFFF, which have no valid UTF-8 form.
    auto appendRune = [&](uint32_t r) {
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
      core::AppendUtf8(r, out);
      return true;
    };
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '"':
      case '\'':
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Keeps the digits inside the literal. Should the last of them fall on the closing quote,
        // hexval refuses the quote.
        if (i + n >= q.size()) return false;
        uint32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = hexval(q[i + k]);
          if (h < 0) return false;
          // Eight digits fill the 32 bits exactly, so nothing is shifted out.
          r = r * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          // \x adds one raw byte with no check, so a character can be spelled byte by byte:
          // \xc3\xa9 makes U+00E9.
          out += static_cast<char>(r);
        } else if (!appendRune(r)) {
          return false;
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape has exactly three digits, and all three must lie before the closing
          // quote.
          if (i + 3 > q.size() - 1) return false;
          unsigned r = 0;
          for (size_t k = 0; k < 3; ++k) {
            char o = q[i + k];
            if (o < '0' || o > '7') return false;
            r = r * 8 + static_cast<unsigned>(o - '0');
          }
          // \377 is 255, the largest byte; \400 would be 256.
          if (r > 255) return false;
          // Only two, since the loop itself steps over the third digit.
          i += 2;
          out += static_cast<char>(r);
          break;
        }
        return false;
    }
  }
  return true;
}

// The one character of a character constant, read by its bit pattern (see
// core::DecodeUtf8Bits); -1 when `s` is not exactly one such character.
int64_t decodeRune(std::string_view s) {
  char32_t r = 0;
  // Requiring the decoded length to equal the whole size refuses a second character; the empty
  // text has length 0 and is refused as well.
  size_t n = s.empty() ? 0 : core::DecodeUtf8Bits(s, 0, &r);
  return n != 0 && n == s.size() ? int64_t{r} : -1;
}

// Decodes an integer or float constant into `out`, and returns false for anything malformed or out
// of range. Underscores are dropped first, then the sign is set aside, so the digits are read
// unsigned and the sign applied at the end.
bool parseNumber(std::string_view t, Value& out) {
  std::string s;
  for (char c : t) {
    if (c != '_') s += c;
  }
  bool neg = false;
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character behind it. A bare 0x stays decimal and fails at the x. A
  // leading zero alone does not mean octal: 010 is ten.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
  std::string_view digits = base == 10 ? v : v.substr(2);
  // Only decimal numbers can be floats; in 0x1e the e is a digit.
  bool isFloat = base == 10 && digits.find_first_of(".eE") != std::string_view::npos;
  if (!isFloat) {
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The conversion must use up every character, so 3x fails although it begins with a valid 3.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty())
      return false;
    if (neg) {
      // The negative range reaches one further than the positive: 2^63 is allowed here and becomes
      // INT64_MIN, since 0 - u wraps in unsigned arithmetic.
      if (u > uint64_t{1} << 63) return false;
      out = Value(static_cast<int64_t>(0 - u));
    } else {
      if (u > static_cast<uint64_t>(INT64_MAX)) return false;
      out = Value(static_cast<int64_t>(u));
    }
    return true;
  }
  double d = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // Too large a number, such as 1e999, fails by its error code, and 1.2.3 because reading stops at
  // the second dot.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (!std::isfinite(d)) return false;
  out = Value(neg ? -d : d);
  return true;
}

// Names a token for an error message. Keywords stand in angle brackets, so they cannot be mistaken
// for quoted source text.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Space:
      return "space";
    case Tok::Right:
      return "\"}}\"";
    case Tok::Left:
      return "\"{{\"";
    case Tok::Define:
    case Tok::Template:
    case Tok::Block:
    case Tok::If:
    case Tok::Else:
    case Tok::End:
    case Tok::Range:
    case Tok::With:
      return "<" + std::string(t.val) + ">";
    default:
      return Quote(t.val);
  }
}

// Carries nothing: the error itself waits in err_.
struct ParseFailure {};

class Parser {
 public:
  Parser(std::string_view file, std::string_view text, const FuncMap& funcs)
      : file_(file), text_(text), funcs_(funcs) {}

  core::Error Run(std::vector<std::shared_ptr<Tree>>& out) {
    std::string msg;
    int line = 0;
    // The whole file is lexed before any of it is parsed, so a lexical error near the end is
    // reported ahead of a parse error near the start.
    if (!Lex(text_, toks_, msg, line)) return error(line, msg);
    auto top = std::make_shared<Tree>();
    top->name = std::string(file_);
    top->file = std::string(file_);
    cur_ = top.get();
    // Slot 0 is "$" in every tree.
    vars_ = {"$"};
    try {
      parseList(top->root, /*top=*/true);
    } catch (const ParseFailure&) {
      return err_;
    }
    // The file's own tree goes in first so that a definition of the file's
    // name inside it follows the same rules as any duplicate.
    std::vector<std::shared_ptr<Tree>> all;
    all.push_back(top);
    for (auto& name : order_) all.push_back(defs_[name]);
    // Resolve duplicates among the file's tree and its definitions.
    std::map<std::string, std::shared_ptr<Tree>> chosen;
    std::vector<std::string> names;
    for (auto& t : all) {
      // A blank tree gives way to a later one of the same name, a blank later one is ignored, and
      // two with content are an error. So a file t.html that holds nothing but a definition of
      // "t.html" ends up as that definition.
      auto it = chosen.find(t->name);
      if (it == chosen.end()) {
        chosen[t->name] = t;
        // Noted only at the first sight of a name, so a replacement keeps the place of the tree it
        // replaces.
        names.push_back(t->name);
      } else if (IsEmpty(*it->second)) {
        it->second = t;
      } else if (!IsEmpty(*t)) {
        return error(t->root.empty() ? 1 : t->root.front()->line,
                     "multiple definition of template " + Quote(t->name));
      }
    }
    for (auto& n : names) out.push_back(chosen[n]);
    return {};
  }

 private:
  [[noreturn]] void fail(int line, const std::string& msg) {
    err_ = error(line, msg);
    throw ParseFailure{};
  }
  core::Error error(int line, const std::string& msg) const {
    return core::Error::New("template: " + std::string(file_) + ":" + std::to_string(line) + ": " +
                            msg);
  }

  const Token& peek() const { return toks_[pos_]; }
  // Stays on the last token, Eof, instead of passing it, so peek is valid after any number of
  // calls. The returned references last because toks_ does not change after lexing.
  const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  void skipSpace() {
    while (peek().type == Tok::Space) ++pos_;
  }
  const Token& nextNonSpace() {
    skipSpace();
    return next();
  }
  void expectRight(const char* context) {
    const Token& t = nextNonSpace();
    if (t.type != Tok::Right) fail(t.line, "unexpected " + describe(t) + " in " + context);
  }

  // Counts one level of nesting for as long as it lives. A control structure takes a level and its
  // pipeline another, so the 200th nested {{if 1}} is the one refused. When the constructor
  // throws, no destructor takes the level back, which does not matter as parsing ends there.
  struct Depth {
    Parser& p;
    Depth(Parser& parser, int line) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.fail(line, "nesting too deep");
    }
    ~Depth() { --p.depth_; }
  };

  // Parses nodes until {{end}} or {{else}} (left unconsumed after "{{"), or EOF
  // at the top level. Returns the token type that stopped it.
  Tok parseList(NodeList& out, bool top) {
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::Eof) {
        if (!top) fail(t.line, "unexpected EOF");
        return Tok::Eof;
      }
      if (t.type == Tok::Text) {
        next();
        auto n = std::make_unique<Node>(Node::Kind::Text);
        n->line = t.line;
        n->text = std::string(t.val);
        // Numbered per tree and per kind of node: texts, actions and calls each have their own
        // count, starting from what the tree holds.
        n->id = cur_->texts++;
        out.push_back(std::move(n));
        continue;
      }
      // Left delimiter.
      const Token& left = next();
      skipSpace();
      const Token& kw = peek();
      switch (kw.type) {
        case Tok::End:
          if (top) fail(kw.line, "unexpected {{end}}");
          // {{end}} is read whole, with its delimiter. For {{else}} only the keyword is read,
          // because what may follow it depends on the structure the caller is parsing.
          next();
          expectRight("end");
          return Tok::End;
        case Tok::Else:
          if (top) fail(kw.line, "unexpected {{else}}");
          next();
          return Tok::Else;
        case Tok::Define:
          // `top` holds only for the list Run starts, so definitions are refused inside control
          // structures and other definitions.
          if (!top) fail(kw.line, "unexpected <define> in command");
          next();
          // Leaves no node behind; the definition goes into defs_ alone.
          parseDefinition(kw.line);
          break;
        default:
          out.push_back(parseAction(left.line));
      }
    }
  }

  std::unique_ptr<Node> parseAction(int line) {
    const Token& t = peek();
    switch (t.type) {
      case Tok::If:
      case Tok::Range:
      case Tok::With:
        next();
        return parseControl(t.type, t.line);
      case Tok::Template:
        next();
        return parseTemplate(t.line, false);
      case Tok::Block:
        next();
        return parseTemplate(t.line, true);
      default:
        break;
    }
    auto n = std::make_unique<Node>(Node::Kind::Action);
    n->line = t.line;
    // An empty action {{}} ends up here too and fails for want of a value.
    n->pipe = parsePipeline("command", Tok::Right, Tok::Eof);
    next();  // the right delimiter
    n->id = cur_->actions++;
    return n;
  }

  std::unique_ptr<Node> parseControl(Tok kind, int line) {
    Depth d(*this, line);
    const char* ctx = kind == Tok::If ? "if" : kind == Tok::Range ? "range" : "with";
    auto n = std::make_unique<Node>(kind == Tok::If      ? Node::Kind::If
                                    : kind == Tok::Range ? Node::Kind::Range
                                                         : Node::Kind::With);
    n->line = line;
    // Scopes are lengths of vars_. In {{if $x := 1}}{{$y := 2}}{{else}} the length is 1 at the
    // mark, 2 after the pipeline and 3 in the body; it returns to 2 for the else branch and to 1
    // behind the end.
    size_t mark = vars_.size();
    n->pipe = parsePipeline(ctx, Tok::Right, kind);
    next();
    size_t afterPipe = vars_.size();
    Tok term = parseList(n->list, false);
    // What the body declared is out of scope in the else branch, where the
    // pipeline's own variables remain visible.
    vars_.resize(afterPipe);
    if (term == Tok::Else) {
      skipSpace();
      const Token& t = peek();
      // Only a chain of the same kind is allowed. After a range, "else if" goes to the other
      // branch and fails on the keyword.
      if ((kind == Tok::If && t.type == Tok::If) || (kind == Tok::With && t.type == Tok::With)) {
        // "else if" / "else with": the chained control shares our {{end}}.
        next();
        // The inner call reads the shared {{end}}, so nothing is left to read here. Each link of
        // the chain is a recursive call and counts as one more level of nesting.
        n->elseList.push_back(parseControl(kind, t.line));
      } else {
        expectRight("else");
        if (parseList(n->elseList, false) == Tok::Else) {
          fail(peek().line, "expected end; found {{else}}");
        }
      }
    }
    vars_.resize(mark);
    return n;
  }

  // The quoted name after "define", "template" or "block".
  std::string templateName(const std::string& ctx) {
    const Token& nameTok = nextNonSpace();
    std::string name;
    if (nameTok.type == Tok::String) {
      if (!unquote(nameTok.val, name)) fail(nameTok.line, "bad quoted string " + describe(nameTok));
    } else if (nameTok.type == Tok::RawString) {
      // Only the backquotes come off; a raw name has no escapes to decode.
      name = std::string(nameTok.val.substr(1, nameTok.val.size() - 2));
    } else {
      fail(nameTok.line, "unexpected " + describe(nameTok) + " in " + ctx);
    }
    return name;
  }

  std::unique_ptr<Node> parseTemplate(int line, bool block) {
    const char* ctx = block ? "block clause" : "template clause";
    std::string name = templateName(ctx);
    auto n = std::make_unique<Node>(Node::Kind::Template);
    n->line = line;
    n->text = name;
    skipSpace();
    if (peek().type != Tok::Right) {
      n->pipe = parsePipeline(ctx, Tok::Right, Tok::Eof);
    } else if (block) {
      fail(line, "missing pipeline in block clause");
    }
    next();
    n->id = cur_->calls++;
    // A block is a call and a definition in one: the node added here calls the name, and the body
    // becomes a tree of its own.
    if (block) parseBody(name, line);
    return n;
  }

  void parseDefinition(int line) {
    std::string name = templateName("define clause");
    expectRight("define clause");
    parseBody(name, line);
  }

  // Parses a definition's body up to its {{end}} into a tree of its own.
  void parseBody(const std::string& name, int line) {
    Depth d(*this, line);
    auto t = std::make_shared<Tree>();
    t->name = name;
    t->file = std::string(file_);
    Tree* saved = cur_;
    // A definition does not see the variables around it, only its own "$". They are put back when
    // the body is done; after a failure they are not, but then nothing more is parsed.
    std::vector<std::string> savedVars = std::move(vars_);
    cur_ = t.get();
    vars_ = {"$"};
    if (parseList(t->root, false) == Tok::Else) fail(peek().line, "unexpected {{else}}");
    cur_ = saved;
    vars_ = std::move(savedVars);
    auto it = defs_.find(name);
    // The same rule for duplicates as in Run, applied at once so that the error names the line of
    // the second definition. What is left for Run is a clash with the file's own tree.
    if (it == defs_.end()) {
      defs_[name] = t;
      order_.push_back(name);
    } else if (IsEmpty(*it->second)) {
      it->second = t;
    } else if (!IsEmpty(*t)) {
      fail(line, "multiple definition of template " + Quote(name));
    }
  }

  int lookupVar(const Token& t) {
    // From the end, so that the innermost declaration of a repeated name is found. The index is
    // the variable's slot.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i] == t.val) return static_cast<int>(i);
    }
    fail(t.line, "undefined variable " + Quote(t.val));
  }

  // Parses a pipeline ending before `end` (left unconsumed). `control` is the
  // keyword that owns it (Range allows two declared variables).
  std::unique_ptr<Pipe> parsePipeline(const char* ctx, Tok end, Tok control) {
    Depth d(*this, peek().line);
    auto p = std::make_unique<Pipe>();
    skipSpace();
    p->line = peek().line;
    // Tokens view text_ itself, so the distance between the addresses is the offset in the source.
    size_t srcBegin = static_cast<size_t>(peek().val.data() - text_.data());
    // Declarations: $x := / $x = / $i, $v :=
    std::vector<std::string_view> declNames;
    std::vector<const Token*> declToks;
    if (peek().type == Tok::Var) {
      // A leading variable may begin a declaration or be an ordinary operand; which one shows only
      // at the token after it. If it is an operand, the position is set back and it is read again
      // below.
      size_t save = pos_;
      const Token* v = &next();
      skipSpace();
      if (peek().type == Tok::Declare || peek().type == Tok::Assign) {
        declToks.push_back(v);
        // One flag serves the whole pipeline, so with two range variables both are declared or
        // both assigned.
        p->assign = next().type == Tok::Assign;
      } else if (peek().type == Tok::Comma && control == Tok::Range) {
        next();
        skipSpace();
        const Token* v2 = &next();
        if (v2->type != Tok::Var) fail(v2->line, "range can only initialize variables");
        skipSpace();
        if (peek().type != Tok::Declare && peek().type != Tok::Assign) {
          fail(peek().line, "range can only initialize variables");
        }
        p->assign = next().type == Tok::Assign;
        declToks = {v, v2};
      } else if (peek().type == Tok::Comma) {
        fail(peek().line, "too many declarations in " + std::string(ctx));
      } else {
        pos_ = save;
      }
    }
    for (;;) {
      skipSpace();
      const Token& t = peek();
      if (t.type == end) break;
      if (t.type == Tok::Eof || (t.type == Tok::Right && end != Tok::Right)) {
        fail(t.line, "unexpected " + describe(t) + " in " + ctx);
      }
      p->cmds.push_back(parseCommand(ctx));
      // A later stage receives the result before it as an argument, so it has to begin with a
      // function. front() is valid because parseCommand refuses an empty command.
      if (p->cmds.size() > 1 && p->cmds.back().args.front().kind != Arg::Kind::Func) {
        fail(t.line, "non executable command in pipeline stage " + std::to_string(p->cmds.size()));
      }
      skipSpace();
      if (peek().type == Tok::Pipe) {
        next();
        skipSpace();
        if (peek().type == end) fail(peek().line, "missing command after |");
        continue;
      }
      if (peek().type != end) fail(peek().line, "unexpected " + describe(peek()) + " in " + ctx);
    }
    if (p->cmds.empty()) fail(peek().line, "missing value for " + std::string(ctx));
    size_t srcEnd = static_cast<size_t>(peek().val.data() - text_.data());
    // The source text is kept for messages. It begins at the declaration, if there is one, and
    // loses its trailing blanks.
    p->src = std::string(text_.substr(srcBegin, srcEnd > srcBegin ? srcEnd - srcBegin : 0));
    while (!p->src.empty() && IsSpace(p->src.back())) p->src.pop_back();
    // Declared names become visible after the pipeline that sets them.
    for (const Token* v : declToks) {
      if (p->assign) {
        // Assigning needs a variable already in scope and reuses its slot.
        p->decl.push_back(lookupVar(*v));
      } else {
        if (v->val == "$") fail(v->line, "cannot declare $");
        // The slot is the length before the name is added. Because this comes after the commands,
        // the right side of $x := $x still means the outer $x, and declaring a name again gives it
        // a new slot.
        p->decl.push_back(static_cast<int>(vars_.size()));
        vars_.emplace_back(v->val);
      }
    }
    return p;
  }

  Command parseCommand(const char* ctx) {
    Command c;
    size_t begin = static_cast<size_t>(peek().val.data() - text_.data());
    for (;;) {
      skipSpace();
      const Token& t = peek();
      if (t.type == Tok::Right || t.type == Tok::RParen || t.type == Tok::Pipe) break;
      c.args.push_back(parseOperand(ctx));
      const Token& after = peek();
      // Operands must be parted by blanks. In "{{.B} }}" the token after .B is a lone brace, which
      // is neither a blank nor an end, so it is reported below.
      if (after.type == Tok::Space) continue;
      if (after.type == Tok::Right || after.type == Tok::RParen || after.type == Tok::Pipe) break;
      fail(after.line, "unexpected " + describe(after) + " in operand");
    }
    if (c.args.empty()) fail(peek().line, "empty command");
    size_t end = static_cast<size_t>(peek().val.data() - text_.data());
    // Execution errors quote a command's text, as in <index .Items 5>.
    c.src = std::string(text_.substr(begin, end - begin));
    while (!c.src.empty() && IsSpace(c.src.back())) c.src.pop_back();
    const Arg& first = c.args.front();
    if (first.kind != Arg::Kind::Func && c.args.size() > 1) {
      fail(peek().line, "can't give argument to non-function " + c.src.substr(0, c.src.find(' ')));
    }
    if (first.kind == Arg::Kind::Nil) fail(peek().line, "nil is not a command");
    return c;
  }

  Arg parseOperand(const char* ctx) {
    const Token& t = next();
    Arg a;
    switch (t.type) {
      case Tok::Ident: {
        a.kind = Arg::Kind::Func;
        a.name = std::string(t.val);
        // The table is asked before the built-ins, so an entry with a built-in's name takes its
        // place.
        auto it = funcs_.find(t.val);
        if (it != funcs_.end()) {
          // Points at the table's entry and makes no copy.
          a.func = &it->second;
        } else {
          for (const auto& b : kBuiltins) {
            if (t.val == b.name) a.builtin = b.b;
          }
          if (a.builtin == Builtin::None) fail(t.line, "function " + Quote(t.val) + " not defined");
        }
        break;
      }
      case Tok::Dot:
        a.kind = Arg::Kind::Dot;
        break;
      case Tok::Nil:
        a.kind = Arg::Kind::Nil;
        break;
      case Tok::Bool:
        a.kind = Arg::Kind::Literal;
        a.literal = Value(t.val == "true");
        break;
      case Tok::Number:
        a.kind = Arg::Kind::Literal;
        if (!parseNumber(t.val, a.literal)) fail(t.line, "illegal number syntax: " + Quote(t.val));
        break;
      case Tok::Char: {
        std::string s;
        // Stays -1 when the escapes are bad and when the bytes are not one character, so a single
        // check covers both.
        int64_t r = -1;
        if (unquote(t.val, s)) r = decodeRune(s);
        if (r < 0) fail(t.line, "malformed character constant: " + std::string(t.val));
        a.kind = Arg::Kind::Literal;
        a.literal = Value(r);
        break;
      }
      case Tok::String: {
        std::string s;
        if (!unquote(t.val, s)) fail(t.line, "bad quoted string " + describe(t));
        a.kind = Arg::Kind::Literal;
        a.literal = Value(std::move(s));
        break;
      }
      case Tok::RawString:
        a.kind = Arg::Kind::Literal;
        a.literal = Value(t.val.substr(1, t.val.size() - 2));
        break;
      case Tok::Var:
        a.kind = Arg::Kind::Variable;
        a.name = std::string(t.val);
        a.slot = lookupVar(t);
        break;
      case Tok::Field:
        a.kind = Arg::Kind::Field;
        // The name is stored without its dot.
        a.chain.emplace_back(t.val.substr(1));
        break;
      case Tok::LParen:
        a.kind = Arg::Kind::Pipe;
        // The inner pipeline stops in front of the ")" and leaves it for the next line to take.
        a.pipe = parsePipeline("parenthesized pipeline", Tok::RParen, Tok::Eof);
        next();
        break;
      default:
        fail(t.line, "unexpected " + describe(t) + " in " + ctx);
    }
    // Only fields that follow directly belong to the operand. A blank comes as a Space token and
    // ends the chain, so ".A .B" is two operands and .A.B is one.
    while (peek().type == Tok::Field) {
      const Token& f = next();
      // Functions, literals and nil take no fields; the result of a call needs parentheses first,
      // as in (index .Items 1).Question.
      if (a.kind != Arg::Kind::Field && a.kind != Arg::Kind::Variable &&
          a.kind != Arg::Kind::Pipe && a.kind != Arg::Kind::Dot) {
        fail(f.line, "unexpected " + describe(f) + " in operand");
      }
      if (a.kind == Arg::Kind::Dot) a.kind = Arg::Kind::Field;
      a.chain.emplace_back(f.val.substr(1));
    }
    if (!a.chain.empty()) {
      // One hint for each name of the chain, under the same index, all starting at 0. The chain
      // must not grow after this.
      a.hints = std::make_unique<std::atomic<uint64_t>[]>(a.chain.size());
      for (size_t i = 0; i < a.chain.size(); ++i) a.hints[i].store(0, std::memory_order_relaxed);
    }
    return a;
  }

  std::string_view file_;
  std::string_view text_;
  // Held by reference and pointed into by the operands, not copied.
  const FuncMap& funcs_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  Tree* cur_ = nullptr;
  // The variables in scope, outermost first; a position here is the slot written into the tree.
  std::vector<std::string> vars_;
  std::map<std::string, std::shared_ptr<Tree>> defs_;
  // The names of defs_ in the order they were first defined, because the map sorts them.
  std::vector<std::string> order_;
  int depth_ = 0;
  core::Error err_;
};

// Blank text alone counts as empty. Any other node, even one that prints nothing, makes the list
// count as content; a comment does not, since it leaves no token.
bool emptyList(const NodeList& l) {
  for (const auto& n : l) {
    if (n->kind != Node::Kind::Text) return false;
    for (char c : n->text) {
      if (!IsSpace(c)) return false;
    }
  }
  return true;
}

}  // namespace

bool IsEmpty(const Tree& t) { return emptyList(t.root); }

core::Error ParseText(std::string_view file, std::string_view text, const FuncMap& funcs,
                      std::vector<std::shared_ptr<Tree>>& out) {
  Parser p(file, text, funcs);
  return p.Run(out);
}

// Escapes quotes and backslashes and writes a newline as \n, which keeps a message on one line.
// Other bytes pass unchanged.
std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    if (c == '\n') {
      r += "\\n";
      continue;
    }
    r += c;
  }
  r += '"';
  return r;
}

}  // namespace veldrin::tmpl::internal
