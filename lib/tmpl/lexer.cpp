// The lexer of templates; see lexer.hpp.
#include "lib/tmpl/lexer.hpp"

namespace veldrin::tmpl::internal {
namespace {

// Cuts template text into tokens in one forward pass. Run takes the text up to the next "{{" and
// hands over to lexAction, which emits tokens up to the closing delimiter and reports where text
// resumes and whether its leading blanks are to be dropped. Both advance line_, the number of the
// line reached so far; whatever steps over a newline has to add it there, or later tokens and
// errors name the wrong line.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class Lexer {
 public:
  Lexer(std::string_view text) : s_(text) {}

  // Tokenises the whole text; on error returns false with msg/line set.
  bool Run(std::vector<Token>& out, std::string& msg, int& errLine) {
    out_ = &out;
    size_t pos = 0;
    bool trimNext = false;
    while (pos <= s_.size()) {
      size_t k = s_.find("{{", pos);
      size_t textEnd = k == std::string_view::npos ? s_.size() : k;
      std::string_view text = s_.substr(pos, textEnd - pos);
      // Taken before line_ moves on, because a token carries the line it starts on and not the one
      // it ends on.
      int textLine = line_;
      line_ += countLines(text);
      if (trimNext) {
        size_t b = 0;
        while (b < text.size() && IsSpace(text[b])) ++b;
        // Dropped newlines still move the start: after " -}}" and two line breaks, the token lies
        // two lines further down.
        textLine += countLines(text.substr(0, b));
        text.remove_prefix(b);
        trimNext = false;
      }
      // The dash trims only when a blank follows it; otherwise it belongs to the action, so {{-7}}
      // is the number -7.
      bool trimLeft = k != std::string_view::npos && k + 3 < s_.size() && s_[k + 2] == '-' &&
                      IsSpace(s_[k + 3]);
      if (trimLeft) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) out.push_back({Tok::Text, text, textLine});
      if (k == std::string_view::npos) break;
      size_t p = k + 2 + (trimLeft ? 2 : 0);
      // The one blank skipped together with the dash may itself be a newline.
      if (trimLeft) line_ += countLines(s_.substr(k + 3, 1));
      // A comment fills the whole action.
      if (s_.substr(p, 2) == "/*") {
        size_t end = s_.find("*/", p + 2);
        if (end == std::string_view::npos) return fail("unclosed comment", msg, errLine);
        line_ += countLines(s_.substr(p, end - p));
        size_t after = end + 2;
        if (s_.substr(after, 4) == " -}}") {
          trimNext = true;
          after += 4;
        } else if (s_.substr(after, 2) == "}}") {
          after += 2;
        } else {
          return fail("comment ends before closing delimiter", msg, errLine);
        }
        pos = after;
        continue;
      }
      out.push_back({Tok::Left, s_.substr(k, 2), line_});
      size_t next = 0;
      if (!lexAction(p, next, trimNext, msg, errLine)) return false;
      pos = next;
    }
    // Views the empty end of the text rather than nothing, because the parser computes source
    // offsets from token addresses.
    out.push_back({Tok::Eof, s_.substr(s_.size()), line_});
    return true;
  }

 private:
  bool fail(std::string m, std::string& msg, int& errLine) {
    msg = std::move(m);
    errLine = line_;
    return false;
  }

  void emit(Tok t, size_t b, size_t e) { out_->push_back({t, s_.substr(b, e - b), line_}); }

