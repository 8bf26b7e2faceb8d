// The interfaces by which the gateway's modules meet. Implementations live in
// their own modules behind factory functions; other modules include only this
// folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "downloader/downloader.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "agent_ipc/message.h"
#include "http/fields.h"

namespace gw::model {

using gateway::ClientDetails;
using gateway::PackageDetails;
using gateway::Transaction;

// Header name -> values, names in canonical form ("User-Agent").
using HeaderMap = gw::http::HeaderMap;

using gw::Result;

// An empty signal on the reload queue (capacity 1) from the reloadConfig
// command to the service cycle.
struct ReloadSignal {};
using ReloadQueue = BlockingQueue<ReloadSignal>;

// The in-memory package table: every package the gateway knows, keyed by file
// location (exact, case-sensitive). Safe for concurrent use: readers see a
// consistent snapshot and never wait for a writer; writes are serialised and
// all-or-nothing. Lists come in ascending byte order of FileLocation. Errors
// are returned, never thrown. The Transaction argument is accepted and not read.
class CacheDb {
 public:
  virtual ~CacheDb() = default;
  // Inserts or replaces by FileLocation. Refuses records with an empty
  // FileLocation, Checksum or DownloadPath: "Failed to save package: %v. Error %v".
  virtual gw::Error AddPackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  virtual gw::Error DeletePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  virtual Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() = 0;
  virtual Result<std::vector<PackageDetails>> GetAllHostedPackages() = 0;
  // Undeleted records last accessed before `before` (whole seconds), least
  // recently accessed first; limit -1 all, >= 1 that many, otherwise none.
  virtual Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t limit, Time before) = 0;
  // "Package not found in db, file location : %s" when absent.
  virtual Result<PackageDetails> GetPackageRecord(const std::string& fileLocation, const Transaction& tx) = 0;
  // "Downloading" records whose DownloadTimeStampUTC is before `expiry` (whole seconds).
  virtual Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time expiry) = 0;
  virtual gw::Error Init() = 0;
  // Loads the SQLite snapshot into the table.
  virtual gw::Error ReadFromLocalDB() = 0;
  // Same as AddPackageRecord; "Failed to update package: %v. Error %v".
  virtual gw::Error UpdatePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // The synchronisation loop: every "dBSyncTimeInSeconds" writes the whole
  // table to SQLite. Returns when `ctx` is cancelled (never, for a null ctx).
  virtual void WriteToLocalDB(const ContextPtr& ctx) = 0;

  // Atomically reads the record at `fileLocation`, lets `fn` change it, and
  // writes it back, all under the table's writer: no concurrent write can slip
  // in between. When `fn` returns false nothing is written. Fails with the
  // GetPackageRecord error when there is no record.
  virtual gw::Error UpdatePackageRecordWith(const std::string& fileLocation,
                                            const std::function<bool(PackageDetails&)>& fn,
                                            const Transaction& tx) = 0;
  // One synchronisation pass now (used for the final write at an orderly end).
  virtual gw::Error SyncToLocalDB() = 0;
};

// One package in flight, shared by the registry and every download task of its
// checksum.
struct DownloadingCacheEntry {
  gw::CancelFunc CancelFunc;  // cancels Ctx; never called by the gateway
  ContextPtr Ctx;
  WaitGroup Wg;                // URLs registered and not yet removed
  gw::Error Err;               // guarded by Locker
  bool IsSuccess = false;      // guarded by Locker
  std::mutex Locker;           // held for each whole download attempt
  std::vector<std::string> Urls;  // guarded by the registry lock
};

// The registry of downloads in flight, keyed by checksum (exact). Each
// operation is atomic under the registry lock. Thread-safe.
class DownloadingCache {
 public:
  virtual ~DownloadingCache() = default;
  // "already exists" when the URL is registered for the checksum.
  virtual gw::Error AddEntry(const std::string& checksum, const std::string& url) = 0;
  // The shared entry itself; "not found" when absent.
  virtual Result<std::shared_ptr<DownloadingCacheEntry>> GetEntry(const std::string& checksum) = 0;
  // "not found" when the checksum or the URL is not registered.
  virtual gw::Error RemoveEntry(const std::string& checksum, const std::string& url) = 0;
  // True when `url` is registered under `checksum`; tested under the registry lock.
  virtual bool HasUrl(const std::string& checksum, const std::string& url) = 0;
};

// The gateway's SQLite store: the package snapshot and the per-endpoint
// statistics. Runs one operation at a time; thread-safe.
class GatewayDb {
 public:
  virtual ~GatewayDb() = default;
  // Replaces the snapshot (rows with a non-empty checksum) in one transaction.
  virtual gw::Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction& tx) = 0;
  virtual gw::Error AddClientStatistics(const ClientDetails& row) = 0;
  virtual gw::Error DeleteAllClientStats() = 0;
  virtual Result<std::vector<ClientDetails>> GetAllClientStatistics() = 0;
  virtual Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction& tx) = 0;
  // The error text contains "record not found" when there is no row.
  virtual Result<ClientDetails> GetClientStatistics(const std::string& endpointId) = 0;
  virtual gw::Error Init() = 0;
  virtual gw::Error UpdateClientStatistics(const ClientDetails& row) = 0;
};

// Package downloads and lookups. Thread-safe.
class DownloadManagerDal {
 public:
  virtual ~DownloadManagerDal() = default;
  virtual void BlacklistPackage(const downloader::Response& res, const std::string& url, const std::string& checkSum,
                                const std::string& hash, int64_t retryCount) = 0;
  // Runs a whole download; returns when it is over. Callers start it on a task.
  virtual void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                        const std::string& endpointID, HeaderMap headers) = 0;
  virtual bool IsExistsInCache(const std::string& checksumValue, const std::string& url) = 0;
  // (serve path, status word).
  virtual std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                           const std::string& checksumType,
                                                           const std::string& endpointID) = 0;
  // Starts the downloads left "Downloading" by an earlier run; returns once started.
  virtual void ResumeDownloads() = 0;
  // Drains `queue`, counting one serve per file location. Returns when the
  // queue is closed or `ctx` is cancelled (never, for a null ctx).
  virtual void UpdatePackageServeCount(BlockingQueue<std::string>& queue, const ContextPtr& ctx) = 0;
};

// Purging by age and by folder size. Thread-safe.
class PurgingDal {
 public:
  virtual ~PurgingDal() = default;
  virtual gw::Error CleanUp() = 0;
  virtual gw::Error DeleteFile(const std::string& path) = 0;
  // Removes the file and marks `record` (the caller sees the change).
  virtual gw::Error DeletePackage(PackageDetails& record) = 0;
  virtual Result<int64_t> DownloadDirSizeInMB() = 0;
  virtual void ForceCleanUp() = 0;
};

// Stale-download cleanup.
class CleanupDal {
 public:
  virtual ~CleanupDal() = default;
  // The endless cleanup loop; returns when `ctx` is cancelled (never, for a null ctx).
  virtual void CleanStaleDownloads(const ContextPtr& ctx) = 0;
};

// An agent command handler. Handle returns the reply, or no reply and no
// error ("nothing to send"), or an error.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<std::optional<protocol::Response>, gw::Error> Handle(const protocol::Request& request) = 0;
};

// For handlers that need a step after their reply has been sent.
class PostHandleHook {
 public:
  virtual ~PostHandleHook() = default;
  virtual gw::Error PostRouteHook(const protocol::Request& request, const protocol::Response& response) = 0;
};

}  // namespace gw::model
