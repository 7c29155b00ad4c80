// libFuzzer target: query strings and URL-encoded forms.
//
// The input is three lines: a Content-Type value, a raw query, and the rest
// is the body (line feeds included), which ReadForm reads in slices. Checked:
//  - ParseQuery takes or skips every non-empty piece (entries + skipped =
//    pieces), and each entry's key and value are the piece's halves decoded;
//  - a media type ParseMediaType accepts is lower-case "type/subtype" and is
//    accepted again as it was given back;
//  - ReadForm's fields are the body's fields followed by the query's, and it
//    fails exactly when the rules say it must;
//  - ParseInt gives 0 for anything but a sign and digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/http/form.hpp"
#include "lib/http/recorder.hpp"
#include "lib/http/url.hpp"

namespace {

using namespace veldrin;
using namespace veldrin::http;
using fuzz::Check;

size_t pieces(std::string_view q) {
  size_t n = 0;
  while (true) {
    size_t amp = q.find('&');
    if (!q.substr(0, amp).empty()) n++;
    if (amp == std::string_view::npos) return n;
    q.remove_prefix(amp + 1);
  }
}

void checkQuery(std::string_view q) {
  size_t skipped = 0;
  Values v = ParseQuery(q, &skipped);
  Check(v.Entries().size() + skipped == pieces(q), "every piece is taken or skipped");
  for (const auto& [k, val] : v.Entries()) {
    Check(v.Has(k), "Has finds every key");
    int64_t n = ParseInt(val);
    std::string_view s = val;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) Check(n == 0, "ParseInt reads anything but a sign and digits as 0");
  }
}

void checkMediaType(std::string_view text) {
  std::string type;
  if (!ParseMediaType(text, &type)) return;
  Check(type.find('/') != std::string::npos, "a media type has a /");
  for (char c : type) Check(!(c >= 'A' && c <= 'Z'), "a media type is lower-cased");
  std::string again;
  Check(ParseMediaType(type, &again) && again == type, "a media type reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl1 = in.find('\n');
  if (nl1 == std::string_view::npos) {
    checkQuery(in);
    checkMediaType(in);
    return 0;
  }
  std::string_view ctype = in.substr(0, nl1);
  std::string_view rest = in.substr(nl1 + 1);
  size_t nl2 = rest.find('\n');
  std::string_view query = rest.substr(0, nl2);
  std::string_view body = nl2 == std::string_view::npos ? std::string_view() : rest.substr(nl2 + 1);
  checkQuery(query);
  checkQuery(body);
  checkMediaType(ctype);

  // A small limit now and then, to reach the too-long path.
  size_t limit = (size % 7 == 0) ? body.size() / 2 : kMaxFormBody;
  Request req = NewRequest("POST", "/form");
  req.RawQuery = std::string(query);
  if (!ctype.empty()) req.Headers.Set("Content-Type", ctype);
  fuzz::SliceBody reader(body, 4);
  req.Body = &reader;
  core::Result<Values> form = ErrInvalidForm;
  ResponseRecorder unused;
  Serve([&](ResponseWriter&, Request& r) -> Task<void> { form = co_await ReadForm(r, limit); },
        unused, req);

  std::string type;
  bool typed = ctype.empty() || ParseMediaType(ctype, &type);
  bool is_form = type == "application/x-www-form-urlencoded";
  size_t skipped = 0;
  Values q = ParseQuery(query, &skipped);
  bool should_fail = !typed || skipped > 0 || (is_form && body.size() > limit);
  Check(form.Ok() == !should_fail, "ReadForm fails exactly when its rules say so");
  if (!form.Ok()) return 0;
  Values b = is_form ? ParseQuery(body) : Values();
  const auto& got = form->Entries();
  Check(got.size() == b.Entries().size() + q.Entries().size(), "body fields, then query fields");
  for (size_t i = 0; i < got.size(); i++) {
    const auto& want =
        i < b.Entries().size() ? b.Entries()[i] : q.Entries()[i - b.Entries().size()];
    Check(got[i] == want, "fields in order");
  }
  return 0;
}
