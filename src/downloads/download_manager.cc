#include "downloads/download_manager.h"
#include "model/transaction.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/guard.h"
#include "base/redact.h"
#include "checksum/checksum_algo.h"
#include "downloads/headers.h"
#include "model/layout.h"

namespace gw::downloads {

namespace fs = std::filesystem;
using model::HeaderMap;
using model::PackageDetails;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// How long the serve-count worker rests after applying the tally: one batch
// a second, whatever the hit rate, so a location served steadily costs one
// table update a second (the table reaches SQLite at most once a second).
constexpr auto kServeCountPause = std::chrono::seconds(1);

// Runs `fn` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

struct PackagePaths {
  std::string dir;  // the package directory
  std::string abs;  // the absolute path, the lookup key
};

// One whole download: the request's values and the package's paths, computed
// once when it starts and passed to every attempt and to the blacklisting.
struct Job {
  model::PackageDownload req;
  PackagePaths paths;
};

class DownloadManager final : public model::DownloadManagerDal, public std::enable_shared_from_this<DownloadManager> {
 public:
  explicit DownloadManager(DownloadManagerDeps deps)
      : cfg_(std::move(deps.cfg)),
        log_(std::move(deps.log)),
        cacheDb_(std::move(deps.cacheDb)),
        purging_(std::move(deps.purging)),
        downloader_(std::move(deps.downloader)),
        registry_(std::move(deps.registry)),
        inflight_(std::move(deps.inflight)),
        env_(std::move(deps.env)),
        space_(std::move(deps.space)),
        downloads_(deps.downloads),
        serveTally_(deps.serveTally),
        stop_(deps.stop ? std::move(deps.stop) : Context::Background()),
        metrics_(std::move(deps.metrics)),
        unverified_(std::move(deps.unverified)),
        verifyStored_(std::move(deps.verifyStored)),
        parents_(std::move(deps.parents)),
        budget_(std::move(deps.budget)) {}

  void BlacklistPackage(const model::DownloadFailure& res, const std::string& url, const std::string& checkSum,
                        const std::string& hash, int64_t retryCount) override {
    // The record goes under the absolute path that lookups use, so the next
    // request learns that the package is blacklisted whatever stage the last
    // attempt failed at.
    auto paths = packagePaths(hash, checkSum, url);
    if (!paths) {
      log_->Error(checkSum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                  checkSum, paths.error());
      return;
    }
    blacklist(res, url, checkSum, hash, retryCount, *paths);
  }

  void blacklist(const model::DownloadFailure& res, const std::string& url, const std::string& checkSum,
                 const std::string& hash, int64_t retryCount, const PackagePaths& paths) {
    const Time now = env_->Now();
    PackageDetails record;
    record.Checksum = checkSum;
    record.HashAlgorithm = hash;
    record.RequestedURL = url;
    record.DownloadTimeStampUTC = now;
    record.LastAccessedTimeStampUTC = now;
    record.FileLocation = paths.abs;
    record.FileSizeInBytes = res.Size;
    record.ErrorCode = res.ErrorCode;
    record.HTTPStatus = res.StatusCode;
    record.ErrorMessage = !res.Error.ok() ? res.Error.Text() : res.ErrorCode;
    record.DownloadRetryCount = retryCount;
    record.DownloadPath = cfg_->DownloadPath;
    record.Status = model::kBlacklisted;
    record.Deleted = true;
    if (gw::Error err = cacheDb_->UpdatePackageRecord(record, Transaction{checkSum}); !err.ok()) {
      log_->Error(checkSum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                  checkSum, err);
    } else {
      count(metrics::DownloadOutcome::kBlacklisted);
    }
    if (metrics_) {
      // The status page's recent failures; a blacklisted package is tried
      // again once the blacklist expires.
      metrics_->Failures().Add(metrics::Failure{
          .url = url,
          .checksumValue = checkSum,
          .error = record.ErrorMessage,
          .atUnixSeconds = now.UnixSeconds(),
          .retryAtUnixSeconds = now.UnixSeconds() + std::max<int64_t>(cfg_->BlacklistExpiryInMinutes, 0) * 60,
      });
    }
  }

