// libFuzzer target: what sign-in reads from a request before any statement
// is sent: the session cookie, the "next" target, the forwarded client
// address, and the form token.
//
// The input is lines: the first is a "next" value, the second an
// X-Forwarded-For value, every further line one Cookie field. Checked:
//  - every cookie value found is a part of some Cookie field, with no blank
//    at either end, and there are no more of them than ";"-separated pairs;
//  - SafeNext gives "/qa", or a target that starts with one "/" (never
//    "//"), holds only printable ASCII without blank or backslash, and is
//    no longer than the limit; with a public origin configured, the same;
//  - ClientAddress with nobody trusted is the peer's address, and with the
//    peer trusted it is an IP address all the same;
//  - a session's form token checks against its session and no other, and a
//    cookie value taken as a form token never checks unless it is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "internal/auth/access.hpp"
#include "internal/auth/client_address.hpp"
#include "internal/auth/next.hpp"
#include "lib/http/cookie.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

void checkNext(std::string_view next, const auth::SiteOrigin* site) {
  std::string got = auth::SafeNext(next, site);
  if (got == auth::kDefaultNext) return;
  Check(!got.empty() && got[0] == '/', "a target starts with /");
  Check(got.size() < 2 || got[1] != '/', "never //");
  Check(got.size() <= auth::kMaxNext, "within the limit");
  for (unsigned char c : got) {
    Check(c > 0x20 && c < 0x7F && c != '\\', "printable ASCII, no blank or backslash");
  }
  if (site == nullptr) Check(got == next, "a local target is given back as it came");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in]() {
    size_t eol = in.find('\n');
    std::string_view l = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
    return l;
  };
  std::string_view next = line();
  std::string_view forwarded = line();

  http::Request r;
  r.RemoteAddr = "127.0.0.1:5000";
  r.Headers.Add("X-Forwarded-For", forwarded);
  size_t pairs = 0;
  std::string all;
  while (!in.empty()) {
    std::string_view field = line();
    r.Headers.Add("Cookie", field);
    pairs += static_cast<size_t>(std::count(field.begin(), field.end(), ';')) + 1;
    all.append(field).push_back('\n');
  }

  auto values = http::CookieValues(r.Headers, auth::kSessionCookie);
  Check(values.size() <= pairs, "no more values than pairs");
  for (std::string_view v : values) {
    Check(all.find(v) != std::string::npos, "a value is part of a field");
    if (!v.empty()) {
      Check(v.front() != ' ' && v.front() != '\t', "no blank in front");
      Check(v.back() != ' ' && v.back() != '\t', "no blank behind");
    }
    std::string form = auth::Sessions::FormToken(v);
    if (!form.empty()) {
      Check(auth::Sessions::CheckFormToken(v, form), "a session's form token checks");
      Check(!auth::Sessions::CheckFormToken(v, v), "a cookie is no form token of itself");
    } else {
      Check(!auth::Sessions::CheckFormToken(v, v), "no session, no form token");
    }
  }

  checkNext(next, nullptr);
  auth::SiteOrigin site{"https", "kb.example", 443};
  checkNext(next, &site);

  Check(auth::ClientAddress(r, {}) == "127.0.0.1", "nobody trusted: the peer");
  std::string via = auth::ClientAddress(r, {"127.0.0.1"});
  Check(auth::ParseTrustedProxies(via).Ok(), "trusted peer: an IP address all the same");
  return 0;
}
