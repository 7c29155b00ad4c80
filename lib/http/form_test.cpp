#include "lib/http/form.hpp"

#include <gtest/gtest.h>

#include "lib/http/recorder.hpp"

namespace veldrin::http {
namespace {

TEST(ParseQuery, PiecesKeysAndFirstValues) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
    bool has;
  } cases[] = {
      {"", "a", "", false},
      {"a=1&b=2", "b", "2", true},
      {"a=1&a=2", "a", "1", true},  // the first value counts
      {"&&a=1&", "a", "1", true},   // empty pieces skipped
      {"a", "a", "", true},         // no "=": an empty value
      {"a==b", "a", "=b", true},    // split at the first "="
      {"search=x+y", "search", "x y", true},
      {"search=%20%20", "search", "  ", true},
      {"page=%2B2", "page", "+2", true},
      {"page=+2", "page", " 2", true},
      {"search=a;b=c", "search", "", false},  // a piece with ";" is skipped
      {"a=%zz&a=2", "a", "2", true},          // a bad escape skips its piece
      {"a%=1&a=3", "a", "3", true},           // also in the key
      {"caf%C3%A9=1", "caf\xc3\xa9", "1", true},
      {"a+b=c", "a b", "c", true},
  };
  for (const auto& c : cases) {
    Values v = ParseQuery(c.query);
    EXPECT_EQ(v.Get(c.key), c.want) << c.query;
    EXPECT_EQ(v.Has(c.key), c.has) << c.query;
  }
  size_t skipped = 0;
  ParseQuery("a=1;b&c=%&d=%41&;", &skipped);
  EXPECT_EQ(skipped, 3u);
}

TEST(ParseInt, SignDigitsAndSaturation) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"7", 7},
      {"+2", 2},
      {"-15", -15},
      {"007", 7},
      {" 2", 0},
      {"2 ", 0},
      {"1e3", 0},
      {"1.0", 0},
      {"1_000", 0},
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"--1", 0},
      {"0x10", 0},
      {"\xd9\xa3", 0},  // a digit, but not an ASCII one
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"99999999999999999999999x", 0},  // no number past the limit either
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

TEST(ParseMediaType, TypesAndParameters) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a media type
  } cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"text/plain;charset=\"utf-8\"", "text/plain"},
      {"text/plain; a=\"x;y\\\"z\"; b=c", "text/plain"},
      {"text/plain;", "text/plain"},
      {" text/plain ", "text/plain"},
      {"multipart/form-data; boundary=----x", "multipart/form-data"},
      {"", nullptr},
      {"text", nullptr},
      {"text/", nullptr},
      {"/plain", nullptr},
      {"text/plain; charset", nullptr},
      {"text/plain; charset=", nullptr},
      {"text/plain; =utf-8", nullptr},
      {"text/plain; a=\"open", nullptr},
      {"text/plain garbage", nullptr},
      {"te xt/plain", nullptr},
  };
  for (const auto& c : cases) {
    std::string type;
    bool ok = ParseMediaType(c.text, &type);
    EXPECT_EQ(ok, c.want != nullptr) << c.text;
    if (ok && c.want) EXPECT_EQ(type, c.want) << c.text;
  }
}

struct FormResult {
  bool ok = false;
  Values values;
};

FormResult readForm(const std::string& target, const char* type, std::string body,
                    bool fail = false, size_t limit = kMaxFormBody) {
  Request r = NewRequest("POST", target);
  ChunkedBody reader(std::move(body), 7000,
                     fail ? core::Error::New("unexpected EOF") : core::Error{});
  r.Body = &reader;
  if (type) r.Headers.Set("Content-Type", type);
  FormResult out;
  Handler h = [&](ResponseWriter&, Request& req) -> Task<void> {
    auto got = co_await ReadForm(req, limit);
    out.ok = got.Ok();
    if (got.Ok())
      out.values = std::move(*got);
    else
      EXPECT_EQ(got.error(), ErrInvalidForm);
  };
  ResponseRecorder w;
  Serve(h, w, r);
  return out;
}

TEST(ReadForm, BodyBeforeQueryAndEveryFailure) {
  const char* kForm = "application/x-www-form-urlencoded";
  // Body fields first, then the query's.
  FormResult both = readForm("/qa/create?question=q&x=1", kForm, "question=body+q&answer=a%26b");
  ASSERT_TRUE(both.ok);
  EXPECT_EQ(both.values.Get("question"), "body q");
  EXPECT_EQ(both.values.Get("answer"), "a&b");
  EXPECT_EQ(both.values.Get("x"), "1");

  // Other types, none, or an empty or blank one, are not read and fail
  // nothing: a body that would fail when read fails nothing either.
  for (const char* type : {"multipart/form-data; boundary=x", "text/plain", (const char*)nullptr,
                           "", " ", "\t ", "  \t"}) {
    for (bool failing_body : {false, true}) {
      FormResult r = readForm("/qa/create?answer=q", type, "question=ignored", failing_body);
      ASSERT_TRUE(r.ok) << (type ? "[" + std::string(type) + "]" : "no type") << failing_body;
      EXPECT_FALSE(r.values.Has("question"));
      EXPECT_EQ(r.values.Get("answer"), "q");
    }
  }
  // The type's case and parameters do not matter.
  EXPECT_EQ(
      readForm("/", "Application/X-WWW-FORM-urlencoded; charset=utf-8", "a=1").values.Get("a"),
      "1");
  // Pieces of the body that the rules skip are skipped, not failures.
  FormResult skipped = readForm("/", kForm, "a=%zz&b=1;c&d=2");
  ASSERT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.values.Get("d"), "2");
  EXPECT_FALSE(skipped.values.Has("a"));

  // Failures: a type that is no media type, a skipped piece in the query, a
  // body that ends early, a body past the limit.
  EXPECT_FALSE(readForm("/", "text", "a=1").ok);
  EXPECT_FALSE(readForm("/qa/edit?id=7;x=1", kForm, "question=q&answer=a").ok);
  EXPECT_FALSE(readForm("/qa/edit?id=%zz", nullptr, "").ok);
  EXPECT_FALSE(readForm("/", kForm, "a=1", true).ok);
  EXPECT_TRUE(readForm("/", kForm, std::string(100, 'a'), false, 100).ok);
  EXPECT_FALSE(readForm("/", kForm, std::string(101, 'a'), false, 100).ok);
}

}  // namespace
}  // namespace veldrin::http
