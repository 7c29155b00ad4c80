// The lexer of templates (internal): one file's text as a list of tokens.
//
// Text outside actions becomes Text tokens, with the white space that "{{- "
// and " -}}" trim already removed (a Text token is never empty); comments
// ({{/* ... */}}, filling their whole action) leave no token. Inside an
// action every run of blanks is one Space token; quoted literals and numbers
// are only delimited here (the parser decodes them); a byte that can start
// no token is a Bad token, with the continuation bytes after it, for the
// parser to report against what it expected. Tokens view the text, which
// must outlive them, and carry the line they start on. The list ends with
// Eof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::tmpl::internal {

enum class Tok : uint8_t {
  Text,
  Left,
  Right,
  Space,
  Ident,
  Field,
  Var,
  String,
  RawString,
  Char,
  Number,
  Bool,
  Nil,
  Dot,
  LParen,
  RParen,
  Pipe,
  Declare,
  Assign,
  Comma,
  Bad,
  // keywords
  Define,
  Template,
  Block,
  If,
  Else,
  End,
  Range,
  With,
  Eof,
};

struct Token {
  Tok type;
  std::string_view val;
  int line;
};

// The blanks of template text and actions: space, tab, CR, LF.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Tokenises the whole of `text` into `out`. On a lexical error (an unclosed
// action, comment or parenthesis, an unterminated literal, a stray ")" or
// ":") returns false with `msg` and `errLine` set.
bool Lex(std::string_view text, std::vector<Token>& out, std::string& msg, int& errLine);

}  // namespace veldrin::tmpl::internal
