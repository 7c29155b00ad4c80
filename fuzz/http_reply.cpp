// libFuzzer target: an answer service's reply, as the client's direct
// transport reads it (ReplyReader), from a peer that may send anything.
//
// The input is the byte stream of one connection; its first byte says
// whether the request was HEAD (odd) or not. The stream is fed whole once and
// once in the slices Cuts chooses, then the connection ends. Checked:
//  - both readings end, and in the same step: how the bytes are cut never
//    changes whether the reply is whole;
//  - a reply read whole comes out the same both times (head, status, fields,
//    body, redirect, a damaged gzip body, reuse), with its final head (a
//    status of 200 or more) and fields within their bounds;
//  - a broken one says why, both times, and is never reusable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/httpclient/reply.hpp"

namespace {

using namespace veldrin;
using httpclient::Outcome;
using httpclient::ReplyReader;

struct Read {
  Outcome out;
  ReplyReader::Step step = ReplyReader::Step::More;
  bool reusable = false;
};

void readIn(std::string_view stream, size_t pieces, bool head, Read& r) {
  ReplyReader reader(r.out, head);
  size_t at = 0;
  for (size_t cut : fuzz::Cuts(stream, pieces)) {
    r.step = reader.Feed(stream.substr(at, cut - at));
    at = cut;
  }
  r.step = reader.End();
  r.reusable = reader.Reusable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = (data[0] & 1) != 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Read whole, sliced;
  readIn(stream, 1, head, whole);
  readIn(stream, 6, head, sliced);

  fuzz::Check(whole.step == sliced.step, "the step depends on the slices");
  fuzz::Check(whole.step != ReplyReader::Step::More, "no end after the connection ended");
  if (whole.step == ReplyReader::Step::Failed) {
    // A broken reply is thrown away but for its reason, whose words may
    // depend on where the grammar first saw the fault.
    fuzz::Check(!whole.out.failure.empty() && !sliced.out.failure.empty(),
                "a failure without its reason");
    fuzz::Check(!whole.reusable && !sliced.reusable, "a broken reply is reusable");
    return 0;
  }
  fuzz::Check(whole.out.head == sliced.out.head && whole.out.status == sliced.out.status,
              "the head depends on the slices");
  fuzz::Check(whole.out.headers == sliced.out.headers, "the fields depend on the slices");
  fuzz::Check(whole.out.body == sliced.out.body, "the body depends on the slices");
  fuzz::Check(whole.out.redirect == sliced.out.redirect, "the redirect depends on the slices");
  fuzz::Check(whole.out.failure == sliced.out.failure, "the failure depends on the slices");
  fuzz::Check(whole.reusable == sliced.reusable, "reuse depends on the slices");
  fuzz::Check(whole.out.head && whole.out.status >= 200, "a reply without its final head");
  for (const auto& [name, value] : whole.out.headers) {
    fuzz::Check(name.size() + 2 + value.size() <= 102400, "a field over its bound");
  }
  return 0;
}
