// Free disk space, the one shared helper whose body depends on the operating
// system. A process-wide replaceable function slot, like those of files.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace gw::utils {

// Bytes available to unprivileged users on the file system that holds `path`
// (blocks available times the block size in which they are counted).
extern std::function<Result<uint64_t>(const std::string& path)> GetDiskSpaceFreeByPath;

Result<uint64_t> GetDiskSpaceFreeByPathImpl(const std::string& path);

}  // namespace gw::utils
