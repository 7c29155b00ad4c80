// libFuzzer target: the JSON reader and writer.
//
// The input is fed to FirstValue in slices, as a streamed body arrives, and
// read whole by ReadStringMember. The two read the grammar independently,
// so each checks the other:
//  - a first value FirstValue calls complete is valid JSON to the reader;
//  - an input the reader takes as one value (around white space) is, to
//    FirstValue, complete, with that value as its text;
//  - the member the reader returns, written by WriteStringMemberObject and
//    read again, is the same string, and the written text holds no "<", ">"
//    or "&" (it is embedded in pages).
// The input itself, when it is valid UTF-8, is also written and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/json/json.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

void checkRoundTrip(std::string_view s) {
  std::string written = json::WriteStringMemberObject("question", s);
  Check(written.find_first_of("<>&") == std::string::npos, "written JSON holds no < > &");
  auto back = json::ReadStringMember(written, "question");
  Check(back.Ok(), "written JSON reads back");
  Check(*back == s, "a string written and read back is the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  json::FirstValue first;
  json::Scan scan = json::Scan::NeedMore;
  auto cuts = fuzz::Cuts(in, 4);
  size_t pos = 0;
  for (size_t cut : cuts) {
    if (scan != json::Scan::NeedMore) break;
    scan = first.Feed(in.substr(pos, cut - pos));
    pos = cut;
  }
  if (scan == json::Scan::NeedMore) scan = first.Finish();
  Check(scan != json::Scan::NeedMore, "Finish gives a verdict");
  Check(scan != json::Scan::TooLarge, "no fuzz input passes the limit");

  if (scan == json::Scan::Complete) {
    auto r = json::ReadStringMember(first.Text(), "question");
    Check(r.Ok() || r.error() != json::ErrSyntax, "a complete first value is valid JSON");
    if (r.Ok()) {
      Check(validUTF8(*r), "a string read is valid UTF-8");
      checkRoundTrip(*r);
    }
  }

  auto whole = json::ReadStringMember(in, "Question");
  if (whole.Ok() || whole.error() == json::ErrType) {
    Check(scan == json::Scan::Complete, "valid JSON is a complete first value");
    Check(first.Text() == trimBlanks(in), "the first value of one value is all of it");
  }
  if (whole.Ok()) {
    Check(validUTF8(*whole), "a string read is valid UTF-8");
    checkRoundTrip(*whole);
  }
  if (validUTF8(in)) checkRoundTrip(in);
  return 0;
}
