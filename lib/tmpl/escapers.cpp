/*
 * Turns inserted values into text for one place of a page, by two routes: Escape picks a text
 * escaper by its Esc, and JsValue writes a Value as a script literal. HTML and script escaping
 * share byTable, which looks each byte up in one of four tables that are filled at static
 * initialisation and only read afterwards; URLs and styles have their own byte tests. Most
 * escapers first scan for a byte that needs work and write to `out` only once they find one.
 * ClassifyAttr and IsScriptType are lookups on names, and nameFilter relies on ClassifyAttr. No
 * call leaves state behind for the next.
 */
#include "lib/tmpl/escapers.hpp"

#include <array>
#include <cmath>

namespace veldrin::tmpl::internal {
namespace {

using Table = std::array<std::string_view, 256>;

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// An empty entry means that the byte passes as it is. `nospace` adds white space, which would end
// an unquoted attribute value, and also '=' and the backtick: `a b` becomes `a&#32;b`.
Table htmlTable(bool nospace) {
  Table t{};
  // These three bytes are U+FFFD, the replacement character, in UTF-8; NUL is not valid in HTML
  // text, not even as a numeric reference.
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

// Script string escapes. Quotes of every kind, angle brackets, ampersand and
// plus are written as \u escapes so the result is inert inside HTML and
// inside any kind of script string; '$' and the backtick so that a value can
// never open a template-literal substitution.
Table jsTable(bool regexp) {
  // Indexed by the control byte itself, so the order and the count of 32 must stay. The table
  // keeps views of these literals, which live as long as the program.
  static const char* const ctl[] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  Table t{};
  for (int i = 0; i < 32; ++i) t[static_cast<size_t>(i)] = ctl[i];
  t['"'] = "\\u0022";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  // An escaped slash still reads as a slash in a string, and in a regular expression it does not
  // end the literal.
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['\\'] = "\\\\";
  t['`'] = "\\u0060";
  t['$'] = "\\u0024";
  t[0x7f] = "\\u007f";
  // Pattern operators get a backslash so that a value matches only its own text: `a.b` becomes
  // `a\.b`.
  if (regexp) {
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['+'] = "\\u002b";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  } else {
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  return t;
}

// A table plus a flag per byte, so that the scan for work is one load.
struct EscTable {
  Table repl;
  std::array<uint8_t, 256> flag{};
  EscTable(Table t, bool js) : repl(t) {
    for (size_t i = 0; i < 256; ++i) flag[i] = !repl[i].empty();
    // The replacement for 0xE2 stays empty while its flag is set; byTable recognises this pairing
    // and then looks at the two bytes that follow.
    if (js) flag[0xE2] = 1;  // may start U+2028 or U+2029
  }
};

// Built during static initialisation, so static initialisers in other source files must not count
// on them. firstFlagged knows kHtml by its address: a copy would give the same results but lose
// the block scan.
const EscTable kHtml(htmlTable(false), false);
const EscTable kHtmlNospace(htmlTable(true), false);
const EscTable kJs(jsTable(false), true);
const EscTable kJsRegexp(jsTable(true), true);

// Whether the HTML table (kHtml) escapes `c`.
inline unsigned char htmlSpecial(unsigned char c) {
  return (c == 0) | (c == '"') | (c == '&') | (c == '\'') | (c == '+') | (c == '<') | (c == '>');
}

// The index of the first byte that `t` escapes, or in.size(). Most texts hold
// none: for the HTML table whole blocks of 16 bytes are checked with no
// branch inside a block (a loop the compiler vectorises), the rest byte by
// byte through the table.
size_t firstFlagged(const EscTable& t, const unsigned char* p, size_t n) {
  size_t i = 0;
  if (&t == &kHtml) {
    for (; i + 16 <= n; i += 16) {
      unsigned char any = 0;
      for (size_t k = 0; k < 16; ++k) any |= htmlSpecial(p[i + k]);
      // Some byte of this block is special; `i` stays at the block's start and the table loop
      // below finds which one.
      if (any) break;
    }
  }
  while (i < n && !t.flag[p[i]]) ++i;
  return i;
}

// Escapes by table; U+2028 and U+2029 are escaped too in script tables, as
// they end lines in older script engines.
std::string_view byTable(const EscTable& t, std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = firstFlagged(t, p, n);
  if (i == n) return in;
  size_t start = out.size();
  // Leaves room for growth by a quarter plus 16 bytes, so 100 bytes of input reserve 141; longer
  // results just make the string grow again.
  out.reserve(start + n + n / 4 + 16);
  // `written` is the index after the last input byte already copied or replaced. Unchanged runs
  // are appended in one piece when a replacement or the end is reached. For `a<b` in HTML, `a` and
  // `&lt;` are appended, `written` becomes 2, and the last append adds `b`.
  size_t written = 0;
  for (; i < n; ++i) {
    unsigned char c = p[i];
    if (!t.flag[c]) continue;
    std::string_view r = t.repl[c];
    if (r.empty()) {  // 0xE2 in a script table
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9. Another character that starts with E2,
      // such as the euro sign (E2 82 AC), stays in the pending run and is copied unchanged.
      if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(in.data() + written, i - written);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        // Stops on the last byte of the sequence; the loop's own increment then moves past it.
        i += 2;
        written = i + 1;
      }
      continue;
    }
    out.append(in.data() + written, i - written);
    out.append(r);
    written = i + 1;
  }
  out.append(in.data() + written, n - written);
  return std::string_view(out).substr(start);
}

// Appends `in` escaped by `t`.
void appendEscaped(const EscTable& t, std::string_view in, std::string& out) {
  size_t before = out.size();
  std::string_view r = byTable(t, in, out);
  // byTable appends at least one byte once it has met a flagged one, so an unchanged size means
  // that the result is `in` itself and still has to be copied.
  if (out.size() == before) out.append(r);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void percent(unsigned char c, std::string& out) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// Percent-encodes what cannot stand in a URL as it is; reserved characters
// and valid %XX sequences are kept, so an already encoded URL is unchanged.
std::string_view urlNormalize(std::string_view in, std::string& out) {
  auto keep = [&](size_t i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (isUnreserved(c)) return true;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        return true;
      case '%':
        // A '%' stays only before two hex digits: `%20` is kept, while `50%` becomes `50%25`.
        return i + 2 < in.size() + 0 && isHex(in[i + 1]) && isHex(in[i + 2]);
      default:
        // Quotes and parentheses land here and are encoded, although a URL may hold some of them;
        // left raw they could end an attribute value or a url() in a style.
        return false;
    }
  };
  size_t i = 0;
  while (i < in.size() && keep(i)) ++i;
  if (i == in.size()) return in;
  size_t start = out.size();
  out.append(in.substr(0, i));
  for (; i < in.size(); ++i) {
    if (keep(i)) {
      out += in[i];
    } else {
      percent(static_cast<unsigned char>(in[i]), out);
    }
  }
  return std::string_view(out).substr(start);
}

// Only `a` is folded, so `lower` must already be lower case. The folding covers ASCII and does not
// depend on the locale.
bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// True when `url` is relative or uses http, https or mailto.
bool safeScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  // A colon after a slash, question mark or hash belongs to the path, query or fragment. `/a:b` is
  // therefore relative, while `javascript:x` goes on to the scheme test and fails it.
  if (url.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  return equalsLower(scheme, "http") || equalsLower(scheme, "https") ||
         equalsLower(scheme, "mailto");
}

constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

// Splits at commas and takes each piece as white space, URL and descriptor. `a.png 1x,
// javascript:b 2x` gives `a.png 1x, #ZgotmplZ`: a refused candidate loses its descriptor too, but
// the others survive.
std::string_view srcset(std::string_view in, std::string& out) {
  size_t begin = out.size();
  std::string tmp;
  size_t start = 0;
  for (;;) {
    size_t comma = in.find(',', start);
    std::string_view cand =
        in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = 0;
    while (b < cand.size() && (cand[b] == ' ' || cand[b] == '\t' || cand[b] == '\n' ||
                               cand[b] == '\f' || cand[b] == '\r')) {
      ++b;
    }
    out.append(cand.substr(0, b));
    cand.remove_prefix(b);
    size_t e = cand.find_first_of(" \t\n\f\r");
    std::string_view url = cand.substr(0, e);
    std::string_view desc = e == std::string_view::npos ? std::string_view{} : cand.substr(e);
    bool descOk = true;
    for (char c : desc) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) {
        descOk = false;
      }
    }
    if (!descOk || !safeScheme(url)) {
      out.append(kUnsafeUrl);
    } else {
      // urlNormalize gets its own buffer because its result is appended here; had it written to
      // `out`, the URL would appear twice whenever it needed encoding.
      tmp.clear();
      out.append(urlNormalize(url, tmp));
      out.append(desc);
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return std::string_view(out).substr(begin);
}

// Passes or refuses the value as a whole and never rewrites it, so it needs no output buffer. One
// byte outside the list is enough for the marker.
std::string_view cssValue(std::string_view in) {
  std::string letters;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '#' || c == '%' || c == '-' || c == '.' || c == ',' || c == '!' ||
              c == '_' || c >= 0x80;
    if (!ok) return kUnsafe;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // Gathering only letters and digits, in lower case, keeps punctuation from splitting the words
    // searched for below: `-moz-binding` is gathered as `mozbinding`.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) letters += static_cast<char>(c);
  }
  if (letters.find("expression") != std::string::npos ||
      letters.find("mozbinding") != std::string::npos) {
    return kUnsafe;
  }
  return in;
}

// Writes a special byte as a backslash and its hex code: a double quote (0x22) becomes `\22`. NUL
// becomes `\fffd`, since CSS does not accept code point zero in an escape.
std::string_view cssString(std::string_view in, std::string& out) {
  auto special = [](unsigned char c) {
    switch (c) {
      case '"':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '+':
      case '/':
      case ':':
      case ';':
      case '<':
      case '>':
      case '\\':
      case '{':
      case '}':
      case 0x7f:
        return true;
      default:
        return c < 0x20;
    }
  };
  size_t i = 0;
  while (i < in.size() && !special(static_cast<unsigned char>(in[i]))) ++i;
  if (i == in.size()) return in;
  size_t start = out.size();
  out.append(in.substr(0, i));
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!special(c)) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == 0) {
      out += "\\fffd";
    } else {
      out += '\\';
      // Below 16 one digit is enough, so a newline gives `\a`. CSS reads up to six hex digits, so
      // such a short escape needs the separator below when more could follow.
      if (c >= 16) out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    // A following hex digit or space would be read as part of the escape.
    if (i + 1 < in.size() && (isHex(in[i + 1]) || in[i + 1] == ' ')) out += ' ';
  }
  return std::string_view(out).substr(start);
}

