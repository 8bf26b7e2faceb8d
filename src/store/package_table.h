// The package store's in-memory side: the package table and its
// synchronisation to the SQLite store. The composition root makes one table
// and hands it to everything that needs it.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::store {

// A package table. `cfg` is kept for the synchronisation interval (null: an
// interval of 0); `log` must not be null; the table writes its snapshots to
// `gatewayDb` (null only for tables that are never synchronised).
std::shared_ptr<model::CacheDb> NewCacheDb(model::ConfigPtr cfg, logger::LogPtr log,
                                           std::shared_ptr<model::GatewayDb> gatewayDb);

}  // namespace gw::store
