/*
 * Parses origins and Host values into comparable parts and refuses unsafe requests that the
 * browser's fields show to be cross-site. ParseOrigin and SameSite share hostAndPort, so both
 * sides of a comparison follow the same rules for host case and port. IsCrossSite decides from the
 * request's fields, and CrossSiteCheck turns that into a 403 reply or a call of the wrapped
 * handler. Nothing is remembered between requests.
 */
#include "internal/auth/cross_site.hpp"

#include <cctype>
#include <utility>

namespace veldrin::auth {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// A character of a host name as it stands in a URL or a Host field: the
// unreserved and sub-delimiter characters, and "%" of an escape.
bool hostNameChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // "@", "/", "?", "#" and blanks are not in the list, which is what makes an origin with a path,
  // query or fragment fail to parse.
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// "[" hex digits, ":" and "." "]": the form of an IPv6 address in a URL.
bool ipLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    if (!std::isxdigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// 1 to 5 digits, at most 65535; -1 otherwise.
int portNumber(std::string_view s) {
  // Five digits at most keep n within 99999, so it cannot overflow an int; 65616 gets through the
  // loop and fails the last test.
  if (s.empty() || s.size() > 5) return -1;
  int n = 0;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : -1;
}

// "host[:port]" as a URL's authority or a Host field writes it: the host in
// lower case and the port, -1 when none is given. Empty when it does not
// parse.
std::optional<std::pair<std::string, int>> hostAndPort(std::string_view s) {
  std::string_view host = s;
  std::string_view port;
  bool has_port = false;
  size_t colon = s.rfind(':');
  // A colon with "]" after it belongs to an IPv6 address: "[::1]" has no port, while in
  // "[::1]:8080" the last colon splits off 8080.
  if (colon != std::string_view::npos && s.find(']', colon) == std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (!ipLiteral(host)) return std::nullopt;
  } else {
    for (unsigned char c : host) {
      if (!hostNameChar(c)) return std::nullopt;
    }
  }
  int n = -1;
  // A port that is announced but empty, as in "kb:", is an error and not a missing port, which is
  // why has_port is kept apart from n.
  if (has_port && (n = portNumber(port)) < 0) return std::nullopt;
  return std::make_pair(lowered(host), n);
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::optional<SiteOrigin> ParseOrigin(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = lowered(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto hp = hostAndPort(text.substr(sep + 3));
  if (!hp) return std::nullopt;
  SiteOrigin o;
  o.Scheme = std::move(scheme);
  o.Host = std::move(hp->first);
  o.Port = hp->second < 0 ? defaultPort(o.Scheme) : hp->second;
  return o;
}

core::Result<SiteOrigin> ParsePublicURL(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto o = ParseOrigin(text);
  if (!o) {
    return core::Error::New(
        "not an http or https origin such as https://kb.example (a scheme, a host and an "
        "optional port; no user, path, query or fragment)");
  }
  return std::move(*o);
}

bool SameSite(std::string_view origin, std::string_view host, const SiteOrigin* site) {
  auto o = ParseOrigin(origin);
  if (!o) return false;
  if (site) return *o == *site;
  auto h = hostAndPort(host);
  if (!h) return false;
  int port = h->second < 0 ? defaultPort(o->Scheme) : h->second;
  return o->Host == h->first && o->Port == port;
}

bool IsCrossSite(const http::Request& r, const SiteOrigin* site) {
  if (IsSafeMethod(r.Method)) return false;
  bool fetch_site = false;
  // Sec-Fetch-Site is searched for in a pass of its own before any Origin is read, so the order of
  // the fields in the request does not matter. An empty value also counts as present and is
  // refused.
  for (const auto& [name, value] : r.Headers.Fields()) {
    if (!http::EqualFold(name, "Sec-Fetch-Site")) continue;
    fetch_site = true;
    if (value != "same-origin" && value != "none") return true;
  }
  if (fetch_site) return false;
  for (const auto& [name, value] : r.Headers.Fields()) {
    if (http::EqualFold(name, "Origin") && !SameSite(value, r.Host, site)) return true;
  }
  return false;
}

http::Handler CrossSiteCheck(http::Handler next, std::optional<SiteOrigin> site) {
  return [next = std::move(next), site = std::move(site)](http::ResponseWriter& w,
                                                          http::Request& r) -> http::Task<void> {
    // The pointer refers to the optional held in the closure. Captures live there and not in the
    // coroutine's frame, so the handler must outlive the task it returned.
    if (IsCrossSite(r, site ? &*site : nullptr)) {
      http::PlainError(w, kCrossSiteRefused, 403);
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace veldrin::auth