// The chain for the attribute's value is fixed before this name is known, so only a name that
// ClassifyAttr holds to be ordinary may pass: `title` does, `onclick` and `href` give the marker,
// and so does an empty name.
std::string_view nameFilter(std::string_view in) {
  if (in.empty()) return kUnsafe;
  for (char c : in) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return kUnsafe;
    }
  }
  if (ClassifyAttr(in) != AttrKind::None) return kUnsafe;
  return in;
}

void appendJs(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      AppendText(v, out);
      return;
    case Value::Kind::Float:
      // Numbers read the same in script as in text, except the infinities.
      if (std::isinf(v.AsFloat())) {
        out += v.AsFloat() > 0 ? "Infinity" : "-Infinity";
        return;
      }
      AppendText(v, out);
      return;
    case Value::Kind::Text:
      out += '"';
      appendEscaped(kJs, v.AsText(), out);
      out += '"';
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        appendJs(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map:
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      auto member = [&](std::string_view k, const Value& e) {
        if (!first) out += ',';
        first = false;
        out += '"';
        appendEscaped(kJs, k, out);
        out += "\":";
        appendJs(e, out);
      };
      if (v.kind() == Value::Kind::Map) {
        for (const auto& [k, e] : v.AsMap().Entries()) member(k, e);
      } else {
        const auto& r = v.AsRecord();
        // Fields() and Values() run in parallel: index i in one names the value at index i in the
        // other.
        for (size_t i = 0; i < r.Values().size(); ++i) member(r.Type().Fields()[i], r.Values()[i]);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Works on a lower-case copy and strips a namespace prefix, then `data-`, so `svg:href` and
// `data-src` are judged as `href` and `src`. The tests for srcset and srcdoc must stay ahead of
// the substring search, which would call both Url.
AttrKind ClassifyAttr(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = n;
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    // `xmlns:x` declares a namespace, whose value is a URI, so here the prefix decides and not the
    // part after the colon.
    if (s.substr(0, colon) == "xmlns") return AttrKind::Url;
    s.remove_prefix(colon + 1);
  }
  if (s.substr(0, 5) == "data-") s.remove_prefix(5);
  if (s.substr(0, 2) == "on") return AttrKind::Script;
  if (s == "style") return AttrKind::Style;
  if (s == "srcset") return AttrKind::Srcset;
  if (s == "srcdoc") return AttrKind::HtmlDoc;
  static const std::string_view urls[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "usemap", "xmlns",    "ping"};
  for (auto u : urls) {
    if (s == u) return AttrKind::Url;
  }
  if (s.find("src") != std::string_view::npos || s.find("uri") != std::string_view::npos ||
      s.find("url") != std::string_view::npos) {
    return AttrKind::Url;
  }
  return AttrKind::None;
}

// Parameters, white space and case are dropped before the comparison: `Text/JavaScript;
// charset=utf-8` is looked up as `text/javascript`. An empty type counts as script, as it does in
// HTML.
bool IsScriptType(std::string_view mime) {
  std::string m;
  for (char c : mime.substr(0, mime.find(';'))) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    m += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static const std::string_view types[] = {
      "",
      "module",
      "text/javascript",
      "text/ecmascript",
      "text/jscript",
      "text/livescript",
      "text/x-javascript",
      "text/x-ecmascript",
      "application/javascript",
      "application/ecmascript",
      "application/x-javascript",
      "application/x-ecmascript",
      "application/json",
      "application/ld+json",
      "importmap",
  };
  for (auto t : types) {
    if (m == t) return true;
  }
  return false;
}

// The result may view `in`, a constant or `out`, so it must be used before `out` changes again.
std::string_view Escape(Esc e, std::string_view in, std::string& out) {
  switch (e) {
    case Esc::Html:
      return byTable(kHtml, in, out);
    case Esc::HtmlNospace:
      return byTable(kHtmlNospace, in, out);
    case Esc::Comment:
      return {};
    case Esc::NameFilter:
      return nameFilter(in);
    case Esc::UrlFilter:
      return safeScheme(in) ? in : kUnsafeUrl;
    case Esc::UrlNormalize:
      return urlNormalize(in, out);
    case Esc::UrlQuery: {
      size_t i = 0;
      while (i < in.size() && isUnreserved(static_cast<unsigned char>(in[i]))) ++i;
      if (i == in.size()) return in;
      size_t start = out.size();
      // Spaces become %20 here, since '+' stands for a space only in form data.
      QueryEscape(in, out, false);
      return std::string_view(out).substr(start);
    }
    case Esc::Srcset:
      return srcset(in, out);
    case Esc::JsVal:
    case Esc::JsStr:
    case Esc::JsTmpl:
      return byTable(kJs, in, out);
    case Esc::JsRegexp:
      // In script, `//` with nothing between starts a comment, so an empty pattern has to be
      // written out as an empty group.
      if (in.empty()) return "(?:)";
      return byTable(kJsRegexp, in, out);
    case Esc::CssVal:
      return cssValue(in);
    case Esc::CssStr:
      return cssString(in, out);
  }
  return in;
}

std::string_view JsValue(const Value& v, std::string& out) {
  size_t start = out.size();
  // A leading space keeps "x-{{.N}}" with a negative N from reading as "--".
  if ((v.kind() == Value::Kind::Int && v.AsInt() < 0) ||
      (v.kind() == Value::Kind::Float && std::signbit(v.AsFloat()))) {
    // signbit also catches negative zero, which a test for `< 0` would miss.
    out += ' ';
  }
  appendJs(v, out);
  return std::string_view(out).substr(start);
}

void QueryEscape(std::string_view in, std::string& out, bool spaceAsPlus) {
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      percent(c, out);
    }
  }
}

}  // namespace veldrin::tmpl::internal
