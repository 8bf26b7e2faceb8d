/*
 * Checks how the client's host is worked out from the peer address and the X-Forwarded-For fields.
 * A table drives ResolveClientHost directly, and a second test runs the clientAddress middleware
 * around a handler that records the host it sees. The expected values describe a walk from the
 * rightmost entry to the left, which goes on only while the hop reached so far is in the proxy
 * set.
 */
#include "endpoint_http/client_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace gw::endpoint_http {
namespace {

// A list that fails to parse records a test failure but still yields an empty set, which trusts
// nobody, so the test runs on.
net::CidrSet Trusted(const std::vector<std::string>& list) {
  auto set = net::CidrSet::Parse(list);
  EXPECT_TRUE(set) << set.error().Text();
  return set.value_or(net::CidrSet());
}

TEST(ClientAddress, OnlyTrustedProxiesAreBelievedAndOnlyForTheirOwnHop) {
  const net::CidrSet proxies = Trusted({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  const struct {
    const char* name;
    const char* peer;
    std::vector<std::string> forwardedFor;  // field values in arrival order
    const char* want;
  } cases[] = {
      {"direct endpoint", "192.168.1.20", {}, "192.168.1.20"},
      {"untrusted peer forging the header", "192.168.1.20", {"203.0.113.5"}, "192.168.1.20"},
      {"trusted proxy without the header", "127.0.0.1", {}, "127.0.0.1"},
      {"trusted proxy", "127.0.0.1", {"192.168.1.20"}, "192.168.1.20"},
      {"endpoint forges a prefix, the proxy appends the truth",
       "127.0.0.1",
       {"203.0.113.5, 192.168.1.20"},
       "192.168.1.20"},
      {"chain of trusted proxies", "127.0.0.1", {"192.168.1.20, 10.1.1.1,10.2.2.2"}, "192.168.1.20"},
      {"several fields read as one list", "127.0.0.1", {"203.0.113.5, 192.168.1.20", "10.1.1.1"}, "192.168.1.20"},
      {"every hop trusted: the farthest one", "127.0.0.1", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"garbage ends the walk at the hop that passed it",
       "127.0.0.1",
       {"192.168.1.20, not-an-ip, 10.2.2.2"},
       "10.2.2.2"},
      {"garbage from the proxy itself", "127.0.0.1", {"<script>"}, "127.0.0.1"},
      {"empty entries carry nothing", "127.0.0.1", {" , 192.168.1.20 ,, ", ""}, "192.168.1.20"},
      {"ports and brackets", "127.0.0.1", {"192.168.1.20:5123"}, "192.168.1.20"},
      {"IPv6 in brackets with a port", "fd00::1", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"bare IPv6", "fd00::1", {"2001:DB8::7"}, "2001:db8::7"},
      {"IPv4-mapped peer is its IPv4 address", "::ffff:10.9.9.9", {"192.168.1.20"}, "192.168.1.20"},
      {"a mapped entry is written as IPv4", "127.0.0.1", {"::ffff:192.168.1.20"}, "192.168.1.20"},
      {"a broken bracket is garbage", "127.0.0.1", {"[2001:db8::7"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveClientHost(c.peer, c.forwardedFor, proxies), c.want);
  }
  // Nobody trusted: the header is never read.
  EXPECT_EQ(ResolveClientHost("127.0.0.1", std::vector<std::string>{"192.168.1.20"}, net::CidrSet()), "127.0.0.1");
}

TEST(ClientAddress, MiddlewareSetsTheClientFromEveryForwardedForField) {
  std::string seen;
  Handler inner = [&](ResponseWriter&, Request& r) { seen = r.clientHost; };
  Handler h = clientAddress(Trusted({"127.0.0.1"}))(inner);
  Request r;
  r.remoteAddr = "127.0.0.1:40000";
  r.remoteHost = "127.0.0.1";
  r.header.Add("X-Forwarded-For", "203.0.113.5");
  // The name differs from the first only in case, and both must count as one list: the first field
  // alone would give 203.0.113.5.
  r.header.Add("x-forwarded-for", "192.168.1.20");
  ResponseWriter w;
  h(w, r);
  EXPECT_EQ(seen, "192.168.1.20");

  // The same request is used again, so a host left over from the first run would show up here as
  // 192.168.1.20.
  Handler none = clientAddress(net::CidrSet())(inner);
  none(w, r);
  EXPECT_EQ(seen, "127.0.0.1");
}

}  // namespace
}  // namespace gw::endpoint_http