  void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                const std::string& endpointID, HeaderMap headers) override {
    model::PackageDownload req;
    req.url = url;
    req.checksumValue = checksumValue;
    req.checksumType = checksumType;
    req.endpointID = endpointID;
    req.headers = std::move(headers);
    run(std::move(req), stop_);
  }

  void DownloadPackage(model::PackageDownload req) override { run(std::move(req), stop_); }

  bool IsExistsInCache(const std::string& checksumValue, const std::string& url) override {
    return registry_->HasUrl(checksumValue, url);
  }

  std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                   const std::string& checksumType,
                                                   const std::string& endpointID) override {
    const std::pair<std::string, std::string> absent{"", std::string(model::kDoesNotExists)};
    auto paths = packagePaths(checksumType, checksumValue, url);
    if (!paths) return absent;
    auto record = cacheDb_->GetPackageRecord(paths->abs, Transaction{checksumValue});
    // A stored file whose record was lost, or is dead (removed, reset), is
    // verified before it is served, never fetched again meanwhile: the
    // rebuild adopts it over such a record.
    const bool dead = !record || (record->Status != model::kDownloading &&
                                  (record->Deleted || record->Status == model::kDoesNotExists));
    if (dead && unverified_ && unverified_(paths->abs)) return {"", std::string(model::kDownloading)};
    if (!record) return absent;
    if (record->Status == model::kBlacklisted && blacklistExpired(*record)) {
      log_->Info(endpointID, "blacklist entry of %s has expired; the package is tried again", record->FileLocation);
      return absent;
    }
    // A failure belongs to the URL that failed: the same package asked for
    // through another URL is tried afresh from that URL.
    if (record->Status == model::kBlacklisted && record->RequestedURL != url) return absent;
    if (record->Status != model::kDownloaded || record->Deleted) return {"", record->Status};
    if (env_->FileExists(record->FileLocation)) {
      countServe(record->FileLocation);
      return {gw::Sprintf("/file/%v", record->FileLocation), std::string(model::kDownloaded)};
    }
    log_->Debug(endpointID, "package is not found at location %s", record->FileLocation);
    return absent;
  }

  void ResumeDownloads() override {
    RunGuarded([&] { resumeDownloads(); },
               [&](const std::string& what, const std::string& stack) {
                 log_->Error(kTx, "ResumeDownloads",
                             "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n", what, stack);
               });
  }

  void UpdatePackageServeCount(model::ServeTally& tally, const ContextPtr& ctx) override {
    for (;;) {
      // Cancelled or not, what is tallied so far is applied before the
      // worker ends, so a clean stop loses no serve.
      if (!ctx || ctx->IsCancelled()) {
        ApplyServes(tally, *cacheDb_, *log_);
        return;
      }
      if (!tally.WaitFor(std::chrono::milliseconds(100))) continue;
      // The serves so far, then a pause: under load one table update per
      // location and batch, whatever the hit rate.
      ApplyServes(tally, *cacheDb_, *log_);
      if (ctx->WaitFor(kServeCountPause)) {
        ApplyServes(tally, *cacheDb_, *log_);
        return;
      }
    }
  }

 private:
  // A whole download on the caller's thread; `stop` ends the pauses between
  // attempts.
  void run(model::PackageDownload req, const ContextPtr& stop) {
    // Copies: `req` moves on into the download, the log lines still name it.
    const std::string url = req.url;
    const std::string checksumValue = req.checksumValue;
    const std::string checksumType = req.checksumType;
    const std::string endpointID = req.endpointID;
    RunGuarded(
        [&] {
          auto paths = packagePaths(checksumType, checksumValue, url);
          if (!paths) {
            log_->Error(endpointID, "InvalidPackagePath",
                        "refused download for endpointID: %v checksum: %v url: %v with error: %v", endpointID,
                        checksumValue, url, paths.error());
            return;
          }
          Job job{std::move(req), std::move(*paths)};
          if (!job.req.force && storedCopy(job)) {
            // Stored meanwhile (through another URL of the same file, say):
            // nothing is fetched again.
            log_->Info(endpointID, "package %s is stored already; nothing to download", job.paths.abs);
            return;
          }
          if (gw::Error err = registry_->AddEntry(checksumValue, url); !err.ok()) {
            log_->Error(endpointID, "DownloadPacakge",
                        "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ", endpointID,
                        checksumValue, err);
            return;
          }
          downloadWithRetry(job, stop);
        },
        [&](const std::string& what, const std::string& stack) {
          log_->Error(endpointID, "FailedToDownload",
                      "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                      endpointID, what, stack);
        });
  }

  // True when a blacklist entry is older than blacklistExpiryInMinutes (0:
  // never expires).
  bool blacklistExpired(const PackageDetails& record) const {
    if (cfg_->BlacklistExpiryInMinutes <= 0) return false;
    const auto age = env_->Now().Sub(record.DownloadTimeStampUTC);
    return age >= std::chrono::minutes(cfg_->BlacklistExpiryInMinutes);
  }

  // Counts one serve in the tally; the serve-count worker applies it.
  void countServe(const std::string& location) { serveTally_.Add(location, env_->Now()); }

  void count(metrics::DownloadOutcome outcome) {
    if (metrics_) metrics_->CountDownload(outcome);
  }

  // The size purge after a stored package, on the worker that stored it.
  void sizePurge() {
    RunGuarded([&] { purging_->ForceCleanUp(); }, [](const std::string&, const std::string&) {});
  }

  // The package directory and the absolute path of a package, or the reason
  // they are refused.
  model::Result<PackagePaths> packagePaths(const std::string& checksumType, const std::string& checksumValue,
                                           const std::string& url) const {
    auto refuse = [&](std::string_view why) -> model::Result<PackagePaths> {
      return std::unexpected(gw::Errorf("refused package path for checksumType: %s checksumValue: %s url: %s: %s",
                                        checksumType, checksumValue, url, why));
    };
    // Stored, looked up and served under one name, whatever the response
    // says (a redirect target, a Content-Disposition name), and only in the
    // download folder's layout.
    const std::string name = downloader::PackageFileName(url);
    auto abs = model::PackagePath(cfg_->DownloadPath, checksumType, checksumValue, name);
    if (!abs) return refuse(abs.error().Text());
    std::string dir = abs->substr(0, abs->size() - name.size() - 1);
    return PackagePaths{std::move(dir), std::move(*abs)};
  }

  void downloadWithRetry(const Job& job, const ContextPtr& stop) {
    const std::string& url = job.req.url;
    const std::string& checksumValue = job.req.checksumValue;
    const std::string& checksumType = job.req.checksumType;
    const std::string& endpointID = job.req.endpointID;
    log_->Info(endpointID, "downloading package in go-routine checksum: %s", checksumValue);
    auto found = registry_->GetEntry(checksumValue);
    if (!found) {
      log_->Error(endpointID, "Download package",
                  "failed to download package endpointID %s checksum: %s url %s with error: %v \n", endpointID,
                  checksumValue, url, found.error());
      return;
    }
    std::shared_ptr<model::DownloadingCacheEntry> entry = *found;
    int64_t retryCount = 0;
    std::optional<downloader::Response> res;
    bool stored = false;   // this task's attempt stored the package
    bool stopped = false;  // the stop context ended a pause with attempts left
    bool local = false;    // an attempt stopped for a fault of our own file system
    {
      // Leaving the attempt loop in any way releases this task's registration,
      // which also counts it as finished on the entry's task counter.
      ScopeExit release([&] { (void)registry_->RemoveEntry(checksumValue, url); });
      while (retryCount < cfg_->DownloadRetry) {
        log_->Info(kTx, "download retry count:  %v, endpointID: %v checksum %s url %s", retryCount + 1, endpointID,
                   checksumValue, url);
        // One attempt of a checksum at a time, claimed by a flag: no lock is
        // held while the transfer runs.
        const Turn turn = claimAttempt(*entry, stop);
        if (turn == Turn::kStopped) {
          stopped = true;
          break;
        }
        if (turn == Turn::kStored) break;
        gw::Error err;
        {
          ScopeExit endAttempt([&] { endOfAttempt(*entry); });
          downloader::Response r;
          err = attempt(job, stop, r);
          res = std::move(r);
          gw::MutexLock lock(entry->Locker);
          if (err.ok()) {
            entry->IsSuccess = true;
          } else {
            entry->Err = err;
          }
        }
        if (err.ok()) {
          stored = true;
          break;
        }
        if (res->Error.Is(ErrLocalStorage())) {
          // Our disk, not the package: no attempt is spent on it and nothing
          // is blacklisted; the next request tries again.
          local = true;
          break;
        }
        log_->Info(endpointID, "failed to download package for endpointID: %v  with error: %v,", endpointID, err);
        const bool cancelled = stop->WaitFor(std::chrono::seconds(cfg_->DownloadRetryDelayInSeconds));
        ++retryCount;
        if (cancelled) {
          // The process is stopping: the failure may be the abandoned
          // transfer itself, so nothing is blacklisted.
          stopped = true;
          break;
        }
      }
    }
    if (stored) sizePurge();
    // Stopped: the record stays "Downloading" and the download is resumed at
    // the next start.
    if (stored || stopped) return;
    if (local) {
      log_->Error(endpointID, "DownloadStoppedLocally",
                  "download of %s stopped by the download folder's file system, not blacklisted: %v", url,
                  res->Error);
      settle(job);
      return;
    }
    // Decide only when every task of this checksum has finished its attempts.
    entry->Wg.Wait();
    gw::Error lastErr;
    {
      gw::MutexLock lock(entry->Locker);
      lastErr = entry->Err;
      if (entry->IsSuccess) {
        // Another URL of the checksum stored it: this URL's record, if
        // this task left it "Downloading", settles now.
        settle(job);
        return;
      }
    }
    log_->Info(endpointID, "failed to download package for endpointID: %v  with error: %v", endpointID, lastErr);
    if (!res) {
      settle(job);
      return;
    }
    if (storedCopy(job)) {
      // A fetch of a package stored and verified already (a forced one)
      // failed: the stored copy stays and goes on being served.
      log_->Info(endpointID, "the stored copy of %s stays after the failed download", job.paths.abs);
      return;
    }
    blacklist({res->Error, res->ErrorCode, res->Size, res->StatusCode}, url, checksumValue, checksumType, retryCount,
              job.paths);
  }

  // The package's record is a stored package whose file is present.
  bool storedCopy(const Job& job) {
    auto record = cacheDb_->GetPackageRecord(job.paths.abs, Transaction{job.req.checksumValue});
    return record && record->Status == model::kDownloaded && !record->Deleted && env_->FileExists(record->FileLocation);
  }

  // The record this task left "Downloading" for its URL returns to
  // "DoesNotExists", so the next request starts afresh; a record another
  // task wrote meanwhile is left alone.
  void settle(const Job& job) {
    gw::Error err = cacheDb_->UpdatePackageRecordWith(
        job.paths.abs,
        [&](PackageDetails& p) {
          if (p.Status != model::kDownloading || p.RequestedURL != job.req.url) return false;
          p.Status = std::string(model::kDoesNotExists);
          p.Deleted = true;
          return true;
        },
        Transaction{job.req.checksumValue});
    if (!err.ok() && cacheDb_->GetPackageRecord(job.paths.abs, Transaction{job.req.checksumValue})) {
      log_->Error(job.req.endpointID, "UpdatePackageRecordFailed", "failed to settle the record of %s with error: %v",
                  job.paths.abs, err);
    }
  }

  enum class Turn : std::uint8_t { kClaimed, kStored, kStopped };

  // Waits until no other attempt of the entry's checksum runs, then claims
  // the turn (kClaimed); kStored when an attempt stored the package already,
  // kStopped when `stop` ended the wait.
  static Turn claimAttempt(model::DownloadingCacheEntry& entry, const ContextPtr& stop) {
    gw::MutexLock lock(entry.Locker);
    while (entry.Attempting) {
      if (stop->IsCancelled()) return Turn::kStopped;
      entry.AttemptEnded.WaitFor(lock, std::chrono::milliseconds(100));
    }
    if (entry.IsSuccess) return Turn::kStored;
    entry.Attempting = true;
    return Turn::kClaimed;
  }

  static void endOfAttempt(model::DownloadingCacheEntry& entry) {
    {
      gw::MutexLock lock(entry.Locker);
      entry.Attempting = false;
    }
    entry.AttemptEnded.NotifyAll();
  }

  // One attempt; `res` receives the downloader's response (an empty one when
  // the attempt failed before the transfer).
  gw::Error attempt(const Job& job, const ContextPtr& stop, downloader::Response& res) {
    const std::string& url = job.req.url;
    const std::string& checksumValue = job.req.checksumValue;
    const std::string& checksumType = job.req.checksumType;
    const std::string& endpointID = job.req.endpointID;
    const HeaderMap& headers = job.req.headers;
    const PackagePaths* paths = &job.paths;
    auto headerText = downloads::MapTOString(headers);
    if (!headerText) {
      return gw::Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksumValue,
                        endpointID, headerText.error());
    }
    log_->Debug(endpointID, "absolute download path :%s", paths->abs);

    const Time now = env_->Now();
    PackageDetails record;
    record.Checksum = checksumValue;
    record.HashAlgorithm = checksumType;
    record.RequestedURL = url;
    record.FileLocation = paths->abs;
    record.DownloadTimeStampUTC = now;
    record.LastAccessedTimeStampUTC = now;
    record.Status = model::kDownloading;
    record.Headers = *headerText;
    record.DownloadPath = cfg_->DownloadPath;
    const Transaction tx{checksumValue};
    // A package stored and verified already keeps its "Downloaded" record
    // (and is served) while it is fetched again; the new copy replaces it
    // only once it is verified.
    auto existing = cacheDb_->GetPackageRecord(paths->abs, tx);
    const bool keepStored = existing && existing->Status == model::kDownloaded && !existing->Deleted &&
                            env_->FileExists(existing->FileLocation);
    gw::Error saveErr = keepStored ? gw::Error()
                        : existing ? cacheDb_->UpdatePackageRecord(record, tx)
                                   : cacheDb_->AddPackageRecord(record, tx);
    if (!saveErr.ok()) {
      return gw::Errorf("failed to save file details into database for checksum: %s: endpointID: %v with error: %v",
                        checksumValue, endpointID, saveErr);
    }

    // Resolved once by whoever validated the request; the resume pass and
    // the plain Download leave it to this step.
    auto type = job.req.type ? Result<checksum::ChecksumType>(*job.req.type) : checksum::ValidateChecksumAlgo(checksumType);
    if (!type) {
      return gw::Errorf("checksum validation failed for checksumType: %s checksumValue %s with error: %s", checksumType,
                        checksumValue, type.error());
    }

    downloader::Config conf;
    conf.URL = url;
    conf.DownloadLocation = paths->dir;
    conf.FileName = fs::path(paths->abs).filename().string();
    // The body is written beside the package folders and renamed into place
    // only once it validated; a failed attempt removes its own file and
    // nothing else.
    conf.StagingLocation = model::StagingFolder(cfg_->DownloadPath);
    conf.Space = space_;
    conf.MinFreeBytes = model::FreeSpaceFloorBytes(*cfg_);
    conf.MaxBytes = model::MaxPackageBytes(*cfg_);
    conf.CheckSumType = *type;
    conf.CheckSum = checksumValue;
    conf.KeepOriginalName = true;
    conf.Stop = stop;
    conf.Policy = cfg_->UpstreamPolicy;
    downloads::ApplyHeaders(conf, headers, cfg_->PrimaryHeaders);
    conf.Budget = budget_;
    // A campaign's prefetch, or a request of an endpoint (or one resumed
    // after a restart).
    conf.Class = job.req.campaign ? net::TransferClass::kCampaign : net::TransferClass::kEndpoint;
    // The upstream bytes are counted by where they come from and by class.
    auto bodyBytes = [&](metrics::UpstreamSource source) -> std::function<void(std::size_t)> {
      if (!metrics_ && !job.req.onBodyBytes) return {};
      return [m = metrics_, source, cls = conf.Class, progress = job.req.onBodyBytes](std::size_t n) {
        if (m) m->AddUpstreamBytes(source, cls, static_cast<int64_t>(n));
        if (progress) progress(n);
      };
    };
    conf.OnBodyBytes = bodyBytes(metrics::UpstreamSource::kOrigin);
    log_->Info(endpointID, "downloading the package with headers %v,", cfg_->Redactor->Headers(conf.Header));

    // A parent gateway that has the package is its source; the key, the
    // stored name and the checks stay the origin URL's. Bytes from a parent
    // that fail go to the next parent, then to the origin, within this attempt.
    const downloader::Config origin = conf;
    std::optional<downloads::ParentSource> parent;
    if (parents_) {
      parent = parents_->Resolve(cfg_->Parents, url, checksumType, checksumValue, origin.Header, stop);
    }
    for (;;) {
      if (parent) {
        conf.URL = parent->fileURL;
        conf.Policy = parent->policy;
        conf.Header.clear();  // the endpoint's headers went with the handshake
        conf.CrossOriginHeader.clear();
        conf.OnBodyBytes = bodyBytes(metrics::UpstreamSource::kParent);
      } else {
        conf = origin;
      }
      res = downloader_->Download(conf);
      if (!parent || res.Error.ok()) break;
      log_->Warn(endpointID, "package %s from parent gateway %s failed: %v", cfg_->Redactor->Text(url), parent->base,
                 res.Error);
      parents_->Failed(parent->base);
      parent = parents_->Resolve(cfg_->Parents, url, checksumType, checksumValue, origin.Header, stop);
    }
    // A failed attempt counts here; a stored one once its record is written.
    if (!res.Error.ok() && !res.Error.Is(ErrLocalStorage())) {
      count(res.ErrorCode == downloader::kChecksumValidationFailed ? metrics::DownloadOutcome::kChecksumMismatch
                                                                   : metrics::DownloadOutcome::kFailed);
    }
    if (res.Error.ok()) {
      // The downloader names the file from the response; a name that would
      // put it outside the package directory is not stored.
      const auto located = model::LocateFile(cfg_->DownloadPath, model::NormalPath(res.Destination));
      if (!located || located->folder != checksumType + "/" + checksumValue) {
        res.Error = gw::Errorf("stored file %s lies outside the package folder %s", res.Destination, paths->dir);
      }
    }
    if (!res.Error.ok()) {
      return gw::Errorf("download failure with error :%v endpointID: %v ", res.Error, endpointID);
    }

    const auto stored = model::LocateFile(cfg_->DownloadPath, model::NormalPath(res.Destination));
    auto folder = model::PackageFolder::Open(cfg_->DownloadPath);
    const auto st = folder ? folder->Stat(*stored) : std::nullopt;
    record.Filename = stored->file;
    // 0 when the file cannot be examined now.
    record.FileSizeInBytes = st && S_ISREG(st->st_mode) ? static_cast<int64_t>(st->st_size) : 0;
    record.FileLocation = stored->path;
    record.HTTPStatus = res.StatusCode;
    record.Status = model::kDownloaded;
    record.Deleted = false;
    if (gw::Error err = cacheDb_->UpdatePackageRecord(record, tx); !err.ok()) {
      return gw::Errorf("failed to save file details into database: %v endpointID: %v  ", err, endpointID);
    }
    log_->Info(endpointID, "File downloaded & saved at location: %s", record.FileLocation);
    count(metrics::DownloadOutcome::kStored);
    return gw::Error();
  }

  void resumeDownloads() {
    auto stale = cacheDb_->GetStaleDownloadingPackages(env_->Now());
    if (!stale) {
      log_->Error(kTx, "ResumeDownloadsFailed", "fialed to update ResumeDownloads  with error: %v", stale.error());
      return;
    }
    if (stale->empty()) {
      log_->Info(kTx, "no stale downloading packages found");
      return;
    }
    for (std::size_t i = 0; i < stale->size(); ++i) {
      const PackageDetails& record = (*stale)[i];
      auto headers = downloads::StringTOMap(record.Headers);
      if (!headers) {
        // Neither the record's headers nor the text that failed to decode
        // (which may hold credentials) reach the log.
        PackageDetails shown = record;
        shown.Headers = cfg_->Redactor->HeadersJSON(shown.Headers);
        log_->Error(record.Checksum, "FailedTODownloadPAckage", "failed to download package: %v with error %v", shown,
                    "the stored headers could not be decoded");
        continue;
      }
      // A package some request has taken on meanwhile is left to it; the
      // others are in flight from here on, queued, then downloading.
      std::shared_ptr<downloads::Registry::Claim> claim;
      if (inflight_) {
        claim = inflight_->TryClaim({record.HashAlgorithm, record.Checksum, record.RequestedURL},
                                    downloads::Source::kResume);
        if (!claim) continue;
      }
      downloads::Scheduler::Work work;
      work.source = downloads::Source::kResume;
      work.download = [self = shared_from_this(), record, headers = std::move(*headers),
                       claim](const ContextPtr& stop) mutable {
        if (claim) claim->SetStage(downloads::Stage::kDownloading);
        if (self->publishedAlready(record)) return;
        model::PackageDownload req;
        req.url = record.RequestedURL;
        req.checksumValue = record.Checksum;
        req.checksumType = record.HashAlgorithm;
        req.headers = headers;
        if (claim) req.onBodyBytes = [c = claim.get()](std::size_t n) { c->AddBytes(n); };
        self->run(std::move(req), stop);
        claim.reset();
      };
      claim.reset();  // the work holds it now; a refused work releases it
      gw::Error err = downloads_.Submit(std::move(work));
      if (!err.ok()) {
        // The records not queued stay "Downloading" for the next start.
        log_->Error(kTx, "ResumeDownloadsDeferred",
                    "%d stale downloading packages left for the next start, download queue refused with error: %v",
                    stale->size() - i, err);
        return;
      }
    }
  }

  // A "Downloading" record whose file reached its final location (the
  // process ended between the rename and the record): a file that verifies
  // settles the record "Downloaded" with its size (true); one that does not
  // is removed and the package is fetched again, as is one that cannot be
  // checked (false).
  bool publishedAlready(const PackageDetails& record) {
    if (!verifyStored_) return false;
    auto folder = model::PackageFolder::Open(cfg_->DownloadPath);
    if (!folder) return false;
    const auto name = folder->Locate(model::NormalPath(record.FileLocation));
    if (!name || name->folder != record.HashAlgorithm + "/" + record.Checksum) return false;
    const auto st = folder->Stat(*name);
    if (!st || !S_ISREG(st->st_mode)) return false;
    const std::optional<bool> verified = verifyStored_(*folder, *name);
    if (!verified) return false;
    if (!*verified) {
      auto removed = folder->RemoveFile(*name, *env_);
      if (!removed) {
        log_->Error(record.Checksum, "ResumeDownloads", "failed to remove %s that did not verify with error: %v",
                    name->path, removed.error());
      } else {
        log_->Info(record.Checksum, "the published file %s did not verify; the package is fetched again",
                   name->path);
      }
      return false;
    }
    const Time now = env_->Now();
    gw::Error err = cacheDb_->UpdatePackageRecordWith(
        record.FileLocation,
        [&](PackageDetails& p) {
          if (p.Status != model::kDownloading) return false;
          p.Filename = name->file;
          p.FileLocation = name->path;
          p.FileSizeInBytes = static_cast<int64_t>(st->st_size);
          p.Status = std::string(model::kDownloaded);
          p.Deleted = false;
          p.LastAccessedTimeStampUTC = now;
          p.DownloadPath = cfg_->DownloadPath;
          return true;
        },
        Transaction{record.Checksum});
    if (!err.ok()) {
      log_->Error(record.Checksum, "ResumeDownloads", "failed to record the published file %s with error: %v",
                  name->path, err);
      return false;
    }
    log_->Info(record.Checksum, "the published file %s verified; nothing to download", name->path);
    count(metrics::DownloadOutcome::kStored);
    return true;
  }

  // Set once by the constructor; the objects behind them are thread-safe.
  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::CacheDb> cacheDb_;
  const std::shared_ptr<model::PurgingDal> purging_;
  const std::shared_ptr<downloader::Service> downloader_;
  const std::shared_ptr<model::DownloadingCache> registry_;
  const std::shared_ptr<downloads::Registry> inflight_;  // may be null
  const std::shared_ptr<Env> env_;
  const std::shared_ptr<downloader::SpaceLedger> space_;
  downloads::Scheduler& downloads_;
  model::ServeTally& serveTally_;
  const ContextPtr stop_;
  const std::shared_ptr<metrics::Registry> metrics_;  // may be null
  const std::function<bool(const std::string&)> unverified_;  // may be empty
  const std::function<std::optional<bool>(const model::PackageFolder&, const model::PackageName&)> verifyStored_;  // may be empty
  const std::shared_ptr<downloads::Parents> parents_;  // may be null
  const net::TransferBudgetPtr budget_;               // may be null
};

