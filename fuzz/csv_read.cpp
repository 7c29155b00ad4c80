// libFuzzer target: the CSV reader and writer.
//
// The input is read as a CSV stream whole, a byte at a time and in slices
// chosen from its bytes, with small limits so that the limit errors are
// reached too. Checked:
//  - every chunking gives the same records and the same error (text, line
//    and column) as the whole input;
//  - records' lines increase; each field's line is at or after its record's
//    and at or after the previous field's; columns are 1, 2, 3, ...; every
//    field is valid UTF-8; an error names a line at or after the last
//    record's and a column of at least 1;
//  - the records, written by the writer (with or without a byte-order mark)
//    and read again in slices, are the same records, without error, and
//    writing those again gives the same bytes;
//  - RestoreFormula undoes NeutralizeFormula on every field;
//  - the columns FindColumns gives for the first record hold those names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/utf8.hpp"
#include "lib/csv/csv.hpp"

namespace {

using namespace veldrin;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

constexpr csv::Limits kLimits{.max_field_bytes = 300, .max_record_bytes = 700, .max_fields = 24};

struct Rec {
  size_t line;
  std::vector<std::string> fields;
  std::vector<size_t> lines;
  bool operator==(const Rec&) const = default;
};

struct Outcome {
  std::vector<Rec> records;
  std::string error;
  size_t error_line = 0, error_column = 0;
  bool operator==(const Outcome&) const = default;
};

bool validUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, n; i < s.size(); i += n) {
    if ((n = core::DecodeUtf8At(s, i, &cp)) == 0) return false;
  }
  return true;
}

// A hash of the input, from which the slices are chosen.
uint32_t hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Reads `in` in slices whose lengths come from `seed` (0: whole; 1: bytes).
Outcome read(std::string_view in, uint32_t seed) {
  Outcome o;
  csv::Reader r(
      [&](const csv::Record& rec) {
        check(!rec.fields.empty(), "a record has a field");
        check(o.records.empty() || rec.line > o.records.back().line, "record lines increase");
        Rec out{rec.line, {}, {}};
        size_t line = rec.line;
        for (size_t i = 0; i < rec.fields.size(); i++) {
          const csv::Field& f = rec.fields[i];
          check(f.column == i + 1, "columns count fields from 1");
          check(f.line >= line, "field lines do not go back");
          check(validUtf8(f.text), "a field is valid UTF-8");
          line = f.line;
          out.fields.emplace_back(f.text);
          out.lines.push_back(f.line);
        }
        o.records.push_back(std::move(out));
        return core::Error();
      },
      kLimits);
  core::Error e;
  uint32_t h = seed;
  for (size_t i = 0; i < in.size() && !e;) {
    size_t n = in.size() - i;
    if (seed == 1) {
      n = 1;
    } else if (seed != 0) {
      h = h * 1103515245u + 12345u;
      n = 1 + (h >> 8) % (h % 3 == 0 ? 4 : 64);
    }
    e = r.Feed(in.substr(i, n));
    i += n;
  }
  core::Error f = r.Finish();
  check(!e || e == f, "Finish repeats Feed's error");
  o.error = f.Message();
  o.error_line = r.ErrorLine();
  o.error_column = r.ErrorColumn();
  if (f) {
    check(o.error_column >= 1, "an error names a column");
    check(o.records.empty() || o.error_line >= o.records.back().line,
          "an error is at or after the last record");
  } else {
    check(o.error_line == 0 && o.error_column == 0, "no error, no place");
  }
  return o;
}

std::string write(const std::vector<Rec>& records, bool bom) {
  std::string out;
  csv::Writer w(&out, {.byte_order_mark = bom});
  for (const Rec& rec : records) {
    for (const std::string& f : rec.fields) w.Field(f);
    w.EndRecord();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint32_t h = hash(in);

  Outcome whole = read(in, 0);
  check(read(in, 1) == whole, "a byte at a time reads the same as whole");
  check(read(in, h | 2) == whole, "slices read the same as whole");

  for (const Rec& rec : whole.records) {
    for (const std::string& f : rec.fields) {
      check(csv::RestoreFormula(csv::NeutralizeFormula(f)) == f, "RestoreFormula undoes it");
    }
  }
  if (!whole.records.empty()) {
    std::vector<csv::Field> fields;
    for (size_t i = 0; i < whole.records[0].fields.size(); i++) {
      fields.push_back(csv::Field{whole.records[0].fields[i], 1, i + 1});
    }
    auto cols = csv::FindColumns(csv::Record{1, fields});
    if (cols.Ok()) {
      check(cols->question < fields.size() && cols->answer < fields.size() &&
                (!cols->id || *cols->id < fields.size()),
            "found columns are in the header");
      check(cols->question != cols->answer, "question and answer are two columns");
    }
  }

  bool bom = (h & 4) != 0;
  std::string written = write(whole.records, bom);
  Outcome again = read(written, h | 2);
  check(again.error.empty(), "what the writer wrote reads without error");
  check(again.records.size() == whole.records.size(), "as many records read back");
  for (size_t i = 0; i < again.records.size(); i++) {
    check(again.records[i].fields == whole.records[i].fields, "records read back the same");
  }
  check(write(again.records, bom) == written, "writing again gives the same bytes");
  return 0;
}
