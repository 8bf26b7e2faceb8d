// Client services: the two kinds of HTTP client service, their factory, and
// the offline classification of network errors.
//
// A service builds its client once, on first use (`Create` or `Do`), and keeps
// it for its life; it is shared by every download of its owner and safe to use
// from many threads at once.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "http_client/client.h"
#include "http_client/config.h"

namespace gw::http_client {

using ClientType = int;
inline constexpr ClientType BasicClient = 10;
inline constexpr ClientType TLSClient = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client from the settings, once; later calls do nothing.
  virtual void Create() = 0;
  // Sends one request (building the client first if needed). A failed
  // exchange comes back through CheckOffline.
  virtual gw::Result<Response> Do(const Request& request) = 0;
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

// An error that means the internet cannot be reached becomes a new error
// "ErrClientOffline : <text>"; any other error is returned unchanged.
//
// The test is on the text, by design: the marker has always been given to
// any error whose text holds one of the pieces "timeout", " connection
// refused", " connection was aborted", " no such host" or " connection was
// forcibly closed", wherever the piece comes from (a network failure, a URL,
// a message of libcurl), and logs and callers rely on exactly that set.
// The new error keeps the one classification callers branch on: a proxy
// failure stays Is(ErrProxyConnect()); the original error is not kept behind
// it.
gw::Error CheckOffline(const gw::Error& err);

}  // namespace gw::http_client
