/*
 * Checks the address and network types first, then an UpstreamPolicy built from denied networks
 * and allowed host names. Most tests walk a table or list and stream the input into the assertion,
 * so a failure names the entry that caused it. An ASSERT ends a test where the following lines
 * would read a result that is not there, while an EXPECT lets the remaining entries run.
 */
#include <gtest/gtest.h>

#include "net/cidr.h"
#include "net/upstream_policy.h"

namespace gw::net {
namespace {

TEST(Cidr, ContainsAcrossFamiliesAndMappedForms) {
  const struct {
    std::string cidr, addr;
    bool in;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // the IPv4-mapped form of the same address
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::1", false},
      {"169.254.0.0/16", "169.254.169.254", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network ignored
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::/128", "::", true},
      {"::/128", "0.0.0.0", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/64", "2001:db8::ffff:1", true},
      {"2001:db8::/64", "2001:db8:0:1::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"192.168.1.7", "192.168.1.7", true},  // a bare address is one host
      {"192.168.1.7", "192.168.1.8", false},
  };
  for (const auto& c : cases) {
    auto cidr = Cidr::Parse(c.cidr);
    ASSERT_TRUE(cidr.has_value()) << c.cidr;
    auto a = IPAddress::Parse(c.addr);
    ASSERT_TRUE(a.has_value()) << c.addr;
    EXPECT_EQ(cidr->Contains(*a), c.in) << c.cidr << " " << c.addr;
  }
}

TEST(Cidr, RefusesMalformedText) {
  // The entries fail at different steps: an empty address part, no digits after the slash, a
  // length over 32 or 128, a negative length, a trailing character, and address text that
  // inet_pton refuses.
  for (std::string bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x", "example.com/8",
                          "2130706433", "0177.0.0.1", "1.2.3/8"}) {
    auto c = Cidr::Parse(bad);
    ASSERT_FALSE(c.has_value()) << bad;
    // The error quotes the whole input, not just the half that failed.
    EXPECT_EQ(c.error().Text(), "invalid CIDR \"" + bad + "\"");
  }
}

TEST(UpstreamPolicy, HostAndAddressRules) {
  // One entry is an exact name in mixed case, the other starts with a dot. The table expects the
  // dotted one to admit a.cdn.example, but neither cdn.example itself nor xcdn.example, which
  // merely ends in the same letters.
  auto p = UpstreamPolicy::Make(DefaultDeniedUpstreamNetworks(), {"Mirror.Example", ".cdn.example"});
  ASSERT_TRUE(p.has_value());
  const struct {
    std::string host;
    bool allowed;
  } hosts[] = {
      {"mirror.example", true}, {"MIRROR.example", true}, {"a.cdn.example", true}, {"cdn.example", false},
      {"evil.example", false},  {"xcdn.example", false},  {"127.0.0.1", false},
  };
  for (const auto& h : hosts) {
    Error err = (*p)->CheckHost(h.host);
    EXPECT_EQ(err.ok(), h.allowed) << h.host;
    if (!err.ok()) {
      EXPECT_TRUE(err.Is(ErrUpstreamRefused())) << h.host;
    }
  }
  EXPECT_NE((*p)->CheckHost("evil.example").Text().find("allowedUpstreamHosts"), std::string::npos);

  // With no allowed hosts the policy does not restrict names, so any.example passes below and
  // refusals come from the denied networks alone.
  auto open = UpstreamPolicy::Make(DefaultDeniedUpstreamNetworks(), {});
  ASSERT_TRUE(open.has_value());
  for (std::string a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "169.254.169.254", "0.0.0.0", "::", "fe80::1",
                        "224.0.0.1", "ff02::1"}) {
    Error err = (*open)->CheckAddress(*IPAddress::Parse(a));
    EXPECT_TRUE(err.Is(ErrUpstreamRefused())) << a;
    EXPECT_NE(err.Text().find("deniedUpstreamNetworks"), std::string::npos) << err.Text();
  }
  // Private ranges pass under the default list; adding one of them to the defaults would fail
  // here.
  for (std::string a : {"10.0.0.1", "172.16.0.1", "192.168.0.1", "fd00::1", "93.184.216.34"}) {
    EXPECT_TRUE((*open)->CheckAddress(*IPAddress::Parse(a)).ok()) << a;
  }
  // No host list can refuse this one, so the refusal must come from reading the bracketed literal
  // as an address.
  EXPECT_TRUE((*open)->CheckHost("[::1]").Is(ErrUpstreamRefused()));
  EXPECT_TRUE((*open)->CheckHost("any.example").ok());

  // An empty denied list refuses no address, loopback included.
  auto none = UpstreamPolicy::Make({}, {});
  EXPECT_TRUE((*none)->CheckAddress(*IPAddress::Parse("127.0.0.1")).ok());
  auto bad = UpstreamPolicy::Make({"127.0.0.0/8", "nonsense"}, {});
  ASSERT_FALSE(bad.has_value());
  // The policy puts the setting's name in front of the text from Cidr::Parse, so the message tells
  // which list holds the bad entry.
  EXPECT_EQ(bad.error().Text(), "deniedUpstreamNetworks: invalid CIDR \"nonsense\"");
}

TEST(UpstreamPolicy, EmbeddedIPv4Addresses) {
  const struct {
    std::string address, embedded;  // "" when it carries none
  } forms[] = {
      {"::ffff:169.254.169.254", ""},  // IPv4-mapped: the IPv4 address itself
      {"::a9fe:a9fe", "169.254.169.254"},
      {"::169.254.169.254", "169.254.169.254"},
      {"64:ff9b::a9fe:a9fe", "169.254.169.254"},
      {"64:ff9b::10.1.2.3", "10.1.2.3"},
      {"64:ff9b:1::a01:203", "10.1.2.3"},
      {"64:ff9b:1:ffff::7f00:1", "127.0.0.1"},
      {"2002:a9fe:a9fe::", "169.254.169.254"},
      {"2002:0a01:0203:1234::1", "10.1.2.3"},
      {"64:ff9b:2::a9fe:a9fe", ""},
      {"64:ff9b:0:0:1::a9fe:a9fe", ""},
      {"2003:a9fe:a9fe::", ""},
      {"fe80::a9fe:a9fe", ""},
      {"169.254.169.254", ""},
  };
  // IPv4 rules only: the embedded address is what they are checked against.
  auto v4 = UpstreamPolicy::Make({"169.254.0.0/16", "10.0.0.0/8", "127.0.0.0/8"}, {});
  auto defaults = UpstreamPolicy::Make(DefaultDeniedUpstreamNetworks(), {});
  ASSERT_TRUE(v4 && defaults);
  for (const auto& f : forms) {
    const auto a = IPAddress::Parse(f.address);
    ASSERT_TRUE(a) << f.address;
    const auto e = a->EmbeddedV4();
    EXPECT_EQ(e ? e->String() : "", f.embedded) << f.address;
    // The checks below expect a refusal because of a carried address, which these entries do not
    // have.
    if (f.embedded.empty()) continue;
    Error err = (*v4)->CheckAddress(*a);
    EXPECT_TRUE(err.Is(ErrUpstreamRefused())) << f.address;
    EXPECT_NE(err.Text().find("carries " + f.embedded), std::string::npos) << err.Text();
    // The default list refuses the forms themselves, whatever they carry.
    EXPECT_TRUE((*defaults)->CheckAddress(*a).Is(ErrUpstreamRefused())) << f.address;
  }
  for (std::string a : {"::808:808", "64:ff9b::8.8.8.8", "64:ff9b:1::808:808", "2002:808:808::1"}) {
    EXPECT_TRUE((*v4)->CheckAddress(*IPAddress::Parse(a)).ok()) << a;
    EXPECT_TRUE((*defaults)->CheckAddress(*IPAddress::Parse(a)).Is(ErrUpstreamRefused())) << a;
  }
  for (std::string a : {"240.0.0.1", "255.255.255.255"}) {
    EXPECT_TRUE((*defaults)->CheckAddress(*IPAddress::Parse(a)).Is(ErrUpstreamRefused())) << a;
  }
  EXPECT_TRUE((*defaults)->CheckHost("[64:ff9b::a9fe:a9fe]").Is(ErrUpstreamRefused()));
  // The last 32 bits alone do not count: outside the listed prefixes they are ordinary IPv6 bits.
  EXPECT_TRUE((*defaults)->CheckAddress(*IPAddress::Parse("2001:db8::a9fe:a9fe")).ok());
}

TEST(CidrSet, AnyNetworkMatchesAndABadEntryFailsTheList) {
  auto set = CidrSet::Parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->Contains("127.0.0.1"));
  EXPECT_TRUE(set->Contains("::ffff:10.20.30.40"));
  EXPECT_TRUE(set->Contains("fd12::5"));
  EXPECT_FALSE(set->Contains("127.0.0.2"));
  EXPECT_FALSE(set->Contains("fe80::1"));
  EXPECT_FALSE(set->Contains(""));
  EXPECT_FALSE(set->Contains("10.0.0.1:80"));  // not a bare address
  EXPECT_FALSE(CidrSet().Contains("127.0.0.1"));

  // 40 would be a valid length for IPv6 but exceeds the 32 bits of IPv4, and the good entry before
  // it does not save the list.
  auto bad = CidrSet::Parse({"10.0.0.0/8", "10.0.0.0/40"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("10.0.0.0/40"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace gw::net
