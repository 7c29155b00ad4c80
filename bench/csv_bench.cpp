// Reading and writing CSV: a generated file of 100,000 question/answer pairs
// (about 25 MB: quoted fields with commas, doubled quotes and line breaks,
// accented letters) read through csv::Reader in 64 KiB chunks and written by
// csv::Writer, against a reference pass that only finds every line feed in
// the same bytes (memchr), the least any line-based reader does. Bytes per
// second are printed for each; divide to get the ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/csv/csv.hpp"

namespace {

using namespace veldrin;

struct Pair {
  std::string question, answer;
};

const std::vector<Pair>& pairs() {
  static const std::vector<Pair> p = [] {
    std::vector<Pair> out;
    for (int i = 0; i < 100000; i++) {
      out.push_back(Pair{"How do I reset the password of account " + std::to_string(i) +
                             ", when \"forgot\" fails?",
                         "Open Settings, then Security; choose \"Reset\".\r\nIf that fails, ask an "
                         "administrator (café hours: 9–17) to run the reset for account " +
                             std::to_string(i) + " and sign in again within the hour."});
    }
    return out;
  }();
  return p;
}

const std::string& file() {
  static const std::string f = [] {
    std::string out;
    csv::Writer w(&out, {.byte_order_mark = true});
    w.Field("id");
    w.Field("question");
    w.Field("answer");
    w.EndRecord();
    for (size_t i = 0; i < pairs().size(); i++) {
      w.Field(std::to_string(i + 1));
      w.Field(pairs()[i].question);
      w.Field(pairs()[i].answer);
      w.EndRecord();
    }
    return out;
  }();
  return f;
}

void BM_Read(benchmark::State& state) {
  const std::string& f = file();
  size_t chunk = 64 << 10;
  for (auto _ : state) {
    size_t bytes = 0;
    csv::Reader r([&](const csv::Record& rec) {
      for (const csv::Field& field : rec.fields) bytes += field.text.size();
      return core::Error();
    });
    for (size_t i = 0; i < f.size(); i += chunk) {
      if (r.Feed(std::string_view(f).substr(i, chunk))) state.SkipWithError("read failed");
    }
    if (r.Finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  std::string out;
  size_t written = 0;
  for (auto _ : state) {
    csv::Writer w(&out);
    for (const Pair& p : pairs()) {
      w.Field(p.question);
      w.Field(p.answer);
      w.EndRecord();
      if (out.size() > (64 << 10)) {  // drained as a stream would be
        written += out.size();
        out.clear();
      }
    }
    written += out.size();
    out.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

// The reference: every line feed found, nothing else.
void BM_LineFeedsOnly(benchmark::State& state) {
  const std::string& f = file();
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = f.data();
    const char* end = p + f.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
      lines++;
      p++;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_LineFeedsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
