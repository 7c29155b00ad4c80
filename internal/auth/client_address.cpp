/*
 * Finds a request's client address and parses the list of proxies that may speak for it. Both
 * paths go through canonical, because isTrusted compares plain strings and an address in another
 * spelling would not match. ClientAddress therefore expects its trusted list in the form
 * ParseTrustedProxies returns.
 */
#include "internal/auth/client_address.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace veldrin::auth {
namespace {

// The canonical spelling of an IP address (an IPv4-mapped IPv6 address as
// IPv4); empty when `s` is none.
std::string canonical(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return {};
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

bool isTrusted(const std::string& a, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
}

}  // namespace

core::Result<std::vector<std::string>> ParseTrustedProxies(std::string_view text) {
  std::vector<std::string> out;
  if (http::TrimBlanks(text).empty()) return out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = http::TrimBlanks(text.substr(0, comma));
    std::string a = canonical(entry);
    if (a.empty()) {
      return core::Error::New("not an IP address: \"" + std::string(entry) + "\"");
    }
    out.push_back(std::move(a));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string ClientAddress(const http::Request& r, const std::vector<std::string>& trusted) {
  std::string_view peer = r.RemoteAddr;
  size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos) peer = peer.substr(0, colon);
  std::string client = canonical(peer);
  if (client.empty()) client = std::string(peer);
  if (trusted.empty() || !isTrusted(client, trusted)) return client;
  const std::string peerAddress = client;
  std::vector<std::string_view> lines = r.Headers.Values("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      size_t comma = rest.rfind(',');
      std::string_view entry =
          http::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      std::string a = canonical(entry);
      // The address found so far stands: the peer at first, later the trusted proxy read just
      // before the bad entry.
      if (a.empty()) return client;
      client = std::move(a);
      if (!isTrusted(client, trusted)) return client;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // By now client holds the leftmost proxy entry, if there was one, so the peer's address saved
  // before the walk is returned instead.
  return peerAddress;
}

}  // namespace veldrin::auth
