// The package store's in-memory side: the package table (with its
// synchronisation to the SQLite store) and the registry of downloads in
// flight. Both are process-wide single instances behind their factories; the
// New... functions make independent instances for tests.
#pragma once

#include <memory>

#include "base/published.h"

#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::cache {

// A package table that keeps `cfg` (may be null: a sync interval of 0) and
// writes its snapshots to `gatewayDb`.
std::shared_ptr<model::CacheDb> NewCacheDb(model::ConfigPtr cfg, logger::LogPtr log,
                                           std::shared_ptr<model::GatewayDb> gatewayDb);


}  // namespace gw::cache
