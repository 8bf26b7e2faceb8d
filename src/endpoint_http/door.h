// The door of the client HTTP service: who may call it, under which Host
// name, how callers are told apart for rate limiting, and the quoting of
// names from outside in what it sends back (Content-Disposition). The client address
// is a parameter everywhere (the peer's address, or the address a trusted
// proxy reports), so these rules do not care where it came from. Pure
// functions and an immutable middleware; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "endpoint_http/http.h"
#include "endpoint_http/middleware.h"
#include "net/cidr.h"

namespace gw::endpoint_http {

// The rate-limit identity of a client address, by which the engine's
// per-client connection cap counts too: an IPv4 address (also in its
// IPv4-mapped form) as itself, an IPv6 address by its /64 network (one host
// commonly holds a whole /64); text that is no address as given.
std::string RateLimitClientKey(std::string_view clientAddress);

// True when `networks` is empty or one of them holds `clientAddress`.
bool ClientAllowed(const std::vector<net::Cidr>& networks, std::string_view clientAddress);

// True when `names` is empty or lists the host of the Host header value
// `host` (any letter case; a port in either is compared when both carry one).
bool HostNameAllowed(const std::vector<std::string>& names, std::string_view host);

// The monitoring routes: only clients in adminNetworks read them, and they
// carry no cross-origin header (a page on the LAN must not read them through
// a browser). Exact paths, as the router matches them.
inline constexpr std::string_view kAdminOnlyPaths[] = {"/metrics", "/status", "/status.json"};

// True when `path` is one of kAdminOnlyPaths.
bool AdminOnlyPath(std::string_view path);

// True when one of `adminNetworks` holds `clientAddress`; an empty list
// holds nobody.
bool AdminAllowed(const std::vector<net::Cidr>& adminNetworks, std::string_view clientAddress);

// Answers 403 "Forbidden" to clients outside `networks`, 421 "Misdirected
// Request" to requests whose Host is not in `names` (empty lists let everyone
// in), and 403 to requests for an admin-only path from clients outside
// `adminNetworks`. The client address is the request's (clientHost).
middleware doorPolicy(std::vector<net::Cidr> networks, std::vector<std::string> names,
                      std::vector<net::Cidr> adminNetworks);

// The Content-Disposition value of a served file named `name`: "attachment;
// filename=<name>" when the name consists of token characters only;
// otherwise the name quoted (RFC 6266: '"' and '\' escaped, control
// characters and non-ASCII bytes replaced by '_') beside a
// "filename*=UTF-8''<percent-encoded name>" form, so that no name can add
// parameters of its own.
std::string ContentDisposition(std::string_view name);

}  // namespace gw::endpoint_http
