/*
 * Works out the client address of each request and stores it in the request before the next
 * handler runs. The middleware gathers the forwarded header's values and passes them with the peer
 * address to the resolver, which walks them from the nearest hop outwards, parsing one entry at a
 * time. The trusted set is fixed when the middleware is built.
 */
#include "endpoint_http/client_address.h"

#include <vector>

#include "http/fields.h"

namespace gw::endpoint_http {

namespace {

// Strips only spaces and tabs; the result still points into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One X-Forwarded-For entry as an address: "192.0.2.1", "2001:db8::1",
// "[2001:db8::1]", "192.0.2.1:4711" or "[2001:db8::1]:4711".
std::optional<net::IPAddress> EntryAddress(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return net::IPAddress::Parse(entry);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return net::IPAddress::Parse(entry);
    // For "[2001:db8::1]:4711", `close` is 12, so the 11 characters between the brackets are
    // parsed.
    return net::IPAddress::Parse(entry.substr(1, close - 1));
  }
  const auto colon = entry.find(':');
  // Exactly one colon means a port follows; a bare IPv6 address has at least two and is parsed
  // whole below.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return net::IPAddress::Parse(entry.substr(0, colon));  // IPv4 with a port
  }
  return net::IPAddress::Parse(entry);
}

}  // namespace

std::string ResolveClientHost(std::string_view peerHost, std::span<const std::string> forwardedFor,
                              const net::CidrSet& trusted) {
  std::string client(peerHost);
  if (!trusted.Contains(peerHost)) return client;
  for (auto field = forwardedFor.rbegin(); field != forwardedFor.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      const auto comma = rest.rfind(',');
      const std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // An empty entry (",," or a trailing comma) carries nothing; skip it.
      if (!entry.empty()) {
        auto address = EntryAddress(entry);
        if (!address) return client;
        // Set before the trust test, so a later unreadable entry falls back to this hop.
        client = address->String();
        if (!trusted.Contains(*address)) return client;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return client;
}

middleware clientAddress(net::CidrSet trusted) {
  return [trusted = std::move(trusted)](Handler next) -> Handler {
    return [trusted, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (trusted.empty()) {
        r.clientHost = r.remoteHost;
      } else {
        std::vector<std::string> forwarded;
        // Repeated fields stay separate and in list order, which the backward walk relies on.
        for (const auto& [name, value] : r.header.list()) {
          if (gw::http::EqualFold(name, "X-Forwarded-For")) forwarded.push_back(value);
        }
        r.clientHost = ResolveClientHost(r.remoteHost, forwarded, trusted);
      }
      next(w, r);
    };
  };
}

}  // namespace gw::endpoint_http
