/*
 * Offers the client services under the gw::webclient types, on top of the httpclient module. A
 * service copies its settings, translates them with clientConfig when the first call needs a
 * client, and then keeps that client. Failed requests pass through checkOffline, which rewrites
 * errors whose text suggests that the network is unreachable. A mutex guards the building of the
 * client, not the requests sent through it.
 */
#include "http_client/webclient.h"

#include <string_view>
#include <vector>

namespace gw::webclient {
namespace {

// Basic and TLS services differ only in the builder they call.
template <bool kTLS>
class clientService final : public HTTPClientService {
 public:
  explicit clientService(const ClientConfig& config) : config_(config) {}

  void Create() override { (void)client(); }

  std::expected<Response, gw::Error> Do(const Request& request) override {
    // The returned shared_ptr keeps the client alive without mu_, so requests can run side by
    // side.
    auto resp = client()->Do(request);
    if (!resp) return std::unexpected(checkOffline(resp.error()));
    return resp;
  }

  void SetCheckRedirect(CheckRedirectFunc policy) override {
    std::lock_guard lock(mu_);
    // Nothing is stored when there is no client yet: a policy set before Create or the first Do is
    // dropped, and the client is later built without it.
    if (client_) client_->SetCheckRedirect(std::move(policy));
  }

 private:
  std::shared_ptr<httpclient::Client> client() {
    std::lock_guard lock(mu_);
    if (!client_) {
      // The settings are translated only here, when the client is built. The false is the same for
      // both builders.
      client_ = kTLS ? httpclient::TLS(clientConfig(config_), false) : httpclient::Basic(clientConfig(config_), false);
    }
    return client_;
  }

  const ClientConfig config_;
  std::mutex mu_;  // guards client_ (built once, by whichever task comes first)
  std::shared_ptr<httpclient::Client> client_;
};

using httpClientServiceImpl = clientService<false>;
using tlsClientService = clientService<true>;

}  // namespace

// Any kind other than TLSClient, known or not, falls through to the basic service. No client is
// built yet, so this does no network work.
std::shared_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(ClientType clientType,
                                                                            const ClientConfig& config) const {
  if (clientType == TLSClient) return std::make_shared<tlsClientService>(config);
  return std::make_shared<httpClientServiceImpl>(config);
}

std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType, const ClientConfig& config) {
  return ClientFactoryImpl{}.GetClientServiceByType(clientType, config);
}

// Copies field by field, so a setting added to ClientConfig has no effect until it gets a line
// here.
httpclient::Config clientConfig(const ClientConfig& c) {
  httpclient::Config out;
  out.TimeoutMinute = c.TimeoutMinute;
  out.MaxIdleConns = c.MaxIdleConns;
  out.MaxIdleConnsPerHost = c.MaxIdleConnsPerHost;
  // A constant, not a setting: the caller's configuration has no say in it.
  out.MaxConnsPerHost = 0;
  out.IdleConnTimeoutMinute = c.IdleConnTimeoutMinute;
  out.DialTimeoutSecond = c.DialTimeoutSecond;
  out.DialKeepAliveSecond = c.DialKeepAliveSecond;
  out.TLSHandshakeTimeoutSecond = c.TLSHandshakeTimeoutSecond;
  out.ExpectContinueTimeoutSecond = c.ExpectContinueTimeoutSecond;
  // The one proxy field whose name changes: IP becomes Address.
  out.Proxy.Address = c.ProxySetting.IP;
  out.Proxy.Port = c.ProxySetting.Port;
  out.Proxy.UserName = c.ProxySetting.UserName;
  out.Proxy.Password = c.ProxySetting.Password;
  out.Proxy.Protocol = c.ProxySetting.Protocol;
  out.UseIEProxy = c.UseIEProxy;
  out.StallTimeoutSecond = c.StallTimeoutSecond;
  return out;
}

gw::Error checkOffline(const gw::Error& err) {
  if (!err) return err;
  // Split at the commas; every piece but the first keeps its leading blank.
  static const std::vector<std::string_view> pieces = [] {
    std::string_view all = "timeout, connection refused, connection was aborted, no such host, connection was forcibly closed";
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
      auto comma = all.find(',', pos);
      // The first comma is at 7, giving timeout; pos becomes 8, so the next piece starts with the
      // blank before connection refused. After the last comma, npos takes the rest and ends the
      // loop.
      out.push_back(all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return out;
  }();
  std::string text = err.Text();
  for (std::string_view piece : pieces) {
    // The new error is made from the text alone; err itself is not passed on. The search is
    // case-sensitive, so Timeout does not match.
    if (text.find(piece) != std::string::npos) return gw::Errorf("%s : %v", "ErrClientOffline", text);
  }
  return err;
}

}  // namespace gw::webclient
