// Client services: settings records, the two kinds of HTTP client service,
// their factory, and the offline classification of network errors.
//
// A service builds its client once, on first use (`Create` or `Do`), and keeps
// it for its life; it is shared by every download of its owner and safe to use
// from many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "http_client/client.h"
#include "base/error.h"
#include "base/format.h"

namespace gw::webclient {

using httpclient::CheckRedirectFunc;
using httpclient::Request;
using httpclient::Response;

struct ProxySetting {
  std::string IP;  // empty: no proxy configured
  int64_t Port = 0;
  std::string UserName;  // carried along, not used for connecting
  std::string Password;
  std::string Protocol;  // such as "http"
};
GW_FORMAT_FIELDS(ProxySetting, IP, Port, UserName, Password, Protocol)

// Zero leaves the client's own default in force.
struct ClientConfig {
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t IdleConnTimeoutMinute = 0;
  int64_t TimeoutMinute = 0;  // limit on connecting and on a stalled transfer
  int64_t DialTimeoutSecond = 0;
  int64_t DialKeepAliveSecond = 0;
  int64_t TLSHandshakeTimeoutSecond = 0;
  int64_t ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;  // proxy from the process environment, ignoring ProxySetting
  webclient::ProxySetting ProxySetting;
  // No byte received for this many seconds ends a transfer; 0 means
  // TimeoutMinute minutes.
  int64_t StallTimeoutSecond = 0;
};
GW_FORMAT_FIELDS(ClientConfig, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeoutMinute, TimeoutMinute,
                 DialTimeoutSecond, DialKeepAliveSecond, TLSHandshakeTimeoutSecond, ExpectContinueTimeoutSecond,
                 UseIEProxy, ProxySetting, StallTimeoutSecond)

using ClientType = int;
inline constexpr ClientType BasicClient = 10;
inline constexpr ClientType TLSClient = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client from the settings, once; later calls do nothing.
  virtual void Create() = 0;
  // Sends one request (building the client first if needed). A failed
  // exchange comes back through checkOffline.
  virtual std::expected<Response, gw::Error> Do(const Request& request) = 0;
  // The redirect policy for requests that carry none of their own. Needs a
  // built client; before Create it does nothing.
  virtual void SetCheckRedirect(CheckRedirectFunc policy) = 0;
};

struct ClientFactoryImpl {
  // TLSClient gives the TLS service; every other kind the basic one. Not built yet.
  std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType, const ClientConfig& config) const;
};

// ClientFactoryImpl{}.GetClientServiceByType(...).
std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType, const ClientConfig& config);

// The builders' settings from a service's settings (IP becomes Address,
// MaxConnsPerHost stays 0).
httpclient::Config clientConfig(const ClientConfig& config);

// An error that means the internet cannot be reached becomes a new error
// "ErrClientOffline : <text>"; any other error is returned unchanged.
gw::Error checkOffline(const gw::Error& err);

}  // namespace gw::webclient
