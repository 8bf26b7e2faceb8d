#include "downloader/fetch.h"

#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "checksum/checksum.h"
#include "http_client/url.h"

namespace gw::downloader {
namespace {

using WebRequest = http_client::Request;
using WebResponse = http_client::Response;

// The checksum file is a line or a few; anything longer is not one.
constexpr std::size_t kMaxChecksumFile = 64 * 1024;

const std::set<int>& proxyErrorStatus() {
  static const std::set<int> s{305, 401, 403, 407, 504};
  return s;
}

// "" for a URL that does not parse.
std::string OriginOf(std::string_view url) {
  auto p = http_client::ParseURL(url);
  return p ? http_client::Origin(*p) : std::string();
}

void SetAll(WebRequest& req, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) req.SetHeader(name, value);
}

// The redirect policy of one download: the client's default limit, and its
// own headers on every hop, narrowed to the cross-origin set once the chain
// has left the origin of its first URL.
http_client::CheckRedirectFunc RedirectWithHeaders(std::map<std::string, std::string> headers,
                                                  std::map<std::string, std::string> crossOrigin, std::string origin) {
  return [headers = std::move(headers), crossOrigin = std::move(crossOrigin), origin = std::move(origin)](
             WebRequest& next, const std::vector<WebRequest>& via) {
    GW_RETURN_IF_ERROR(http_client::DefaultCheckRedirect(next, via));
    bool left = OriginOf(next.URL) != origin;
    for (const auto& hop : via) left = left || OriginOf(hop.URL) != origin;
    if (left) {
      next.Header.clear();
      SetAll(next, crossOrigin);
    } else {
      SetAll(next, headers);
    }
    return gw::Error();
  };
}

gw::Result<WebRequest> CreateRequest(const Config& conf) {
  auto req = http_client::NewRequest("GET", conf.URL);
  if (!req) return req;
  SetAll(*req, conf.Header);
  req->CheckRedirect = RedirectWithHeaders(conf.Header, conf.CrossOriginHeader, OriginOf(conf.URL));
  req->Policy = conf.Policy;
  req->Stop = conf.Stop;
  req->Budget = conf.Budget;
  req->Class = conf.Class;
  return req;
}

// The proxy is at fault: it could not be reached or used (whatever wraps
// that failure), or it answered with a status of its own.
bool IsProxyError(const gw::Error& err, const WebResponse* resp) {
  if (!err.ok()) return err.Is(http_client::ErrProxyConnect());
  return resp != nullptr && proxyErrorStatus().contains(resp->StatusCode);
}

}  // namespace

bool IsSuccessStatus(int status) { return status == 200 || status == 201 || status == 204; }

Response Failed(gw::Error err, std::string_view code, Config& conf) {
  Response r;
  r.Error = std::move(err);
  r.ErrorCode = std::string(code);
  r.Destination = conf.Destination();
  return r;
}

Fetcher::Fetcher(http_client::ClientType type, http_client::ClientConfig config)
    : client_(http_client::GetClientServiceByType(type, config)), config_(std::move(config)), type_(type) {}

Sent Fetcher::Send(const Config& conf) const {
  auto log = conf.Logger();
  const std::string& tx = conf.TransactionID;
  auto req = CreateRequest(conf);
  if (!req) {
    log->Trace(tx, "Failed to create request for url : %s with Error : %v", conf.URL, req.error());
    return Sent{.error = req.error(), .code = kRequestCreationFailed};
  }
  client_->Create();
  auto resp = client_->Do(*req);
  gw::Error err = resp ? gw::Error() : resp.error();
  if (IsProxyError(err, resp ? &*resp : nullptr)) {
    if (config_.ProxySetting.IP.empty()) {
      log->Trace(tx, "Failed to execute request without Proxy for url : %s with Error : %v", conf.URL, err);
      // A proxy status without a transport error still fails the attempt.
      if (err.ok()) err = gw::Errorf("Failed to download. StatusCode %d", resp->StatusCode);
      if (resp) resp->Body->Close();
      return Sent{.error = err, .code = kWithoutProxyRequestExecutionFailed, .requestFailure = true};
    }
    log->Trace(tx, "Failed to execute request with Proxy for url : %s with Error : %v retrying without Proxy ",
               conf.URL, err);
    if (resp) resp->Body->Close();
    // A client of its own for this one request: the same settings without
    // the configured proxy (the process environment's still applies).
    auto direct = http_client::GetClientServiceByType(type_, config_.WithProxy({}));
    direct->Create();
    resp = direct->Do(*req);
    if (!resp) {
      log->Trace(tx, "Failed to execute request without Proxy for url  : %s with Error : %v \n ", conf.URL,
                 resp.error());
      return Sent{.error = resp.error(), .code = kWithoutProxyRequestExecutionFailed, .requestFailure = true};
    }
  } else if (!err.ok()) {
    log->Trace(tx, "Failed to execute request with or without proxy for url : %s with Error : %v", conf.URL, err);
    return Sent{.error = err, .code = kRequestExecutionFailed, .requestFailure = true};
  }
  return Sent{.response = std::move(*resp)};
}

std::expected<std::string, Response> Fetcher::Checksum(Config& conf) const {
  Config sumConf;
  sumConf.URL = gw::Sprintf("%s.%s", conf.URL, checksum::Name(conf.CheckSumType));
  sumConf.TransactionID = conf.TransactionID;
  sumConf.LoggerFunc = conf.LoggerFunc;
  sumConf.Policy = conf.Policy;
  sumConf.Stop = conf.Stop;
  sumConf.Budget = conf.Budget;
  sumConf.Class = conf.Class;
  Sent sent = Send(sumConf);
  if (!sent.response) return std::unexpected(Failed(sent.error, sent.code, conf));
  WebResponse& resp = *sent.response;
  if (!IsSuccessStatus(resp.StatusCode)) {
    resp.Body->Close();
    return std::unexpected(
        Failed(gw::Errorf("Failed to download. StatusCode %d", resp.StatusCode), kHandleResponseFailed, conf));
  }
  std::string text;
  auto read = resp.Body->WriteTo([&](std::string_view data) {
    if (text.size() + data.size() > kMaxChecksumFile) {
      return gw::Errorf("checksum file %s is longer than %d bytes", sumConf.URL, kMaxChecksumFile);
    }
    text.append(data);
    return gw::Error();
  });
  resp.Body->Close();
  if (!read) return std::unexpected(Failed(read.error(), kFileReadingFailed, conf));
  return text;
}

}  // namespace gw::downloader
