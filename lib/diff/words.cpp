#include "lib/diff/words.hpp"

#include <algorithm>
#include <cstdint>

namespace veldrin::diff {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    bool sp = space(s[i]);
    size_t j = i + 1;
    while (j < s.size() && space(s[j]) == sp) j++;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Appends a piece, joined to the last one when it is of the same kind and
// continues it in the same text.
void add(std::vector<Piece>& out, Op op, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().op == op &&
      out.back().text.data() + out.back().text.size() == text.data()) {
    out.back().text =
        std::string_view(out.back().text.data(), out.back().text.size() + text.size());
    return;
  }
  out.push_back(Piece{op, text});
}

// The tokens a[from, to) as one view (they are contiguous in their text).
std::string_view span(const std::vector<std::string_view>& t, size_t from, size_t to) {
  if (from >= to) return {};
  return std::string_view(t[from].data(), t[to - 1].data() + t[to - 1].size() - t[from].data());
}

// Myers' greedy algorithm over a[0, n) and b[0, m): the edit script as one
// operation per token, in order, or false when it would take more than
// kMaxEdits changes or kMaxWork steps.
bool myers(const std::string_view* a, size_t n, const std::string_view* b, size_t m,
           std::vector<Op>* script) {
  const int64_t N = static_cast<int64_t>(n), M = static_cast<int64_t>(m);
  const int64_t maxD = std::min<int64_t>(N + M, static_cast<int64_t>(kMaxEdits));
  const int64_t off = maxD + 1;
  std::vector<int64_t> v(2 * off + 1, 0);
  // trace[d] holds v[-d..d] as it was before step d.
  std::vector<std::vector<int64_t>> trace;
  size_t work = 0;
  int64_t found = -1;
  for (int64_t d = 0; d <= maxD && found < 0; d++) {
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                           : v[off + k - 1] + 1;
      int64_t y = x - k;
      while (x < N && y < M && a[x] == b[y]) {
        x++;
        y++;
        work++;
      }
      v[off + k] = x;
      if (++work > kMaxWork) return false;
      if (x >= N && y >= M) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  // Back from the end, one step per change, with the tokens kept between.
  std::vector<Op> rev;
  int64_t x = N, y = M;
  for (int64_t d = found; d >= 0; d--) {
    const std::vector<int64_t>& t = trace[d];
    auto at = [&](int64_t k) { return t[k + d]; };
    int64_t k = x - y;
    int64_t px, py;
    if (d == 0) {
      px = 0;
      py = 0;
    } else {
      int64_t pk = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
      px = at(pk);
      py = px - pk;
    }
    while (x > px && y > py) {
      rev.push_back(Op::kSame);
      x--;
      y--;
    }
    if (d > 0) rev.push_back(x == px ? Op::kAdded : Op::kRemoved);
    x = px;
    y = py;
  }
  script->assign(rev.rbegin(), rev.rend());
  return true;
}

}  // namespace

std::vector<Piece> Words(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ta = tokens(a), tb = tokens(b);
  size_t start = 0;
  while (start < ta.size() && start < tb.size() && ta[start] == tb[start]) start++;
  size_t ea = ta.size(), eb = tb.size();
  while (ea > start && eb > start && ta[ea - 1] == tb[eb - 1]) {
    ea--;
    eb--;
  }
  std::vector<Piece> out;
  add(out, Op::kSame, span(ta, 0, start));
  std::vector<Op> script;
  if (myers(ta.data() + start, ea - start, tb.data() + start, eb - start, &script)) {
    // White space kept between two changes reads as part of them: "[-once a
    // day.-]" rather than "[-once-] [-a-] [-day.-]".
    std::vector<Op> joined;
    joined.reserve(script.size());
    for (size_t k = 0, i = start; k < script.size(); k++) {
      bool gap = script[k] == Op::kSame && k > 0 && script[k - 1] != Op::kSame &&
                 k + 1 < script.size() && script[k + 1] != Op::kSame && space(ta[i].front());
      if (gap) {
        joined.push_back(Op::kRemoved);
        joined.push_back(Op::kAdded);
      } else {
        joined.push_back(script[k]);
      }
      if (script[k] != Op::kAdded) i++;
    }
    script = std::move(joined);
    // Between two kept tokens, the removed ones first, then the added ones.
    size_t i = start, j = start, ri = start, rj = start;
    auto flush = [&] {
      add(out, Op::kRemoved, span(ta, ri, i));
      add(out, Op::kAdded, span(tb, rj, j));
    };
    for (Op op : script) {
      if (op == Op::kSame) {
        flush();
        add(out, Op::kSame, ta[i]);
        i++;
        j++;
        ri = i;
        rj = j;
      } else if (op == Op::kRemoved) {
        i++;
      } else {
        j++;
      }
    }
    flush();
  } else {
    add(out, Op::kRemoved, span(ta, start, ea));
    add(out, Op::kAdded, span(tb, start, eb));
  }
  add(out, Op::kSame, span(ta, ea, ta.size()));
  return out;
}

}  // namespace veldrin::diff
