// The gateway's SQLite store: the package snapshot (table package_details)
// and the per-endpoint statistics (table client_details) in one database file.
// One connection stays open from the first operation to the end of the store
// (write-ahead journal, synchronous=NORMAL); operations run one at a time
// under the store's lock. Client statistics are counted in memory and merged
// into the file at most once a second (see model::GatewayDb). The composition
// root makes one store, hands it to everything that needs it and runs its
// merge loop as a task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "sqlite/sqlite.h"

namespace gw::dal {

// The database file the running program uses, relative to the working directory.
inline constexpr std::string_view cSQLiteGatewayDbName = "../db/gateway_db.db";

// A store over the file `dbPath` in write-ahead mode. `cfg` may be null (no download folder, used
// by Init to repair old rows); `log` must not be null.
std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath);
// A store over the given wrapper; `dbPath` names the file in log lines.
std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<db::sqlite::Service> service, std::string dbPath);

}  // namespace gw::dal
