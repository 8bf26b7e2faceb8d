// Which upstream hosts and addresses the gateway may connect to when it
// fetches a package for an endpoint. The host rule is checked on the URL of
// every hop; the address rule on the address a connection is about to be
// opened to, after name resolution, so that other spellings of an address
// and names that resolve to it are caught alike.
//
// Immutable once made; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/cidr.h"

namespace gw::net {

// The networks refused when `deniedUpstreamNetworks` is not configured:
// loopback, "this" network, link-local (cloud metadata services among them),
// multicast and the reserved 240.0.0.0/4, over IPv4 and IPv6, and the IPv6
// forms that carry an IPv4 address (IPv4-compatible ::/96, NAT64
// 64:ff9b::/96 and 64:ff9b:1::/48, 6to4 2002::/16).
const std::vector<std::string>& DefaultDeniedUpstreamNetworks();

// The sentinel behind every refusal: err.Is(ErrUpstreamRefused()).
const Error& ErrUpstreamRefused();

class UpstreamPolicy {
 public:
  // `deniedNetworks`: CIDRs never connected to (empty: every address
  // allowed). `allowedHosts`: host names, or ".suffix" patterns matching any
  // name below the suffix; empty: every host. Error: the first entry that is
  // not a CIDR.
  // `exempt`: "host:port" endpoints configured explicitly (the parent
  // gateways, "[v6]:port" for IPv6), which both rules let through on exactly
  // that host and port. Error: an exempt entry without a port.
  static Result<std::shared_ptr<const UpstreamPolicy>> Make(const std::vector<std::string>& deniedNetworks,
                                                            const std::vector<std::string>& allowedHosts,
                                                            const std::vector<std::string>& exempt = {});

  // Refuses a host (as written in a URL, any letter case, IPv6 with or
  // without brackets) that `allowedUpstreamHosts` does not list, and a host
  // that is itself an address in a denied network. The error is
  // Is(ErrUpstreamRefused()) and names the rule.
  Error CheckHost(std::string_view host) const;
  // Refuses an address in a denied network, and an IPv6 address whose
  // embedded IPv4 address (IPAddress::EmbeddedV4) lies in one; the error
  // names the rule and the network.
  Error CheckAddress(const IPAddress& address) const;

  // The checks of a hop to `host` (as CheckHost takes it) and `port`, and of
  // a connection opened for it to `address` (null: the hop only): none for
  // an exempt endpoint, CheckHost and CheckAddress otherwise.
  Error CheckEndpoint(std::string_view host, std::string_view port, const IPAddress* address = nullptr) const;
  bool Exempt(std::string_view host, std::string_view port) const;

 private:
  std::vector<Cidr> denied_;
  std::vector<std::pair<std::string, std::string>> exempt_;  // host (lower case, no brackets), port
  std::vector<std::string> allowedHosts_;  // lower case
};

using UpstreamPolicyPtr = std::shared_ptr<const UpstreamPolicy>;

}  // namespace gw::net
