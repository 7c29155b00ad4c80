// URL: the absolute http and https URLs the client sends requests to, read
// and resolved by libcurl's URL parser so that what is checked here is what
// libcurl then connects to.
//
// ParseURL and ResolveURL refuse what libcurl refuses, and also what it would
// accept by guessing: a scheme other than http or https, an empty host
// ("http:///x" and "http:/x" are read by libcurl as the host "x"), and a "%"
// that starts no two-digit hexadecimal escape anywhere but in the query
// ("/bad%zzpath"; "?off=50%" stays valid). Private to lib/httpclient.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace veldrin::httpclient {

struct URL {
  std::string text;    // libcurl's normal form, fragment and user info kept
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, IPv6 without brackets, final "." dropped
  int port = 0;        // as given, or the scheme's default
};

// Reads an absolute URL. Errors: "invalid URL: ...", "unsupported protocol
// scheme \"ftp\"", "no host in URL".
core::Result<URL> ParseURL(std::string_view text);

// Resolves `ref` (absolute, or relative as in a Location field) against
// `base`, with the same errors.
core::Result<URL> ResolveURL(const URL& base, std::string_view ref);

// `url` without user, password and fragment.
std::string WithoutCredentials(const URL& url);

// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1 (plain
// or IPv4-mapped). `host` as in URL::host.
bool IsLoopbackHost(std::string_view host);

}  // namespace veldrin::httpclient
