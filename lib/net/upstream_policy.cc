#include "net/upstream_policy.h"

#include "base/ascii.h"
#include "base/format.h"

namespace gw::net {
namespace {

std::string Lowered(std::string_view s) { return AsciiLowered(s); }

}  // namespace

const std::vector<std::string>& DefaultDeniedUpstreamNetworks() {
  static const std::vector<std::string> networks{
      "127.0.0.0/8",    "::1/128",   "0.0.0.0/8",   "::/128",   "169.254.0.0/16", "fe80::/10",
      "224.0.0.0/4",    "ff00::/8",  "240.0.0.0/4", "::/96",    "64:ff9b::/96",   "64:ff9b:1::/48",
      "2002::/16"};
  return networks;
}

const Error& ErrUpstreamRefused() {
  static const Error e = Error::New("upstream refused");
  return e;
}

Result<std::shared_ptr<const UpstreamPolicy>> UpstreamPolicy::Make(const std::vector<std::string>& deniedNetworks,
                                                                   const std::vector<std::string>& allowedHosts,
                                                                   const std::vector<std::string>& exempt) {
  auto p = std::make_shared<UpstreamPolicy>();
  for (const auto& text : deniedNetworks) {
    auto c = Cidr::Parse(text);
    if (!c) return std::unexpected(Errorf("deniedUpstreamNetworks: %v", c.error()));
    p->denied_.push_back(std::move(*c));
  }
  for (const auto& h : allowedHosts) {
    if (!h.empty()) p->allowedHosts_.push_back(Lowered(h));
  }
  for (const auto& e : exempt) {
    const auto colon = e.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == e.size()) {
      return std::unexpected(Errorf("exempt endpoint %q has no host and port", e));
    }
    std::string_view host = std::string_view(e).substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    p->exempt_.emplace_back(Lowered(host), e.substr(colon + 1));
  }
  return std::shared_ptr<const UpstreamPolicy>(std::move(p));
}

Error UpstreamPolicy::CheckHost(std::string_view host) const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name = Lowered(host);
  if (!allowedHosts_.empty()) {
    bool listed = false;
    for (const auto& a : allowedHosts_) {
      // With ".example.com" listed, "a.example.com" matches, while "example.com" does not end with
      // the suffix and is refused.
      if (a.front() == '.' ? name.size() > a.size() && name.ends_with(a) : name == a) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      return Error::Wrap(Sprintf("host %q is not listed in allowedUpstreamHosts", name), ErrUpstreamRefused());
    }
  }
  // A listed literal still has to pass the network rule. Any other name is accepted here, and its
  // resolved address is left to CheckAddress.
  if (auto literal = IPAddress::Parse(name)) return CheckAddress(*literal);
  return Error();
}

Error UpstreamPolicy::CheckAddress(const IPAddress& address) const {
  const std::optional<IPAddress> embedded = address.EmbeddedV4();
  for (const auto& c : denied_) {
    if (c.Contains(address)) {
      return Error::Wrap(Sprintf("address %s lies in %s of deniedUpstreamNetworks", address.String(), c.String()),
                         ErrUpstreamRefused());
    }
    // A translating or tunnelling form reaches its IPv4 address: the IPv4
    // rules apply to it as well.
    if (embedded && c.Contains(*embedded)) {
      return Error::Wrap(Sprintf("address %s carries %s, which lies in %s of deniedUpstreamNetworks",
                                 address.String(), embedded->String(), c.String()),
                         ErrUpstreamRefused());
    }
  }
  return Error();
}

bool UpstreamPolicy::Exempt(std::string_view host, std::string_view port) const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name = Lowered(host);
  for (const auto& [h, p] : exempt_) {
    if (h == name && p == port) return true;
  }
  return false;
}

Error UpstreamPolicy::CheckEndpoint(std::string_view host, std::string_view port, const IPAddress* address) const {
  if (Exempt(host, port)) return Error();
  if (Error err = CheckHost(host); !err.ok()) return err;
  return address ? CheckAddress(*address) : Error();
}

}  // namespace gw::net
