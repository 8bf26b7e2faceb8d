// Purging keeps the download folder within its limits: by age (packages that
// nobody asked for during the configured number of days) and by size (least
// recently accessed packages first until the folder fits). A purged package
// keeps its record, marked deleted with status "DoesNotExists".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "env/env.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::retention {

// A purging object over the given configuration (not null), logger (not
// null) and package table; files, folder sizes and the clock are `env`'s.
// Both purges and MakeRoom skip packages a download works on: status
// "Downloading", or registered in `registry` (may be null), and the packages
// `isPinned` names by file location (the open prefetch campaigns'; empty: none
// is pinned; called on the purging thread). The purge by size measures the
// stored packages by the table's running total, never by a walk of the
// folder. Only package files of the download
// folder's layout (model/layout.h) are ever removed, beneath the folder and
// through no link; foreign files and folders are left alone.
std::shared_ptr<model::PurgingDal> NewPurging(model::ConfigPtr cfg, logger::LogPtr log,
                                              std::shared_ptr<model::CacheDb> cacheDb, std::shared_ptr<Env> env,
                                              std::shared_ptr<model::DownloadingCache> registry = nullptr,
                                              std::function<bool(const std::string& fileLocation)> isPinned = {});

}  // namespace gw::retention
