// Helpers shared by the fuzz targets: a check that stops the run with a
// message, and a request body that arrives in several pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.hpp"

namespace veldrin::fuzz {

// Stops the run (libFuzzer keeps the input as a crash) when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Where to cut `size` bytes into at most `pieces` slices: the cuts depend on
// the bytes themselves, so that one input is always cut the same way while
// different inputs are cut at different places.
inline std::vector<size_t> Cuts(std::string_view data, size_t pieces) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  std::vector<size_t> cuts;
  for (size_t i = 1; i < pieces && !data.empty(); i++) {
    h = h * 1103515245u + 12345u;
    cuts.push_back((h >> 8) % (data.size() + 1));
  }
  cuts.push_back(data.size());
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// A request body handed out in the slices Cuts chose, each read returning
// no more than one slice.
class SliceBody : public http::BodyReader {
 public:
  SliceBody(std::string_view data, size_t pieces) : data_(data), cuts_(Cuts(data, pieces)) {}
  http::Task<core::Result<size_t>> Read(char* out, size_t max) override {
    while (next_ < cuts_.size() && cuts_[next_] <= pos_) next_++;
    size_t end = next_ < cuts_.size() ? cuts_[next_] : data_.size();
    size_t n = std::min(max, end - pos_);
    std::copy_n(data_.data() + pos_, n, out);
    pos_ += n;
    co_return n;
  }

 private:
  std::string_view data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

}  // namespace veldrin::fuzz
