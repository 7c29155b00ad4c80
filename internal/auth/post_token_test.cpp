/*
 * Runs CheckPostToken over in-memory bodies and compares three things: the verdict, how much was
 * read before the handler's turn, and whether the handler then sees the body byte for byte. Bodies
 * are built by multipart and fileBytes or written out by hand, served in small and large reads,
 * and read back through readAll. A separate test breaks the body off after the token has passed.
 */
#include "internal/auth/post_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <vector>

#include "internal/auth/sessions.hpp"
#include "lib/http/form.hpp"
#include "lib/http/recorder.hpp"

namespace veldrin::auth {
namespace {

const std::string kSession = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Drives one coroutine to its end on an io_context of its own. The task comes as a function, held
// here until ioc.run() returns, because a lambda coroutine's captures live in the lambda object
// and not in the coroutine's frame.
void run(std::function<http::Task<void>()> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, task(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  // co_spawn passes an exception to the completion handler; rethrowing it here makes the test fail
  // instead of going on with half-set results.
  if (failure) std::rethrow_exception(failure);
}

struct Part {
  std::string name;
  std::string data;
  const char* filename = nullptr;
};

// The preamble goes before the first delimiter. With no parts the result is the preamble and the
// closing "--bnd--" line alone.
std::string multipart(const std::vector<Part>& parts, std::string_view preamble = "") {
  std::string out(preamble);
  for (const auto& p : parts) {
    out += "--bnd\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += std::string("; filename=\"") + p.filename + "\"";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--bnd--\r\n";
}

// A file of `n` bytes that holds lines, CRLFs and near-delimiters.
std::string fileBytes(size_t n) {
  // "--bn" is one letter short of the delimiter and "--bndx" runs on past it, so a parser that
  // matches loosely would end the file part early.
  static const std::string kPattern = "q,a\r\n--bn\r\n--bndx\r\n\"x\"\n";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += kPattern;
  // The loop adds whole patterns and can overshoot, so the string is cut back to exactly n bytes.
  s.resize(n);
  return s;
}

// Computed at start-up from kSession, which must stay defined above it: within a file, such
// objects are initialised in order of definition.
const std::string kToken = Sessions::FormToken(kSession);
constexpr const char* kMultipart = "multipart/form-data; boundary=bnd";
constexpr const char* kURLEncoded = "application/x-www-form-urlencoded";

// One post and the verdict it must get.
struct Case {
  const char* name;
  const char* content_type;
  std::string body;
  PostToken want;
  core::Error fail = {};  // the body ends with this error instead of its end
};

// What the handler reads through the check's body, whole.
std::string readAll(http::BodyReader& b, core::Error* err) {
  // On a failed read the bytes gathered so far are still returned and err is set; at a normal end
  // err is left as it was.
  std::string out;
  run([&]() -> http::Task<void> {
    char buf[777];  // odd reads across the replayed bytes and the rest
    for (;;) {
      auto n = co_await b.Read(buf, sizeof buf);
      if (!n.Ok()) {
        *err = n.error();
        co_return;
      }
      if (*n == 0) co_return;
      out.append(buf, *n);
    }
  });
  return out;
}

TEST(PostToken, FirstPartOfAMultipartBodyOrFieldOfAURLEncodedOne) {
  const core::Error gone = core::Error::New("unexpected EOF");
  // 3 MiB, far more than the 16 KiB prefix, so reading the whole body before the verdict would
  // break the bound on in.Served() below.
  const std::string file = fileBytes(3 << 20);
  // The sizes are picked to cross one limit at a time. The overlong token has 64 + 600 = 664
  // characters against the 512 allowed; the long preamble fills the 16384-byte prefix by itself,
  // so the first delimiter starts after it; the url-encoded filler alone equals
  // http::kMaxFormBody, so the token in front puts the body over.
  const std::vector<Case> cases = {
      {"token first, then a large file", kMultipart,
       multipart({{"csrf_token", kToken}, {"file", file, "pairs.csv"}, {"format", "csv"}}),
       PostToken::kPassed},
      {"token first after a short preamble", kMultipart,
       multipart({{"csrf_token", kToken}, {"file", "x", "a.csv"}}, "preamble\r\n"),
       PostToken::kPassed},
      {"token only", kMultipart, multipart({{"csrf_token", kToken}}), PostToken::kPassed},
      {"no token", kMultipart, multipart({{"file", file, "pairs.csv"}}), PostToken::kRefused},
      {"token second", kMultipart,
       multipart({{"format", "csv"}, {"csrf_token", kToken}, {"file", "x", "a.csv"}}),
       PostToken::kRefused},
      {"another session's token", kMultipart,
       multipart({{"csrf_token", Sessions::FormToken(kOther)}, {"file", "x", "a.csv"}}),
       PostToken::kRefused},
      {"the session's own token", kMultipart,
       multipart({{"csrf_token", kSession}, {"file", "x", "a.csv"}}), PostToken::kRefused},
      {"token as a file", kMultipart,
       multipart({{"csrf_token", kToken, "token.txt"}, {"file", "x", "a.csv"}}),
       PostToken::kRefused},
      {"token followed by a blank", kMultipart, multipart({{"csrf_token", kToken + " "}}),
       PostToken::kRefused},
      {"token part too long", kMultipart,
       multipart({{"csrf_token", kToken + std::string(600, 'a')}}), PostToken::kRefused},
      {"no parts", kMultipart, multipart({}), PostToken::kRefused},
      {"token past the prefix", kMultipart,
       multipart({{"csrf_token", kToken}}, std::string(kMaxPostTokenPrefix, 'p')),
       PostToken::kRefused},
      {"no boundary", "multipart/form-data", multipart({{"csrf_token", kToken}}),
       PostToken::kInvalidForm},
      {"bytes after the first delimiter", kMultipart,
       "--bndx\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + kToken +
           "\r\n--bnd--\r\n",
       PostToken::kInvalidForm},
      {"first part without a name", kMultipart,
       "--bnd\r\nContent-Type: text/plain\r\n\r\n" + kToken + "\r\n--bnd--\r\n",
       PostToken::kInvalidForm},
      {"ends inside the token", kMultipart,
       "--bnd\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + kToken.substr(0, 9),
       PostToken::kInvalidForm},
      {"client gone inside the token", kMultipart,
       "--bnd\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + kToken.substr(0, 9),
       PostToken::kInvalidForm, gone},
      {"url-encoded with the token", kURLEncoded, "question=q&csrf_token=" + kToken + "&answer=a",
       PostToken::kPassed},
      {"url-encoded without it", kURLEncoded, "question=q&answer=a", PostToken::kRefused},
      {"url-encoded past its limit", kURLEncoded,
       "csrf_token=" + kToken + "&a=" + std::string(http::kMaxFormBody, 'a'),
       PostToken::kInvalidForm},
      {"plain text holding the field", "text/plain", "csrf_token=" + kToken, PostToken::kRefused},
      {"no Content-Type", "", multipart({{"csrf_token", kToken}}), PostToken::kRefused},
  };
  for (const auto& c : cases) {
    // Byte by byte where that stays quick, and in large reads.
    for (size_t chunk : {c.body.size() < 100000 ? size_t{1} : size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      // Built anew for each read size, since the check and the handler use the body up.
      http::ChunkedBody in(c.body, chunk, c.fail);
      // The query string holds the right token in every case, so the refused ones also show that
      // it does not count.
      http::Request r = http::NewRequest("POST", "/qa/import?csrf_token=" + kToken);
      // An empty content_type leaves the header unset, which is the "no Content-Type" case.
      if (*c.content_type) r.Headers.Set("Content-Type", c.content_type);
      r.Body = &in;
      PostTokenCheck got;
      run([&]() -> http::Task<void> { got = co_await CheckPostToken(r, kSession); });
      EXPECT_EQ(got.Verdict, c.want);
      // This compares pointers, not text: it holds for the cases that name kMultipart itself, and
      // not for the one with its own literal and no boundary.
      if (c.content_type == kMultipart && c.want != PostToken::kInvalidForm) {
        // The bound is 16384 + 1 bytes. It says most in the round with 1 MiB reads, where the body
        // would hand over far more if asked.
        EXPECT_LE(in.Served(), kMaxPostTokenPrefix + 1) << "read before the handler";
      }
      // Body is set for kPassed alone, so the other verdicts end here.
      if (got.Verdict != PostToken::kPassed) continue;
      ASSERT_TRUE(got.Body);
      EXPECT_EQ(r.Body, &in);  // the request's own body is left in place
      core::Error err;
      std::string seen = readAll(*got.Body, &err);
      EXPECT_FALSE(err) << err.Message();
      // A plain comparison, since EXPECT_EQ would print both bodies, up to megabytes, on a
      // mismatch.
      EXPECT_TRUE(seen == c.body) << "the handler read " << seen.size() << " of " << c.body.size()
                                  << " bytes, not the same";
    }
  }
}

// The client goes away in the file, after the token passed: the handler
// reads what came and then the error, as from the request's own body.
TEST(PostToken, AClientGoneAfterTheTokenFailsTheHandlersRead) {
  const core::Error gone = core::Error::New("unexpected EOF");
  std::string sent = multipart({{"csrf_token", kToken}, {"file", fileBytes(200000), "a.csv"}});
  // The token part takes a few hundred bytes at the front, so a cut at 100000 falls inside the
  // 200000-byte file.
  sent.resize(100000);
  http::ChunkedBody in(sent, 4096, gone);
  http::Request r = http::NewRequest("POST", "/qa/import");
  r.Headers.Set("Content-Type", kMultipart);
  r.Body = &in;
  PostTokenCheck got;
  run([&]() -> http::Task<void> { got = co_await CheckPostToken(r, kSession); });
  ASSERT_EQ(got.Verdict, PostToken::kPassed);
  core::Error err;
  // The read fails in the end, yet the bytes before the failure must all have arrived, replayed
  // ones included.
  EXPECT_EQ(readAll(*got.Body, &err), sent);
  EXPECT_EQ(err, gone);
}

}  // namespace
}  // namespace veldrin::auth
