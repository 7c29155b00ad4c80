// libFuzzer target: the streaming reader and writer of pairs.
//
// The first byte chooses the format (bit 0: JSON Lines) and the limits
// (bit 1: a record of at most 200 bytes and 3 levels, so that both limits
// are reached often); the rest is the input. Checked:
//  - the input fed whole, in slices and (when short) byte by byte gives the
//    same records and the same error;
//  - records come out in order of their lines (strictly, for JSON Lines),
//    an error lies at or after the last record's line, and every text is
//    valid UTF-8;
//  - an input read without error is valid JSON to the other reader in this
//    folder (ReadStringMember), which reads the grammar on its own: the
//    whole array for JSON, each record's line for JSON Lines;
//  - the records, written back by PairWriter and read again (fed in
//    slices), come back identical, one per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"
#include "lib/json/records.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

struct Outcome {
  std::vector<json::Record> records;
  std::string error;
  uint64_t err_line = 0, err_col = 0;
};

bool same(const json::Record& a, const json::Record& b) {
  return a.line == b.line && a.id == b.id && a.question == b.question && a.answer == b.answer;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.err_line != b.err_line || a.err_col != b.err_col) return false;
  if (a.records.size() != b.records.size()) return false;
  for (size_t i = 0; i < a.records.size(); i++) {
    if (!same(a.records[i], b.records[i])) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = core::DecodeUtf8At(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Reads `in` cut at `cuts` (ascending offsets, the last one in.size()).
Outcome readCut(json::Format f, json::ReadLimits limits, std::string_view in,
                const std::vector<size_t>& cuts) {
  Outcome o;
  json::RecordReader r(
      f,
      [&](json::Record& rec) {
        o.records.push_back(rec);
        return core::Error{};
      },
      limits);
  core::Error e;
  size_t pos = 0;
  for (size_t cut : cuts) {
    e = r.Feed(in.substr(pos, cut - pos));
    pos = cut;
    if (e) break;
  }
  if (!e) e = r.Finish();
  if (e) {
    Check(e.Is(json::ErrRecords), "every error is a records error");
    o.error = e.Message();
    o.err_line = r.ErrorLine();
    o.err_col = r.ErrorColumn();
    Check(o.err_line >= 1 && o.err_col >= 1, "an error has a position");
  }
  return o;
}

std::string_view withoutBom(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

// Line `n` (1-based) of `s`, without its "\n".
std::string_view lineOf(std::string_view s, uint64_t n) {
  size_t start = 0;
  for (uint64_t i = 1; i < n; i++) start = s.find('\n', start) + 1;
  size_t end = s.find('\n', start);
  return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  json::Format f = data[0] & 1 ? json::Format::JsonLines : json::Format::Json;
  json::ReadLimits limits;
  if (data[0] & 2) limits = json::ReadLimits{200, 3};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = readCut(f, limits, in, {in.size()});
  Check(same(readCut(f, limits, in, fuzz::Cuts(in, 8)), whole),
        "slices give the same records and error");
  if (in.size() <= 512) {
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= in.size(); i++) bytes.push_back(i);
    Check(same(readCut(f, limits, in, bytes), whole),
          "single bytes give the same records and error");
  }

  uint64_t last = 0;
  for (const json::Record& r : whole.records) {
    Check(r.line >= 1, "a record has a line");
    Check(f == json::Format::Json ? r.line >= last : r.line > last, "records come in line order");
    last = r.line;
    Check(validUtf8(r.question) && validUtf8(r.answer), "texts are valid UTF-8");
    Check(!r.id || *r.id >= 1, "ids are positive");
  }
  if (!whole.error.empty()) Check(whole.err_line >= last, "an error follows the records");

  if (whole.error.empty()) {
    if (f == json::Format::Json) {
      auto r = json::ReadStringMember(withoutBom(in), "question");
      Check(!r.Ok() && r.error() == json::ErrType,
            "an array read is valid JSON to the other reader");
    } else {
      for (const json::Record& rec : whole.records) {
        std::string_view line = lineOf(rec.line == 1 ? withoutBom(in) : in, rec.line);
        auto r = json::ReadStringMember(line, "x");
        Check(r.Ok() || r.error() == json::ErrType,
              "a record's line is a valid JSON object to the other reader");
      }
    }
  }

  // Written back and read again.
  json::PairWriter w(f);
  std::string out;
  std::vector<json::Record> want;
  for (size_t i = 0; i < whole.records.size(); i++) {
    json::Record rec = whole.records[i];
    if (!rec.id) rec.id = static_cast<int64_t>(i) + 1;
    rec.line = f == json::Format::Json ? i + 2 : i + 1;
    w.Add(out, *rec.id, rec.question, rec.answer);
    want.push_back(std::move(rec));
  }
  w.Finish(out);
  Outcome back = readCut(f, json::ReadLimits{}, out, fuzz::Cuts(out, 5));
  Check(back.error.empty(), "written records read back without error");
  Check(back.records.size() == want.size(), "written records read back, all of them");
  for (size_t i = 0; i < want.size(); i++) {
    Check(same(back.records[i], want[i]), "a written record reads back the same, one per line");
  }
  return 0;
}
