// IP addresses and CIDR networks: parsing and membership, for settings that
// list networks (trusted proxies, allowed or denied address ranges).
//
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are taken as the IPv4 address
// they carry, both as addresses and as networks, so a rule for 10.0.0.0/8
// covers ::ffff:10.0.0.1 too and a dual-stack socket cannot slip past an IPv4
// rule. Otherwise an IPv4 network never contains an IPv6 address and the
// other way round.
//
// Values are immutable once parsed; use them from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::net {

class IPAddress {
 public:
  // A bare address: "192.0.2.1" (four decimal parts, no leading zeros) or
  // "2001:db8::1". No brackets, no port, no zone ("%eth0"). The error
  // names the text.
  static Result<IPAddress> Parse(std::string_view text);

  bool is_v4() const { return v4_; }
  // Canonical text ("2001:db8::1", "10.0.0.1" also for a mapped address).
  std::string String() const;
  // Network order; an IPv4 address fills the first four bytes.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  friend class Cidr;
  std::array<uint8_t, 16> bytes_{};
  bool v4_ = true;
};

class Cidr {
 public:
  // "address/prefix" (0..32 for IPv4, 0..128 for IPv6, decimal without
  // sign or leading zeros) or a bare address, which is a network of one host.
  // Bits beyond the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8). An IPv6
  // network within ::ffff:0:0/96 is the IPv4 network it maps
  // ("::ffff:10.0.0.0/104" is 10.0.0.0/8).
  static Result<Cidr> Parse(std::string_view text);

  bool Contains(const IPAddress& address) const;
  bool is_v4() const { return base_.is_v4(); }
  int prefix() const { return prefix_; }
  // "10.0.0.0/8".
  std::string String() const;

 private:
  IPAddress base_;
  int prefix_ = 0;
};

// A list of networks; the empty list contains nothing.
class CidrSet {
 public:
  CidrSet() = default;
  // Every entry must parse; the error names the first that does not.
  static Result<CidrSet> Parse(const std::vector<std::string>& texts);

  bool Contains(const IPAddress& address) const;
  // False when `address` is not a bare address.
  bool Contains(std::string_view address) const;
  bool empty() const { return networks_.empty(); }
  const std::vector<Cidr>& networks() const { return networks_; }

 private:
  std::vector<Cidr> networks_;
};

}  // namespace gw::net
