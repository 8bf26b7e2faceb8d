// The gateway's SQLite store: the package snapshot (table package_details)
// and the per-endpoint statistics (table client_details) in one database file.
// Each operation opens the file, does its work and closes it again, all under
// one store-wide lock, so operations run one at a time. The composition root
// makes one store and hands it to everything that needs it.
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

// A store over the file `dbPath`. `cfg` may be null (no download folder, used
// by Init to repair old rows); `log` must not be null.
std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath);
// A store over the given wrapper; `dbPath` names the file in log lines.
std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<db::sqlite::Service> service, std::string dbPath);

}  // namespace gw::dal
