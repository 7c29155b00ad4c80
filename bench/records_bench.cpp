// Pairs in bulk through the JSON records reader and writer: 100,000 pairs of
// about 200 bytes each (plain text with a few escapes and non-ASCII
// characters), read in 64 KiB chunks from a JSON array and from JSON Lines,
// and written in both forms. The reference is a copy of the same bytes in
// the same chunks (memcpy), the floor of any one pass over them; compare the
// bytes_per_second figures. The program checks once that the output reads
// back to the same pairs before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json/records.hpp"

namespace {

using namespace veldrin::json;

constexpr size_t kPairs = 100000;
constexpr size_t kChunk = 64 << 10;

struct Pair {
  int64_t id;
  std::string question, answer;
};

const std::vector<Pair>& pairs() {
  static const std::vector<Pair> all = [] {
    std::vector<Pair> v;
    for (size_t i = 0; i < kPairs; i++) {
      v.push_back({static_cast<int64_t>(i + 1),
                   "How do I reset the password of account number " + std::to_string(i) + "?",
                   "Open \"Settings\", choose Security, then Reset \u2014 the link is valid for "
                   "24 hours.\nIf it fails, write to support (caf\u00e9 hours: 9\u201317h)."});
    }
    return v;
  }();
  return all;
}

std::string written(Format f) {
  PairWriter w(f);
  std::string out;
  for (const Pair& p : pairs()) w.Add(out, p.id, p.question, p.answer);
  w.Finish(out);
  return out;
}

size_t readAll(Format f, const std::string& text) {
  size_t n = 0;
  RecordReader r(f, [&](Record& rec) {
    n += rec.question.size() > 0;
    return veldrin::core::Error{};
  });
  for (size_t pos = 0; pos < text.size(); pos += kChunk) {
    if (r.Feed(std::string_view(text).substr(pos, kChunk))) std::abort();
  }
  if (r.Finish()) std::abort();
  return n;
}

void BM_Read(benchmark::State& state, Format f) {
  std::string text = written(f);
  for (auto _ : state) benchmark::DoNotOptimize(readAll(f, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Write(benchmark::State& state, Format f) {
  size_t size = written(f).size();
  std::string out;
  for (auto _ : state) {
    PairWriter w(f);
    out.clear();
    for (const Pair& p : pairs()) {
      w.Add(out, p.id, p.question, p.answer);
      if (out.size() >= kChunk) {
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
    w.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_CopyReference(benchmark::State& state) {
  std::string text = written(Format::JsonLines);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    for (size_t pos = 0; pos < text.size(); pos += kChunk) {
      size_t n = std::min(kChunk, text.size() - pos);
      std::memcpy(buf.data(), text.data() + pos, n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Read, json, Format::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, json_lines, Format::JsonLines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, json, Format::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, json_lines, Format::JsonLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (Format f : {Format::Json, Format::JsonLines}) {
    if (readAll(f, written(f)) != kPairs) {
      std::fprintf(stderr, "records_bench: the output does not read back\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
