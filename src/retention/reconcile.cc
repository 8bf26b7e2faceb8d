#include "retention/reconcile.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "model/layout.h"
#include "model/transaction.h"

namespace gw::reconcile {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTx = model::kServiceTransaction;

// The entries of a folder; none when it cannot be read.
std::vector<fs::directory_entry> Entries(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

bool IsFolder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// The size of a regular file at `path` (links not followed), or -1.
int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Counts Reconcile(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                 Time processStart) {
  Counts n;
  const std::string root = model::NormalPath(cfg.DownloadPath);

  // Files of downloads that a crash or kill interrupted.
  const std::string staging = model::StagingFolder(root);
  for (const auto& e : Entries(staging)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= processStart) continue;
    if (gw::Error err = env.DeleteFile(e.path().string()); !err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to remove staging file %s with error: %v", e.path().string(), err);
      continue;
    }
    ++n.stagingRemoved;
  }

  // Stored packages whose file is not there whole.
  std::unordered_set<std::string> named;
  auto hosted = table.GetAllHostedPackages();
  if (!hosted) log->Error(kTx, "ReconcileFailed", "failed to read stored packages with error: %v", hosted.error());
  for (const auto& p : hosted ? *hosted : std::vector<model::PackageDetails>{}) {
    if (p.Deleted) continue;
    const bool whole = model::InsideFolder(root, p.FileLocation) &&
                       RegularFileSize(p.FileLocation) == p.FileSizeInBytes;
    if (whole) {
      named.insert(p.FileLocation);
      continue;
    }
    gw::Error err = table.UpdatePackageRecordWith(
        p.FileLocation,
        [size = p.FileSizeInBytes](model::PackageDetails& r) {
          if (r.Status != gateway::kDownloaded || r.Deleted || r.FileSizeInBytes != size) return false;
          r.Status = gateway::kDoesNotExists;
          r.Deleted = true;
          return true;
        },
        model::Transaction{p.Checksum});
    if (!err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to reset the record of %s with error: %v", p.FileLocation, err);
      named.insert(p.FileLocation);
      continue;
    }
    log->Warn(kTx, "stored package %s is missing or not whole (record says %d bytes): record reset", p.FileLocation,
              p.FileSizeInBytes);
    ++n.recordsReset;
  }
  // A download that was interrupted keeps whatever its record names until it
  // is resumed.
  auto downloading = table.GetStaleDownloadingPackages(Time::Unix(INT32_MAX));
  for (const auto& p : downloading ? *downloading : std::vector<model::PackageDetails>{}) named.insert(p.FileLocation);

  // Files in the package folders that nothing names.
  for (const auto& type : Entries(root)) {
    if (!IsFolder(type) || type.path().filename() == model::kStagingFolderName) continue;
    for (const auto& sum : Entries(type.path().string())) {
      if (!IsFolder(sum)) continue;
      for (const auto& f : Entries(sum.path().string())) {
        if (IsFolder(f)) continue;
        const std::string path = f.path().string();
        if (named.contains(path)) continue;
        if (gw::Error err = env.DeleteFile(path); !err.ok()) {
          log->Error(kTx, "ReconcileFailed", "failed to remove unrecorded file %s with error: %v", path, err);
          continue;
        }
        ++n.filesRemoved;
      }
    }
  }

  log->Info(kTx,
            "download folder %s reconciled: %d staging files removed, %d records of missing or partial files reset, "
            "%d files without a record removed",
            root, n.stagingRemoved, n.recordsReset, n.filesRemoved);
  return n;
}

}  // namespace gw::reconcile
