// Choosing the proxy from the environment, by our own reading of it: libcurl
// 7.88 ignores HTTP_PROXY, honours ALL_PROXY and matches no_proxy entries as
// written, none of which is what the client promises.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/core/text.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/url.hpp"

namespace veldrin::httpclient {

namespace {

struct IP {
  int family = 0;
  unsigned char bytes[16] = {};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IP> parseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// The first `bits` bits of a and b are equal (same family).
bool samePrefix(const IP& a, const IP& b, int bits) {
  if (a.family != b.family || bits < 0 || static_cast<size_t>(bits) > a.size() * 8) return false;
  size_t whole = static_cast<size_t>(bits) / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// A decimal number in [lo, hi], or -1.
int parseNumber(std::string_view s, int lo, int hi) {
  if (s.empty() || s.size() > 5) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < lo || n > hi ? -1 : n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view stripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// Does one entry of a NO_PROXY list (trimmed, lower case, not empty) cover
// the host (normalised; `ip` set when it is an address) on `port`?
bool entryMatches(std::string_view e, std::string_view host, const std::optional<IP>& ip,
                  int port) {
  if (e == "*") return true;
  if (size_t slash = e.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(stripBrackets(e.substr(0, slash)));
    if (!net || !ip) return false;
    int bits = parseNumber(e.substr(slash + 1), 0, static_cast<int>(net->size() * 8));
    return bits >= 0 && samePrefix(*ip, *net, bits);
  }
  std::string_view name = e;
  int entry_port = 0;
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      entry_port = parseNumber(rest.substr(1), 1, 65535);
      if (entry_port < 0) return false;
    }
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos &&
                                            name.find(':', colon + 1) == std::string_view::npos) {
    entry_port = parseNumber(name.substr(colon + 1), 1, 65535);
    if (entry_port < 0) return false;
    name = name.substr(0, colon);
  }
  if (entry_port != 0 && entry_port != port) return false;
  if (auto entry_ip = parseIP(name)) {
    return ip && entry_ip->family == ip->family &&
           std::memcmp(entry_ip->bytes, ip->bytes, ip->size()) == 0;
  }
  if (ip) return false;  // a name never covers an address
  if (name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

// The first of two environment variables that is set and not empty.
std::string env(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  std::string h = lower(stripBrackets(core::TrimBlanks(host)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  const std::optional<IP> ip = parseIP(h);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = lower(core::TrimBlanks(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, h, ip, port)) return true;
  }
  return false;
}

std::string ProxyFor(const std::string& url) {
  // Most runs set no proxy at all: then the URL need not be parsed again.
  if (env("HTTP_PROXY", "http_proxy").empty() && env("HTTPS_PROXY", "https_proxy").empty()) {
    return "";
  }
  auto u = ParseURL(url);
  if (!u.Ok() || IsLoopbackHost(u->host)) return "";
  std::string proxy =
      u->scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || NoProxyMatches(env("NO_PROXY", "no_proxy"), u->host, u->port)) return "";
  return proxy;
}

}  // namespace veldrin::httpclient
