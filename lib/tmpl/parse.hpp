// The parse tree of templates, and the parser that builds it (internal).
//
// ParseText turns one file's text into trees: the file's own top-level
// content and one tree per {{define}} / {{block}}. Identifiers are resolved
// while parsing (a name that is neither a built-in nor in `funcs` is a parse
// error), and variables are resolved to slots of the executing frame, so
// execution never looks anything up by name except fields and keys. Trees
// are immutable once built and shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl::internal {

enum class Builtin : uint8_t {
  None,
  And,
  Or,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Len,
  Index,
  Print,
  Printf,
  Println,
  Urlquery,
};

struct Pipe;

// One operand of a command.
struct Arg {
  enum class Kind : uint8_t { Dot, Nil, Literal, Field, Variable, Func, Pipe };
  Kind kind = Kind::Dot;
  Value literal;                    // Literal
  int slot = 0;                     // Variable: index in the frame
  Builtin builtin = Builtin::None;  // Func
  const Func* func = nullptr;       // Func: a registered function
  std::string name;                 // Func or Variable: the name, for messages
  std::unique_ptr<Pipe> pipe;       // Pipe: a parenthesised pipeline
  std::vector<std::string> chain;   // field names applied after the operand
  // Per chain element, where the field was found in the last record read:
  // the record type's id (high 48 bits) and the field's index (low 16 bits),
  // in one word so that concurrent executions never see a mixed pair. A
  // stale hint only costs a lookup.
  std::unique_ptr<std::atomic<uint64_t>[]> hints;
};

struct Command {
  std::vector<Arg> args;
  std::string src;  // source text, for error messages
};

struct Pipe {
  int line = 0;
  bool assign = false;    // `$x = P` rather than `$x := P`
  std::vector<int> decl;  // slots declared or assigned
  std::vector<Command> cmds;
  std::string src;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template };
  Kind kind;
  int line = 0;
  int id = 0;                  // per tree and kind: text, action and template-call ids
  std::string text;            // Text: content; Template: callee name
  std::unique_ptr<Pipe> pipe;  // Action, If, Range, With, Template (may be null)
  NodeList list, elseList;     // If, Range, With
  explicit Node(Kind k) : kind(k) {}
};

struct Tree {
  std::string name;  // the template's name
  std::string file;  // the name of the parse it came from, for messages
  NodeList root;
  int texts = 0, actions = 0, calls = 0;
};

// `s` in double quotes for messages, with quotes, backslashes and line feeds
// escaped.
std::string Quote(std::string_view s);

// True when a tree has no content: only white space text and comments.
bool IsEmpty(const Tree& t);

// Parses `text` of the file named `file`. On success, `out` holds the file's
// top-level tree first, then one tree per definition in source order, with
// duplicates within the file already resolved.
core::Error ParseText(std::string_view file, std::string_view text, const FuncMap& funcs,
                      std::vector<std::shared_ptr<Tree>>& out);

}  // namespace veldrin::tmpl::internal
