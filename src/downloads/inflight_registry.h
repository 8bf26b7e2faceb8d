// The registry of downloads in flight, keyed by checksum.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "model/interfaces.h"

namespace gw::downloads {

// An empty registry; `log` must not be null. The composition root makes one
// and hands it to the download manager and the stale-download cleanup.
std::shared_ptr<model::DownloadingCache> NewDownloadingCache(logger::LogPtr log);

}  // namespace gw::downloads
