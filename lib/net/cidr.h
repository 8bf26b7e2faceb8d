// IP addresses and CIDR networks over IPv4 and IPv6. An IPv4 address is held
// in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so "127.0.0.0/8" contains
// both 127.0.0.1 and ::ffff:127.0.0.1, whichever way a socket reports it.
// Values; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::net {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  // Dotted-quad IPv4 ("127.0.0.1") or IPv6 ("::1", "[::1]", "::ffff:1.2.3.4");
  // nothing for any other text (decimal or octal forms included).
  static std::optional<IPAddress> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nothing otherwise.
  static std::optional<IPAddress> FromSockaddr(const sockaddr* sa, socklen_t len);

  // True for an IPv4(-mapped) address.
  bool IsV4() const;
  // The IPv4 address (in its mapped form) that an IPv6 address of one of the
  // translation and tunnelling forms carries, and so reaches: IPv4-compatible
  // (::/96, the last 32 bits), NAT64 (64:ff9b::/96 and 64:ff9b:1::/48, the
  // last 32 bits: a translator prefix of 96 bits; the local-use /48 admits
  // other layouts, which the default denied list covers by refusing it
  // whole) and 6to4 (2002::/16, bits 16..47). Nothing for any other address,
  // IPv4(-mapped) ones included.
  std::optional<IPAddress> EmbeddedV4() const;
  // "127.0.0.1" for IPv4(-mapped), the IPv6 text form otherwise.
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

class Cidr {
 public:
  // "10.0.0.0/8", "fe80::/10", or a bare address (a single host). The
  // address part may have host bits set; they are ignored. Error:
  // "invalid CIDR %q".
  static Result<Cidr> Parse(std::string_view text);

  bool Contains(const IPAddress& a) const;
  // The network as parsed: "10.0.0.0/8".
  const std::string& String() const { return text_; }

 private:
  IPAddress base_;
  int bits_ = 0;  // prefix length over the 128-bit form
  std::string text_;
};

// A list of networks, for settings that name several; the empty list
// contains nothing.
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
