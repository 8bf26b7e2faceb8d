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

namespace gw::downloadmanager {

namespace fs = std::filesystem;
using model::HeaderMap;
using model::PackageDetails;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultMinFreeMB = 1024;
// How long the serve-count consumer rests after draining the queue; at most
// 50 wake-ups a second, whatever the hit rate (the queue in App holds more
// than a pause brings).
constexpr auto kServeCountPause = std::chrono::milliseconds(20);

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

class DownloadManager final : public model::DownloadManagerDal, public std::enable_shared_from_this<DownloadManager> {
 public:
  explicit DownloadManager(DownloadManagerDeps deps)
      : cfg_(std::move(deps.cfg)),
        log_(std::move(deps.log)),
        cacheDb_(std::move(deps.cacheDb)),
        purging_(std::move(deps.purging)),
        downloader_(std::move(deps.downloader)),
        registry_(std::move(deps.registry)),
        env_(std::move(deps.env)),
        space_(std::move(deps.space)),
        downloads_(deps.downloads),
        serveCounts_(deps.serveCounts),
        stop_(deps.stop ? std::move(deps.stop) : Context::Background()),
        metrics_(std::move(deps.metrics)),
        budget_(std::move(deps.budget)) {}

  void BlacklistPackage(const downloader::Response& res, const std::string& url, const std::string& checkSum,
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
    const Time now = env_->Now();
    PackageDetails record;
    record.Checksum = checkSum;
    record.HashAlgorithm = hash;
    record.RequestedURL = url;
    record.DownloadTimeStampUTC = now;
    record.LastAccessedTimeStampUTC = now;
    record.FileLocation = paths->abs;
    record.FileSizeInBytes = res.Size;
    record.ErrorCode = res.ErrorCode;
    record.HTTPStatus = res.StatusCode;
    record.ErrorMessage = !res.Error.ok() ? res.Error.Text() : res.ErrorCode;
    record.DownloadRetryCount = retryCount;
    record.DownloadPath = cfg_->DownloadPath;
    record.Status = gateway::kBlacklisted;
    record.Deleted = true;
    if (gw::Error err = cacheDb_->UpdatePackageRecord(record, Transaction{checkSum}); !err.ok()) {
      log_->Error(checkSum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                  checkSum, err);
    } else {
      count(metrics::DownloadOutcome::kBlacklisted);
    }
  }

  void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                const std::string& endpointID, HeaderMap headers) override {
    run(url, checksumValue, checksumType, endpointID, headers, stop_);
  }

  bool IsExistsInCache(const std::string& checksumValue, const std::string& url) override {
    return registry_->HasUrl(checksumValue, url);
  }

