#include "lib/httpclient/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "lib/httpclient/client.hpp"

namespace veldrin::httpclient {

using core::Error;
using core::Result;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of the scheme at the start of `s` when a ":" follows it, else 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// True when every "%" in `s` starts an escape of two hexadecimal digits.
bool escapesValid(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
  }
  return true;
}

// The percent-escapes of `ref` outside its query: libcurl passes "%zz" on
// as it stands, but such a path, user info or fragment has no meaning. The
// query is the server's to read, and a raw "%" in one ("?off=50%") is common
// enough to be kept.
Error checkEscapes(std::string_view ref) {
  const size_t hash = ref.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
  std::string_view before = ref.substr(0, hash);
  before = before.substr(0, before.find('?'));  // scheme, authority and path
  if (!escapesValid(before) || !escapesValid(fragment)) {
    return Error::New("invalid URL: invalid percent-escape");
  }
  return {};
}

// What libcurl reads loosely, checked before it reads `ref`: an absolute
// reference must be http or https followed by "//" and a host, and a
// network-path reference ("//...") must name a host. A host never holds "%"
// (libcurl would escape it and look the result up), and no escape outside
// the query is invalid (checkEscapes).
Error checkAuthority(std::string_view ref) {
  // libcurl reads C strings: a NUL would cut the URL short.
  if (ref.find('\0') != std::string_view::npos) return Error::New("invalid URL: NUL byte");
  if (Error e = checkEscapes(ref)) return e;
  std::string_view rest = ref;
  if (size_t n = schemeLength(ref); n > 0) {
    std::string scheme = lower(ref.substr(0, n));
    if (scheme != "http" && scheme != "https") {
      return Error::New("unsupported protocol scheme \"" + scheme + "\"");
    }
    rest = ref.substr(n + 1);
    if (rest.substr(0, 2) != "//") return Error::New("no host in URL");
  } else if (rest.substr(0, 2) != "//") {
    return {};  // a relative reference: the base supplies the host
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
    if (host.find('%') != std::string_view::npos) return Error::New("invalid URL: bad host name");
  }
  if (host.empty()) return Error::New("no host in URL");
  return {};
}

struct Handle {
  CURLU* h = curl_url();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { curl_url_cleanup(h); }

  // One part of the URL; empty when it is absent.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(h, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

Error urlError(CURLUcode rc) {
  return Error::New(std::string("invalid URL: ") + curl_url_strerror(rc));
}

Result<URL> fromHandle(const Handle& u) {
  URL out;
  out.text = u.get(CURLUPART_URL);
  out.scheme = lower(u.get(CURLUPART_SCHEME));
  if (out.scheme != "http" && out.scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + out.scheme + "\"");
  }
  std::string host = lower(u.get(CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return Error::New("no host in URL");
  out.host = std::move(host);
  std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // The last URL read well, kept: a caller such as the ask relay sends every
  // request to the same URL, and reading it anew through libcurl costs a
  // handle and a string per part. The result depends on the text alone.
  // Never destroyed: calls may still come in during static destruction.
  struct Last {
    std::mutex mu;
    std::string text;  // empty: none kept
    URL url;
  };
  static Last* const last = new Last();
  {
    std::lock_guard lk(last->mu);
    if (!last->text.empty() && text == last->text) return last->url;
  }
  if (Error e = checkAuthority(text)) return e;
  Handle u;
  if (u.h == nullptr) return Error::New("invalid URL: out of memory");
  std::string copy(text);  // libcurl wants a terminated string
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return urlError(rc);
  }
  Result<URL> out = fromHandle(u);
  if (out.Ok()) {
    std::lock_guard lk(last->mu);
    last->text = std::move(copy);
    last->url = *out;
  }
  return out;
}

Result<URL> ResolveURL(const URL& base, std::string_view ref) {
  if (Error e = checkAuthority(ref)) return e;
  Handle u;
  if (u.h == nullptr) return Error::New("invalid URL: out of memory");
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.text.c_str(), 0); rc != CURLUE_OK) {
    return urlError(rc);
  }
  // On a handle that holds a URL, libcurl resolves a relative reference
  // against it and takes an absolute one as it is.
  std::string copy(ref);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return urlError(rc);
  }
  return fromHandle(u);
}

std::string WithoutCredentials(const URL& url) {
  Handle u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.text.c_str(), 0) != CURLUE_OK) {
    return "";
  }
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  return u.get(CURLUPART_URL);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() > kSuffix.size() && host.substr(host.size() - kSuffix.size()) == kSuffix) {
    return true;
  }
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  }
  return false;
}

std::string RefererFor(const std::string& from, const std::string& to) {
  auto f = ParseURL(from);
  if (!f.Ok()) return "";
  auto t = ParseURL(to);
  if (f->scheme == "https" && t.Ok() && t->scheme == "http") return "";
  return WithoutCredentials(*f);
}

}  // namespace veldrin::httpclient
