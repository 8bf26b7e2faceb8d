// The size probe: how many bytes a package server announces for a URL, asked
// before a download is admitted. It is a HEAD request on the outbound client
// (Client::ProbeSize), so the upstream policy, proxy choice, TLS checks and
// stall rule are the ones every other outbound request meets; only its time
// limits are its own, short enough for an admission to wait on.
//
//   auto probe = http_client::NewSizeProbe(cfg->UpstreamPolicy);
//   auto size = probe(url);            // bytes, or why they are not known
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "http_client/config.h"
#include "net/upstream_policy.h"

namespace gw::http_client {

// Bytes announced for a URL, or the error of Client::ProbeSize.
using SizeProbe = std::function<gw::Result<int64_t>(const std::string& url)>;

// The probe's client settings: at most 5 s to connect (TCP, proxy and TLS
// handshake together), then the answer's head within 10 s of the connection
// (the stall rule); the proxy the process environment names.
ClientConfig SizeProbeConfig();

// A probe on a client of its own (TLS, built from `config`); every probe
// meets `policy` on every hop (null: none), and a refusal is an error that
// Is(net::ErrUpstreamRefused()). Safe to call from any thread; a call blocks
// for its exchange, with SizeProbeConfig() at most about 15 s a hop.
SizeProbe NewSizeProbe(net::UpstreamPolicyPtr policy, const ClientConfig& config = SizeProbeConfig());

}  // namespace gw::http_client
