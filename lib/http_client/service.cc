/*
 * Wraps an HTTP client in a service that builds it on first use and relabels network errors that
 * look like a lost connection. Do gets the shared client from client(), runs the exchange and
 * passes a failure through CheckOffline. The mutex guards only the client pointer and the redirect
 * policy call made through it, not the exchanges themselves.
 */
#include "http_client/service.h"

#include <array>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"

namespace gw::http_client {
namespace {

// Basic and TLS services differ only in the builder they call.
template <bool kTLS>
class ClientService final : public HTTPClientService {
 public:
  explicit ClientService(const ClientConfig& config) : config_(config) {}

  void Create() override { (void)client(); }

  // The lock is released when client() returns, so a slow exchange does not hold up others on the
  // same service.
  gw::Result<Response> Do(const Request& request) override {
    auto resp = client()->Do(request);
    if (!resp) return std::unexpected(CheckOffline(resp.error()));
    return resp;
  }

  void SetCheckRedirect(CheckRedirectFunc policy) override {
    gw::MutexLock lock(mu_);
    // Uses client_ directly, since client() would take mu_ a second time. A policy given too early
    // is not stored for later.
    if (client_) client_->SetCheckRedirect(std::move(policy));
  }

 private:
  std::shared_ptr<Client> client() {
    gw::MutexLock lock(mu_);
    if (!client_) client_ = kTLS ? TLS(config_, false) : Basic(config_, false);
    return client_;
  }

  const ClientConfig config_;
  gw::Mutex mu_;
  std::shared_ptr<Client> client_ GUARDED_BY(mu_);  // built once, by whichever task comes first
};

// The pieces of text that mark an error as "offline". Every piece but the
// first begins with a blank.
constexpr std::array<std::string_view, 5> kOfflinePieces = {
    "timeout", " connection refused", " connection was aborted", " no such host", " connection was forcibly closed",
};

}  // namespace

std::shared_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(ClientType clientType,
                                                                            const ClientConfig& config) const {
  if (clientType == TLSClient) return std::make_shared<ClientService<true>>(config);
  return std::make_shared<ClientService<false>>(config);
}

std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType, const ClientConfig& config) {
  return ClientFactoryImpl{}.GetClientServiceByType(clientType, config);
}

// Returns at the first matching piece; which one matches makes no difference, as the new text
// holds the whole old one. "i/o timeout" becomes "ErrClientOffline : i/o timeout". That result
// still contains the piece, so a second call would add the prefix again.
gw::Error CheckOffline(const gw::Error& err) {
  if (err.ok()) return err;
  std::string text = err.Text();
  for (std::string_view piece : kOfflinePieces) {
    if (text.find(piece) == std::string::npos) continue;
    std::string offline = gw::Sprintf("%s : %v", "ErrClientOffline", text);
    if (err.Is(ErrProxyConnect())) return gw::Error::Wrap(std::move(offline), ErrProxyConnect());
    return gw::Error::New(std::move(offline));
  }
  return err;
}

}  // namespace gw::http_client
