/*
 * Tests parsing and membership through tables of texts, then the set on top of them. The parsing
 * table compares canonical text, which shows the masking, the prefix and the family in one string.
 * The membership table parses both sides first and then asks Contains.
 */
#include "net/cidr.h"

#include <gtest/gtest.h>

namespace gw::net {
namespace {

TEST(Cidr, ParsesNetworksAndRefusesWhatIsNotOne) {
  const struct {
    const char* text;
    const char* want;  // canonical form; nullptr: refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.168.7.9", "192.168.7.9/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1/128"},
      {"fe80::1/10", "fe80::/10"},
      {"::/0", "::/0"},
      {"::1", "::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // the mapped range is the IPv4 network
      {"::ffff:127.0.0.1", "127.0.0.1/32"},
      {"", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0.0 /8", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"10.0.0/8", nullptr},
      {"010.0.0.0/8", nullptr},  // octal or decimal? neither
      {"256.0.0.0/8", nullptr},
      {"2001:db8::/129", nullptr},
      {"[::1]/128", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"::ffff:10.0.0.0/8", nullptr},  // wider than the mapped range: not one IPv4 network
      {"example.com/24", nullptr},
      {"10.0.0.0/8\n", nullptr},
      {"10.0.0.0/99999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Cidr::Parse(c.text);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when got holds a
      // value to print.
      EXPECT_FALSE(got.has_value()) << got->String();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(Cidr, MembershipAtTheEdgesAndAcrossFamilies) {
  const struct {
    const char* network;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 rules never cover IPv6
      {"::/0", "203.0.113.9", false},       // and the other way round
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped address is its IPv4 address
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::/64", "2001:db8:1:3::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"127.0.0.0/8", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto net = Cidr::Parse(c.network);
    auto addr = IPAddress::Parse(c.address);
    // Both must parse before they are dereferenced, and a mistyped row fails here instead of
    // passing as "not contained".
    ASSERT_TRUE(net && addr);
    EXPECT_EQ(net->Contains(*addr), c.in);
  }
}

TEST(CidrSet, AnyNetworkMatchesAndABadEntryFailsTheList) {
  auto set = CidrSet::Parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->Contains("127.0.0.1"));
  EXPECT_TRUE(set->Contains("10.20.30.40"));
  EXPECT_TRUE(set->Contains("fd12::5"));
  EXPECT_FALSE(set->Contains("127.0.0.2"));
  // fd00::/8 compares only the first byte, and 0xfe differs from 0xfd.
  EXPECT_FALSE(set->Contains("fe80::1"));
  EXPECT_FALSE(set->Contains(""));
  EXPECT_FALSE(set->Contains("10.0.0.1:80"));  // not a bare address
  EXPECT_FALSE(CidrSet().Contains("127.0.0.1"));

  // The second entry fails because 40 exceeds the 32 bits of IPv4; one valid entry does not save
  // the list, and the error has to quote the bad one.
  auto bad = CidrSet::Parse({"10.0.0.0/8", "10.0.0.0/40"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("10.0.0.0/40"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace gw::net
