// The size of a remote file, probed with a HEAD request. A process-wide
// replaceable function slot: callers always call through `DownloadSize`, so
// tests can put a fake in its place. Set before the services start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace gw::utils {

// Bytes the server announces for `url` (status 200 with a positive length).
// Errors: the transport failure; "Could not determine download size" for 200
// without a positive length; "Status %s" with the status line text ("404 Not
// Found") for any other final status.
extern std::function<Result<int64_t>(const std::string& url)> DownloadSize;

Result<int64_t> DownloadSizeImpl(const std::string& url);

}  // namespace gw::utils
