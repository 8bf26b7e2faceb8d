// The background scrub: re-reads every stored package and checks it against
// its own checksum (a package without one, type NONE, against its recorded
// size), so that files that rotted or were cut short on disk are found before
// an endpoint installs them.
//
// A damaged or missing file is removed and its record reset ("DoesNotExists",
// deleted), so the next request downloads the package again; the event is
// logged ("ScrubCorruptPackage") and counted. An endpoint being served that
// file at the moment finishes from the inode it has open.
//
// Pacing: at most one pass per `scrubIntervalInHours` (0 or below: off), one
// file at a time, reading at most `scrubMaxMBPerSecond`, with the idle I/O
// class where the kernel allows it, and bypassing the page cache where the
// file system allows it (so the disk is read, not a cached copy, and the
// cache of hot packages is left alone). The position within a pass is kept
// in a small state file, so a restart resumes where the last run stopped.
//
// Only package files of the download folder's layout (model/layout.h) are
// opened and removed, beneath the folder and through no link; a record that
// names anything else is passed over.
//
// Threads: Run is the body of one task; nothing else of a Scrubber is called
// concurrently with it. Failures are logged, never thrown.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "env/env.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::scrub {

struct ScrubDeps {
  model::ConfigPtr cfg;                               // not null; interval and rate
  logger::LogPtr log;                                 // not null
  std::shared_ptr<model::CacheDb> cacheDb;            // the package table
  std::shared_ptr<model::DownloadingCache> registry;  // packages in flight are skipped
  std::shared_ptr<Env> env;                           // the clock, removals
  std::shared_ptr<metrics::Registry> metrics;         // may be null
  std::string statePath;                              // where the position is kept
};

class Scrubber {
 public:
  explicit Scrubber(ScrubDeps deps);

  // The scrub loop: runs passes as they fall due until `ctx` is cancelled.
  // Returns at once when the interval is 0 or below.
  void Run(const ContextPtr& ctx);

  // One pass from the kept position to the end of the package table. False
  // when `ctx` was cancelled first (the position is kept).
  bool Pass(const ContextPtr& ctx);

 private:
  enum class Verdict { kIntact, kDamaged, kSkipped, kStopped };
  struct State {
    int64_t completedAt = 0;  // Unix seconds of the end of the last whole pass; 0: never
    std::string cursor;       // file location of the last package checked in this pass
  };

  Verdict Check(const model::PackageDetails& record, const ContextPtr& ctx, std::string& why, struct stat& seen);
  void Reset(const model::PackageDetails& record, const std::string& why, const struct stat* seen);
  State LoadState() const;
  void SaveState(const State& s) const;

  const ScrubDeps d_;
  const double bytesPerSecond_;
};

}  // namespace gw::scrub
