// Parent gateways: on a miss a gateway asks its parents, in order, for the
// package before its origin, with the /download/ protocol an endpoint uses.
// A parent that has it answers 302 to its /file/ location; one that is
// fetching it answers 404 ("Downloading"), and is asked again every poll
// period, a bounded number of times. The package's bytes then come from the
// parent's /file/ URL through the usual download (verified against the
// checksum and stored under the origin URL's key and name). A parent that
// cannot be reached, answers anything else (an error, a blacklist 422),
// keeps "Downloading" past the bound or sends bytes that fail verification
// is skipped for a minute and the next one is asked; then the origin.
//
// Only packages with a digest (MD5, SHA1, SHA256) are asked of parents: a
// NONE package's bytes could not be verified.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/fields.h"
#include "http_client/client.h"
#include "logger/logger.h"
#include "model/config.h"
#include "net/upstream_policy.h"

namespace gw::downloads {

// What one /download/ request to a parent gave: its status and, for a
// redirect, the Location resolved against the request's URL.
struct ParentReply {
  int status = 0;
  std::string location;
};

// Sends the /download/ request (`headers` complete) to `base` + "/download/"
// without following its redirect. Called on a download worker.
using AskParentFn = std::function<Result<ParentReply>(const std::string& base, const http::HeaderMap& headers,
                                                      const ContextPtr& stop)>;

// AskParentFn over the outbound client: the request may reach only the
// parent's host and port.
AskParentFn AskParentOver(std::shared_ptr<http_client::Client> client);

// The source of a package at a parent.
struct ParentSource {
  std::string base;     // the parent, as configured (without a trailing "/")
  std::string fileURL;  // the parent's /file/ URL of the package
  // Where the transfer may go: the parent's host and port only.
  net::UpstreamPolicyPtr policy;
};

// The policy of requests to a parent: its own host and port, and nothing else.
net::UpstreamPolicyPtr ParentPolicy(const model::Config::Parent& parent);

struct ParentsDeps {
  AskParentFn ask;  // not null
  logger::LogPtr log;  // not null
  std::string gatewayName;  // sent as endpointID and hostName
  // The clock of the skips; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The pause between two polls of a parent that is fetching the package;
  // true when `stop` ended it. Empty: stop->WaitFor.
  std::function<bool(const ContextPtr& stop, std::chrono::milliseconds)> wait;
  std::chrono::milliseconds pollEvery{1000};
  int maxPolls = 600;  // then the parent counts as failed
  std::chrono::seconds skipFor{60};
};

// The process's parents: the skips outlive every download manager.
// Threads: any thread; Resolve blocks for the handshakes (a download worker).
class Parents {
 public:
  explicit Parents(ParentsDeps deps);

  // The first of `parents` (in order, skipped ones passed over) that serves
  // the package, or none: ask the origin. `forwarded` are the endpoint's
  // headers that may reach a package server; they go with the request.
  std::optional<ParentSource> Resolve(const std::vector<model::Config::Parent>& parents, const std::string& url,
                                      const std::string& checksumType, const std::string& checksumValue,
                                      const std::map<std::string, std::string>& forwarded, const ContextPtr& stop);

  // `base` failed (its bytes did not arrive or did not verify): skipped for
  // skipFor from now.
  void Failed(const std::string& base);
  bool Skipped(const std::string& base) const;

 private:
  std::chrono::steady_clock::time_point now() const;

  const ParentsDeps d_;
  mutable Mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> skippedUntil_ GUARDED_BY(mu_);
};

}  // namespace gw::downloads
