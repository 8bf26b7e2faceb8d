/*
 * Turns address and network texts into 16-byte values and tests membership by masking and
 * comparing them. Parsing settles the family once: a mapped address becomes plain IPv4 there, so
 * later steps need no special case for it. IPv4 values sit in the first four bytes with zeros
 * behind, which lets one mask routine and one comparison serve both families. A set asks its
 * networks in turn until one matches.
 */
#include "net/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace gw::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::array<uint8_t, 16>& b) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
}

// Clears every bit of `b` beyond the first `prefix` bits.
void Mask(std::array<uint8_t, 16>& b, int prefix) {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(prefix - 8 * i, 0, 8);
    // The shift leaves the byte's mask in the low eight bits. For a /12, byte 0 keeps 8 bits
    // (0xff), byte 1 keeps 4 (0xff00 >> 4 = 0x0ff0, cut to 0xf0) and the rest keep none.
    b[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
}

}  // namespace

Result<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string; an address is never longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::unexpected(Errorf("not an IP address: %q", text));
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress a;
  if (::inet_pton(AF_INET, buf, a.bytes_.data()) == 1) return a;
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, buf, v6.data()) != 1) return std::unexpected(Errorf("not an IP address: %q", text));
  if (IsMapped(v6)) {
    std::copy(v6.begin() + 12, v6.end(), a.bytes_.begin());
    return a;
  }
  a.bytes_ = v6;
  a.v4_ = false;
  return a;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

Result<Cidr> Cidr::Parse(std::string_view text) {
  const auto slash = text.find('/');
  auto address = IPAddress::Parse(text.substr(0, slash));
  if (!address) return std::unexpected(Errorf("not a CIDR network: %q", text));
  Cidr c;
  c.base_ = *address;
  // The prefix counts bits of the address as written.
  const bool writtenAsV6 = text.substr(0, slash).find(':') != std::string_view::npos;
  const int bits = writtenAsV6 ? 128 : 32;
  c.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the sum below from overflowing; a lone "0" is
    // valid.
    const bool decimal = !digits.empty() && digits.size() <= 3 &&
                         std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                         (digits.size() == 1 || digits[0] != '0');
    int prefix = 0;
    if (decimal) {
      for (char ch : digits) prefix = prefix * 10 + (ch - '0');
    }
    if (!decimal || prefix > bits) return std::unexpected(Errorf("not a CIDR network: %q", text));
    c.prefix_ = prefix;
  }
  // A mapped address was already turned into IPv4 above; its prefix was
  // written for the IPv6 form.
  if (address->is_v4() && writtenAsV6) {
    if (c.prefix_ < 96)
      return std::unexpected(Errorf("not a CIDR network: %q (wider than the IPv4-mapped range)", text));
    // /104 becomes /8, and a bare mapped address goes from 128 to 32.
    c.prefix_ -= 96;
  }
  // Must follow the subtraction, as the bytes are in IPv4 layout by now. Contains compares a
  // masked address with this base, so leftover host bits would make it miss.
  Mask(c.base_.bytes_, c.prefix_);
  return c;
}

bool Cidr::Contains(const IPAddress& address) const {
  if (address.is_v4() != base_.is_v4()) return false;
  auto masked = address.bytes();
  Mask(masked, prefix_);
  return masked == base_.bytes();
}

std::string Cidr::String() const { return base_.String() + "/" + std::to_string(prefix_); }

Result<CidrSet> CidrSet::Parse(const std::vector<std::string>& texts) {
  CidrSet set;
  for (const auto& t : texts) {
    GW_ASSIGN_OR_RETURN(Cidr c, Cidr::Parse(t));
    set.networks_.push_back(c);
  }
  return set;
}

bool CidrSet::Contains(const IPAddress& address) const {
  return std::any_of(networks_.begin(), networks_.end(), [&](const Cidr& c) { return c.Contains(address); });
}

bool CidrSet::Contains(std::string_view address) const {
  if (networks_.empty()) return false;
  auto a = IPAddress::Parse(address);
  return a && Contains(*a);
}

}  // namespace gw::net
