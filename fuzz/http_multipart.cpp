// libFuzzer target: multipart/form-data bodies.
//
// The input's first line is the boundary, the rest is the body. The body is
// read three ways: whole, one byte at a time, and in slices chosen from the
// bytes (fuzz/fuzz_util.hpp), each with its own way of reading part bodies
// (ReadChunk, 1-byte Read, ReadText). Small limits make every limit
// reachable. Checked:
//  - every way gives the same parts (name, filename, type, body) and the
//    same error (by identity);
//  - part bodies together never exceed the body, and no part body holds the
//    delimiter "\r\n--boundary"; each part body occurs in the input;
//  - no more than MaxBody + 1 bytes are read, and a body read to its close
//    holds "--boundary--";
//  - the boundary is accepted by the reader exactly when
//    ParseMultipartBoundary accepts it quoted, and comes back unchanged.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "lib/http/multipart.hpp"
#include "lib/http/recorder.hpp"

namespace {

using namespace veldrin;
using namespace veldrin::http;
using fuzz::Check;

struct Part {
  std::string name, filename, type, data;
  bool has_filename;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  core::Error err;
  uint64_t read = 0;  // depends on the sizes of the reads: not compared
  bool operator==(const Outcome& o) const { return parts == o.parts && err == o.err; }
};

enum class Way { kChunk, kOneByte, kText };

Outcome readAll(BodyReader& in, const std::string& boundary, const MultipartLimits& limits,
                Way way) {
  MultipartReader r(in, boundary, limits);
  Outcome out;
  boost::asio::io_context ioc;
  auto task = [&]() -> Task<void> {
    for (;;) {
      auto more = co_await r.NextPart();
      if (!more.Ok()) {
        out.err = more.error();
        co_return;
      }
      if (!*more) co_return;
      const MultipartPart& p = r.Part();
      Check(p.HasFileName || p.FileName.empty(), "a filename only when there is one");
      Part got{p.Name, p.FileName, p.ContentType, "", p.HasFileName};
      core::Error err;
      if (way == Way::kText) {
        auto text = co_await r.ReadText(SIZE_MAX);
        if (text.Ok()) got.data = std::move(*text);
        err = text.Ok() ? core::Error() : text.error();
      } else {
        for (;;) {
          char one;
          std::string_view piece;
          if (way == Way::kOneByte) {
            auto n = co_await r.Read(&one, 1);
            if (!n.Ok()) {
              err = n.error();
              break;
            }
            Check(*n <= 1, "Read gives at most what is asked");
            piece = std::string_view(&one, *n);
          } else {
            auto c = co_await r.ReadChunk();
            if (!c.Ok()) {
              err = c.error();
              break;
            }
            piece = *c;
          }
          if (piece.empty()) break;
          got.data.append(piece);
        }
      }
      if (err) {
        out.err = err;
        co_return;
      }
      out.parts.push_back(std::move(got));
    }
  };
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, task(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  Check(!failure, "the reader throws nothing");
  out.read = r.BytesRead();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string boundary(in.substr(0, nl));
  std::string_view body = in.substr(nl + 1);

  // The boundary: the reader takes it exactly when the Content-Type parser
  // gives it back from its quoted form (which holds any character but the
  // quote and backslash as it is).
  MultipartLimits limits;
  limits.MaxHeaderLine = 64;
  limits.MaxHeaderBlock = 160;
  limits.MaxParts = 6;
  limits.MaxBody = (size % 5 == 0 && !body.empty()) ? body.size() - 1 : body.size() + 100;

  http::ChunkedBody whole(std::string(body), body.size() + 1);
  Outcome a = readAll(whole, boundary, limits, Way::kChunk);
  if (boundary.find_first_of("\"\\") == std::string::npos) {
    auto parsed = ParseMultipartBoundary("multipart/form-data; boundary=\"" + boundary + "\"");
    Check(parsed.Ok() == !a.err.Is(ErrMultipartBoundary), "boundary accepted alike");
    if (parsed.Ok()) Check(*parsed == boundary, "the boundary comes back unchanged");
  }
  http::ChunkedBody bytes(std::string(body), 1);
  Outcome b = readAll(bytes, boundary, limits, Way::kOneByte);
  fuzz::SliceBody slices(body, 6);
  Outcome c = readAll(slices, boundary, limits, Way::kText);
  Check(a == b, "whole and 1-byte reads give the same parts and error");
  Check(a == c, "whole and sliced reads give the same parts and error");

  Check(a.read <= limits.MaxBody + 1 && a.read <= body.size(), "no more read than allowed");
  size_t total = 0;
  std::string delim = "\r\n--" + boundary;
  for (const Part& p : a.parts) {
    total += p.data.size();
    Check(p.data.find(delim) == std::string::npos, "no part body holds the delimiter");
    Check(body.find(p.data) != std::string_view::npos, "each part body is in the input");
  }
  Check(total <= body.size(), "part bodies together fit in the body");
  if (!a.err) {
    Check(body.find("--" + boundary + "--") != std::string_view::npos, "a close was read");
  }
  return 0;
}
