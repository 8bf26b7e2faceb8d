// The registry of downloads in flight, keyed by checksum.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "model/interfaces.h"

namespace gw::cache {

// The process-wide registry, made empty on the first call with `log` (the
// process logger when null); later calls ignore their argument.
std::shared_ptr<model::DownloadingCache> GetDownloadingCache(logger::LogPtr log);
std::shared_ptr<model::DownloadingCache> NewDownloadingCache(logger::LogPtr log);

}  // namespace gw::cache
