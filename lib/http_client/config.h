// The settings of an outbound client: time limits, the idle-connection pool
// and the proxy. One record serves every layer, from the client services down
// to the libcurl handles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"

namespace gw::http_client {

struct ProxySetting {
  std::string IP;  // host name or address; empty: no proxy configured
  int64_t Port = 0;
  std::string UserName;  // carried along, not used for connecting
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy, such as "http"

  bool operator==(const ProxySetting&) const = default;
};
GW_FORMAT_FIELDS(ProxySetting, IP, Port, UserName, Password, Protocol)

// Zero leaves the client's own default in force.
//
// A config that differs from another only in its proxy is derived with
// WithProxy or WithoutConfiguredProxy, never rebuilt field by field, so that
// a setting added here later is carried along.
struct ClientConfig {
  int64_t MaxIdleConns = 0;         // idle connections kept in all; default 100
  int64_t MaxIdleConnsPerHost = 0;  // idle connections kept per origin; default 2
  int64_t IdleConnTimeoutMinute = 0;
  int64_t TimeoutMinute = 0;  // limit on connecting and on a stalled transfer
  int64_t DialTimeoutSecond = 0;
  int64_t DialKeepAliveSecond = 0;
  int64_t TLSHandshakeTimeoutSecond = 0;
  int64_t ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;  // proxy from the process environment, ignoring ProxySetting
  http_client::ProxySetting ProxySetting;
  // Fewer than 1 KiB received in any stretch of this many seconds ends a
  // transfer (a trickle counts as a stall); 0 means
  // TimeoutMinute minutes.
  int64_t StallTimeoutSecond = 0;
  // A transfer that receives fewer than this many KiB/s on average over any
  // stretch of kRateWindow is ended; 0 means no such rule.
  int64_t MinRateKiBps = 0;

  // This config with `proxy` as its fixed proxy and UseIEProxy off; every
  // other setting is kept.
  ClientConfig WithProxy(http_client::ProxySetting proxy) const {
    ClientConfig c = *this;
    c.UseIEProxy = false;
    c.ProxySetting = std::move(proxy);
    return c;
  }
  // This config with no configured proxy (empty ProxySetting, UseIEProxy
  // off); every other setting is kept. Its requests still follow the proxy
  // the process environment names (see ProxyChoice).
  ClientConfig WithoutConfiguredProxy() const { return WithProxy({}); }

  bool operator==(const ClientConfig&) const = default;
};
GW_FORMAT_FIELDS(ClientConfig, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeoutMinute, TimeoutMinute,
                 DialTimeoutSecond, DialKeepAliveSecond, TLSHandshakeTimeoutSecond, ExpectContinueTimeoutSecond,
                 UseIEProxy, ProxySetting, StallTimeoutSecond)

}  // namespace gw::http_client
