// File-system helpers shared by purging, the download manager and the
// statistics command. Each is a process-wide replaceable function slot:
// callers always call through the slot, so tests can put a fake in its place.
// The slots are set before the services start and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace gw::utils {

// Removes a file, or a folder with everything in it. A path that does not
// exist counts as removed. On failure: "failed to delete file saved at
// location: %s with error: %s".
extern std::function<gw::Error(const std::string& path)> DeleteFile;

// The size of every entry under `path` that is not a folder (symbolic links
// with their own size, never followed), in whole megabytes of 1,048,576
// bytes, rounded down. Stops at the first entry that cannot be read and
// returns that error.
extern std::function<Result<int64_t>(const std::string& path)> DirSizeInMB;

// The default bodies of the slots above.
gw::Error DeleteFileImpl(const std::string& path);
Result<int64_t> DirSizeInMBImpl(const std::string& path);

}  // namespace gw::utils
