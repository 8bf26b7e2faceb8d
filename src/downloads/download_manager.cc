#include "downloads/download_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "checksum/checksum_names.h"
#include "base/format.h"
#include "base/guard.h"
#include "checksum/checksum_algo.h"
#include "downloads/headers.h"

namespace gw::downloadmanager {

namespace fs = std::filesystem;
using model::HeaderMap;
using model::PackageDetails;
using model::Transaction;

namespace {

constexpr std::string_view kTx = "GATEWAY-PLUGIN";

// Background tasks started by managers, counted so that orderly ends and
// tests can wait for them. Never destroyed: detached tasks may outlive main.
WaitGroup& backgroundTasks() {
  static auto* wg = new WaitGroup();
  return *wg;
}

// Runs `fn` on a task of its own.
void Go(std::function<void()> fn) {
  backgroundTasks().Add(1);
  std::thread([fn = std::move(fn)] {
    WaitGroupDone done(backgroundTasks());
    fn();
  }).detach();
}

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

// A path in lexically normal form without a trailing separator.
fs::path Normal(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// True when `p` lies inside `base` (both normal); `p == base` counts only when allowed.
bool Within(const fs::path& base, const fs::path& p, bool allowEqual) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (q == p.end() || *b != *q) return false;
  }
  if (q == p.end()) return allowEqual;
  for (; q != p.end(); ++q) {
    if (*q == "..") return false;
  }
  return true;
}

// One element of a path that names exactly one folder level.
bool PlainElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string_view::npos &&
         e.find('\0') == std::string_view::npos;
}

struct PackagePaths {
  std::string dir;  // the package directory
  std::string abs;  // the absolute path, the lookup key
};

// Removes a package directory after a failed attempt.
gw::Error cleanup(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return gw::Error();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return gw::Errorf("failed to delete file saved at location %v with error : %v", path, ec.message());
  return gw::Error();
}

class downloadManager final : public model::DownloadManagerDal, public std::enable_shared_from_this<downloadManager> {
 public:
  downloadManager(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
                  std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<downloader::Service> downloader,
                  std::shared_ptr<model::DownloadingCache> registry)
      : Cfg(std::move(cfg)),
        Logger(std::move(log)),
        GatewayDbFactoryImpl(std::move(cacheDb)),
        PurgingFactoryImpl(std::move(purging)),
        downloader_(std::move(downloader)),
        DownloadingCache(std::move(registry)) {}

  void BlacklistPackage(const downloader::Response& res, const std::string& url, const std::string& checkSum,
                        const std::string& hash, int64_t retryCount) override {
    // The record goes under the absolute path that lookups use, so the next
    // request learns that the package is blacklisted whatever stage the last
    // attempt failed at.
    auto paths = packagePaths(hash, checkSum, url);
    if (!paths) {
      Logger->Error(checkSum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                    checkSum, paths.error());
      return;
    }
    const Time now = Time::Now();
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
    record.ErrorMessage = res.Error ? res.Error.Text() : res.ErrorCode;
    record.DownloadRetryCount = retryCount;
    record.DownloadPath = Cfg->DownloadPath;
    record.Status = gateway::kBlacklisted;
    record.Deleted = true;
    if (gw::Error err = GatewayDbFactoryImpl->UpdatePackageRecord(record, Transaction{checkSum})) {
      Logger->Error(checkSum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                    checkSum, err);
    }
  }

