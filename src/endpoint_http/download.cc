// The download route: validates a package request, records the endpoint's
// request time, and answers with a redirect to the stored file, the package's
// state, or the start of a background download. Everything up to the lookup
// runs on the connection's I/O thread; only a miss (size probe, free space,
// queueing the download) is deferred to a worker.
#include <sstream>

#include "base/format.h"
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
    return Errorf("invalid parameter passed in request header url: %s endpointID: %s hostName: %s ", url, endpointID,
                  hostName);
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
  const std::string endpointID = r.Header("endpointID");
  const std::string hostName = r.Header("hostName");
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
               url, endpointID, hostName, checksumType, checksumValue, force);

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

void HTTPServer::downloadWithSizeCheck(const DownloadHeader& h, const std::string& status, ResponseWriter& w,
                                       Request& r) {
  const std::string& endpointID = h.endpointID;
  bool sizeKnown = false;
  bool freeKnown = false;
  int64_t size = 0;
  uint64_t freeBytes = 0;

  auto probed = Utils.DownloadSize(h.url);
  if (!probed) {
    Logger->Warn(endpointID, "Download size could not be determined, but will attempt download: %s", probed.error());
  } else {
    sizeKnown = true;
    size = *probed;
    Logger->Debug(endpointID, "Download size amounts to %d bytes for url %s", size, h.url);
    const int64_t sizeMB = size / kMiB;
    const int64_t maxMB = Cfg->MaxAllowedSizeInMBInt;
    if (sizeMB > maxMB) {
      Count(Metrics, DownloadResult::kRefused);
      sendError(endpointID, h.url, "DownloadSizeTooLarge",
                Sprintf("download package size is %dMB, MaxAllowed size is %dMB", sizeMB, maxMB), w, r);
      return;
    }
    auto space = Utils.GetDiskSpaceFreeByPath(Cfg->DownloadPath);
    if (!space) {
      Logger->Warn(endpointID, "Disc Space Free could not be determined, but will attempt download: %s", space.error());
    } else {
      freeKnown = true;
      freeBytes = *space;
      Logger->Debug(endpointID, "Disc Space Free amounts to %d bytes", freeBytes);
    }
  }

  if (!sizeKnown || !freeKnown || freeBytes >= static_cast<uint64_t>(std::max<int64_t>(size, 0))) {
    auto manager = DownloadManagerFactoryImpl;
    auto log = Logger;
    gw::Error queued = startTask([manager, log, h, headers = r.header.Canonical()]() mutable {
      RunGuarded([&] { manager->Download(h.url, h.checksumValue, h.checksumType, h.endpointID, std::move(headers)); },
                 [&](const std::string& what, const std::string& stack) {
                   log->Error(
                       h.endpointID, "FailedToDownload",
                       "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                       h.endpointID, what, stack);
                 });
    });
    if (!queued.ok()) {
      Logger->Error(h.endpointID, "FailedToDownload", "download of %s could not be queued: %v", h.url, queued);
    }
    Count(Metrics, queued.ok() ? DownloadResult::kMiss : DownloadResult::kRefused);
    renderResponse(w, r, status, "package is being downloaded", 404);
    return;
  }
  Count(Metrics, DownloadResult::kRefused);
  sendError(endpointID, h.url, "NotEnoughDiscSpace",
            Sprintf("gateway does not have enough space to fetch package, disc space free %d bytes, package size %d "
                    "bytes",
                    freeBytes, size),
            w, r);
}

void HTTPServer::sendError(const std::string& endpointID, const std::string& url, const std::string& errorCode,
                           const std::string& errorMessage, ResponseWriter& w, Request& r) {
  const std::string text = Sprintf("endpointID %s downloading url %s from gateway - %s", endpointID, url, errorMessage);
  Logger->Error(endpointID, errorCode, "%s", text);
  if (errorDal) (void)errorDal->SendError(Sprintf("%s : %s", errorCode, text), std::string(kServiceTx));
  renderResponse(w, r, errorCode, text, 500);
}

}  // namespace gw::server
