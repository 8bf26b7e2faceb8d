// Reconciliation of the download folder with the package table, once per
// process before the first service start serves anything: what the table says
// is stored must be on disk whole, and what is on disk must be named by the
// table.
//
// - Staging files older than the process (left by a crash) are removed.
// - A "Downloaded" record that is not deleted, whose file is missing, is not
//   a regular file inside the download folder, or has a size other than the
//   record's, is reset to "DoesNotExists" (deleted), so the next request
//   downloads the package again.
// - A file in a package folder (<type>/<checksum>/) that no "Downloaded" or
//   "Downloading" record names is removed. Such files are not adopted:
//   verifying one means reading it whole.
//
// Runs on the caller's thread; safe beside concurrent table readers.
// Failures of single entries are logged and skipped.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "env/env.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::reconcile {

struct Counts {
  int64_t stagingRemoved = 0;
  int64_t recordsReset = 0;
  int64_t filesRemoved = 0;
};

// Staging files modified before `processStart` count as left over; younger
// ones belong to downloads of this process and stay. Logs one summary line.
Counts Reconcile(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                 Time processStart);

}  // namespace gw::reconcile