  void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                const std::string& endpointID, HeaderMap headers) override {
    RunGuarded(
        [&] {
          if (auto paths = packagePaths(checksumType, checksumValue, url); !paths) {
            Logger->Error(endpointID, "InvalidPackagePath",
                          "refused download for endpointID: %v checksum: %v url: %v with error: %v", endpointID,
                          checksumValue, url, paths.error());
            return;
          }
          if (gw::Error err = DownloadingCache->AddEntry(checksumValue, url)) {
            Logger->Error(endpointID, "DownloadPacakge",
                          "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ", endpointID,
                          checksumValue, err);
            return;
          }
          downloadWithRetry(url, checksumValue, checksumType, endpointID, headers);
        },
        [&](const std::string& what, const std::string& stack) {
          Logger->Error(endpointID, "FailedToDownload",
                        "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                        endpointID, what, stack);
        });
  }

  bool IsExistsInCache(const std::string& checksumValue, const std::string& url) override {
    return DownloadingCache->HasUrl(checksumValue, url);
  }

  std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                   const std::string& checksumType,
                                                   const std::string& endpointID) override {
    const std::pair<std::string, std::string> absent{"", std::string(gateway::kDoesNotExists)};
    auto paths = packagePaths(checksumType, checksumValue, url);
    if (!paths) return absent;
    auto record = GatewayDbFactoryImpl->GetPackageRecord(paths->abs, Transaction{checksumValue});
    if (!record) return absent;
    if (record->Status != gateway::kDownloaded || record->Deleted) return {"", record->Status};
    if (IsFileExistsAtLocation(record->FileLocation)) {
      // The put runs on a task of its own so that a full queue never holds
      // up the request handler.
      Go([location = record->FileLocation] { ServeCountCh().Push(location); });
      return {gw::Sprintf("/file/%v", record->FileLocation), std::string(gateway::kDownloaded)};
    }
    Logger->Debug(endpointID, "package is not found at location %s", record->FileLocation);
    return absent;
  }

  void ResumeDownloads() override {
    RunGuarded([&] { resumeDownloads(); },
               [&](const std::string& what, const std::string& stack) {
                 Logger->Error(kTx, "ResumeDownloads",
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
      if (gw::Error err = updatePackageServeCount(*location)) {
        Logger->Error(*location, "UpdatePackageServeCountFailed",
                      "failed to update PackageServeCount for file :%s with error: %s", *location, err);
      }
    }
  }

 private:
  // The package directory and the absolute path of a package, or the reason
  // they are refused.
  model::Result<PackagePaths> packagePaths(const std::string& checksumType, const std::string& checksumValue,
                                           const std::string& url) const {
    auto refuse = [&](std::string_view why) -> model::Result<PackagePaths> {
      return std::unexpected(gw::Errorf("refused package path for checksumType: %s checksumValue: %s url: %s: %s",
                                        checksumType, checksumValue, url, why));
    };
    if (!ChecksumValueFits(checksumType, checksumValue)) return refuse("checksum value is not valid for its type");
    if (!PlainElement(checksumType) || !PlainElement(checksumValue)) return refuse("not a single path element");
    if (Cfg->DownloadPath.empty()) return refuse("no download folder");
    const std::string last = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    const fs::path root = Normal(Cfg->DownloadPath);
    const fs::path dir = Normal(Cfg->DownloadPath + "/" + checksumType + "/" + checksumValue);
    const fs::path abs = last.empty() ? dir : Normal(dir.string() + "/" + last);
    if (!Within(root, dir, false) || !Within(dir, abs, true)) return refuse("path leaves the download folder");
    return PackagePaths{dir.string(), abs.string()};
  }

  void downloadWithRetry(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                         const std::string& endpointID, const HeaderMap& headers) {
    Logger->Info(endpointID, "downloading package in go-routine checksum: %s", checksumValue);
    auto found = DownloadingCache->GetEntry(checksumValue);
    if (!found) {
      Logger->Error(endpointID, "Download package",
                    "failed to download package endpointID %s checksum: %s url %s with error: %v \n", endpointID,
                    checksumValue, url, found.error());
      return;
    }
    std::shared_ptr<model::DownloadingCacheEntry> entry = *found;
    int64_t retryCount = 0;
    std::optional<downloader::Response> res;
    {
      // Leaving the attempt loop in any way releases this task's registration,
      // which also counts it as finished on the entry's task counter.
      ScopeExit release([&] { (void)DownloadingCache->RemoveEntry(checksumValue, url); });
      while (retryCount < Cfg->DownloadRetry) {
        Logger->Info(kTx, "download retry count:  %v, endpointID: %v checksum %s url %s", retryCount + 1, endpointID,
                     checksumValue, url);
        std::unique_lock<std::mutex> lock(entry->Locker);  // held for the whole attempt
        if (entry->IsSuccess) break;
        auto [r, err] = download(url, checksumValue, checksumType, endpointID, retryCount, headers);
        res = std::move(r);
        if (!err) {
          entry->IsSuccess = true;
          break;
        }
        entry->Err = err;
        lock.unlock();
        Logger->Info(endpointID, "failed to download package for endpointID: %v  with error: %v,", endpointID, err);
        std::this_thread::sleep_for(std::chrono::seconds(Cfg->DownloadRetryDelayInSeconds));
        ++retryCount;
      }
    }
    // Decide only when every task of this checksum has finished its attempts.
    entry->Wg.Wait();
    gw::Error lastErr;
    {
      std::lock_guard<std::mutex> lock(entry->Locker);
      if (entry->IsSuccess) return;
      lastErr = entry->Err;
    }
    Logger->Info(endpointID, "failed to download package for endpointID: %v  with error: %v", endpointID, lastErr);
    if (res) BlacklistPackage(*res, url, checksumValue, checksumType, retryCount);
  }

  // One attempt.
  std::pair<downloader::Response, gw::Error> download(const std::string& url, const std::string& checksumValue,
                                                      const std::string& checksumType, const std::string& endpointID,
                                                      int64_t /*retryCount*/, const HeaderMap& headers) {
    auto headerText = utils::MapTOString(headers);
    if (!headerText) {
      return {downloader::Response{},
              gw::Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksumValue,
                         endpointID, headerText.error())};
    }
    auto paths = packagePaths(checksumType, checksumValue, url);
    if (!paths) return {downloader::Response{}, paths.error()};
    Logger->Debug(endpointID, "absolute download path :%s", paths->abs);

    const Time now = Time::Now();
    PackageDetails record;
    record.Checksum = checksumValue;
    record.HashAlgorithm = checksumType;
    record.RequestedURL = url;
    record.FileLocation = paths->abs;
    record.DownloadTimeStampUTC = now;
    record.LastAccessedTimeStampUTC = now;
    record.Status = gateway::kDownloading;
    record.Headers = *headerText;
    record.DownloadPath = Cfg->DownloadPath;
    const Transaction tx{checksumValue};
    gw::Error saveErr = GatewayDbFactoryImpl->GetPackageRecord(paths->abs, tx)
                            ? GatewayDbFactoryImpl->UpdatePackageRecord(record, tx)
                            : GatewayDbFactoryImpl->AddPackageRecord(record, tx);
    if (saveErr) {
      return {downloader::Response{},
              gw::Errorf("failed to save file details into database for checksum: %s: endpointID: %v with error: %v",
                         checksumValue, endpointID, saveErr)};
    }

    auto type = utils::ValidateChecksumAlgo(checksumType);
    if (!type) {
      return {downloader::Response{},
              gw::Errorf("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                         checksumType, checksumValue, type.error())};
    }

    downloader::Config conf;
    conf.URL = url;
    conf.DownloadLocation = paths->dir;
    conf.CheckSumType = *type;
    conf.CheckSum = checksumValue;
    conf.KeepOriginalName = true;
    utils::ApplyHeaders(conf, headers, Cfg->PrimaryHeaders);
    Logger->Info(endpointID, "downloading the package with headers %v,", conf.Header);

    downloader::Response res = downloader_->Download(conf);
    if (!res.Error) {
      // The downloader names the file from the response; a name that would
      // put it outside the package directory is not stored.
      const fs::path stored = Normal(res.Destination);
      if (!Within(fs::path(paths->dir), stored, false)) {
        res.Error = gw::Errorf("stored file %s lies outside the package folder %s", res.Destination, paths->dir);
      }
    }
    if (res.Error) {
      if (gw::Error err = cleanup(paths->dir)) {
        Logger->Info(endpointID, "failed to remove temporary package %s with error: %v,", paths->dir, err);
      }
      return {res, gw::Errorf("download failure with error :%v endpointID: %v ", res.Error, endpointID)};
    }

    const fs::path stored = Normal(res.Destination);
    std::error_code ec;
    const auto size = fs::file_size(stored, ec);
    record.Filename = stored.filename().string();
    record.FileSizeInBytes = ec ? 0 : static_cast<int64_t>(size);  // 0 when the file cannot be examined now
    record.FileLocation = stored.string();
    record.HTTPStatus = res.StatusCode;
    record.Status = gateway::kDownloaded;
    record.Deleted = false;
    if (gw::Error err = GatewayDbFactoryImpl->UpdatePackageRecord(record, tx)) {
      return {res, gw::Errorf("failed to save file details into database: %v endpointID: %v  ", err, endpointID)};
    }
    Go([purging = PurgingFactoryImpl] { RunGuarded([&] { purging->ForceCleanUp(); }, [](auto&&...) {}); });
    Logger->Info(endpointID, "File downloaded & saved at location: %s", record.FileLocation);
    return {res, gw::Error()};
  }

  void resumeDownloads() {
    auto stale = GatewayDbFactoryImpl->GetStaleDownloadingPackages(Time::Now());
    if (!stale) {
      Logger->Error(kTx, "ResumeDownloadsFailed", "fialed to update ResumeDownloads  with error: %v", stale.error());
      return;
    }
    if (stale->empty()) {
      Logger->Info(kTx, "no stale downloading packages found");
      return;
    }
    for (const auto& record : *stale) {
      auto headers = utils::StringTOMap(record.Headers);
      if (!headers) {
        Logger->Error(record.Checksum, "FailedTODownloadPAckage", "failed to download package: %v with error %v",
                      record, headers.error());
        continue;
      }
      Go([self = shared_from_this(), record, headers = std::move(*headers)]() mutable {
        self->Download(record.RequestedURL, record.Checksum, record.HashAlgorithm, "", std::move(headers));
      });
    }
  }

  gw::Error updatePackageServeCount(const std::string& fileLocation) {
    gw::Error result;
    RunGuarded(
        [&] {
          Logger->Info("", "updatePackageServeCount absPath %s", fileLocation);
          // Read, change and write back under the table's writer, so that no
          // count of another consumer is lost and no newer record is
          // overwritten. A record that is no longer a stored package (purged,
          // blacklisted, being fetched again) is not counted.
          gw::Error err = GatewayDbFactoryImpl->UpdatePackageRecordWith(
              fileLocation,
              [](PackageDetails& p) {
                if (p.Status != gateway::kDownloaded || p.Deleted) return false;
                ++p.ServeCount;
                p.LastAccessedTimeStampUTC = Time::Now();
                return true;
              },
              Transaction{fileLocation});
          if (err) {
            result = gw::Errorf("failed to update PackageServeCount for file:%s with error: %s", fileLocation, err);
          }
        },
        [&](const std::string& what, const std::string& stack) {
          Logger->Error(kTx, "updatePackageServeCount",
                        "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n", what, stack);
        });
    return result;
  }

  const model::ConfigPtr Cfg;
  const logger::LogPtr Logger;
  const std::shared_ptr<model::CacheDb> GatewayDbFactoryImpl;
  const std::shared_ptr<model::PurgingDal> PurgingFactoryImpl;
  const std::shared_ptr<downloader::Service> downloader_;
  const std::shared_ptr<model::DownloadingCache> DownloadingCache;
};

}  // namespace

std::function<bool(const std::string& filePath)> IsFileExistsAtLocation = IsFileExistsAtLocationImpl;

bool IsFileExistsAtLocationImpl(const std::string& filePath) {
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

BlockingQueue<std::string>& ServeCountCh() {
  static auto* queue = new BlockingQueue<std::string>(1000);
  return *queue;
}

bool WaitBackgroundTasks(std::chrono::nanoseconds limit) { return backgroundTasks().WaitFor(limit); }

std::shared_ptr<model::DownloadManagerDal> NewDownloadManager(model::ConfigPtr cfg, logger::LogPtr log,
                                                              std::shared_ptr<model::CacheDb> cacheDb,
                                                              std::shared_ptr<model::PurgingDal> purging,
                                                              std::shared_ptr<downloader::Service> downloader,
                                                              std::shared_ptr<model::DownloadingCache> registry) {
  return std::make_shared<downloadManager>(std::move(cfg), std::move(log), std::move(cacheDb), std::move(purging),
                                           std::move(downloader), std::move(registry));
}

}  // namespace gw::downloadmanager