  // Emits the tokens of one action from `i` on and sets `next` behind its closing delimiter.
  // `trimNext` is only ever set here; Run clears it once it has been applied.
  bool lexAction(size_t i, size_t& next, bool& trimNext, std::string& msg, int& errLine) {
    int parens = 0;
    for (;;) {
      if (i >= s_.size()) return fail("unclosed action", msg, errLine);
      char c = s_[i];
      if (s_.compare(i, 2, "}}") == 0) {
        // An action cannot end inside parentheses, so the parser gets them balanced within each
        // action.
        if (parens > 0) return fail("unclosed left paren", msg, errLine);
        emit(Tok::Right, i, i + 2);
        next = i + 2;
        return true;
      }
      if (IsSpace(c)) {
        size_t j = i;
        while (j < s_.size() && IsSpace(s_[j])) ++j;
        // The trimming delimiter is looked for only after a blank. With no blank before it, the
        // dash is not part of a delimiter.
        if (s_.compare(j, 3, "-}}") == 0) {
          if (parens > 0) return fail("unclosed left paren", msg, errLine);
          line_ += countLines(s_.substr(i, j - i));
          emit(Tok::Right, j, j + 3);
          next = j + 3;
          trimNext = true;
          return true;
        }
        emit(Tok::Space, i, j);
        // Counted after the token is emitted, so a Space token has the line it begins on.
        line_ += countLines(s_.substr(i, j - i));
        i = j;
        continue;
      }
      size_t j = i + 1;
      switch (c) {
        case '|':
          emit(Tok::Pipe, i, j);
          break;
        case ',':
          emit(Tok::Comma, i, j);
          break;
        case '(':
          ++parens;
          emit(Tok::LParen, i, j);
          break;
        case ')':
          if (--parens < 0) return fail("unexpected right paren", msg, errLine);
          emit(Tok::RParen, i, j);
          break;
        case '=':
          emit(Tok::Assign, i, j);
          break;
        case ':':
          if (j >= s_.size() || s_[j] != '=') return fail("expected :=", msg, errLine);
          ++j;
          emit(Tok::Declare, i, j);
          break;
        case '"':
        case '\'': {
          while (j < s_.size() && s_[j] != c) {
            // A backslash takes the next character with it, so in "a\"b" the middle quote does not
            // close the literal. A newline ends the scan even behind a backslash.
            if (s_[j] == '\\') ++j;
            if (j < s_.size() && s_[j] == '\n') break;
            ++j;
          }
          if (j >= s_.size() || s_[j] != c) {
            return fail(c == '"' ? "unterminated quoted string" : "unterminated character constant",
                        msg, errLine);
          }
          ++j;
          emit(c == '"' ? Tok::String : Tok::Char, i, j);
          break;
        }
        case '`': {
          // Nothing is an escape here, and newlines are allowed, which is why only this literal
          // adds to line_.
          size_t e = s_.find('`', j);
          if (e == std::string_view::npos)
            return fail("unterminated raw quoted string", msg, errLine);
          j = e + 1;
          emit(Tok::RawString, i, j);
          line_ += countLines(s_.substr(i, j - i));
          break;
        }
        case '$':
          while (j < s_.size() && isAlnum(s_[j])) ++j;
          // "$" with no name after it is a valid token too.
          emit(Tok::Var, i, j);
          break;
        case '.':
          // A dot starts a number (.5), a field (.Name) or stands alone, decided by the one
          // character after it.
          if (j < s_.size() && isDigit(s_[j])) {
            j = scanNumber(i);
            emit(Tok::Number, i, j);
          } else if (j < s_.size() && isAlpha(s_[j])) {
            while (j < s_.size() && isAlnum(s_[j])) ++j;
            emit(Tok::Field, i, j);
          } else {
            emit(Tok::Dot, i, j);
          }
          break;
        default:
          if (isDigit(c) ||
              ((c == '-' || c == '+') && j < s_.size() && (isDigit(s_[j]) || s_[j] == '.'))) {
            // A sign counts only as part of a number; there is no minus operator.
            j = scanNumber(i);
            emit(Tok::Number, i, j);
          } else if (isAlpha(c)) {
            while (j < s_.size() && isAlnum(s_[j])) ++j;
            emit(keyword(s_.substr(i, j - i)), i, j);
          } else {
            // Leave the verdict to the parser, which knows what it expected.
            while (j < s_.size() && (static_cast<unsigned char>(s_[j]) & 0xC0) == 0x80) ++j;
            emit(Tok::Bad, i, j);
          }
      }
      i = j;
    }
  }

  // Takes the whole run of letters, digits, underscores and dots, valid or not, so that 3x reaches
  // the parser in one piece and is reported whole. Returns the position behind the run.
  size_t scanNumber(size_t i) {
    size_t j = i;
    if (s_[j] == '+' || s_[j] == '-') ++j;
    bool hex = s_.compare(j, 2, "0x") == 0 || s_.compare(j, 2, "0X") == 0;
    while (j < s_.size()) {
      char c = s_[j];
      if (isAlnum(c) || c == '.') {
        ++j;
        // A sign may follow an exponent letter. In hexadecimal "e" is a digit, so 0x1e+2 ends
        // before the plus.
        if (((c == 'e' || c == 'E') && !hex) || ((c == 'p' || c == 'P') && hex)) {
          if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
        }
        continue;
      }
      break;
    }
    return j;
  }

  static Tok keyword(std::string_view w) {
    static const struct {
      const char* w;
      Tok t;
    } kw[] = {{"define", Tok::Define}, {"template", Tok::Template},
              {"block", Tok::Block},   {"if", Tok::If},
              {"else", Tok::Else},     {"end", Tok::End},
              {"range", Tok::Range},   {"with", Tok::With},
              {"true", Tok::Bool},     {"false", Tok::Bool},
              {"nil", Tok::Nil}};
    for (const auto& k : kw) {
      if (w == k.w) return k.t;
    }
    return Tok::Ident;
  }

  std::string_view s_;
  int line_ = 1;
  std::vector<Token>* out_ = nullptr;
};

}  // namespace

bool Lex(std::string_view text, std::vector<Token>& out, std::string& msg, int& errLine) {
  Lexer lx(text);
  return lx.Run(out, msg, errLine);
}

}  // namespace veldrin::tmpl::internal
