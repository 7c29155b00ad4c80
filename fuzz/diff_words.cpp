// libFuzzer target: the word diff of two versions' texts.
//
// The input is two texts split at the first NUL byte (the second empty when
// there is none). Checked:
//  - the kept and removed pieces give the first text back, byte for byte,
//    and the kept and added pieces the second;
//  - no piece is empty and no two neighbours are of the same kind;
//  - between two kept pieces, what was removed comes before what was added;
//  - a text compared with itself is one kept piece (none when empty).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/diff/words.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

void checkPieces(std::string_view a, std::string_view b) {
  auto pieces = diff::Words(a, b);
  std::string ra, rb;
  for (size_t i = 0; i < pieces.size(); i++) {
    const diff::Piece& p = pieces[i];
    Check(!p.text.empty(), "an empty piece");
    if (i > 0) {
      Check(pieces[i - 1].op != p.op, "two neighbours of one kind");
      Check(!(pieces[i - 1].op == diff::Op::kAdded && p.op == diff::Op::kRemoved),
            "a removal after an addition");
    }
    if (p.op != diff::Op::kAdded) ra += p.text;
    if (p.op != diff::Op::kRemoved) rb += p.text;
  }
  Check(ra == a, "the first text is not given back");
  Check(rb == b, "the second text is not given back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view a = in.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  checkPieces(a, b);
  checkPieces(b, a);
  auto self = diff::Words(a, a);
  Check(self.size() == (a.empty() ? 0u : 1u), "a text against itself is not one kept piece");
  if (!a.empty()) Check(self[0].op == diff::Op::kSame, "a text against itself changed");
  return 0;
}
