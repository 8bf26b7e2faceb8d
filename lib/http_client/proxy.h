// Which proxy, if any, a request goes through. Pure functions of the settings
// and the process environment; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "http_client/config.h"
#include "http_client/url.h"

namespace gw::http_client {

// Chooses the proxy for a request URL: a proxy URL, or "" to go direct.
using ProxyFunc = std::function<std::string(const URLParts& target)>;

// The proxy the process environment names for `target`, after the usual
// conventions of the platform's HTTP tools: http_proxy (lower case only) for
// http, https_proxy or HTTPS_PROXY for https, then all_proxy / ALL_PROXY;
// hosts matched by no_proxy / NO_PROXY ("*", a host, or a domain suffix) go
// direct.
std::string EnvironmentProxy(const URLParts& target);

// The proxy choice of a transport built from `config`:
//  - ignoreProxy: always direct;
//  - UseIEProxy: the environment's;
//  - a ProxySetting with an IP whose URL "%s://%s:%d" (Protocol, IP, Port)
//    parses with a scheme and a host: that fixed proxy;
//  - otherwise the environment's.
ProxyFunc ProxyChoice(const ClientConfig& config, bool ignoreProxy);

}  // namespace gw::http_client
