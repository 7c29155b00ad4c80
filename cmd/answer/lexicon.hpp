// Lexicon: the English words the answer service knows, each with its
// synonyms and derived forms, loaded once at start from a text file (one
// word a line, sorted by byte, then a tab and its synonyms separated by
// spaces, a derived form marked with a leading "+"; see
// scripts/lexicon/wordnet_synonyms.py, which writes it from WordNet).
//
// The search uses it in two ways:
//   - a word of the question that is an English word is never "corrected"
//     to a stored word that looks like it ("history" is not a misspelling of
//     "story", nor "police" of "policy");
//   - a word's synonyms are searched beside it, at a lower weight
//     ("pick" also finds "select"), and its derived forms at a lower one
//     still ("extension" also finds "extend").
// Words are looked up lower-cased (ASCII), as typed or with a regular
// inflection taken off ("plants" -> "plant", "scratching" -> "scratch",
// "copies" -> "copy"); irregular forms are lines of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"

namespace veldrin::answer {

class Lexicon {
 public:
  // The file at `path`, or an error naming the path and the line at fault
  // (a line without a tab, or lines out of order).
  static core::Result<Lexicon> Load(const std::string& path);
  // From the file's text (tests).
  static core::Result<Lexicon> Parse(std::string text);

  size_t Size() const { return lines_.size(); }

  // The form of `word` (lower-case ASCII) that the lexicon holds: the word
  // itself, else the word with a regular inflection taken off; empty when
  // it is no English word known here.
  std::string_view Find(std::string_view word) const;

  // The synonyms of the form Find returns, as the file lists them (derived
  // forms with their "+"); empty for a word unknown here or without any.
  std::vector<std::string_view> Synonyms(std::string_view word) const;

  // What the search statement takes for a question: its words (lower-cased
  // runs of ASCII letters, digits, apostrophes and hyphens) that are English
  // words, and for them each (word, synonym) pair, in the question's order,
  // each word once.
  struct Hints {
    std::vector<std::string> words;
    std::vector<std::string> synonym_of;  // the question's word ...
    std::vector<std::string> synonyms;    // ... one synonym of it, without a "+" ...
    std::vector<bool> derived;            // ... and whether that is a derived form
  };
  Hints For(std::string_view question) const;

 private:
  // The entry of exactly `word`, or -1.
  int64_t lookup(std::string_view word) const;
  // The entry of `word` as it stands or with a regular inflection taken
  // off, or -1.
  int64_t entry(std::string_view word) const;
  // The synonyms of entry `i`.
  std::vector<std::string_view> synonymsOf(size_t i) const;
  std::string_view wordAt(size_t i) const;
  std::string_view synonymsAt(size_t i) const;

  std::string text_;
  std::vector<uint32_t> lines_;  // the offset of each line, in word order
};

// lexicon.txt in the directory of the running executable (where the build
// writes it), or "lexicon.txt" when that directory cannot be read.
std::string DefaultLexiconPath();

}  // namespace veldrin::answer
