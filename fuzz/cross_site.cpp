// libFuzzer target: the cross-site check's reading of Origin and Host.
//
// The input is lines: the first is the request's Host, the second its
// method, every further "Name: value" line a header field. Checked:
//  - a safe method (GET, HEAD, OPTIONS) is never refused, nor is a request
//    with neither Sec-Fetch-Site nor Origin;
//  - an origin that ParseOrigin reads has the scheme http or https, a host
//    in lower case and a port up to 65535, and written back as
//    scheme://host:port it reads as the same origin;
//  - "http://" + Host, and "https://" + Host, name the request's own site
//    whenever they read as origins, whatever the case of their letters;
//  - with a configured site, an Origin names it exactly when it reads as
//    that origin;
//  - a request refused with the check in front never reaches the handler
//    and gets 403; one let through does.
#include "internal/auth/cross_site.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/http/recorder.hpp"

namespace {

using namespace veldrin;
using fuzz::Check;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkOrigin(std::string_view text) {
  auto o = auth::ParseOrigin(text);
  if (!o) return;
  Check(o->Scheme == "http" || o->Scheme == "https", "scheme is http or https");
  Check(o->Port >= 0 && o->Port <= 65535, "port in range");
  for (char c : o->Host) Check(!(c >= 'A' && c <= 'Z'), "host in lower case");
  auto again = auth::ParseOrigin(o->Scheme + "://" + o->Host + ":" + std::to_string(o->Port));
  Check(again && *again == *o, "an origin written back reads the same");
  Check(auth::SameSite(text, "", &*o), "an origin names itself as the configured site");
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
  std::string host(line());
  std::string method(line());
  if (method.empty()) method = "POST";

  http::Request r = http::NewRequest(method, "/qa/delete?id=1");
  r.Host = host;
  bool browser_fields = false;
  while (!in.empty()) {
    std::string_view l = line();
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = l.substr(0, colon);
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.Headers.Add(name, value);
    if (http::EqualFold(name, "Origin")) checkOrigin(value);
    browser_fields |= http::EqualFold(name, "Origin") || http::EqualFold(name, "Sec-Fetch-Site");
  }

  bool refused = auth::IsCrossSite(r, nullptr);
  if (auth::IsSafeMethod(method) || !browser_fields) Check(!refused, "only browser posts refused");

  for (const char* scheme : {"http://", "https://"}) {
    std::string own = scheme + host;
    checkOrigin(own);
    if (auth::ParseOrigin(own)) {
      Check(auth::SameSite(own, host, nullptr), "scheme + Host names the request's site");
      Check(auth::SameSite(upper(own), host, nullptr), "letters' case does not matter");
    }
  }

  // The check in front of a handler does what IsCrossSite says.
  bool ran = false;
  http::Handler check = auth::CrossSiteCheck(
      [&ran](http::ResponseWriter&, http::Request&) -> http::Task<void> {
        ran = true;
        co_return;
      },
      std::nullopt);
  http::ResponseRecorder w;
  http::Serve(check, w, r);
  Check(ran == !refused, "the handler runs exactly when let through");
  Check(refused ? w.Code == 403 : w.Code == 200, "a refusal is a 403");
  return 0;
}
