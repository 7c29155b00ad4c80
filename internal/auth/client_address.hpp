// The address a request comes from, for counting failed sign-ins.
//
// It is the peer's IP address (Request::RemoteAddr without its port or
// brackets), unless the peer is one of the trusted proxies (TRUSTED_PROXIES):
// then X-Forwarded-For, which such a proxy appends the address it saw to,
// is read from its last entry backwards, and the first entry that is not a
// trusted proxy is the client. Entries before it were written by whoever
// sent the request and are not believed. When X-Forwarded-For is absent or
// names only trusted proxies, the peer's address stands. Only IP addresses
// count as entries: anything else ends the walk at the last address found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"

namespace veldrin::auth {

// The addresses of a TRUSTED_PROXIES value: IPv4 or IPv6 addresses separated
// by commas (blanks around them allowed), each in its canonical spelling;
// empty text, none. The error names the first entry that is no address.
core::Result<std::vector<std::string>> ParseTrustedProxies(std::string_view text);

std::string ClientAddress(const http::Request& r, const std::vector<std::string>& trusted);

}  // namespace veldrin::auth
