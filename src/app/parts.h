// Interim wiring of the core until the composition root takes over: the
// objects the running program shares, made on first use from the process
// logger and the configuration in force. Only src/app uses these.
#pragma once

#include <memory>
#include <string>

#include "base/queue.h"
#include "model/interfaces.h"

namespace gw::app {

// One SQLite store, package table and in-flight registry for the process.
std::shared_ptr<model::GatewayDb> GatewayDb();
std::shared_ptr<model::CacheDb> CacheDb();
std::shared_ptr<model::DownloadingCache> DownloadingCache();
// The queue of served file locations (capacity 1000, never closed).
BlockingQueue<std::string>& ServeCounts();

// New objects over the configuration in force and the shared ones above.
std::shared_ptr<model::PurgingDal> NewPurgingDal();
std::shared_ptr<model::CleanupDal> NewCleanupDal();
// A new manager; resumed downloads go to the process's download executor.
std::shared_ptr<model::DownloadManagerDal> NewDownloadManagerDal();

}  // namespace gw::app
