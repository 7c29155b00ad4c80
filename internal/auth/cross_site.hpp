// The cross-site check: one place decides whether a request that may change
// something came from a page of another site, going by what the browser says.
//
// A request whose method is not exactly GET, HEAD or OPTIONS (methods are
// compared case-sensitively) is refused with the plain error reply 403
// "403 forbidden: cross-site request" when
//   - it carries Sec-Fetch-Site with a value other than "same-origin" or
//     "none" (every value is looked at when the field repeats); or
//   - it carries no Sec-Fetch-Site, and some Origin of it is not this
//     site: "null", one that does not parse as scheme://host[:port] with the
//     scheme http or https, or one whose host and port differ from the
//     request's Host. Hosts compare without regard to ASCII case; a missing
//     port is the scheme's default (80 for http, 443 for https), and a Host
//     without a port takes the Origin's default, so that a TLS-terminating
//     proxy's plain "Host: kb.example" matches "Origin: https://kb.example".
//     When the site's public origin is configured (PUBLIC_URL, for a proxy
//     that rewrites Host), the Origin is compared with it instead: scheme,
//     host and port.
// A request with neither field (curl, programs) passes, as does every safe
// method. A refused request never reaches the wrapped handler; its body is
// not read.
//
// This check looks at the browser's fields only. The per-form token tied to
// a signed-in session is checked after it, by the session layer, which
// shares IsSafeMethod with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"

namespace veldrin::auth {

// A web origin: scheme ("http" or "https"), host in lower case (an IPv6
// address keeps its brackets), and port (the scheme's default when absent).
struct SiteOrigin {
  std::string Scheme;
  std::string Host;
  int Port = 0;
  bool operator==(const SiteOrigin&) const = default;
};

// GET, HEAD and OPTIONS, spelled exactly so.
bool IsSafeMethod(std::string_view method);

// An Origin field's value as a browser writes it: "http" or "https" (any
// case), "://", a host, an optional ":" and port of 1 to 5 digits up to
// 65535, and nothing else. Empty for anything else, "null" included.
std::optional<SiteOrigin> ParseOrigin(std::string_view text);

// A PUBLIC_URL value: an origin as ParseOrigin takes it, with at most a
// single "/" after it. The error says what form is expected.
core::Result<SiteOrigin> ParsePublicURL(std::string_view text);

// True when `origin` (an Origin field's value) names the site that `host` (a
// request's Host: host[:port]) is, or, when `site` is given, that site.
bool SameSite(std::string_view origin, std::string_view host, const SiteOrigin* site);

// True when the request must be refused (see the top of this file).
bool IsCrossSite(const http::Request& r, const SiteOrigin* site);

// Wraps `next` in the check; `site` is the configured public origin, if any.
http::Handler CrossSiteCheck(http::Handler next, std::optional<SiteOrigin> site);

// The refusal's text (the reply's body is this and a line feed).
inline constexpr std::string_view kCrossSiteRefused = "403 forbidden: cross-site request";

}  // namespace veldrin::auth
