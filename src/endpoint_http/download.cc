// The download route: validates a package request, records the endpoint's
// request time, and answers with a redirect to the stored file, the package's
// state, or the start of a background download. Everything up to the lookup
// runs on the connection's I/O thread; only a miss (size probe, free space,
// queueing the download) is deferred to a worker.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/url/parse.hpp>
#include "base/executor.h"

#include "base/format.h"
#include "base/redact.h"
#include "http/fields.h"
#include "net/upstream_policy.h"
#include "model/records.h"
#include "base/guard.h"
#include "endpoint_http/server.h"

namespace gw::server {
namespace {

constexpr int64_t kMiB = 1048576;

using metrics::DownloadResult;

void Count(const std::shared_ptr<metrics::Registry>& m, DownloadResult result) {
  if (m) m->CountDownloadRequest(result);
}

// The boolean texts a flag header accepts.
std::expected<bool, std::string> ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return std::unexpected(Sprintf("parsing %q: invalid syntax", text));
}

// The length of the hexadecimal digest of a checksum type; 0 for NONE.
std::size_t DigestLength(std::string_view type) {
  if (type == checksum::Name(checksum::ChecksumType::kMD5)) return 32;
  if (type == checksum::Name(checksum::ChecksumType::kSHA1)) return 40;
  if (type == checksum::Name(checksum::ChecksumType::kSHA256)) return 64;
  return 0;
}

// Longest `url` header taken.
constexpr std::size_t kMaxURLBytes = 8 * 1024;

bool IsHex(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

gw::Error HTTPServer::validateDownloadRequestHeaders(const std::string& url, const std::string& endpointID,
                                                     const std::string& hostName, const std::string& checksumType,
                                                     const std::string& checksumValue) {
  if (url.empty() || endpointID.empty() || hostName.empty()) {
    return Errorf("invalid parameter passed in request header url: %s endpointID: %s hostName: %s ",
                  redact::Text(url), endpointID, hostName);
  }
  if (url.size() > kMaxURLBytes) {
    return Errorf("invalid parameter passed in request header url: longer than %d bytes", kMaxURLBytes);
  }
  if (!checksumType.empty() && checksumType != checksum::Name(checksum::ChecksumType::kNone)) {
    // The checksum becomes a folder name of the stored package, so only a
    // digest of the algorithm's own form is taken.
    std::size_t want = DigestLength(checksumType);
    if (checksumValue.empty() || (want != 0 && (checksumValue.size() != want || !IsHex(checksumValue)))) {
      return Errorf("invalid parameter passed in request header for checksumType %s checksumValue: %s", checksumType,
                    checksumValue);
    }
  }
  return {};
}

void HTTPServer::download(ResponseWriter& w, Request& r) {
  const std::string url = r.Header("url");
  const std::string checksumType = r.Header("checksumType");
  const std::string checksumValue = r.Header("checksumValue");
  const std::string endpointID = http::VisibleIdentifier(r.Header("endpointID"));
  const std::string hostName = http::VisibleIdentifier(r.Header("hostName"));
  const std::string force = r.Header("forceDownload");

  bool forceDownload = false;
  if (!force.empty()) {
    auto parsed = ParseBool(force);
    if (!parsed) {
      Count(Metrics, DownloadResult::kInvalid);
      renderResponse(w, r, "InvalidForceDownload",
                     Sprintf("Failed to convert forceDownload flag to boolean with error: %s", parsed.error()), 400);
      return;
    }
    forceDownload = *parsed;
  }

  Logger->Info(endpointID,
               "received request: url: %v endpointID: %v hostName: %v checksumType: %v checksumValue: %v "
               "forcedownload %v",
               url.size() > kMaxURLBytes ? std::string("(too long)") : url, endpointID, hostName, checksumType,
               checksumValue, force);

  auto algo = Utils.ValidateChecksumAlgo(checksumType);
  if (!algo) {
    Count(Metrics, DownloadResult::kInvalid);
    renderResponse(w, r, gateway::kDoesNotExists,
                   Sprintf("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                           checksumType, checksumValue, algo.error()),
                   412);
    return;
  }
  Logger->Info(kServiceTx, "checksum %+v", *algo);
  const std::string typeName(checksum::Name(*algo));

  if (gw::Error err = validateDownloadRequestHeaders(url, endpointID, hostName, typeName, checksumValue); !err.ok()) {
    Count(Metrics, DownloadResult::kInvalid);
    renderResponse(w, r, gateway::kDoesNotExists, err.Text(), 412);
    return;
  }

  if (gw::Error err = updateClientsLastRequestedTime(endpointID); !err.ok()) {
    Logger->Error(endpointID, "ErrClientStats",
                  "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ", endpointID, err);
  }

  std::string checksum = checksumValue;
  if (*algo == checksum::ChecksumType::kNone) {
    // No checksum given: the package is named by the digest of its URL.
    std::istringstream in(url);
    auto digest = ChecksumServiceImpl ? ChecksumServiceImpl->Calculate(in)
                                      : std::expected<std::string, gw::Error>(std::unexpected(Errorf("no service")));
    if (!digest) {
      Count(Metrics, DownloadResult::kRefused);
      renderResponse(w, r, gateway::kDoesNotExists, "something went wrong", 500);
      return;
    }
    checksum = *digest;
  }

  auto [path, status] = DownloadManagerFactoryImpl->IsFileExists(url, checksum, typeName, endpointID);
  Logger->Info(endpointID, "current status of package is %s", status);

  if (status == gateway::kDownloaded && !path.empty()) {
    Count(Metrics, DownloadResult::kHit);
    Redirect(w, r, path, "", 302);
    return;
  }
  if (Queued && Queued->Contains(QueuedDownloads::Key(typeName, checksum, url))) {
    Count(Metrics, DownloadResult::kDownloading);
    renderResponse(w, r, gateway::kDownloading, "package is being downloaded", 404);
    return;
  }
  if (forceDownload && !DownloadManagerFactoryImpl->IsExistsInCache(checksum, url)) {
    Logger->Info(endpointID, "starting to force download endpointID: %s checksum: %s url: %s ", endpointID, checksum,
                 url);
  } else if (status == gateway::kDownloading) {
    Count(Metrics, DownloadResult::kDownloading);
    renderResponse(w, r, gateway::kDownloading, "package is being downloaded", 404);
    return;
  } else if (status == gateway::kBlacklisted) {
    Count(Metrics, DownloadResult::kBlacklisted);
    renderResponse(w, r, gateway::kBlacklisted, "package is black listed", 422);
    return;
  } else if (status != gateway::kDoesNotExists) {
    Count(Metrics, DownloadResult::kRefused);
    renderResponse(w, r, gateway::kDoesNotExists, "something went wrong", 500);
    return;
  }
  // The size probe and an error report may wait on the network: the rest of
  // this reply is made on a worker thread.
  w.Defer([this, h = DownloadHeader{url, checksum, typeName, endpointID}, status = std::move(status),
           req = r](ResponseWriter& rw) mutable { downloadWithSizeCheck(h, status, rw, req); });
}

namespace {

// What the admission of a new download answers.
struct Outcome {
  int httpStatus = 404;
  std::string status;
  std::string message;
  bool retryLater = false;  // 503 with Retry-After
};

// The outcome of an admission, handed from the side pool to the request.
class OutcomeSlot {
 public:
  void Set(Outcome o) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = std::move(o);
    }
    cv_.notify_all();
  }
  std::optional<Outcome> WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;  // guarded by mu_
};

// What an admission needs of the server, copied so that it may outlive it.
struct Admission {
  model::ConfigPtr cfg;
  logger::LogPtr log;
  std::shared_ptr<ErrorReporter> reporter;
  std::shared_ptr<model::DownloadManagerDal> manager;
  Utilities utils;
  std::shared_ptr<metrics::Registry> metrics;

  // Logs the failure, reports it to the agent (on the calling thread: the
  // side pool, or the request's thread when there is none) and gives the
  // text the endpoint receives.
  std::string Report(const std::string& endpointID, const std::string& url, const std::string& errorCode,
                     const std::string& errorMessage) const {
    const std::string text =
        Sprintf("endpointID %s downloading url %s from gateway - %s", endpointID, redact::Text(url), errorMessage);
    log->Error(endpointID, errorCode, "%s", text);
    if (reporter) (void)reporter->SendError(Sprintf("%s : %s", errorCode, text), std::string(kServiceTx));
    return text;
  }

  gw::Error Queue(std::function<void()> fn) const {
    if (utils.StartTask) return utils.StartTask(std::move(fn));
    fn();
    return gw::Error();
  }

  // Probes the size, checks the free space and queues the download. `claim`
  // marks the package queued until the download ends.
  Outcome Run(const DownloadHeader& h, model::HeaderMap headers, const std::string& status,
              std::shared_ptr<QueuedDownloads::Claim> claim) const {
    const std::string& endpointID = h.endpointID;
    bool sizeKnown = false;
    bool freeKnown = false;
    int64_t size = 0;
    uint64_t freeBytes = 0;

    auto probed = utils.DownloadSize(h.url);
    if (!probed && probed.error().Is(net::ErrUpstreamRefused())) {
      // Refused by the upstream policy on a resolved address: nothing is
      // fetched, stored or blacklisted.
      Count(metrics, DownloadResult::kRefused);
      log->Warn(endpointID, "download of %s refused: %v", h.url, probed.error());
      return {403, "Forbidden", Sprintf("package server refused: %s", redact::Text(probed.error().Text()))};
    }
    if (!probed) {
      log->Warn(endpointID, "Download size could not be determined, but will attempt download: %s", probed.error());
    } else {
      sizeKnown = true;
      size = *probed;
      log->Debug(endpointID, "Download size amounts to %d bytes for url %s", size, h.url);
      const int64_t sizeMB = size / kMiB;
      const int64_t maxMB = cfg->MaxAllowedSizeInMBInt;
      if (sizeMB > maxMB) {
        Count(metrics, DownloadResult::kRefused);
        return {500, "DownloadSizeTooLarge",
                Report(endpointID, h.url, "DownloadSizeTooLarge",
                       Sprintf("download package size is %dMB, MaxAllowed size is %dMB", sizeMB, maxMB))};
      }
      auto space = utils.GetDiskSpaceFreeByPath(cfg->DownloadPath);
      if (!space) {
        log->Warn(endpointID, "Disc Space Free could not be determined, but will attempt download: %s", space.error());
      } else {
        freeKnown = true;
        freeBytes = *space;
        log->Debug(endpointID, "Disc Space Free amounts to %d bytes", freeBytes);
      }
    }
    if (sizeKnown && freeKnown && freeBytes < static_cast<uint64_t>(std::max<int64_t>(size, 0))) {
      Count(metrics, DownloadResult::kRefused);
      return {500, "NotEnoughDiscSpace",
              Report(endpointID, h.url, "NotEnoughDiscSpace",
                     Sprintf("gateway does not have enough space to fetch package, disc space free %d bytes, package "
                             "size %d bytes",
                             freeBytes, size))};
    }
    gw::Error queued = Queue([manager = manager, log = log, h, headers = std::move(headers), claim]() mutable {
      RunGuarded([&] { manager->Download(h.url, h.checksumValue, h.checksumType, h.endpointID, std::move(headers)); },
                 [&](const std::string& what, const std::string& stack) {
                   log->Error(h.endpointID, "FailedToDownload",
                              "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                              h.endpointID, what, stack);
                 });
    });
    Count(metrics, queued.ok() ? DownloadResult::kMiss : DownloadResult::kRefused);
    if (!queued.ok()) {
      log->Error(h.endpointID, "FailedToDownload", "download of %s could not be queued: %v", h.url, queued);
      // A full queue: the endpoint asks again later; nothing was started.
      if (queued.Code() == BoundedExecutor::kQueueFull) return {503, "", "", true};
    }
    return {404, status, "package is being downloaded"};
  }
};

}  // namespace

void HTTPServer::downloadWithSizeCheck(const DownloadHeader& h, const std::string& status, ResponseWriter& w,
                                       Request& r) {
  // The host rule needs no network: a host the policy refuses by name (or as
  // a literal address) is answered before anything is sent. The probe then
  // meets the whole policy, resolved addresses included.
  if (Cfg && Cfg->UpstreamPolicy) {
    if (auto parsed = boost::urls::parse_absolute_uri(h.url); parsed && parsed->has_authority()) {
      if (gw::Error byHost = Cfg->UpstreamPolicy->CheckHost(parsed->encoded_host()); !byHost.ok()) {
        Count(Metrics, DownloadResult::kRefused);
        Logger->Warn(h.endpointID, "download of %s refused: %v", h.url, byHost);
        renderResponse(w, r, "Forbidden", Sprintf("package server refused: %s", redact::Text(byHost.Text())), 403);
        return;
      }
    }
  }
  // One admission per package at a time: a package already on its way is
  // answered like a running download.
  std::shared_ptr<QueuedDownloads::Claim> claim;
  if (Queued) {
    claim = Queued->TryClaim(QueuedDownloads::Key(h.checksumType, h.checksumValue, h.url));
    if (!claim) {
      Count(Metrics, DownloadResult::kDownloading);
      renderResponse(w, r, gateway::kDownloading, "package is being downloaded", 404);
      return;
    }
  }
  auto admission = std::make_shared<Admission>(Admission{Cfg, Logger, errorDal, DownloadManagerFactoryImpl, Utils, Metrics});
  auto slot = std::make_shared<OutcomeSlot>();
  auto run = [admission, slot, h, headers = r.header.Canonical(), status, claim]() mutable {
    // The claim goes with the statement: an admission that queued nothing
    // has released the package before the endpoint hears the outcome, so its
    // next request is admitted afresh.
    Outcome outcome = admission->Run(h, std::move(headers), status, std::move(claim));
    slot->Set(std::move(outcome));
  };
  claim.reset();  // the admission holds it now
  if (Utils.StartSideTask) {
    if (gw::Error err = Utils.StartSideTask(std::move(run)); !err.ok()) {
      Logger->Warn(h.endpointID, "download of %s not admitted: %v", h.url, err);
      Count(Metrics, DownloadResult::kRefused);
      renderBusy(w, r);
      return;
    }
  } else {
    run();
  }
  // A slow package server does not hold the request: past the wait, the
  // admission goes on by itself and the endpoint hears the usual answer.
  std::optional<Outcome> outcome = slot->WaitFor(kAdmissionWait);
  if (!outcome) {
    renderResponse(w, r, status, "package is being downloaded", 404);
    return;
  }
  if (outcome->retryLater) {
    renderBusy(w, r);
    return;
  }
  renderResponse(w, r, outcome->status, outcome->message, outcome->httpStatus);
}

void HTTPServer::renderBusy(ResponseWriter& w, Request& r) {
  w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  renderResponse(w, r, "ServerBusy", "gateway is busy, retry later", 503);
}

}  // namespace gw::server
