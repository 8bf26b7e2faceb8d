#include "retention/reconcile.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/layout.h"
#include "model/transaction.h"

namespace gw::retention {
namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

Time ModifiedAt(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// A file found in a package folder, keyed by its path: only what the checks
// need, since a large cache has a million of them at once; the few files
// handed over or removed are named and looked at again.
struct Found {
  int64_t size = 0;
  Time modified;
  bool named = false;  // a record names it
};

}  // namespace

int64_t RemoveStagingLeftovers(const model::Config& cfg, Env& env, const logger::LogPtr& log, Time processStart) {
  auto folder = model::PackageFolder::Open(cfg.DownloadPath);
  if (!folder) return 0;
  std::vector<model::PackageName> old;
  folder->ForEachFile(
      [&](const model::PackageName& name, const struct stat& st) {
        if (ModifiedAt(st) < processStart) old.push_back(name);
        return true;
      },
      /*packages=*/false, /*staging=*/true);
  int64_t removed = 0;
  for (const auto& name : old) {
    auto gone = folder->RemoveFile(name, env, [&](const struct stat& st) { return ModifiedAt(st) < processStart; });
    if (!gone) {
      log->Error(kTx, "ReconcileFailed", "failed to remove staging file %s with error: %v", name.path, gone.error());
      continue;
    }
    if (*gone) ++removed;
  }
  return removed;
}

ReconcileCounts ReconcileStored(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                       Time processStart, int64_t stagingRemoved, const ContextPtr& stop, const Unrecorded& unrecorded) {
  ReconcileCounts n;
  n.stagingRemoved = stagingRemoved;
  const std::string root = model::NormalPath(cfg.DownloadPath);
  auto stopped = [&] { return stop && stop->IsCancelled(); };
  // No folder: every stored package is missing.
  auto opened = model::PackageFolder::Open(cfg.DownloadPath);
  const model::PackageFolder* folder = opened ? &*opened : nullptr;
  // The size of the regular file `name` (links not followed), or -1.
  auto regularSize = [&](const model::PackageName& name) -> int64_t {
    auto st = folder ? folder->Stat(name) : std::nullopt;
    return st && S_ISREG(st->st_mode) ? static_cast<int64_t>(st->st_size) : -1;
  };

  // One walk of the package folders gives every file and its size; records
  // are read after it, so that a package stored meanwhile has its record.
  // Only the gateway's own layout is walked: foreign entries are not seen.
  std::unordered_map<std::string, Found> files;
  if (folder) {
    folder->ForEachFile([&](const model::PackageName& name, const struct stat& st) {
      files.emplace(name.path, Found{static_cast<int64_t>(st.st_size), ModifiedAt(st), false});
      return !stopped();
    });
  }

  // Stored packages whose file is not there whole.
  auto markNamed = [&](const std::string& location) {
    if (auto it = files.find(location); it != files.end()) it->second.named = true;
  };
  gw::Error listed = table.ForEachHostedPackage([&](const model::PackageDetails& p) {
    if (p.Deleted || stopped()) return;
    // A location outside the layout is not a stored package of this folder.
    const auto name = model::LocateFile(root, p.FileLocation);
    bool whole = false;
    if (name) {
      auto it = files.find(p.FileLocation);
      whole = (it != files.end() ? it->second.size : regularSize(*name)) ==
              p.FileSizeInBytes;
    }
    if (whole) {
      markNamed(p.FileLocation);
      return;
    }
    bool reset = false;
    gw::Error err = table.UpdatePackageRecordWith(
        p.FileLocation,
        [&, size = p.FileSizeInBytes](model::PackageDetails& r) {
          if (r.Status != model::kDownloaded || r.Deleted || r.FileSizeInBytes != size) return false;
          // Looked at again under the table's writer: a download of this
          // process may have stored the package since the walk.
          if (name && regularSize(*name) == size) return false;
          r.Status = model::kDoesNotExists;
          r.Deleted = true;
          reset = true;
          return true;
        },
        model::Transaction{p.Checksum});
    if (!err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to reset the record of %s with error: %v", p.FileLocation, err);
      markNamed(p.FileLocation);
      return;
    }
    if (!reset) {
      markNamed(p.FileLocation);
      return;
    }
    log->Warn(kTx, "stored package %s is missing or not whole (record says %d bytes): record reset", p.FileLocation,
              p.FileSizeInBytes);
    // A file of another size may still be the package (the record's size
    // was stale or damaged): it is left unnamed, so it is handed over to be
    // verified below.
    ++n.recordsReset;
  });
  if (!listed.ok()) log->Error(kTx, "ReconcileFailed", "failed to read stored packages with error: %v", listed);
  // A download that was interrupted keeps whatever its record names until it
  // is resumed.
  auto downloading = table.GetStaleDownloadingPackages(Time::Unix(INT32_MAX));
  for (const auto& p : downloading ? *downloading : std::vector<model::PackageDetails>{}) markNamed(p.FileLocation);

  // Files in the package folders that no record of a stored package names.
  // A file written since the process started belongs to one of its
  // downloads (stored after the records were read, or about to be recorded)
  // and stays: its time is looked at again right before it is removed.
  for (const auto& [path, found] : files) {
    if (stopped()) break;
    if (found.named) continue;
    const auto name = model::LocateFile(root, path);
    if (!name) continue;
    // No record (the database was lost, damaged or lost rows), a dead one,
    // or one just reset because its size was not the file's: the file may
    // be whole and is handed over to be verified, not removed.
    if (unrecorded) {
      if (found.modified < processStart) {
        if (auto st = folder->Stat(*name); st && S_ISREG(st->st_mode) && ModifiedAt(*st) < processStart) {
          unrecorded(*name, *st);
          ++n.filesHandedOver;
        }
      }
      continue;
    }
    auto gone = folder->RemoveFile(*name, env, [&](const struct stat& st) { return ModifiedAt(st) < processStart; });
    if (!gone) {
      log->Error(kTx, "ReconcileFailed", "failed to remove unrecorded file %s with error: %v", path, gone.error());
      continue;
    }
    if (*gone) ++n.filesRemoved;
  }

  log->Info(kTx,
            "download folder %s reconciled: %d staging files removed, %d records of missing or partial files reset, "
            "%d files without a record of a stored package removed, %d handed over to be verified",
            root, n.stagingRemoved, n.recordsReset, n.filesRemoved, n.filesHandedOver);
  return n;
}

ReconcileCounts Reconcile(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                 Time processStart, const ContextPtr& stop) {
  const int64_t staging = RemoveStagingLeftovers(cfg, env, log, processStart);
  return ReconcileStored(cfg, table, env, log, processStart, staging, stop);
}

}  // namespace gw::retention
