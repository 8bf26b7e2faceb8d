// The download route: parses and validates a package request, records the
// endpoint's request time, asks the admission, and renders its answer: a
// redirect to the stored file, the package's state, or the start of a
// background download. Everything runs on the connection's I/O thread; a miss
// suspends the reply, which the admission completes from its own worker.
#include <sstream>

#include "base/format.h"
#include "base/redact.h"
#include "checksum/checksum_names.h"
#include "http/fields.h"
#include "downloads/package_fields.h"
#include "model/records.h"
#include "endpoint_http/door.h"
#include "endpoint_http/server.h"

namespace gw::endpoint_http {
namespace {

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

using downloads::kMaxURLBytes;

}  // namespace

gw::Error HTTPServer::validateDownloadRequestHeaders(const std::string& url, const std::string& endpointID,
                                                     const std::string& hostName, const std::string& checksumType,
                                                     const std::string& checksumValue) {
  if (url.empty() || endpointID.empty() || hostName.empty()) {
    return Errorf("invalid parameter passed in request header url: %s endpointID: %s hostName: %s ",
                  (Cfg ? Cfg->Redactor : redact::TextOnlyRedactor())->Text(url), endpointID, hostName);
  }
  return downloads::CheckPackageFields(url, checksumType, checksumValue);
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
    renderResponse(w, r, model::kDoesNotExists,
                   Sprintf("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                           checksumType, checksumValue, algo.error()),
                   412);
    return;
  }
  Logger->Info(kServiceTx, "checksum %+v", *algo);
  const std::string typeName(checksum::Name(*algo));

  if (gw::Error err = validateDownloadRequestHeaders(url, endpointID, hostName, typeName, checksumValue); !err.ok()) {
    Count(Metrics, DownloadResult::kInvalid);
    renderResponse(w, r, model::kDoesNotExists, err.Text(), 412);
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
      renderResponse(w, r, model::kDoesNotExists, "something went wrong", 500);
      return;
    }
    checksum = *digest;
  }

  const downloads::PackageKey key{typeName, checksum, url};
  downloads::Answer found = PackageAdmission->Lookup(key, endpointID, forceDownload);
  if (found.kind != downloads::Answer::Kind::kMiss) {
    renderAnswer(w, r, found);
    return;
  }
  downloads::PackageRequest request;
  request.key = key;
  request.endpointID = endpointID;
  request.client = RateLimitClientKey(r.clientHost);  // the fairness key, grouped as the rate limiter does
  request.headers = r.header.Canonical();
  request.force = forceDownload;
  request.source = downloads::Source::kEndpoint;
  request.lookupStatus = found.status;
  request.type = *algo;
  // The admission answers from its own workers; the reply waits for it on
  // this connection without holding a thread. A slow package server does
  // not hold the request either: past the wait the endpoint hears the usual
  // answer and the admission goes on by itself.
  // The fills render from the request's method alone.
  Request req;
  req.method = r.method;
  auto completion = w.Suspend(Options.admissionWait, [this, req, status = found.status](ResponseWriter& rw) {
    renderResponse(rw, req, status, "package is being downloaded", 404);
  });
  PackageAdmission->Admit(std::move(request), [this, completion, req](downloads::Answer answer) {
    completion->Complete(
        [this, req, answer = std::move(answer)](ResponseWriter& rw) { renderAnswer(rw, req, answer); });
  });
}

void HTTPServer::renderAnswer(ResponseWriter& w, const Request& r, const downloads::Answer& answer) {
  using Kind = downloads::Answer::Kind;
  switch (answer.kind) {
    case Kind::kHit: Redirect(w, r, answer.location, "", 302); return;
    case Kind::kBeingDownloaded: renderResponse(w, r, answer.status, answer.message, 404); return;
    case Kind::kBlacklisted: renderResponse(w, r, answer.status, answer.message, 422); return;
    case Kind::kForbidden: renderResponse(w, r, answer.status, answer.message, 403); return;
    case Kind::kTooLarge:
    case Kind::kNoSpace: renderResponse(w, r, answer.status, answer.message, 500); return;
    case Kind::kBusy: renderBusy(w, r); return;
    case Kind::kMiss:
    case Kind::kError: break;
  }
  renderResponse(w, r, model::kDoesNotExists, "something went wrong", 500);
}

void HTTPServer::renderBusy(ResponseWriter& w, const Request& r) {
  w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  renderResponse(w, r, "ServerBusy", "gateway is busy, retry later", 503);
}

}  // namespace gw::endpoint_http
