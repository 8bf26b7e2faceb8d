// The settings of an outbound client: time limits, the idle-connection pool
// and the proxy. One record serves every layer, from the client services down
// to the libcurl handles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"

namespace gw::httpclient {

struct ProxySetting {
  std::string IP;  // host name or address; empty: no proxy configured
  int64_t Port = 0;
  std::string UserName;  // carried along, not used for connecting
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy, such as "http"
};
GW_FORMAT_FIELDS(ProxySetting, IP, Port, UserName, Password, Protocol)

// Zero leaves the client's own default in force.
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
  httpclient::ProxySetting ProxySetting;
  // Fewer than 1 KiB received in any stretch of this many seconds ends a
  // transfer (a trickle counts as a stall); 0 means
  // TimeoutMinute minutes.
  int64_t StallTimeoutSecond = 0;

  // These settings with `proxy` as the configured proxy (empty: none) and the
  // process environment's proxy not preferred to it.
  ClientConfig WithProxy(httpclient::ProxySetting proxy) const {
    ClientConfig c = *this;
    c.ProxySetting = std::move(proxy);
    c.UseIEProxy = false;
    return c;
  }
};
GW_FORMAT_FIELDS(ClientConfig, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeoutMinute, TimeoutMinute,
                 DialTimeoutSecond, DialKeepAliveSecond, TLSHandshakeTimeoutSecond, ExpectContinueTimeoutSecond,
                 UseIEProxy, ProxySetting, StallTimeoutSecond)

}  // namespace gw::httpclient