  std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                   const std::string& checksumType,
                                                   const std::string& endpointID) override {
    const std::pair<std::string, std::string> absent{"", std::string(gateway::kDoesNotExists)};
    auto paths = packagePaths(checksumType, checksumValue, url);
    if (!paths) return absent;
    auto record = cacheDb_->GetPackageRecord(paths->abs, Transaction{checksumValue});
    if (!record) return absent;
    if (record->Status == gateway::kBlacklisted && blacklistExpired(*record)) {
      log_->Info(endpointID, "blacklist entry of %s has expired; the package is tried again", record->FileLocation);
      return absent;
    }
    if (record->Status != gateway::kDownloaded || record->Deleted) return {"", record->Status};
    if (env_->FileExists(record->FileLocation)) {
      countServe(record->FileLocation);
      return {gw::Sprintf("/file/%v", record->FileLocation), std::string(gateway::kDownloaded)};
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

  void UpdatePackageServeCount(BlockingQueue<std::string>& queue, const ContextPtr& ctx) override {
    for (;;) {
      std::optional<std::string> location;
      if (ctx) {
        if (ctx->IsCancelled()) return;
        location = queue.PopFor(std::chrono::milliseconds(100));
        if (!location) {
          if (queue.Closed()) return;
          continue;
        }
      } else {
        location = queue.Pop();
        if (!location) return;  // closed and drained
      }
      // The first serve, then whatever queued meanwhile, then a pause: under
      // load the hit path fills the queue without waking this thread for
      // every serve.
      for (; location; location = queue.TryPop()) {
        if (gw::Error err = updatePackageServeCount(*location); !err.ok()) {
          log_->Error(*location, "UpdatePackageServeCountFailed",
                      "failed to update PackageServeCount for file :%s with error: %s", *location, err);
        }
      }
      if (ctx && ctx->WaitFor(kServeCountPause)) return;
    }
  }

 private:
  // A whole download on the caller's thread; `stop` ends the pauses between
  // attempts.
  void run(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
           const std::string& endpointID, const HeaderMap& headers, const ContextPtr& stop) {
    RunGuarded(
        [&] {
          if (auto paths = packagePaths(checksumType, checksumValue, url); !paths) {
            log_->Error(endpointID, "InvalidPackagePath",
                        "refused download for endpointID: %v checksum: %v url: %v with error: %v", endpointID,
                        checksumValue, url, paths.error());
            return;
          }
          if (gw::Error err = registry_->AddEntry(checksumValue, url); !err.ok()) {
            log_->Error(endpointID, "DownloadPacakge",
                        "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ", endpointID,
                        checksumValue, err);
            return;
          }
          downloadWithRetry(url, checksumValue, checksumType, endpointID, headers, stop);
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

  // Counts one serve without blocking and without a thread: the location goes
  // to the serve-count queue, or, when the queue is full or closed, the record
  // is updated at once (the same count the consumer would make).
  void countServe(const std::string& location) {
    if (serveCounts_.TryPush(location)) return;
    if (gw::Error err = updatePackageServeCount(location); !err.ok()) {
      log_->Error(location, "UpdatePackageServeCountFailed",
                  "failed to update PackageServeCount for file :%s with error: %s", location, err);
    }
  }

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

  void downloadWithRetry(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                         const std::string& endpointID, const HeaderMap& headers, const ContextPtr& stop) {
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
    {
      // Leaving the attempt loop in any way releases this task's registration,
      // which also counts it as finished on the entry's task counter.
      ScopeExit release([&] { (void)registry_->RemoveEntry(checksumValue, url); });
      while (retryCount < cfg_->DownloadRetry) {
        log_->Info(kTx, "download retry count:  %v, endpointID: %v checksum %s url %s", retryCount + 1, endpointID,
                   checksumValue, url);
        std::unique_lock<std::mutex> lock(entry->Locker);  // held for the whole attempt
        if (entry->IsSuccess) break;
        downloader::Response r;
        gw::Error err = attempt(url, checksumValue, checksumType, endpointID, headers, stop, r);
        res = std::move(r);
        if (err.ok()) {
          entry->IsSuccess = true;
          stored = true;
          break;
        }
        entry->Err = err;
        lock.unlock();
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
    if (stopped) return;
    // Decide only when every task of this checksum has finished its attempts.
    entry->Wg.Wait();
    gw::Error lastErr;
    {
      std::lock_guard<std::mutex> lock(entry->Locker);
      if (entry->IsSuccess) return;
      lastErr = entry->Err;
    }
    log_->Info(endpointID, "failed to download package for endpointID: %v  with error: %v", endpointID, lastErr);
    if (res) BlacklistPackage(*res, url, checksumValue, checksumType, retryCount);
  }

  // One attempt; `res` receives the downloader's response (an empty one when
  // the attempt failed before the transfer).
  gw::Error attempt(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                    const std::string& endpointID, const HeaderMap& headers, const ContextPtr& stop,
                    downloader::Response& res) {
    auto headerText = utils::MapTOString(headers);
    if (!headerText) {
      return gw::Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksumValue,
                        endpointID, headerText.error());
    }
    auto paths = packagePaths(checksumType, checksumValue, url);
    if (!paths) return paths.error();
    log_->Debug(endpointID, "absolute download path :%s", paths->abs);

    const Time now = env_->Now();
    PackageDetails record;
    record.Checksum = checksumValue;
    record.HashAlgorithm = checksumType;
    record.RequestedURL = url;
    record.FileLocation = paths->abs;
    record.DownloadTimeStampUTC = now;
    record.LastAccessedTimeStampUTC = now;
    record.Status = gateway::kDownloading;
    record.Headers = *headerText;
    record.DownloadPath = cfg_->DownloadPath;
    const Transaction tx{checksumValue};
    gw::Error saveErr = cacheDb_->GetPackageRecord(paths->abs, tx) ? cacheDb_->UpdatePackageRecord(record, tx)
                                                                   : cacheDb_->AddPackageRecord(record, tx);
    if (!saveErr.ok()) {
      return gw::Errorf("failed to save file details into database for checksum: %s: endpointID: %v with error: %v",
                        checksumValue, endpointID, saveErr);
    }

    auto type = utils::ValidateChecksumAlgo(checksumType);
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
    conf.MinFreeBytes = (cfg_->MinFreeDiskSpaceInMB < 0 ? kDefaultMinFreeMB : cfg_->MinFreeDiskSpaceInMB) * kMiB;
    conf.CheckSumType = *type;
    conf.CheckSum = checksumValue;
    conf.KeepOriginalName = true;
    conf.Stop = stop;
    conf.Policy = cfg_->UpstreamPolicy;
    utils::ApplyHeaders(conf, headers, cfg_->PrimaryHeaders);
    conf.Budget = budget_;
    conf.Class = net::TransferClass::kEndpoint;  // a request of an endpoint, or one resumed after a restart
    if (metrics_) {
      conf.OnBodyBytes = [m = metrics_, cls = conf.Class](std::size_t n) {
        m->AddUpstreamBytes(metrics::UpstreamSource::kOrigin, cls, static_cast<int64_t>(n));
      };
    }
    log_->Info(endpointID, "downloading the package with headers %v,", redact::Headers(conf.Header));

    res = downloader_->Download(conf);
    // A failed attempt counts here; a stored one once its record is written.
    if (!res.Error.ok()) {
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
    record.Status = gateway::kDownloaded;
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
      auto headers = utils::StringTOMap(record.Headers);
      if (!headers) {
        // Neither the record's headers nor the text that failed to decode
        // (which may hold credentials) reach the log.
        PackageDetails shown = record;
        shown.Headers = redact::HeadersJSON(shown.Headers);
        log_->Error(record.Checksum, "FailedTODownloadPAckage", "failed to download package: %v with error %v", shown,
                    "the stored headers could not be decoded");
        continue;
      }
      gw::Error err =
          downloads_.Submit([self = shared_from_this(), record, headers = std::move(*headers)](const ContextPtr& stop) {
            self->run(record.RequestedURL, record.Checksum, record.HashAlgorithm, "", headers, stop);
          });
      if (!err.ok()) {
        // The records not queued stay "Downloading" for the next start.
        log_->Error(kTx, "ResumeDownloadsDeferred",
                    "%d stale downloading packages left for the next start, download queue refused with error: %v",
                    stale->size() - i, err);
        return;
      }
    }
  }

  gw::Error updatePackageServeCount(const std::string& fileLocation) {
    gw::Error result;
    RunGuarded(
        [&] {
          log_->Info("", "updatePackageServeCount absPath %s", fileLocation);
          // Read, change and write back under the table's writer, so that no
          // count of another consumer is lost and no newer record is
          // overwritten. A record that is no longer a stored package (purged,
          // blacklisted, being fetched again) is not counted.
          gw::Error err = cacheDb_->UpdatePackageRecordWith(
              fileLocation,
              [now = env_->Now()](PackageDetails& p) {
                if (p.Status != gateway::kDownloaded || p.Deleted) return false;
                ++p.ServeCount;
                p.LastAccessedTimeStampUTC = now;
                return true;
              },
              Transaction{fileLocation});
          if (!err.ok()) {
            result = gw::Errorf("failed to update PackageServeCount for file:%s with error: %s", fileLocation, err);
          }
        },
        [&](const std::string& what, const std::string& stack) {
          log_->Error(kTx, "updatePackageServeCount",
                      "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n", what, stack);
        });
    return result;
  }

  // Set once by the constructor; the objects behind them are thread-safe.
  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::CacheDb> cacheDb_;
  const std::shared_ptr<model::PurgingDal> purging_;
  const std::shared_ptr<downloader::Service> downloader_;
  const std::shared_ptr<model::DownloadingCache> registry_;
  const std::shared_ptr<Env> env_;
  const std::shared_ptr<downloader::SpaceLedger> space_;
  BoundedExecutor& downloads_;
  BlockingQueue<std::string>& serveCounts_;
  const ContextPtr stop_;
  const std::shared_ptr<metrics::Registry> metrics_;  // may be null
  const net::TransferBudgetPtr budget_;               // may be null
};

}  // namespace

std::shared_ptr<model::DownloadManagerDal> NewDownloadManager(DownloadManagerDeps deps) {
  return std::make_shared<DownloadManager>(std::move(deps));
}

}  // namespace gw::downloadmanager
