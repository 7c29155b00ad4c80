// The form token of a signed-in client's post: where it is read from, and
// the body the handler is then given.
//
// CheckPostToken reads the token from the request's body and compares it,
// in constant time, with the form token of the session `sessionToken`:
//  - multipart/form-data: the token must be the body's first part, named
//    kFormTokenField and without a filename, its text at most
//    kMaxPostTokenBytes. Only that far is read, and never more than the
//    first kMaxPostTokenPrefix bytes of the body, so that a body of any
//    size (an upload) is checked before the handler reads it;
//  - any other body is read whole (at most http::kMaxFormBody bytes); the
//    token is its field kFormTokenField when it is
//    application/x-www-form-urlencoded, and there is none otherwise.
// The query string is never looked at: a token belongs in the body, where no
// log or Referer field carries it.
//
// Verdicts: kPassed; kRefused for a token missing, wrong, not first, too
// long, or not within the prefix; kInvalidForm for a body that cannot be
// read that far (the client gone, a time-out), a body read whole past its
// limit, a multipart Content-Type without a valid boundary, and a multipart
// body that breaks the format before the token's end.
//
// On kPassed, `body` is the handler's BodyReader: the bytes the check took
// from the request's body, replayed from the start, then the rest of that
// body as it comes, so the handler reads the body from its first byte
// exactly as sent (a multipart body parses from its start). It reads
// through the request's BodyReader, which must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/http/handler.hpp"

namespace veldrin::auth {

// The longest form token text a multipart post's first part may hold.
inline constexpr size_t kMaxPostTokenBytes = 512;
// How far into a multipart body its token part must have ended.
inline constexpr size_t kMaxPostTokenPrefix = 16 << 10;

// The bytes `held`, then what `rest` gives.
class ReplayBody : public http::BodyReader {
 public:
  ReplayBody(std::string held, http::BodyReader& rest) : held_(std::move(held)), rest_(rest) {}
  http::Task<core::Result<size_t>> Read(char* out, size_t max) override;

 private:
  std::string held_;
  size_t pos_ = 0;
  http::BodyReader& rest_;
};

enum class PostToken { kPassed, kRefused, kInvalidForm };

struct PostTokenCheck {
  PostToken Verdict = PostToken::kRefused;
  std::unique_ptr<http::BodyReader> Body;  // set when kPassed
};

// Reads and checks the form token of `r` (see the top); r.Body is read,
// not replaced.
http::Task<PostTokenCheck> CheckPostToken(http::Request& r, std::string_view sessionToken);

}  // namespace veldrin::auth
