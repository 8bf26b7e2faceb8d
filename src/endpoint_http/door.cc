/*
 * Decides whether a request may reach the next handler, and builds the client keys and file name
 * headers used around it. The middleware checks the client network, then the Host name, then the
 * admin-only paths; the first check that fails writes its reply and ends the request. Both address
 * checks go through ClientAllowed, but they treat an empty list in opposite ways. The lists are
 * captured by value and not changed afterwards.
 */
#include "endpoint_http/door.h"

#include "base/format.h"
#include "base/json.h"
#include "http/fields.h"

namespace gw::endpoint_http {
namespace {

// The host and the port ("" when none) of a Host header value.
std::pair<std::string, std::string> SplitHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos) {
      // The port is cut out before host is narrowed, since both are views of the same text:
      // "[::1]:8080" gives "::1" and "8080".
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // Reached only with exactly one colon, so a bare IPv6 address such as 2001:db8::7 stays whole
    // and has no port.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return {http::AsciiLowered(host), std::string(port)};
}

}  // namespace

std::string RateLimitClientKey(std::string_view clientAddress) {
  auto ip = net::IPAddress::Parse(clientAddress);
  if (!ip) return std::string(clientAddress);
  if (ip->IsV4()) return ip->String();
  net::IPAddress network = *ip;
  // Clears all but the first 64 bits, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share one key.
  for (std::size_t i = 8; i < network.bytes.size(); ++i) network.bytes[i] = 0;
  return network.String() + "/64";
}

bool ClientAllowed(const std::vector<net::Cidr>& networks, std::string_view clientAddress) {
  // Tested before parsing: with no networks set, even text that is no address gets in, while with
  // a list such text is refused.
  if (networks.empty()) return true;
  auto ip = net::IPAddress::Parse(clientAddress);
  if (!ip) return false;
  for (const auto& n : networks) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

bool HostNameAllowed(const std::vector<std::string>& names, std::string_view host) {
  if (names.empty()) return true;
  const auto [wantHost, wantPort] = SplitHost(host);
  for (const auto& n : names) {
    const auto [name, port] = SplitHost(n);
    // An entry "gw.lan:8080" matches "gw.lan" and "GW.LAN:8080" but not "gw.lan:9090".
    if (name == wantHost && (port.empty() || wantPort.empty() || port == wantPort)) return true;
  }
  return false;
}

bool AdminOnlyPath(std::string_view path) {
  for (std::string_view p : kAdminOnlyPaths) {
    if (p == path) return true;
  }
  return false;
}

bool AdminAllowed(const std::vector<net::Cidr>& adminNetworks, std::string_view clientAddress) {
  // The empty test must stay, because ClientAllowed lets everyone in on an empty list.
  return !adminNetworks.empty() && ClientAllowed(adminNetworks, clientAddress);
}

middleware doorPolicy(std::vector<net::Cidr> networks, std::vector<std::string> names,
                      std::vector<net::Cidr> adminNetworks) {
  return [networks = std::move(networks), names = std::move(names),
          admins = std::move(adminNetworks)](Handler next) -> Handler {
    return [networks, names, admins, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto refuse = [&](int status, std::string_view text) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(status);
        w.Write(text);
      };
      if (!ClientAllowed(networks, r.clientHost)) {
        refuse(403, "Forbidden: the client address is not in allowedClientNetworks\n");
        return;
      }
      if (!HostNameAllowed(names, r.Header("Host"))) {
        refuse(421, "Misdirected Request: the host name is not in allowedHostNames\n");
        return;
      }
      // Comes on top of the first check: an admin client must also be in networks when that list
      // is not empty.
      if (AdminOnlyPath(r.path) && !AdminAllowed(admins, r.clientHost)) {
        // The monitoring routes answer in JSON, so their refusal does too,
        // in the shape of every other error reply.
        json::Json body;
        body["status"] = "Forbidden";
        body["code"] = 403;
        body["message"] = "the client address is not in adminNetworks";
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(403);
        w.Write(json::Marshal(body) + "\n");
        return;
      }
      next(w, r);
    };
  };
}

std::string ContentDisposition(std::string_view name) {
  if (http::IsToken(name)) return "attachment; filename=" + std::string(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Both forms are built in one pass, byte by byte: a UTF-8 "é.txt" becomes "__.txt" in quoted and
  // "%C3%A9.txt" in encoded.
  std::string quoted = "\"";
  std::string encoded;
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      quoted += '_';
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += ch;
    }
    // attr-char of RFC 5987: ALPHA / DIGIT / "!#$&+-.^_`|~"
    const bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (attr) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xf];
    }
  }
  quoted += '"';
  return "attachment; filename=" + quoted + "; filename*=UTF-8''" + encoded;
}

}  // namespace gw::endpoint_http
