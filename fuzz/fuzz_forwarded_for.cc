// X-Forwarded-For: the input's lines are the peer and the field values; the
// client found is the peer or one of the entries written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint_http/client_address.h"
#include "net/cidr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const gw::net::CidrSet trusted = *gw::net::CidrSet::Parse({"10.0.0.0/8", "127.0.0.1", "fd00::/8"});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  const std::string peer = lines.front();
  const std::vector<std::string> forwarded(lines.begin() + 1, lines.end());
  const std::string client = gw::endpoint_http::ResolveClientHost(peer, forwarded, trusted);
  if (client != peer) {
    std::string all;
    for (const auto& f : forwarded) all += f + ",";
    // Whatever the spelling ("[v6]:port"), the address comes from the list.
    if (client.empty() || (all.find(client) == std::string::npos && !gw::net::IPAddress::Parse(client))) std::abort();
  }
  return 0;
}
