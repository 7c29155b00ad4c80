// Words: what changed between two texts, word by word, for showing two
// versions side by side.
//
// A text is cut into tokens: each run of white space (space, tab, CR, LF,
// FF, VT) and each run of anything else is one token, so that a change
// inside a word marks the whole word and the texts' spacing is kept.
// Words(a, b) returns a's and b's tokens in order as pieces: kSame for a
// token both keep, kRemoved for one only `a` has, kAdded for one only `b`
// has; the kSame and kRemoved pieces joined give `a` back, the kSame and
// kAdded ones `b`. Neighbouring pieces of one kind are merged, and white
// space that both keep between two changes counts as changed, so that a
// rewritten phrase reads as one removal and one addition. Between two kept
// tokens, what was removed comes before what was added.
//
// The common start and end are taken off first; the middle is compared by
// Myers' algorithm (the fewest tokens removed and added). Its work grows
// with the middle's length times the number of changes, so it is bounded:
// past kMaxWork steps (or kMaxEdits changes), the middle is shown as all of
// `a`'s removed and all of `b`'s added. The pieces view `a` and `b`.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace veldrin::diff {

enum class Op { kSame, kRemoved, kAdded };

struct Piece {
  Op op;
  std::string_view text;
  bool operator==(const Piece&) const = default;
};

inline constexpr size_t kMaxEdits = 1000;
// About 20 ms of one core: the diff runs on the page's event loop.
inline constexpr size_t kMaxWork = 4'000'000;

std::vector<Piece> Words(std::string_view a, std::string_view b);

}  // namespace veldrin::diff
