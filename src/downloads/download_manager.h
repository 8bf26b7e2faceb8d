// The download manager turns an endpoint's request for a package into a
// stored, validated file and keeps the package's record in the package table
// up to date; its background workers resume interrupted downloads and count
// serves.
//
// Paths: the package directory is the download folder joined with the
// checksum type and the checksum value; the absolute path (the lookup key) is
// the package directory joined with the last element of the URL. Every path
// the manager creates, stores or removes lies inside the download folder: a
// request whose paths would not (a malformed checksum value, a URL ending in
// "..") is refused before anything is written or removed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/queue.h"
#include "downloader/downloader.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::downloadmanager {

// The process-wide queue of served file locations (capacity 1000, never
// closed): IsFileExists puts, UpdatePackageServeCount takes.
BlockingQueue<std::string>& ServeCountCh();

// Replaceable: true when the path exists and is not a directory; false when
// it does not exist, is a directory or cannot be examined.
extern std::function<bool(const std::string& filePath)> IsFileExistsAtLocation;
bool IsFileExistsAtLocationImpl(const std::string& filePath);

// A manager over the given parts.
std::shared_ptr<model::DownloadManagerDal> NewDownloadManager(model::ConfigPtr cfg, logger::LogPtr log,
                                                              std::shared_ptr<model::CacheDb> cacheDb,
                                                              std::shared_ptr<model::PurgingDal> purging,
                                                              std::shared_ptr<downloader::Service> downloader,
                                                              std::shared_ptr<model::DownloadingCache> registry);

// A new manager with the current configuration, the process logger, the
// process-wide package table and in-flight registry, a new purging object and
// a new downloader (TLS client, fixed client settings, its own connection
// pool).
std::shared_ptr<model::DownloadManagerDal> GetDownloadManagerDal();

// Waits until every background task that managers started (size purges after
// a download, serve-count puts, resumed downloads) has ended, at most `limit`.
// True when none is left. For orderly ends and tests.
bool WaitBackgroundTasks(std::chrono::nanoseconds limit);

}  // namespace gw::downloadmanager
