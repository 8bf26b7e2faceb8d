#include "env/env.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>

#include "base/format.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

gw::Error DeleteFileImpl(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return gw::Error();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return gw::Errorf("failed to delete file saved at location: %s with error: %s", path, ec.message());
  }
  return gw::Error();
}

Result<int64_t> DirSizeInMBImpl(const std::string& path) {
  uint64_t total = 0;
  auto fail = [&](const std::string& where, const std::error_code& ec) -> Result<int64_t> {
    return std::unexpected(gw::Errorf("lstat %s: %s", where, ec.message()));
  };
  std::error_code ec;
  auto rootStatus = fs::symlink_status(path, ec);
  if (ec) return fail(path, ec);
  if (!fs::is_directory(rootStatus)) {
    auto size = fs::file_size(path, ec);
    if (fs::is_regular_file(rootStatus) && !ec) total = size;
    return static_cast<int64_t>(total / 1048576);
  }
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return fail(path, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto st = entry.symlink_status(ec);
    if (ec) return fail(entry.path().string(), ec);
    if (fs::is_directory(st)) continue;
    struct stat raw {};
    if (::lstat(entry.path().c_str(), &raw) != 0) {
      return std::unexpected(gw::Errorf("lstat %s: %s", entry.path().string(), std::strerror(errno)));
    }
    total += static_cast<uint64_t>(raw.st_size);
  }
  if (ec) return std::unexpected(gw::Errorf("open %s: %s", path, ec.message()));
  return static_cast<int64_t>(total / 1048576);
}

Result<uint64_t> GetDiskSpaceFreeByPathImpl(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(gw::Errorf("statfs %s: %s", path, std::strerror(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

class RealEnv final : public Env {
 public:
  Error DeleteFile(const std::string& path) override { return DeleteFileImpl(path); }
  Result<int64_t> DirSizeInMB(const std::string& path) override { return DirSizeInMBImpl(path); }
  Result<uint64_t> FreeDiskSpace(const std::string& path) override { return GetDiskSpaceFreeByPathImpl(path); }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
  }
  Time Now() override { return Time::Now(); }
};

}  // namespace

std::shared_ptr<Env> NewRealEnv() { return std::make_shared<RealEnv>(); }

}  // namespace gw
