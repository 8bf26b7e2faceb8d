// Addresses and networks: what parses prints back to the same address, a
// network contains its own address, and the embedded IPv4 of an address is
// an IPv4 address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/cidr.h"
#include "net/upstream_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto policy = *gw::net::UpstreamPolicy::Make(gw::net::DefaultDeniedUpstreamNetworks(), {".example"});
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = gw::net::IPAddress::Parse(in)) {
    const auto back = gw::net::IPAddress::Parse(a->String());
    if (!back || !(*back == *a)) std::abort();
    if (auto e = a->EmbeddedV4(); e && !e->IsV4()) std::abort();
    (void)policy->CheckAddress(*a);
  }
  if (auto c = gw::net::Cidr::Parse(in)) {
    const std::string_view text(in);
    const auto slash = text.find('/');
    if (auto a = gw::net::IPAddress::Parse(text.substr(0, slash)); a && !c->Contains(*a)) std::abort();
  }
  (void)policy->CheckHost(in);
  (void)gw::net::CidrSet::Parse({std::string(in)});
  return 0;
}
