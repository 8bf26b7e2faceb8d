/*
 * Runs one download from request to published file. Download tries the mirrors in turn, then the
 * request's own URL if no mirror delivered, and validates what was staged. An attempt sends its
 * request through the shared Fetcher, streams the body into a fresh staging file and leaves that
 * file and its digest in the call's Session. validate then compares the digest and publishes or
 * discards the file. The service has only constant members, so concurrent calls keep apart as long
 * as each brings its own Config.
 */
#include "downloader/http_downloader.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "downloader/fetch.h"
#include "downloader/naming.h"
#include "downloader/space_ledger.h"
#include "downloader/staging.h"

namespace gw::downloader {
namespace {

using WebResponse = http_client::Response;

// Normalises, so the path published to may be spelled differently from Config::Destination():
// "store/./x" becomes "store/x".
std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
}

// State of one Download call: the staging file of the attempt last made and
// the digest taken while it was written.
struct Session {
  // Set once createFile has received a whole body, and null again after validate has published or
  // discarded the file.
  std::unique_ptr<StagedFile> staged;
  std::string hex;
};

class ServiceImpl final : public Service {
 public:
  ServiceImpl(http_client::ClientType type, const http_client::ClientConfig& config, std::shared_ptr<Env> env)
      : fetcher_(type, config), env_(std::move(env)) {}

  Response Download(Config& conf) override;

 private:
  struct Attempt {
    Response res;
    // The request itself failed, which sends Download on to the next mirror. A status refused by
    // handleResponse leaves it false.
    bool requestFailure = false;
    // Set for a status in GetRetryableStatuses() and for nothing else; download() then asks the
    // same URL again.
    bool retryable = false;
  };

  std::pair<Response, bool> download(Config& conf, Session& s);
  Attempt downloadFile(Config& conf, Session& s);
  std::pair<bool, gw::Error> handleResponse(WebResponse& resp, Config& conf, Session& s);
  gw::Error createFile(Config& conf, WebResponse& resp, Session& s);
  Response validate(Config& conf, Session& s);