// Adds `serves` to the record at `fileLocation` under the table's writer, so
// that no count of another worker is lost and no newer record is overwritten.
// A record that is no longer a stored package (purged, blacklisted, being
// fetched again) is not counted.
gw::Error applyServes(const model::ServeTally::Serves& serves, model::CacheDb& table, logger::Log& log) {
  gw::Error result;
  RunGuarded(
      [&] {
        // One line per serve, as before the serves were tallied.
        if (log.Enabled(logger::LogLevel::INFO)) {
          for (int64_t i = 0; i < serves.count; ++i) log.Info("", "updatePackageServeCount absPath %s", serves.location);
        }
        gw::Error err = table.UpdatePackageRecordWith(
            serves.location,
            [&](PackageDetails& p) {
              if (p.Status != model::kDownloaded || p.Deleted) return false;
              p.ServeCount += serves.count;
              if (p.LastAccessedTimeStampUTC < serves.latest) p.LastAccessedTimeStampUTC = serves.latest;
              return true;
            },
            Transaction{serves.location});
        if (!err.ok()) {
          result = gw::Errorf("failed to update PackageServeCount for file:%s with error: %s", serves.location, err);
        }
      },
      [&](const std::string& what, const std::string& stack) {
        log.Error(kTx, "updatePackageServeCount",
                  "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n", what, stack);
      });
  return result;
}

}  // namespace

void ApplyServes(model::ServeTally& tally, model::CacheDb& table, logger::Log& log) {
  for (const model::ServeTally::Serves& serves : tally.Take()) {
    if (gw::Error err = applyServes(serves, table, log); !err.ok()) {
      // One line per serve, as each serve failed.
      for (int64_t i = 0; i < serves.count; ++i) {
        log.Error(serves.location, "UpdatePackageServeCountFailed",
                  "failed to update PackageServeCount for file :%s with error: %s", serves.location, err);
      }
    }
  }
}

std::shared_ptr<model::DownloadManagerDal> NewDownloadManager(DownloadManagerDeps deps) {
  return std::make_shared<DownloadManager>(std::move(deps));
}

}  // namespace gw::downloads
