/*
 * Keeps the whole word file as one string and finds words by binary search over the offsets of its
 * lines. Parse checks every line and the order of the words, and the later lookups rely on both.
 * Find, Synonyms and For share one path: the word as it stands first, then its endings taken off
 * until a listed form turns up. The views that Find and Synonyms return point into that string, so
 * they must not outlive the lexicon.
 */
#include "cmd/answer/lexicon.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace veldrin::answer {

namespace {

// Regular inflections, tried in this order on a word not listed as it
// stands: the ending, and what replaces it (WordNet's own rules for nouns,
// verbs and adjectives).
struct Ending {
  std::string_view suffix, replacement;
};
// The order decides: the first ending that gives a listed word wins. "copies" is tried as "copie"
// before "ies" makes it "copy".
constexpr Ending kEndings[] = {
    {"s", ""},      {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"},
    {"men", "man"}, {"ies", "y"}, {"es", "e"},  {"es", ""},   {"ed", "e"},    {"ed", ""},
    {"ing", "e"},   {"ing", ""},  {"er", ""},   {"est", ""},  {"er", "e"},    {"est", "e"},
};

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-';
}

}  // namespace

core::Result<Lexicon> Lexicon::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error::New("lexicon " + path + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::Error::New("lexicon " + path + ": cannot be read");
  auto lex = Parse(std::move(text));
  if (!lex.Ok()) return core::Error::New("lexicon " + path + ": " + lex.error().Message());
  return lex;
}

core::Result<Lexicon> Lexicon::Parse(std::string text) {
  Lexicon lex;
  lex.text_ = std::move(text);
  // Line offsets are kept in 32 bits, so a longer text could not be indexed.
  if (lex.text_.size() >= UINT32_MAX) return core::Error::New("file too large");
  size_t pos = 0;
  size_t line = 0;
  while (pos < lex.text_.size()) {
    line++;
    size_t end = lex.text_.find('\n', pos);
    if (end == std::string::npos) end = lex.text_.size();
    std::string_view l(lex.text_.data() + pos, end - pos);
    size_t tab = l.find('\t');
    // A tab at 0 means an empty word; a blank line has no tab and is refused too.
    if (tab == 0 || tab == std::string_view::npos) {
      return core::Error::New("line " + std::to_string(line) + ": a word, a tab and its synonyms");
    }
    // Stored before the order check because wordAt reads through lines_. An offset, unlike a
    // pointer, stays right when the Lexicon is moved.
    lex.lines_.push_back(static_cast<uint32_t>(pos));
    size_t n = lex.lines_.size();
    // The strict comparison refuses a repeated word as well as a misplaced one.
    if (n > 1 && !(lex.wordAt(n - 2) < lex.wordAt(n - 1))) {
      return core::Error::New("line " + std::to_string(line) + ": words out of order");
    }
    pos = end + 1;
  }
  return lex;
}

// Parse has made sure that each line has a tab, so the first one found belongs to this line.
std::string_view Lexicon::wordAt(size_t i) const {
  std::string_view rest(text_.data() + lines_[i], text_.size() - lines_[i]);
  return rest.substr(0, rest.find('\t'));
}

std::string_view Lexicon::synonymsAt(size_t i) const {
  std::string_view rest(text_.data() + lines_[i], text_.size() - lines_[i]);
  rest = rest.substr(rest.find('\t') + 1);
  // The last line may lack a line feed; find then gives npos and substr takes the rest.
  return rest.substr(0, rest.find('\n'));
}

int64_t Lexicon::lookup(std::string_view word) const {
  size_t lo = 0, hi = lines_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (wordAt(mid) < word) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo is now the first entry not below the word, which may be past the end or a different word.
  if (lo == lines_.size() || wordAt(lo) != word) return -1;
  return static_cast<int64_t>(lo);
}

int64_t Lexicon::entry(std::string_view word) const {
  if (word.empty()) return -1;
  if (int64_t i = lookup(word); i >= 0) return i;
  std::string base;
  for (const auto& e : kEndings) {
    // At least two bytes must remain before the ending, so "is" never becomes "i".
    if (word.size() <= e.suffix.size() + 1 || !word.ends_with(e.suffix)) continue;
    base.assign(word.substr(0, word.size() - e.suffix.size()));
    base += e.replacement;
    if (int64_t i = lookup(base); i >= 0) return i;
  }
  return -1;
}

std::vector<std::string_view> Lexicon::synonymsOf(size_t i) const {
  std::vector<std::string_view> out;
  std::string_view list = synonymsAt(i);
  while (!list.empty()) {
    size_t sp = list.find(' ');
    std::string_view s = list.substr(0, sp);
    if (!s.empty()) out.push_back(s);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return out;
}

std::string_view Lexicon::Find(std::string_view word) const {
  int64_t i = entry(word);
  return i < 0 ? std::string_view() : wordAt(i);
}

std::vector<std::string_view> Lexicon::Synonyms(std::string_view word) const {
  int64_t i = entry(word);
  return i < 0 ? std::vector<std::string_view>() : synonymsOf(i);
}

Lexicon::Hints Lexicon::For(std::string_view question) const {
  Hints h;
  std::string word;
  auto take = [&] {
    // A word of apostrophes and hyphens alone, or one seen before, adds nothing.
    bool letters =
        std::any_of(word.begin(), word.end(), [](char c) { return c != '\'' && c != '-'; });
    // Words are compared as typed, so "copy" and "copies" in one question both count.
    if (letters && std::find(h.words.begin(), h.words.end(), word) == h.words.end()) {
      if (int64_t i = entry(word); i >= 0) {
        for (std::string_view s : synonymsOf(i)) {
          bool derived = s.starts_with('+');
          if (derived) s.remove_prefix(1);
          if (s.empty()) continue;
          // The three lists grow together: one index describes one pair.
          h.synonym_of.push_back(word);
          h.synonyms.emplace_back(s);
          h.derived.push_back(derived);
        }
        // Added even when the entry has no synonyms, since the word itself is known.
        h.words.push_back(word);
      }
    }
    word.clear();
  };
  for (char c : question) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Bytes outside ASCII end a word: "café" gives "caf".
    if (wordByte(l)) {
      word += l;
    } else if (!word.empty()) {
      take();
    }
  }
  if (!word.empty()) take();
  return h;
}

std::string DefaultLexiconPath() {
  // With an error code, a failed read gives the fallback name instead of throwing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lexicon.txt";
  return (exe.parent_path() / "lexicon.txt").string();
}

}  // namespace veldrin::answer
