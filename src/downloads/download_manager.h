// The download manager turns an endpoint's request for a package into a
// stored, validated file and keeps the package's record in the package table
// up to date; it resumes interrupted downloads and counts serves.
//
// The manager owns no thread. Download runs on the caller's thread (a worker
// of the download scheduler); resumed downloads are submitted to the
// scheduler (Source::kResume, no client);
// the size purge after a stored package runs on the same worker right after
// the download; a served file is counted in the serve tally, which the
// serve-count worker applies to the table.
//
// Paths: the package directory is the download folder joined with the
// checksum type and the checksum value; the absolute path (the lookup key,
// the stored file and the served file) is the package directory joined with
// downloader::PackageFileName of the URL. Attempts write into the staging
// folder (model/layout.h) and publish by rename once the checksum matched. Every path
// the manager creates, stores or removes lies inside the download folder: a
// request whose paths would not (a malformed checksum value, a URL ending in
// "..") is refused before anything is written or removed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/queue.h"
#include "downloader/downloader.h"
#include "downloads/admission.h"
#include "downloads/parents.h"
#include "downloads/scheduler.h"
#include "env/env.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "model/layout.h"

namespace gw::downloads {

// Everything a manager works with. The composition root owns the scheduler
// and the tally; both must outlive the manager.
struct DownloadManagerDeps {
  model::ConfigPtr cfg;                        // not null; the record of this generation
  logger::LogPtr log;                          // not null
  std::shared_ptr<model::CacheDb> cacheDb;     // the package table
  std::shared_ptr<model::PurgingDal> purging;  // runs the size purge after a stored package
  std::shared_ptr<downloader::Service> downloader;
  std::shared_ptr<model::DownloadingCache> registry;  // downloads in flight, by checksum
  // The process's registry of packages in flight: the resume pass registers
  // each package it queues (Source::kResume) and skips those in flight
  // already. Null: nothing is registered.
  std::shared_ptr<downloads::Registry> inflight;
  std::shared_ptr<Env> env;                           // file checks and the clock
  // The free space shared by every download of the process; null: no floor.
  std::shared_ptr<downloader::SpaceLedger> space;
  downloads::Scheduler& downloads;                    // takes the resumed downloads
  model::ServeTally& serveTally;                      // served files, applied by UpdatePackageServeCount
  // Cancelled when the process stops: ends the pause between attempts of a
  // Download at once. Null: never cancelled. Resumed downloads use their
  // worker's context instead.
  ContextPtr stop;
  // Counts attempts by outcome, blacklisted packages and the bytes received;
  // null counts nothing.
  std::shared_ptr<metrics::Registry> metrics;
  // True when the file at a location without a record waits to be verified
  // and adopted (and moves it to the front); the lookup answers
  // "Downloading" then. Empty: no such files.
  std::function<bool(const std::string& fileLocation)> unverified;
  // Whether a package file gives its checksum (none: cannot tell, as for
  // NONE). The resume pass asks it of a published file whose record still
  // says "Downloading". Empty: such files are fetched again.
  std::function<std::optional<bool>(const model::PackageFolder& folder, const model::PackageName& name)> verifyStored;
  // The parent gateways' handshakes and skips (the process's); null: every
  // package comes from its origin.
  std::shared_ptr<downloads::Parents> parents;
  // The WAN budget every package transfer is paced by, in the endpoint
  // class; null: unpaced.
  net::TransferBudgetPtr budget;
};

std::shared_ptr<model::DownloadManagerDal> NewDownloadManager(DownloadManagerDeps deps);

// Takes the serves of `tally` and adds them to the table: per location one
// update, adding the serves and moving the last access to the latest serve,
// on the calling thread. Records that are no longer stored packages are not
// counted; one "updatePackageServeCount absPath" line per serve at INFO, an
// "UpdatePackageServeCountFailed" line per serve whose update failed. The
// serve-count worker runs it; the composition root once more before the
// final write of the table.
void ApplyServes(model::ServeTally& tally, model::CacheDb& table, logger::Log& log);

}  // namespace gw::downloads