  const Fetcher fetcher_;
  const std::shared_ptr<Env> env_;
};

Response ServiceImpl::Download(Config& conf) {
  Session session;
  // Taken before the mirror loop rewrites URL and adds headers, so that the fallback asks the
  // request's own URL with its own headers.
  Config backup = conf;
  std::optional<Response> mirrorResult;
  bool mirrorFailure = false;
  gw::Error mirrorFailureError;

  if (!conf.MirrorSites.empty()) {
    conf.Header["url"] = conf.URL;
    conf.Header["checksumValue"] = conf.CheckSum;
    conf.Header["checksumType"] = std::string(checksum::Name(conf.CheckSumType));
    for (const auto& mirror : conf.MirrorSites) {
      conf.URL = mirror.MirrorURL;
      auto [res, requestFailure] = download(conf, session);
      mirrorResult = std::move(res);
      mirrorFailure = requestFailure;
      // A success ends the loop, and so does a refused status: after a 500 from the first mirror
      // the second is not asked, and the request's own URL is next.
      if (!requestFailure) break;
    }
    // Holds the last mirror's outcome: an unreachable mirror followed by a good one reports no
    // mirror failure.
    if (mirrorFailure) mirrorFailureError = mirrorResult->Error;
  }

  Response result;
  if (!mirrorResult || !mirrorResult->Error.ok()) {
    // A single attempt, since the retry count and delay are applied in download(), which serves
    // the mirrors.
    result = downloadFile(backup, session).res;
    // The request's own attempt decides the public fields (a derived file
    // name included); the request keeps its own name cache.
    std::string cache = std::move(conf.generatedFileName);
    conf = backup;
    conf.generatedFileName = std::move(cache);
  } else {
    result = std::move(*mirrorResult);
  }
  if (!result.Error.ok()) {
    result.MirrorFailure = false;
    return result;
  }
  // conf.URL is now the address the staged file came from. After a mirror's success that is the
  // mirror, so a checksum the request left out is fetched beside the mirror's file.
  Response validated = validate(conf, session);
  validated.MirrorFailure = mirrorFailure;
  validated.MirrorFailureError = mirrorFailureError;
  return validated;
}

// Repeats one URL while the failure is retryable. With a count of 3 and a delay of 20 ms, three
// 429 answers cost three requests and two sleeps, as none follows the last attempt.
std::pair<Response, bool> ServiceImpl::download(Config& conf, Session& s) {
  Attempt last;
  int attempts = conf.GetDownloadRetryCount();
  for (int i = 0; i < attempts; ++i) {
    last = downloadFile(conf, s);
    if (!last.retryable) break;
    if (i + 1 < attempts && conf.DownloadRetryDelay.count() > 0) std::this_thread::sleep_for(conf.DownloadRetryDelay);
  }
  return {std::move(last.res), last.requestFailure};
}

ServiceImpl::Attempt ServiceImpl::downloadFile(Config& conf, Session& s) {
  Sent sent = fetcher_.Send(conf);
  if (!sent.response) return {Failed(sent.error, sent.code, conf), sent.requestFailure, false};
  WebResponse& resp = *sent.response;
  auto [retryable, herr] = handleResponse(resp, conf, s);
  resp.Body->Close();
  // The server did answer, so requestFailure stays false and the remaining mirrors are skipped.
  if (!herr.ok()) return {Failed(herr, kHandleResponseFailed, conf), false, retryable};
  Response ok;
  ok.Destination = conf.Destination();
  return {std::move(ok), false, false};
}

std::pair<bool, gw::Error> ServiceImpl::handleResponse(WebResponse& resp, Config& conf, Session& s) {
  if (!resp.Body) return {false, gw::Error::New("Failed to download. Response and body does not exist")};
  // A set given in conf replaces the default 404 and 429 instead of adding to them. It is tested
  // before the success check, so a success status listed there is retried too.
  if (conf.GetRetryableStatuses().contains(resp.StatusCode)) {
    return {true, gw::Errorf("Failed to download. StatusCode %d", resp.StatusCode)};
  }
  if (!IsSuccessStatus(resp.StatusCode)) {
    return {false, gw::Errorf("Failed to download. StatusCode %d", resp.StatusCode)};
  }
  if (conf.StagingLocation.empty()) return {false, gw::Errorf("no staging folder for %s", conf.DownloadLocation)};
  // Folders are made after the status was accepted, so a refused response creates none.
  if (gw::Error err = env_->CreateDirs(conf.DownloadLocation); !err.ok()) return {false, err};
  if (gw::Error err = env_->CreateDirs(conf.StagingLocation); !err.ok()) return {false, err};
  if (conf.FileName.empty()) {
    // Written back to conf because validate builds the published path from it. A name taken from a
    // failed mirror does not reach the fallback, which works on the untouched copy.
    conf.FileName = FileNameFor(resp.Request.URL, resp.GetHeader("Content-Disposition"), conf.KeepOriginalName);
  }
  conf.Logger()->Trace(conf.TransactionID, "Received Response with status %s for url : %s", resp.Status, conf.URL);
  return {false, createFile(conf, resp, s)};
}

gw::Error ServiceImpl::createFile(Config& conf, WebResponse& resp, Session& s) {
  auto log = conf.Logger();
  // Each attempt has a file of its own that no reader is ever sent to.
  s.staged.reset();
  s.hex.clear();
  auto created = StagedFile::Create(env_, conf.StagingLocation, conf.CheckSumType);
  if (!created) {
    log->Trace(conf.TransactionID, "Failed to create File : %s with Error : %v", conf.StagingLocation, created.error());
    return created.error();
  }
  StagedFile& file = **created;
  const std::string encoding = resp.GetHeader("Content-Encoding");
  // A body the client decodes on its way in may be longer than announced.
  TransferSpace space(conf.Space, conf.MinFreeBytes, conf.StagingLocation, resp.ContentLength,
                      encoding.empty() || encoding == "identity", conf.MaxBytes);
  auto copied = [&]() -> gw::Result<int64_t> {
    // Comes before the first read, so a transfer refused for its announced length consumes no
    // body.
    if (gw::Error err = space.Start(); !err.ok()) return std::unexpected(err);
    return resp.Body->WriteTo([&](std::string_view data) {
      if (conf.Stop && conf.Stop->IsCancelled()) return gw::Errorf("write %s: the download was stopped", file.Path());
      if (conf.OnBodyBytes) conf.OnBodyBytes(data.size());
      // Accounted before Append, so the piece that would break the floor or MaxBytes is not
      // written.
      if (gw::Error err = space.Received(data.size()); !err.ok()) {
        // Wrapping keeps the cause, so callers can still ask Is(ErrNoSpace()) or
        // Is(ErrTooLarge()).
        return gw::Error::Wrap(gw::Sprintf("write %s: %v", file.Path(), err), err);
      }
      return file.Append(data);
    });
  }();
  gw::Result<std::string> hex = file.Finish();
  // A copy error takes precedence; an error from Finish counts when the copy itself went through.
  if (copied && !hex) copied = std::unexpected(hex.error());
  if (!copied) {
    log->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", file.Path(), copied.error());
    return copied.error();  // the staging file goes with `created`
  }
  log->Trace(conf.TransactionID, "%d of bytes copied for File : %s", *copied, file.Path());
  // The session takes the file over at this point and not earlier, which keeps an incomplete body
  // out of validate's reach.
  s.staged = std::move(*created);
  s.hex = std::move(*hex);
  return gw::Error();
}

Response ServiceImpl::validate(Config& conf, Session& s) {
  if (!checksum::GetService(conf.CheckSumType)) {
    return Failed(checksum::ErrUnsupportedType(), kChecksumServiceCreationFailed, conf);
  }
  std::string expected = conf.CheckSum;
  // kNone compares against nothing, so no checksum file is requested for it.
  if (expected.empty() && conf.CheckSumType != checksum::ChecksumType::kNone) {
    auto sum = fetcher_.Checksum(conf);
    if (!sum) return sum.error();
    expected = std::move(*sum);
  }
  if (!s.staged) return Failed(gw::Error::New("no file was written"), kFileReadingFailed, conf);
  // The digest was taken while the file was written; the staging file is
  // this attempt's alone, so it stands for the file.
  auto [ok, err] = checksum::CompareDigest(conf.CheckSumType, s.hex, expected);
  (void)ok;  // the error alone decides
  if (!err.ok()) {
    Response r = Failed(err, kChecksumValidationFailed, conf);
    // Size must be read before the reset below, which lets go of the file.
    r.Size = s.staged->Size();
    s.staged.reset();
    return r;
  }
  const std::string dest = Join(conf.DownloadLocation, conf.FileName);
  gw::Error published = s.staged->Publish(dest);
  s.staged.reset();
  if (!published.ok()) {
    conf.Logger()->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", dest, published);
    return Failed(published, kHandleResponseFailed, conf);
  }
  Response r;
  r.Destination = conf.Destination();
  return r;
}

}  // namespace

std::shared_ptr<Service> GetDownloader(http_client::ClientType clientType, const http_client::ClientConfig& config,
                                       std::shared_ptr<Env> env) {
  return std::make_shared<ServiceImpl>(clientType, config, std::move(env));
}

}  // namespace gw::downloader
