/*
 * Turns one statvfs call into a byte count, widening both factors to 64 bits before multiplying,
 * or into an error naming the path; callers can reach it through a replaceable function.
 */
#include "env/diskspace_linux.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace gw::utils {

std::function<Result<uint64_t>(const std::string& path)> GetDiskSpaceFreeByPath = GetDiskSpaceFreeByPathImpl;

Result<uint64_t> GetDiskSpaceFreeByPathImpl(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(gw::Errorf("statfs %s: %s", path, std::strerror(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace gw::utils
