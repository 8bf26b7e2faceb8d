// Who a request comes from. Directly connected endpoints are their socket's
// peer. Behind a load balancer or reverse proxy every request's peer is the
// proxy, so a proxy listed in `trustedProxies` is believed about the address
// it received the request from, which it appends to "X-Forwarded-For".
//
// The client address is what rate limiting, the request log and client
// network rules key on; the peer address stays in Request::remoteAddr.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "endpoint_http/http.h"
#include "endpoint_http/middleware.h"
#include "net/cidr.h"

namespace gw::endpoint_http {

// The client address of a request from `peerHost` (a bare address) carrying
// the "X-Forwarded-For" field values `forwardedFor` in arrival order.
//
// A peer outside `trusted` is the client: whatever it wrote in
// X-Forwarded-For is ignored. A trusted peer's list is read from the right
// (the entry its own proxy appended) while entries are trusted proxies
// themselves; the first untrusted entry is the client. The walk stops at an
// entry that is not an address (an optional ":port" or "[v6]" brackets
// aside): then, as when the list runs out, the client is the last address
// read, one that a trusted proxy vouched for.
std::string ResolveClientHost(std::string_view peerHost, std::span<const std::string> forwardedFor,
                              const net::CidrSet& trusted);

// Sets Request::clientHost on every request, then calls next. Place it
// outside everything that reads the client address.
middleware clientAddress(net::CidrSet trusted);

}  // namespace gw::endpoint_http
