#include "retention/purging.h"
#include "model/transaction.h"

#include <chrono>
#include <optional>
#include <vector>
#include <utility>

#include "base/format.h"
#include "base/guard.h"
#include "model/layout.h"

namespace gw::retention {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
constexpr int64_t kMiB = 1048576;

class Purging final : public model::PurgingDal {
 public:
  Purging(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb, std::shared_ptr<Env> env,
          std::shared_ptr<model::DownloadingCache> registry, std::function<bool(const std::string&)> isPinned)
      : cfg_(std::move(cfg)),
        log_(std::move(log)),
        cacheDb_(std::move(cacheDb)),
        env_(std::move(env)),
        registry_(std::move(registry)),
        isPinned_(std::move(isPinned)) {}

  gw::Error CleanUp() override {
    const Time cutoff = env_->Now().Add(-std::chrono::hours(24) * cfg_->OldDownloadsToKeepInDaysInt);
    auto old = cacheDb_->GetAllOldPackages(-1, cutoff);
    if (!old) return gw::Errorf("failed to get all old packages from DB with error: %s", old.error());
    for (auto& record : *old) {
      if (inFlight(record) || pinned(record)) continue;
      if (gw::Error err = DeletePackage(record); !err.ok()) {
        log_->Error(kTx, "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
      }
    }
    return gw::Error();
  }

  // Like DeletePackage, only a package file of the download folder's layout.
  gw::Error DeleteFile(const std::string& path) override {
    auto folder = model::PackageFolder::Open(cfg_->DownloadPath);
    if (!folder) return folder.error();
    const auto name = folder->Locate(path);
    if (!name) {
      return gw::Errorf("not removing %s: not a package file of the download folder %s", path, cfg_->DownloadPath);
    }
    auto removed = folder->RemoveFile(*name, *env_);
    return removed ? gw::Error() : removed.error();
  }

  gw::Error DeletePackage(model::PackageDetails& record) override {
    // Only a package file of the download folder's layout is removed,
    // reached beneath the folder through no link: the location comes from a
    // record, which may have been read from the SQLite file. A record that
    // names anything else (another folder, a package folder itself, a
    // foreign file) is marked all the same, so it is not selected again.
    auto folder = model::PackageFolder::Open(cfg_->DownloadPath);
    const auto name = folder ? folder->Locate(record.FileLocation) : std::nullopt;
    if (!name) {
      log_->Error(kTx, "FileOutsideDownloadFolder", "not removing %s: not a package file of the download folder %s",
                  record.FileLocation, cfg_->DownloadPath);
    } else if (auto removed = folder->RemoveFile(*name, *env_); !removed) {
      return gw::Errorf("failed to delete filepackage: %v with error %s", record, removed.error());
    }
    record.Deleted = true;
    record.Status = model::kDoesNotExists;
    if (gw::Error err = cacheDb_->UpdatePackageRecord(record, model::Transaction{record.Checksum}); !err.ok()) {
      return gw::Errorf("failed to update filepackage: %v into db with error %s", record, err);
    }
    log_->Info(kTx, "File deleted saved at location: %s", record.FileLocation);
    return gw::Error();
  }

  bool MakeRoom(const std::function<bool()>& fits) override {
    bool made = false;
    RunGuarded([&] { made = removeUntil(fits); },
               [&](const std::string& what, const std::string& stack) {
                 log_->Error(kTx, "ForceCleanupFailed", "panic in ForceCleanUp(),Error: %v, stack trace is %s", what,
                             stack);
               });
    return made;
  }

  model::Result<int64_t> DownloadDirSizeInMB() override { return env_->DirSizeInMB(cfg_->DownloadPath); }

  void ForceCleanUp() override {
    RunGuarded([&] { ForceCleanUpPasses(); },
               [&](const std::string& what, const std::string& stack) {
                 log_->Error(kTx, "ForceCleanupFailed", "panic in ForceCleanUp(),Error: %v, stack trace is %s", what,
                             stack);
               });
  }

 private:
  // A download works on the record: its file is being fetched or replaced.
  bool inFlight(const model::PackageDetails& p) const {
    return p.Status == model::kDownloading || (registry_ && registry_->HasUrl(p.Checksum, p.RequestedURL));
  }

  // The stored packages measured by the table's running total, in whole
  // megabytes; the folder is not walked.
  std::optional<int64_t> storedMB() {
    auto bytes = cacheDb_->StoredBytes();
    if (!bytes) {
      log_->Error(kTx, "DownloadDirSizeInMBFailed", "failed to determine the size of download folder : %s with error %v",
                  cfg_->DownloadPath, bytes.error());
      return std::nullopt;
    }
    return *bytes / kMiB;
  }

  void ForceCleanUpPasses() {
    const int64_t limit = cfg_->MaxAllowedSizeInMBInt;
    std::optional<int64_t> size;
    (void)removeUntil([&] {
      size = storedMB();
      return !size || *size <= limit;
    });
    if (size && *size <= limit) {
      log_->Info(kTx, "download folder size is: %d MaxAllowed size is %d , nothing to do for now", *size, limit);
    }
  }

  // The least recently used packages, oldest first, one at a time, until
  // `fits()` holds. The candidates are listed once: each removal marks its
  // record deleted, and a record that changed meanwhile (served, fetched
  // again) is looked at afresh right before its file goes.
  bool removeUntil(const std::function<bool()>& fits) {
    if (fits()) return true;
    auto candidates = cacheDb_->GetAllOldPackages(-1, env_->Now());
    if (!candidates) {
      log_->Error(kTx, "FailedToRetrievePackage", "failed to get first most old package from DB with error: %s",
                  candidates.error());
      return false;
    }
    const int64_t before = env_->Now().UnixSeconds();
    for (auto& listed : *candidates) {
      auto current = cacheDb_->GetPackageRecord(listed.FileLocation, model::Transaction{listed.Checksum});
      if (!current || current->Deleted || current->LastAccessedTimeStampUTC.UnixSeconds() >= before) continue;
      model::PackageDetails p = std::move(*current);
      if (inFlight(p) || pinned(p)) continue;
      log_->Info(kTx, "deleting package from gateway server %s", std::vector<model::PackageDetails>{p});
      if (gw::Error err = DeletePackage(p); !err.ok()) {
        log_->Error(kTx, "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
        return false;
      }
      if (fits()) return true;
    }
    return false;
  }

  bool pinned(const model::PackageDetails& p) const { return isPinned_ && isPinned_(p.FileLocation); }

  // Set once by the constructor; the objects behind them are thread-safe.
  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::CacheDb> cacheDb_;
  const std::shared_ptr<Env> env_;
  const std::shared_ptr<model::DownloadingCache> registry_;  // may be null
  const std::function<bool(const std::string&)> isPinned_;  // may be empty
};

}  // namespace

std::shared_ptr<model::PurgingDal> NewPurging(model::ConfigPtr cfg, logger::LogPtr log,
                                              std::shared_ptr<model::CacheDb> cacheDb, std::shared_ptr<Env> env,
                                              std::shared_ptr<model::DownloadingCache> registry,
                                              std::function<bool(const std::string&)> isPinned) {
  return std::make_shared<Purging>(std::move(cfg), std::move(log), std::move(cacheDb), std::move(env),
                                   std::move(registry), std::move(isPinned));
}

}  // namespace gw::retention
