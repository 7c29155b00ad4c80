/*
 * Checks a post's form token from the start of its body, then hands the body on as if unread.
 * CheckPostToken chooses by media type: a multipart body is parsed through a RecordingBody, which
 * keeps what the parser consumes, while other bodies are read whole. On a match the consumed bytes
 * move into a ReplayBody, which serves them first and then continues with the request's body, so
 * nothing else may read that body in between.
 */
#include "internal/auth/post_token.hpp"

#include <algorithm>
#include <cstring>

#include "internal/auth/access.hpp"
#include "internal/auth/sessions.hpp"
#include "lib/http/form.hpp"
#include "lib/http/multipart.hpp"

namespace veldrin::auth {
namespace {

using http::Task;

// The request's body as it is read, every byte kept.
class RecordingBody : public http::BodyReader {
 public:
  explicit RecordingBody(http::BodyReader& body) : body_(body) {}
  Task<core::Result<size_t>> Read(char* out, size_t max) override {
    auto n = co_await body_.Read(out, max);
    // Appended by the read's result: a failed read leaves what was kept before it, and a read of 0
    // bytes adds nothing.
    if (n.Ok()) kept_.append(out, *n);
    co_return n;
  }
  std::string Take() { return std::move(kept_); }

 private:
  http::BodyReader& body_;
  std::string kept_;
};

PostTokenCheck verdict(PostToken v) {
  PostTokenCheck c;
  c.Verdict = v;
  return c;
}

PostTokenCheck passed(std::string held, http::BodyReader& rest) {
  PostTokenCheck c;
  c.Verdict = PostToken::kPassed;
  c.Body = std::make_unique<ReplayBody>(std::move(held), rest);
  return c;
}

Task<PostTokenCheck> checkMultipart(http::Request& r, std::string boundary,
                                    std::string_view sessionToken) {
  RecordingBody recording(*r.Body);
  http::MultipartLimits limits;
  limits.MaxBody = kMaxPostTokenPrefix;
  http::MultipartReader reader(recording, std::move(boundary), limits);
  // Past the prefix, or too long: well-formed so far, but no token where one
  // belongs.
  auto failed = [](const core::Error& e) {
    return verdict(e == http::ErrBodyTooLarge || e == http::ErrMultipartFieldTooLarge
                       ? PostToken::kRefused
                       : PostToken::kInvalidForm);
  };
  auto more = co_await reader.NextPart();
  if (!more.Ok()) co_return failed(more.error());
  const http::MultipartPart& part = reader.Part();
  if (!*more || part.Name != kFormTokenField || part.HasFileName) {
    co_return verdict(PostToken::kRefused);
  }
  auto token = co_await reader.ReadText(kMaxPostTokenBytes);
  if (!token.Ok()) co_return failed(token.error());
  if (!Sessions::CheckFormToken(sessionToken, *token)) co_return verdict(PostToken::kRefused);
  // The parser may have read beyond the token; those bytes were recorded too, so the replay and
  // the rest join without a gap.
  co_return passed(recording.Take(), *r.Body);
}

}  // namespace

Task<core::Result<size_t>> ReplayBody::Read(char* out, size_t max) {
  if (pos_ < held_.size()) {
    // One read serves held bytes or the rest, not both. With 10 held and max 4, reads give 4, 4
    // and 2 bytes, and the next goes to rest_.
    size_t n = std::min(max, held_.size() - pos_);
    std::memcpy(out, held_.data() + pos_, n);
    pos_ += n;
    if (pos_ == held_.size()) {  // all replayed: the memory goes
      // Swapping with an empty string releases the buffer, which clear() need not do. With pos_ at
      // 0 and nothing held, later reads fall through to rest_.
      std::string().swap(held_);
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await rest_.Read(out, max);
}

Task<PostTokenCheck> CheckPostToken(http::Request& r, std::string_view sessionToken) {
  std::string_view contentType = r.Headers.Get("Content-Type");
  std::string type;
  bool typed = http::ParseMediaType(contentType, &type);
  if (typed && type == "multipart/form-data") {
    auto boundary = http::ParseMultipartBoundary(contentType);
    if (!boundary.Ok()) co_return verdict(PostToken::kInvalidForm);
    co_return co_await checkMultipart(r, std::move(*boundary), sessionToken);
  }
  auto body = co_await http::ReadAll(*r.Body, http::kMaxFormBody);
  if (!body.Ok()) co_return verdict(PostToken::kInvalidForm);
  // Stays empty for other media types; an empty text fails CheckFormToken's length rule, so those
  // posts are refused.
  std::string token;
  if (typed && type == "application/x-www-form-urlencoded") {
    token = std::string(http::ParseQuery(*body).Get(kFormTokenField));
  }
  if (!Sessions::CheckFormToken(sessionToken, token)) co_return verdict(PostToken::kRefused);
  co_return passed(std::move(*body), *r.Body);
}

}  // namespace veldrin::auth
