#include "internal/auth/client_address.hpp"

#include <gtest/gtest.h>

namespace veldrin::auth {
namespace {

TEST(ParseTrustedProxies, AddressesOrTheFirstBadEntry) {
  auto none = ParseTrustedProxies("");
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
  auto two = ParseTrustedProxies(" 127.0.0.1 ,::1,[2001:db8::1], ::ffff:10.0.0.1");
  ASSERT_TRUE(two.Ok()) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<std::string>{"127.0.0.1", "::1", "2001:db8::1", "10.0.0.1"}));
  for (const char* bad : {"127.0.0.1,", "localhost", "10.0.0.0/8", "127.0.0.1 10.0.0.1"}) {
    auto r = ParseTrustedProxies(bad);
    EXPECT_FALSE(r.Ok()) << bad;
  }
  EXPECT_EQ(ParseTrustedProxies("1.2.3.4,nope").error().Message(), "not an IP address: \"nope\"");
}

TEST(ClientAddress, PeerUnlessATrustedProxyForwards) {
  const std::vector<std::string> proxies{"127.0.0.1", "10.0.0.2"};
  struct Case {
    const char* remote;
    std::vector<const char*> forwarded;
    std::vector<std::string> trusted;
    const char* want;
  } cases[] = {
      {"192.0.2.7:5000", {}, {}, "192.0.2.7"},
      {"[2001:db8::7]:5000", {}, {}, "2001:db8::7"},
      // Nobody trusted: the field is anyone's to write.
      {"192.0.2.7:5000", {"198.51.100.1"}, {}, "192.0.2.7"},
      // Not from a trusted proxy: the same.
      {"192.0.2.7:5000", {"198.51.100.1"}, proxies, "192.0.2.7"},
      {"127.0.0.1:5000", {"198.51.100.1"}, proxies, "198.51.100.1"},
      // The client's own entries come first and are not believed.
      {"127.0.0.1:5000", {"1.1.1.1, 198.51.100.1"}, proxies, "198.51.100.1"},
      // A chain of trusted proxies is walked through.
      {"127.0.0.1:5000", {"1.1.1.1, 198.51.100.1, 10.0.0.2"}, proxies, "198.51.100.1"},
      // Across repeated fields, the last one last.
      {"127.0.0.1:5000", {"1.1.1.1", "198.51.100.1"}, proxies, "198.51.100.1"},
      // Garbage stops the walk at the last address found.
      {"127.0.0.1:5000", {"<script>, 10.0.0.2"}, proxies, "10.0.0.2"},
      {"127.0.0.1:5000", {"not-an-address"}, proxies, "127.0.0.1"},
      // Only proxies: the peer stands.
      {"127.0.0.1:5000", {"10.0.0.2"}, proxies, "127.0.0.1"},
      {"127.0.0.1:5000", {}, proxies, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.RemoteAddr = c.remote;
    for (const char* f : c.forwarded) r.Headers.Add("X-Forwarded-For", f);
    EXPECT_EQ(ClientAddress(r, c.trusted), c.want)
        << c.remote << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
  }
}

}  // namespace
}  // namespace veldrin::auth
