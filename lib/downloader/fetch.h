// The requests of the HTTP downloader, all through lib/http_client: one client
// service shared by every download, a proxy-free client for one request when
// the configured proxy is at fault, and the checksum-file fetch.
#pragma once

#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "downloader/downloader.h"
#include "http_client/config.h"
#include "http_client/service.h"

namespace gw::downloader {

// The outcome of sending one download request: a response whose head has
// arrived, or the failure with its error code and whether it is a failure of
// the request itself (the next mirror is tried) rather than of its creation.
struct Sent {
  std::optional<http_client::Response> response;
  gw::Error error;
  std::string_view code;
  bool requestFailure = false;
};

// Thread-safe: one Fetcher serves every download of its downloader.
class Fetcher {
 public:
  Fetcher(http_client::ClientType type, http_client::ClientConfig config);

  // GET conf.URL with conf.Header, redirects followed with conf.Header on
  // the URL's origin and only conf.CrossOriginHeader once the chain has left
  // it (also on a later hop back); conf.Policy, conf.Stop, conf.Budget and
  // conf.Class travel along.
  // When the proxy is at fault (it could not be reached or used, or it
  // answered 305, 401, 403, 407 or 504) and one is configured, the request is
  // sent once more without it.
  Sent Send(const Config& conf) const;

  // The text of the checksum file beside conf.URL (conf.URL + "." + the
  // type's name), exactly as served; fetched without the download's headers.
  // A failure comes as a Response with its error code.
  std::expected<std::string, Response> Checksum(Config& conf) const;

 private:
  const std::shared_ptr<http_client::HTTPClientService> client_;
  const http_client::ClientConfig config_;
  const http_client::ClientType type_;
};

// 200, 201 and 204: the statuses whose body is the file asked for.
bool IsSuccessStatus(int status);

// A failed Response for `conf`: the error, its code and conf.Destination().
Response Failed(gw::Error err, std::string_view code, Config& conf);

}  // namespace gw::downloader
