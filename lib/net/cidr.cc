/*
 * Parses addresses and networks and decides membership by comparing leading bits of one 16-byte
 * form. IPAddress::Parse and FromSockaddr both put an IPv4 address behind the mapped prefix, and
 * Cidr::Parse lengthens an IPv4 prefix by 96 to match, so Cidr::Contains needs no branch on the
 * family. CidrSet asks its networks in order until one matches. Bad text comes back as an empty
 * optional or an error value.
 */
#include "net/cidr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace gw::net {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress FromV4(const void* four) {
  IPAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes.data() + 12, four, 4);
  return a;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a terminating NUL, which a string_view need not have, hence the copy.
  const std::string s(text);
  in_addr v4{};
  // inet_pton takes dotted quads only: "2130706433" and "0177.0.0.1" are refused.
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return FromV4(&v4);
  IPAddress a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the cast, so a short sockaddr is refused instead of read past its
  // end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return FromV4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    IPAddress a;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool IPAddress::IsV4() const { return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

std::optional<IPAddress> IPAddress::EmbeddedV4() const {
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](uint8_t b) { return b == 0; });
  };
  // A mapped address has 0xff in bytes 10 and 11 and so fails this test; "::1" passes it and
  // yields 0.0.0.1.
  if (zeros(0, 12)) return FromV4(bytes.data() + 12);  // IPv4-compatible
  if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b) {
    if (zeros(4, 12)) return FromV4(bytes.data() + 12);                       // 64:ff9b::/96
    if (bytes[4] == 0x00 && bytes[5] == 0x01) return FromV4(bytes.data() + 12);  // 64:ff9b:1::/48
  }
  // The IPv4 address follows the 16-bit prefix here: 2002:a9fe:a9fe:: holds a9 fe a9 fe in bytes
  // 2..5, which is 169.254.169.254.
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return FromV4(bytes.data() + 2);  // 6to4
  return std::nullopt;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

Result<Cidr> Cidr::Parse(std::string_view text) {
  auto invalid = [&] { return std::unexpected(Errorf("invalid CIDR %q", text)); };
  const auto slash = text.find('/');
  auto addr = IPAddress::Parse(text.substr(0, slash));
  if (!addr) return invalid();
  const int width = addr->IsV4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return invalid();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars accepts a minus sign, hence the test below 0, and stops at the first non-digit,
    // hence the test of `end`, which refuses "8x".
    if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > width) return invalid();
  }
  Cidr c;
  c.bits_ = addr->IsV4() ? bits + 96 : bits;
  c.base_ = *addr;
  for (int i = c.bits_; i < 128; ++i) c.base_.bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  c.text_ = std::string(text);
  return c;
}

bool Cidr::Contains(const IPAddress& a) const {
  const int whole = bits_ / 8;
  if (std::memcmp(a.bytes.data(), base_.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (a.bytes[whole] & mask) == (base_.bytes[whole] & mask);
}

Result<CidrSet> CidrSet::Parse(const std::vector<std::string>& texts) {
  CidrSet set;
  for (const auto& t : texts) {
    GW_ASSIGN_OR_RETURN(Cidr c, Cidr::Parse(t));
    set.networks_.push_back(std::move(c));
  }
  return set;
}

bool CidrSet::Contains(const IPAddress& address) const {
  return std::any_of(networks_.begin(), networks_.end(), [&](const Cidr& c) { return c.Contains(address); });
}

bool CidrSet::Contains(std::string_view address) const {
  // IPAddress::Parse would strip the brackets of "[::1]", so they are refused before it.
  if (address.empty() || address.front() == '[') return false;
  auto ip = IPAddress::Parse(address);
  return ip && Contains(*ip);
}

}  // namespace gw::net
