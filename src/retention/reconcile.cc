#include "retention/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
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

// The size of a regular file at `path` (links not followed), or -1.
int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// When the entry at `path` (links not followed) was last modified.
std::optional<Time> ModifiedAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A file found in a package folder.
struct Found {
  int64_t regularSize = -1;  // -1: not a regular file, or gone
  bool named = false;        // a record names it
};

// An entry of an open folder: its name and whether it is a folder (links are
// not followed, so a link is never one).
struct DirEntry {
  std::string name;
  bool folder = false;
};

// The entries of the folder `name` in the open folder `parent` (-1: `name`
// is a path), read through a descriptor so that nothing below `parent` is
// looked up by its whole path again. `fd` is set to the folder's descriptor
// for the caller to close; none and -1 when it cannot be opened.
std::vector<DirEntry> ReadFolder(int parent, const char* name, int& fd) {
  std::vector<DirEntry> out;
  fd = ::openat(parent < 0 ? AT_FDCWD : parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  const int dupFd = ::dup(fd);
  DIR* dir = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (dir == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), folder});
  }
  ::closedir(dir);
  return out;
}

// Every file in the package folders (<root>/<type>/<checksum>/<file>, the
// staging folder left out), by path, with its size.
// Stops early (with what it found so far) once `stop` is cancelled.
std::unordered_map<std::string, Found> PackageFiles(const std::string& root, const ContextPtr& stop) {
  std::unordered_map<std::string, Found> files;
  const std::string base = root.ends_with('/') ? root : root + "/";
  int rootFd = -1;
  for (const DirEntry& type : ReadFolder(-1, root.c_str(), rootFd)) {
    if (!type.folder || type.name == model::kStagingFolderName) continue;
    int typeFd = -1;
    for (const DirEntry& sum : ReadFolder(rootFd, type.name.c_str(), typeFd)) {
      if (stop && stop->IsCancelled()) break;
      if (!sum.folder) continue;
      int sumFd = -1;
      const std::string prefix = base + type.name + "/" + sum.name + "/";
      for (const DirEntry& f : ReadFolder(typeFd, sum.name.c_str(), sumFd)) {
        if (f.folder) continue;
        Found found;
        struct stat st {};
        if (::fstatat(sumFd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
          found.regularSize = static_cast<int64_t>(st.st_size);
        }
        files.emplace(prefix + f.name, found);
      }
      if (sumFd >= 0) ::close(sumFd);
    }
    if (typeFd >= 0) ::close(typeFd);
  }
  if (rootFd >= 0) ::close(rootFd);
  return files;
}

}  // namespace

int64_t RemoveStagingLeftovers(const model::Config& cfg, Env& env, const logger::LogPtr& log, Time processStart) {
  int64_t removed = 0;
  const std::string staging = model::StagingFolder(model::NormalPath(cfg.DownloadPath));
  for (const auto& e : Entries(staging)) {
    if (ModifiedAt(e.path().string()).value_or(processStart) >= processStart) continue;
    if (gw::Error err = env.DeleteFile(e.path().string()); !err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to remove staging file %s with error: %v", e.path().string(), err);
      continue;
    }
    ++removed;
  }
  return removed;
}

Counts ReconcileStored(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                       Time processStart, int64_t stagingRemoved, const ContextPtr& stop) {
  Counts n;
  n.stagingRemoved = stagingRemoved;
  const std::string root = model::NormalPath(cfg.DownloadPath);
  auto stopped = [&] { return stop && stop->IsCancelled(); };

  // One walk of the package folders gives every file and its size; records
  // are read after it, so that a package stored meanwhile has its record.
  std::unordered_map<std::string, Found> files = PackageFiles(root, stop);

  // Stored packages whose file is not there whole.
  auto name = [&](const std::string& location) {
    if (auto it = files.find(location); it != files.end()) it->second.named = true;
  };
  gw::Error listed = table.ForEachHostedPackage([&](const model::PackageDetails& p) {
    if (p.Deleted || stopped()) return;
    const bool inside = model::InsideFolder(root, p.FileLocation);
    bool whole = false;
    if (inside) {
      auto it = files.find(p.FileLocation);
      // A location outside the package folders' layout is looked at alone.
      whole = (it != files.end() ? it->second.regularSize : RegularFileSize(p.FileLocation)) == p.FileSizeInBytes;
    }
    if (whole) {
      name(p.FileLocation);
      return;
    }
    bool reset = false;
    gw::Error err = table.UpdatePackageRecordWith(
        p.FileLocation,
        [&, size = p.FileSizeInBytes](model::PackageDetails& r) {
          if (r.Status != gateway::kDownloaded || r.Deleted || r.FileSizeInBytes != size) return false;
          // Looked at again under the table's writer: a download of this
          // process may have stored the package since the walk.
          if (inside && RegularFileSize(r.FileLocation) == size) return false;
          r.Status = gateway::kDoesNotExists;
          r.Deleted = true;
          reset = true;
          return true;
        },
        model::Transaction{p.Checksum});
    if (!err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to reset the record of %s with error: %v", p.FileLocation, err);
      name(p.FileLocation);
      return;
    }
    if (!reset) {
      name(p.FileLocation);
      return;
    }
    log->Warn(kTx, "stored package %s is missing or not whole (record says %d bytes): record reset", p.FileLocation,
              p.FileSizeInBytes);
    ++n.recordsReset;
  });
  if (!listed.ok()) log->Error(kTx, "ReconcileFailed", "failed to read stored packages with error: %v", listed);
  // A download that was interrupted keeps whatever its record names until it
  // is resumed.
  auto downloading = table.GetStaleDownloadingPackages(Time::Unix(INT32_MAX));
  for (const auto& p : downloading ? *downloading : std::vector<model::PackageDetails>{}) name(p.FileLocation);

  // Files in the package folders that nothing names. A file written since
  // the process started belongs to one of its downloads (stored after the
  // records were read, or about to be recorded) and stays.
  for (const auto& [path, found] : files) {
    if (stopped()) break;
    if (found.named) continue;
    if (ModifiedAt(path).value_or(processStart) >= processStart) continue;
    if (gw::Error err = env.DeleteFile(path); !err.ok()) {
      log->Error(kTx, "ReconcileFailed", "failed to remove unrecorded file %s with error: %v", path, err);
      continue;
    }
    ++n.filesRemoved;
  }

  log->Info(kTx,
            "download folder %s reconciled: %d staging files removed, %d records of missing or partial files reset, "
            "%d files without a record removed",
            root, n.stagingRemoved, n.recordsReset, n.filesRemoved);
  return n;
}

Counts Reconcile(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                 Time processStart, const ContextPtr& stop) {
  const int64_t staging = RemoveStagingLeftovers(cfg, env, log, processStart);
  return ReconcileStored(cfg, table, env, log, processStart, staging, stop);
}

}  // namespace gw::reconcile
