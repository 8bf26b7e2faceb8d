/*
 * Holds the default bodies for deleting a path and measuring a folder, and the two replaceable
 * slots that start out pointing at them. Calls through a slot reach the default until something
 * else is assigned to it.
 */
#include "env/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace gw::utils {

namespace fs = std::filesystem;

// Filled during dynamic initialization, so static initializers in other source files must not
// count on it yet.
std::function<gw::Error(const std::string& path)> DeleteFile = DeleteFileImpl;
std::function<Result<int64_t>(const std::string& path)> DirSizeInMB = DirSizeInMBImpl;

gw::Error DeleteFileImpl(const std::string& path) {
  struct stat st {};
  // lstat, so that a dangling link is still deleted.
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
    // Of the roots that are not folders, just a regular file adds its size.
    if (fs::is_regular_file(rootStatus) && !ec) total = size;
    return static_cast<int64_t>(total / 1048576);
  }
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return fail(path, ec);
  // On failure the iterator becomes the end iterator, and ec is examined after the loop.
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

}  // namespace gw::utils
