// The gateway's SQLite store: the package snapshot (table package_details)
// and the per-endpoint statistics (table client_details) in one database file.
// One connection stays open from the first operation to the end of the store
// (write-ahead journal, synchronous=NORMAL); operations run one at a time
// under the store's lock. Client statistics are counted in memory and merged
// into the file at most once a second (see model::GatewayDb). The composition
// root makes one store, hands it to everything that needs it and runs its
// merge loop as a task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "sqlite/sqlite.h"

namespace gw::store {

// The database file the running program uses, relative to the working directory.
inline constexpr std::string_view cSQLiteGatewayDbName = "../db/gateway_db.db";

// Told, once, that the database file was damaged and set aside: the text
// says what was found and where the file went. Called under the store's
// lock, from the thread whose operation opened the file: it must not block.
using DamageNotice = std::function<void(const std::string& what)>;

// How many damaged database files are kept beside the database.
inline constexpr int kDamagedFilesKept = 3;

// A store over the file `dbPath` in write-ahead mode. `cfg` may be null (no download folder, used
// by Init to repair old rows); `log` must not be null.
//
// Before the first connection is opened the file is looked at
// (sqlite::CheckFile). A file that is not a database, fails its quick
// check or whose tables cannot be read is renamed, with its -wal and -shm
// files, to "<dbPath>.damaged-<UTC time>" (the newest kDamagedFilesKept such
// sets are kept), an ERROR line "DatabaseDamaged" is logged and `onDamaged`
// (may be empty) is told; then a new file is made. A missing file is made;
// a journal left without its database is removed first. Either way the
// package table starts empty and is rebuilt from the download folder.
std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath,
                                               DamageNotice onDamaged = {});
// A store over the given wrapper; `dbPath` names the file in log lines and is
// the file looked at before the first open.
std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<sqlite::Service> service, std::string dbPath,
                                                   DamageNotice onDamaged = {});

}  // namespace gw::store
