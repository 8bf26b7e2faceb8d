// Reconciliation of the download folder with the package table, once per
// process: what the table says is stored must be on disk whole, and what is
// on disk must be named by the table.
//
// - Staging files older than the process (left by a crash) are removed; this
//   step is quick and runs before the first service start serves anything.
// - A "Downloaded" record that is not deleted, whose file is missing, is not
//   a regular package file of the download folder's layout, or has a size
//   other than the record's, is reset to "DoesNotExists" (deleted), so the
//   next request downloads the package again unless its file verifies.
// - A file in a package folder (<type>/<checksum>/) that no "Downloaded" or
//   "Downloading" record names, and that is older than the process, is
//   handed to `unrecorded`, which verifies it against the checksum of its
//   path and adopts it, over a dead record too, or removes it
//   (scrub/rebuild.h); never removed here. That is a file that no record
//   names at all (the database was lost or damaged, or rows were lost), one
//   of a dead record ("DoesNotExists", deleted, "Blacklisted": whole files
//   of removed packages are kept) and one whose record was just reset for
//   its size (a stale or damaged size). Without `unrecorded` each of them
//   is removed.
//
// Only the layout of model/layout.h is walked and removed from: a foreign
// file or folder under the download folder (another name, a link, a folder
// in a package folder, a file of another naming in the staging folder) is
// neither followed nor removed. No folder is removed.
//
// The last two steps walk every package folder (seconds for 100,000
// packages), so they run beside the service: requests are answered
// meanwhile (a hit finds a missing file by itself, and "/file/" serves only
// files of the recorded size) and downloads run. They are safe beside them:
// a record is reset only if its file is still not whole under the table's
// writer, and a file written since the process started is never removed.
//
// Safe beside concurrent table readers and writers. Failures of single
// entries are logged and skipped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/time.h"
#include "env/env.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "model/layout.h"

namespace gw::retention {

struct ReconcileCounts {
  int64_t stagingRemoved = 0;
  int64_t recordsReset = 0;
  int64_t filesRemoved = 0;
  int64_t filesHandedOver = 0;  // handed to `unrecorded`
};

// Takes a file of a package folder that no record of a stored package names,
// with what the walk saw.
using Unrecorded = std::function<void(const model::PackageName&, const struct stat&)>;

// Removes the staging files modified before `processStart`; younger ones
// belong to downloads of this process and stay. The number removed.
int64_t RemoveStagingLeftovers(const model::Config& cfg, Env& env, const logger::LogPtr& log, Time processStart);

// Resets the records of files not there whole and hands the unnamed files
// older than `processStart` to `unrecorded` (removes them when it is not
// set); logs one summary line that also gives `stagingRemoved`.
// Returns early, with what it did, once `stop` (may be null) is cancelled.
ReconcileCounts ReconcileStored(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                       Time processStart, int64_t stagingRemoved, const ContextPtr& stop,
                       const Unrecorded& unrecorded = {});

// Both, one after the other.
ReconcileCounts Reconcile(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
                 Time processStart, const ContextPtr& stop = nullptr);

}  // namespace gw::retention
