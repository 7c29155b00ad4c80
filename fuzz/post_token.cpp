// libFuzzer target: the form token of a signed-in post (CheckPostToken).
//
// The input's first byte picks the Content-Type ('u': URL-encoded, anything
// else: multipart/form-data with the boundary "b"); the rest is the body,
// checked against a fixed session. The body is read three ways: whole, one
// byte at a time, and in slices chosen from the bytes. Checked:
//  - every way gives the same verdict;
//  - a multipart body is never read past kMaxPostTokenPrefix + 1 bytes before
//    the verdict;
//  - the handler's body of a body that passes gives the input back byte for
//    byte, whichever way it was cut;
//  - a multipart body that passes holds the session's form token as it is,
//    and reads, from the handler's body, as a first part named csrf_token,
//    without a filename, whose text is the token.
#include "internal/auth/post_token.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "internal/auth/sessions.hpp"
#include "lib/http/multipart.hpp"
#include "lib/http/recorder.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

const std::string kSession = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Counts what `inner` hands out.
class Counted : public http::BodyReader {
 public:
  explicit Counted(http::BodyReader& inner) : inner_(inner) {}
  http::Task<core::Result<size_t>> Read(char* out, size_t max) override {
    auto n = co_await inner_.Read(out, max);
    if (n.Ok()) read_ += *n;
    co_return n;
  }
  size_t read_ = 0;

 private:
  http::BodyReader& inner_;
};

void run(std::function<http::Task<void>()> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, task(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  Check(!failure, "nothing is thrown");
}

auth::PostToken check(http::BodyReader& source, bool multipart, std::string_view input) {
  Counted in(source);
  http::Request r = http::NewRequest("POST", "/qa/import");
  r.Headers.Set("Content-Type", multipart ? "multipart/form-data; boundary=b"
                                          : "application/x-www-form-urlencoded");
  r.Body = &in;
  auth::PostTokenCheck got;
  run([&]() -> http::Task<void> { got = co_await auth::CheckPostToken(r, kSession); });
  if (multipart) Check(in.read_ <= auth::kMaxPostTokenPrefix + 1, "a bounded prefix is read");
  if (got.Verdict != auth::PostToken::kPassed) return got.Verdict;
  Check(got.Body != nullptr, "a body for the handler");
  if (multipart) {
    Check(input.find(auth::Sessions::FormToken(kSession)) != std::string_view::npos,
          "a multipart body that passes holds the token as it is");
    // The handler's view: the first part is the token.
    http::MultipartReader reader(*got.Body, "b");
    run([&]() -> http::Task<void> {
      auto more = co_await reader.NextPart();
      Check(more.Ok() && *more, "the handler finds a first part");
      Check(reader.Part().Name == "csrf_token" && !reader.Part().HasFileName,
            "the first part is the token");
      auto text = co_await reader.ReadText(auth::kMaxPostTokenBytes);
      Check(text.Ok() && *text == auth::Sessions::FormToken(kSession), "its text is the token");
    });
    return got.Verdict;
  }
  std::string replayed;
  run([&]() -> http::Task<void> {
    auto all = co_await http::ReadAll(*got.Body, SIZE_MAX);
    Check(all.Ok(), "the replayed body reads");
    replayed = std::move(*all);
  });
  Check(replayed == input, "the handler reads the body as sent");
  return got.Verdict;
}

// The multipart case again, the handler reading the whole body: it must be
// the input, byte for byte.
void wholeReplay(http::BodyReader& source, std::string_view input) {
  http::Request r = http::NewRequest("POST", "/qa/import");
  r.Headers.Set("Content-Type", "multipart/form-data; boundary=b");
  r.Body = &source;
  run([&]() -> http::Task<void> {
    auto got = co_await auth::CheckPostToken(r, kSession);
    if (got.Verdict != auth::PostToken::kPassed) co_return;
    auto all = co_await http::ReadAll(*got.Body, SIZE_MAX);
    Check(all.Ok() && *all == input, "the handler reads the multipart body as sent");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool multipart = data[0] != 'u';
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::ChunkedBody whole(std::string(body), body.size() + 1);
  auth::PostToken a = check(whole, multipart, body);
  http::ChunkedBody bytes(std::string(body), 1);
  auth::PostToken b = check(bytes, multipart, body);
  fuzz::SliceBody slices(body, 6);
  auth::PostToken c = check(slices, multipart, body);
  Check(a == b && a == c, "the same verdict however the body is cut");
  if (multipart && a == auth::PostToken::kPassed) {
    fuzz::SliceBody again(body, 6);
    wholeReplay(again, body);
  }
  return 0;
}
