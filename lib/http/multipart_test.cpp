/*
 * Checks multipart form parsing against bodies held in memory, generated on the fly, and sent over
 * a loopback socket. In the in-memory tests a body source hands bytes to a MultipartReader, and
 * run() drives the coroutine that calls it, so each test stays synchronous. The order of calls is
 * the same throughout: NextPart moves to a part, its data is read until nothing is left, then
 * NextPart is called again until it yields false or an error. The table tests repeat their bodies
 * with several chunk sizes, because a delimiter or header may be split at any byte. The sources
 * count the bytes they hand out, which lets tests pin how far the reader reads as well as what it
 * returns.
 */
#include "lib/http/multipart.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "lib/http/recorder.hpp"
#include "lib/http/server.hpp"
#include "lib/http/test_client.hpp"

namespace veldrin::http {
namespace {

using namespace std::string_literals;

// Runs `task` to its end on a private loop; rethrows what it throws.
void run(std::function<Task<void>()> task) {
  // The lambdas passed in are coroutines that reach their captures through the closure object. The
  // closure lives in the parameter `task`, which outlasts ioc.run(), so those captures stay valid
  // across every suspension.
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  // The completion handler runs inside ioc.run(), so `failure` is settled before it is tested
  // below. Rethrowing there brings the exception out on the test's own stack, where gtest can
  // report it.
  boost::asio::co_spawn(ioc, task(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

// What one part should yield. The defaulted equality compares every field, and has_filename
// separates a part sent with filename="" from one sent with no filename, since both leave the
// string empty.
struct Got {
  std::string name, filename, type, data;
  bool has_filename = false;
  bool operator==(const Got&) const = default;
};

// The outcome of one parse. `parts` holds only those read to their end: a part whose data fails
// halfway is dropped, and `err` then tells why. An empty `err` means the closing delimiter was
// reached.
struct Parsed {
  std::vector<Got> parts;
  core::Error err;
};

// Every part of `body` (boundary "b" unless given), each body read in reads
// of `read_size` bytes, with the reader fed `chunk` bytes at a time.
Parsed parse(const std::string& body, size_t chunk, MultipartLimits limits = {},
             std::string boundary = "b", size_t read_size = 5) {
  ChunkedBody in(body, chunk);
  MultipartReader r(in, boundary, limits);
  Parsed out;
  // gtest's ASSERT macros use a plain return, which a coroutine does not allow. Errors are
  // therefore stored in `out` and checked by the caller after run() returns.
  run([&]() -> Task<void> {
    for (;;) {
      auto more = co_await r.NextPart();
      if (!more.Ok()) {
        out.err = more.error();
        co_return;
      }
      // False without an error means that no part is left, so `err` stays empty.
      if (!*more) co_return;
      Got g{r.Part().Name, r.Part().FileName, r.Part().ContentType, "", r.Part().HasFileName};
      std::vector<char> buf(read_size);
      for (;;) {
        auto n = co_await r.Read(buf.data(), buf.size());
        if (!n.Ok()) {
          out.err = n.error();
          co_return;
        }
        // Zero bytes mark the end of this part's data, not of the whole body; the outer loop then
        // asks for the next part.
        if (*n == 0) break;
        g.data.append(buf.data(), *n);
      }
      out.parts.push_back(std::move(g));
    }
  });
  return out;
}

// Stops right after "name=" so that a case can append a quoted string, a bare token or something
// malformed.
const char* kDisp = "Content-Disposition: form-data; name=";

// Builds one complete text part. The CRLF after `value` belongs to the delimiter that follows, not
// to the data, so parts can be joined directly and closed with "--b--". With an empty value, the
// blank line is followed at once by that CRLF.
std::string field(const std::string& name, const std::string& value) {
  return "--b\r\n" + std::string(kDisp) + "\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// One byte at a time splits delimiters and header lines at every position; 2, 3 and 7 shift the
// splits around; 1 << 20 exceeds every body in these tables, so the source itself never splits
// one.
const size_t kChunkings[] = {1, 2, 3, 7, 64, 1 << 20};

TEST(Multipart, WellFormedBodiesInEveryChunking) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Got> want;
  } cases[] = {
      {"one file part",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pairs.csv\"\r\n"
       "Content-Type: text/csv\r\n\r\nquestion,answer\r\nq,a\r\n--b--\r\n",
       {{"file", "pairs.csv", "text/csv", "question,answer\r\nq,a", true}}},
      {"several fields",
       field("on_duplicate", "skip") + field("format", "csv") + field("x", "") + "--b--",
       {{"on_duplicate", "", "", "skip"}, {"format", "", "", "csv"}, {"x", "", "", ""}}},
      {"quoted filename with escapes",
       "--b\r\n" + std::string(kDisp) +
           "\"f\"; filename=\"a\\\"b\\\\c; d=e.txt\"\r\n\r\ndata\r\n--b--",
       {{"f", "a\"b\\c; d=e.txt", "", "data", true}}},
      {"empty filename and empty body",
       "--b\r\n" + std::string(kDisp) + "\"f\"; filename=\"\"\r\n\r\n\r\n--b--",
       {{"f", "", "", "", true}}},
      {"CRLF and lone CR, LF inside the data",
       field("d", "\r\n\r\nline\r\nmore\rx\ny\r\n\r\n") + "--b--",
       {{"d", "", "", "\r\n\r\nline\r\nmore\rx\ny\r\n\r\n"}}},
      {"--b without the CRLF before it",
       field("d", "--b x--b--\n--b\r--b\r\n-b\r\n--") + "--b--",
       {{"d", "", "", "--b x--b--\n--b\r--b\r\n-b\r\n--"}}},
      {"data ending in a prefix of the delimiter",
       field("d", "x\r\n-") + "--b--",
       {{"d", "", "", "x\r\n-"}}},
      {"preamble and epilogue",
       "This is a preamble.\r\n--b\r\n" + std::string(kDisp) + "a\r\n\r\n1\r\n--b  \t\r\n" + kDisp +
           "c\r\n\r\n2\r\n--b--\r\nepilogue\r\n--b\r\nx",
       {{"a", "", "", "1"}, {"c", "", "", "2"}}},
      {"names and types in any case, token values",
       "--b\r\ncontent-disposition: Form-Data ; NAME = n ; FileName=f.txt;\r\n"
       "CONTENT-TYPE:  application/octet-stream  \r\nX-Other: 1\r\n\r\n"s +
           std::string("\x00\xff", 2) + "\r\n--b--",
       {{"n", "f.txt", "application/octet-stream", std::string("\x00\xff", 2), true}}},
      {"no parts", "--b--", {}},
      {"UTF-8 filename kept as sent",
       "--b\r\n" + std::string(kDisp) + "\"f\"; filename=\"C:\\\\tmp\\\\caf\xc3\xa9.csv\"\r\n\r\n" +
           "x\r\n--b--",
       {{"f", "C:\\tmp\\caf\xc3\xa9.csv", "", "x", true}}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : kChunkings) {
      // The caller's buffer size varies independently of the chunk size, giving 18 runs per case.
      // Reads of one byte must return the same data as reads larger than the whole part.
      for (size_t read_size : {size_t{1}, size_t{5}, size_t{1} << 16}) {
        Parsed p = parse(c.body, chunk, {}, "b", read_size);
        EXPECT_TRUE(p.err.Ok()) << c.what << " chunk " << chunk << ": " << p.err.Message();
        EXPECT_EQ(p.parts, c.want) << c.what << " chunk " << chunk << " read " << read_size;
      }
    }
  }
}

TEST(Multipart, ErrorsInEveryChunking) {
  std::string part = field("a", "1");
  // "X: " plus 4094 characters makes a line of 4097 bytes before its CRLF, which must be refused.
  // `just_long` is one byte shorter, 4096, and must pass, so the pair pins the limit from both
  // sides.
  std::string long_line =
      "--b\r\n" + std::string(kDisp) + "a\r\nX: " + std::string(4094, 'x') + "\r\n\r\n1\r\n--b--";
  std::string just_long =
      "--b\r\n" + std::string(kDisp) + "a\r\nX: " + std::string(4093, 'x') + "\r\n\r\n1\r\n--b--";
  // Each added line is only 1003 bytes before its CRLF, well within the line limit. The nine
  // together come to 9045 bytes with their line ends, so it is the size of the block that fails.
  std::string big_block = "--b\r\n" + std::string(kDisp) + "a\r\n";
  for (int i = 0; i < 9; i++) big_block += "X: " + std::string(1000, 'x') + "\r\n";
  big_block += "\r\n1\r\n--b--";
  MultipartLimits two_parts;
  two_parts.MaxParts = 2;
  MultipartLimits small_body;
  // The three extra bytes are the "--b" that, with the CRLF before it, ends the first part. That
  // part is therefore delivered whole, and the limit strikes when the reader needs the bytes that
  // follow the delimiter.
  small_body.MaxBody = part.size() + 3;  // finds the first part's end, no more
  struct Case {
    const char* what;
    std::string body;
    core::Error want;  // empty: no error
    MultipartLimits limits = {};
    // Parts completed before the error. A part that was opened but not finished does not count:
    // with no closing delimiter, "c" is begun and lost, which leaves 1. With data "x\r\n--bb",
    // part "a" ends at "x" and counts, and the stray "b" then fails the delimiter.
    size_t parts_before = 0;
  } cases[] = {
      {"empty body", "", ErrMultipartTruncated},
      {"preamble only", "no delimiter here\r\n-", ErrMultipartTruncated},
      {"no closing delimiter",
       part + "--b\r\n" + kDisp + "c\r\n\r\nvalue",
       ErrMultipartTruncated,
       {},
       1},
      {"cut after the delimiter", part + "--b", ErrMultipartTruncated, {}, 1},
      {"cut after the delimiter's dash", part + "--b-", ErrMultipartTruncated, {}, 1},
      {"cut in the padding", part + "--b  \r", ErrMultipartTruncated, {}, 1},
      {"cut in the headers", "--b\r\nContent-Disp", ErrMultipartTruncated},
      {"cut before the blank line", "--b\r\n" + std::string(kDisp) + "a\r\n",
       ErrMultipartTruncated},
      {"no Content-Disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
       ErrMultipartNoName},
      {"no header at all", "--b\r\n\r\nx\r\n--b--", ErrMultipartNoName},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--",
       ErrMultipartNoName},
      {"form-data without name",
       "--b\r\nContent-Disposition: form-data; filename=a\r\n\r\n\r\n--b--", ErrMultipartNoName},
      {"name, second part",
       part + "--b\r\nContent-Disposition: form-data\r\n\r\n\r\n--b--",
       ErrMultipartNoName,
       {},
       1},
      {"header line too long", long_line, ErrMultipartHeaderLine},
      {"header block too large", big_block, ErrMultipartHeaderTooLarge},
      {"line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\n\r\n--b--",
       ErrMultipartHeader},
      {"folded line", "--b\r\n" + std::string(kDisp) + "a\r\n continued\r\n\r\n\r\n--b--",
       ErrMultipartHeader},
      {"bare LF ends no line", "--b\r\n" + std::string(kDisp) + "a\n\n1\r\n--b--",
       ErrMultipartHeader},
      {"control character in a value",
       "--b\r\n" + std::string(kDisp) + "\"a\x01\"\r\n\r\n\r\n--b--", ErrMultipartHeader},
      {"unterminated quoted name", "--b\r\n" + std::string(kDisp) + "\"a\r\n\r\n\r\n--b--",
       ErrMultipartHeader},
      {"two names", "--b\r\n" + std::string(kDisp) + "a; name=b\r\n\r\n\r\n--b--",
       ErrMultipartHeader},
      {"two Content-Dispositions",
       "--b\r\n" + std::string(kDisp) + "a\r\n" + kDisp + "b\r\n\r\n--b--", ErrMultipartHeader},
      {"delimiter followed by text", "--bx\r\n" + std::string(kDisp) + "a\r\n\r\n\r\n--b--",
       ErrMultipartDelimiter},
      {"delimiter followed by bare LF", "--b\n" + std::string(kDisp) + "a\r\n\r\n\r\n--b--",
       ErrMultipartDelimiter},
      {"delimiter's CR without LF", "--b\r" + std::string(kDisp) + "a\r\n\r\n\r\n--b--",
       ErrMultipartDelimiter},
      {"the boundary in a part's data",
       field("a", "x\r\n--bb") + "--b--",
       ErrMultipartDelimiter,
       {},
       1},
      {"the boundary in the preamble", "pre\r\n--bb\r\n" + part + "--b--", ErrMultipartDelimiter},
      {"three parts, two allowed", part + part + part + "--b--", ErrMultipartTooManyParts,
       two_parts, 2},
      {"two parts, two allowed", part + part + "--b--", {}, two_parts, 2},
      {"body past its limit", part + part + "--b--", ErrBodyTooLarge, small_body, 1},
      {"body at its limit", part + "--b--", {}, {.MaxBody = part.size() + 5}, 1},
      {"header line at its limit", just_long, {}, {}, 1},
  };
  for (const auto& c : cases) {
    for (size_t chunk : kChunkings) {
      // Both the error and the number of finished parts must be the same for every chunk size;
      // otherwise the outcome would depend on how the network happened to split the body.
      Parsed p = parse(c.body, chunk, c.limits);
      EXPECT_EQ(p.err, c.want) << c.what << " chunk " << chunk << ": " << p.err.Message();
      EXPECT_EQ(p.parts.size(), c.parts_before) << c.what << " chunk " << chunk;
    }
  }
}

TEST(Multipart, ErrorsAreFinalAndBodyErrorsPassThrough) {
  core::Error gone = core::Error::New("connection reset by peer");
  // The source hands out all its data and then fails with `gone` instead of ending. The part has
  // no closing delimiter, so ReadText must run into that failure.
  ChunkedBody in("--b\r\n" + std::string(kDisp) + "f\r\n\r\nsome data", 3, gone);
  MultipartReader r(in, "b");
  run([&]() -> Task<void> {
    auto more = co_await r.NextPart();
    EXPECT_TRUE(more.Ok() && *more);
    auto text = co_await r.ReadText(100);
    EXPECT_EQ(text.error(), gone);
    // The first error sticks: a later NextPart or Read reports the same one rather than trying the
    // body again.
    auto again = co_await r.NextPart();
    EXPECT_EQ(again.error(), gone);
    char c;
    auto n = co_await r.Read(&c, 1);
    EXPECT_EQ(n.error(), gone);
  });

  // A text field past its limit, and reads before the first part.
  ChunkedBody in2(field("a", "12345") + field("b", "123456") + "--b--", 2);
  MultipartReader r2(in2, "b");
  run([&]() -> Task<void> {
    // Before the first NextPart there is no current part, and Read gives zero bytes without an
    // error.
    char c;
    auto n = co_await r2.Read(&c, 1);
    EXPECT_TRUE(n.Ok() && *n == 0);
    EXPECT_TRUE(*co_await r2.NextPart());
    // The limit is inclusive: five characters fit in ReadText(5), while the six of the next field
    // do not.
    EXPECT_EQ(*co_await r2.ReadText(5), "12345");
    EXPECT_TRUE(*co_await r2.NextPart());
    EXPECT_EQ((co_await r2.ReadText(5)).error(), ErrMultipartFieldTooLarge);
    // An oversized field ends the whole parse. The reader does not skip the rest of it and go on
    // to the closing delimiter.
    EXPECT_EQ((co_await r2.NextPart()).error(), ErrMultipartFieldTooLarge);
  });

  // A bad boundary makes every call fail.
  ChunkedBody in3(field("a", "1") + "--b--", 64);
  MultipartReader r3(in3, "");
  run([&]() -> Task<void> { EXPECT_EQ((co_await r3.NextPart()).error(), ErrMultipartBoundary); });
  // The boundary is refused before any byte is taken from the body.
  EXPECT_EQ(in3.Served(), 0u);

  // Done stays done, and the epilogue is not read.
  std::string closed = field("a", "1") + "--b--";
  // One byte per read makes Served() exact. With larger chunks, part of the epilogue could arrive
  // together with the closing delimiter and blur the check at the end.
  ChunkedBody in4(closed + std::string(1000, 'e'), 1);
  MultipartReader r4(in4, "b");
  run([&]() -> Task<void> {
    EXPECT_TRUE(*co_await r4.NextPart());
    EXPECT_FALSE(*co_await r4.NextPart());
    // Asking again after the end gives false once more and must not touch the body, as the count
    // below confirms.
    EXPECT_FALSE(*co_await r4.NextPart());
  });
  EXPECT_EQ(in4.Served(), closed.size());
}

TEST(ParseMultipartBoundary, TypesAndBoundaries) {
  // 70 characters is the longest boundary accepted; the table also tries 71, which must fail.
  std::string seventy(70, 'x');
  struct Case {
    std::string content_type;
    const char* want;  // nullptr: the error below
    core::Error err = {};
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c=d?e/f(g)h,i'j+k_l.m\"",
       "a b:c=d?e/f(g)h,i'j+k_l.m"},
      {"multipart/form-data; boundary=\"a\\\"\"", nullptr, ErrMultipartBoundary},  // " not allowed
      {"multipart/form-data; boundary=" + seventy,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"multipart/form-data; boundary=" + seventy + "x", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"\"", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"ends in a blank \"", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=a:b", nullptr, ErrMultipartBoundary},  // unquoted ":"
      {"multipart/form-data; boundary=a*b", nullptr, ErrMultipartBoundary},  // "*" not allowed
      {"multipart/form-data; boundary=\"caf\xc3\xa9\"", nullptr, ErrMultipartBoundary},
      {"multipart/form-data", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=a; boundary=a", nullptr, ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"open", nullptr, ErrMultipartBoundary},
      {"multipart/mixed; boundary=abc", nullptr, ErrMultipartType},
      {"application/x-www-form-urlencoded", nullptr, ErrMultipartType},
      {"", nullptr, ErrMultipartType},
      {"multipart", nullptr, ErrMultipartType},
  };
  for (const auto& c : cases) {
    auto got = ParseMultipartBoundary(c.content_type);
    if (c.want) {
      EXPECT_TRUE(got.Ok()) << c.content_type << ": " << got.error().Message();
      // EXPECT_TRUE does not stop the test, so the value is looked at only when there is one.
      if (got.Ok()) EXPECT_EQ(*got, c.want) << c.content_type;
    } else {
      EXPECT_EQ(got.error(), c.err) << c.content_type;
    }
  }
}

// A body made on the fly, never held: a head, `size` bytes of a pattern
// that holds near-delimiters ("\r\n--bnd12" and "--bnd123" without the CR),
// a tail. Counts what it hands out.
class GeneratedBody : public BodyReader {
 public:
  GeneratedBody(std::string head, uint64_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}
  // The byte at offset `i` of the pattern region. It is static and depends on the offset alone, so
  // the test can work out the expected byte without storing the data. The pattern is 36 bytes
  // long, so At(36) is '0' again and At(10) is the '\r' that opens the first near-delimiter.
  static char At(uint64_t i) {
    static const std::string kPattern = "0123456789\r\n--bnd12abc\n--bnd123\r\nxyz";
    return kPattern[i % kPattern.size()];
  }
  Task<core::Result<size_t>> Read(char* out, size_t max) override {
    uint64_t total = head_.size() + size_ + tail_.size();
    // `served_` never passes `total`, so the subtraction cannot wrap; once they are equal, `n` is
    // 0, which signals the end of the body. The explicit uint64_t gives the three values one type
    // for std::min.
    size_t n = static_cast<size_t>(std::min<uint64_t>({max, total - served_, 100000}));
    for (size_t k = 0; k < n; k++) {
      // `i` is the position in the whole body and picks the region. The first byte after the head
      // is At(0), so pattern offsets do not depend on the head's length.
      uint64_t i = served_ + k;
      if (i < head_.size())
        out[k] = head_[i];
      else if (i < head_.size() + size_)
        out[k] = At(i - head_.size());
      else
        out[k] = tail_[i - head_.size() - size_];
    }
    served_ += n;
    co_return n;
  }
  uint64_t Served() const { return served_; }

 private:
  std::string head_;
  uint64_t size_;
  std::string tail_;
  uint64_t served_ = 0;
};

TEST(Multipart, BigFilePartStreamsWithBoundedLookAhead) {
  // 20 MiB, far more than the look-ahead allowed below, so a reader that buffered the whole part
  // would fail the check. The 64 MiB body limit leaves room for the head and tail as well.
  const uint64_t kSize = 20 << 20;
  std::string head = "--bnd123\r\n" + std::string(kDisp) + "\"file\"; filename=\"big.csv\"\r\n\r\n";
  GeneratedBody in(head, kSize, "\r\n--bnd123--\r\n");
  MultipartLimits limits;
  limits.MaxBody = 64 << 20;
  MultipartReader r(in, "bnd123", limits);
  // `got` counts the data bytes delivered and is also the offset of the next one. Mismatches are
  // summed in `wrong` and checked once at the end, instead of one assertion for each of 20 million
  // bytes.
  uint64_t got = 0, wrong = 0, max_ahead = 0;
  run([&]() -> Task<void> {
    EXPECT_TRUE(*co_await r.NextPart());
    EXPECT_EQ(r.Part().FileName, "big.csv");
    // A caller that reads a little stops the reading of the socket.
    char small[10];
    EXPECT_EQ(*co_await r.Read(small, sizeof small), sizeof small);
    EXPECT_LE(in.Served(), 64u << 10);
    // ReadChunk continues where Read stopped, so the offset starts at 10 to keep At() in step with
    // the data.
    got = sizeof small;
    for (;;) {
      auto chunk = co_await r.ReadChunk();
      EXPECT_TRUE(chunk.Ok());
      // An empty chunk is the end of the part. A failed one must leave the loop too, because
      // EXPECT_TRUE carries on and the chunk is used below.
      if (!chunk.Ok() || chunk->empty()) break;
      for (char c : *chunk) wrong += c != GeneratedBody::At(got++);
      // Bytes taken from the source, less the head and the data already delivered, are those the
      // reader is holding. Delivered bytes were served first, so the difference cannot go below
      // zero.
      max_ahead = std::max(max_ahead, in.Served() - head.size() - got);
    }
    EXPECT_FALSE(*co_await r.NextPart());
  });
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(wrong, 0u);
  // Never more than one buffer (64 KiB) read ahead of the caller.
  EXPECT_LE(max_ahead, 64u << 10);
  // The reader's own count must agree with the source's, with the head and the closing delimiter
  // included.
  EXPECT_EQ(r.BytesRead(), in.Served());
}

// Through the server: a body that stops arriving or whose client goes away
// ends the reading with the body's own error, and the reply says which.
Task<void> multipartHandler(ResponseWriter& w, Request& req) {
  // A request from which no reader can be made is answered with 400 before any part is read.
  auto r = NewMultipartReader(req);
  if (!r.Ok()) {
    PlainError(w, r.error().Message(), 400);
    co_return;
  }
  // Fields finished so far, as "name=value;". Error replies start with it, so a test sees both how
  // far the parse got and what stopped it.
  std::string seen;
  for (;;) {
    auto more = co_await (*r)->NextPart();
    if (!more.Ok()) {
      PlainError(w, seen + more.error().Message(), 400);
      co_return;
    }
    if (!*more) break;
    // The limit is 1 MiB per field, not for the body as a whole.
    auto text = co_await (*r)->ReadText(1 << 20);
    if (!text.Ok()) {
      PlainError(w, seen + text.error().Message(), 400);
      co_return;
    }
    seen += (*r)->Part().Name + "=" + *text + ";";
  }
  w.Write(seen);
}

TEST(Multipart, ThroughTheServerStalledAndGoneClients) {
  boost::asio::io_context ioc;
  ServerOptions opt;
  // Kept well below the 5 seconds the client waits for a reply, so a stalled body is timed out by
  // the server first.
  opt.request_timeout = std::chrono::milliseconds(500);
  Server server(ioc, multipartHandler, opt);
  core::Error result;
  // Port 0 lets the system choose a free port. ListenAndServe blocks, hence the thread; `result`
  // is written there and may be read only after join().
  std::thread t([&] { result = server.ListenAndServe("127.0.0.1:0", 1); });
  // Waits for the listener to come up, for at most 1000 sleeps of 2 ms, about two seconds.
  for (int i = 0; i < 1000 && server.BoundPort() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int port = server.BoundPort();
  ASSERT_NE(port, 0);
  const std::string body = field("a", "1") + field("b", "2") + "--b--\r\n";
  // Always called with the full body length, even when fewer bytes are sent, so the server goes on
  // expecting the rest.
  auto head = [&](size_t length) {
    return "POST /up HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // The body is 111 bytes: two fields of 52 and a closing line of 7. Sending 20 fewer gives 91,
  // which cuts the second part inside its Content-Disposition line. Part "a" is complete by then,
  // so the reply begins "a=1;" and the error comes from NextPart.
  struct Case {
    const char* what;
    size_t sent;  // bytes of the body sent
    bool half_close;
    int code;
    std::string reply;
  } cases[] = {
      {"whole", body.size(), false, 200, "a=1;b=2;"},
      {"stalls mid-part", body.size() - 20, false, 400, "a=1;i/o timeout\n"},
      {"goes away mid-part", body.size() - 20, true, 400, "a=1;unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    testing::Conn conn(port);
    ASSERT_TRUE(conn.Send(head(body.size()) + body.substr(0, c.sent))) << c.what;
    // Closes only the sending side: the server sees the end of the stream, while the client can
    // still read the reply.
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    auto reply = conn.ReadReply(false, std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->code, c.code) << c.what;
    EXPECT_EQ(reply->body, c.reply) << c.what;
  }
  // Shutdown makes ListenAndServe return, join() then waits for its thread, and only after that is
  // `result` read.
  server.Shutdown();
  t.join();
  EXPECT_EQ(result, ErrServerClosed);
}

}  // namespace
}  // namespace veldrin::http
