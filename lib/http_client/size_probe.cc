/*
 * Makes a size probe as a closure that holds its client and policy, so one client serves every
 * call and lives as long as the probe does.
 */
#include "http_client/size_probe.h"

#include <memory>
#include <utility>

#include "http_client/client.h"

namespace gw::http_client {

ClientConfig SizeProbeConfig() {
  ClientConfig c;
  c.DialTimeoutSecond = 5;
  c.StallTimeoutSecond = 10;
  c.IdleConnTimeoutMinute = 1;
  c.UseIEProxy = true;
  return c;
}

SizeProbe NewSizeProbe(net::UpstreamPolicyPtr policy, const ClientConfig& config) {
  return [client = TLS(config, false), policy = std::move(policy)](const std::string& url) {
    return client->ProbeSize(url, policy);
  };
}

}  // namespace gw::http_client
