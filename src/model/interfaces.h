// The interfaces by which the gateway's modules meet. Implementations live in
// their own modules behind factory functions; other modules include only this
// folder.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "checksum/checksum_type.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "model/serve_tally.h"
#include "http/fields.h"

namespace gw::model {


// Header name -> values, names in canonical form ("User-Agent").
using HeaderMap = gw::http::HeaderMap;

using gw::Result;

// An empty signal on the reload queue (capacity 1) from the reloadConfig
// command to the service cycle. The service cycle closes it when it ends.
struct ReloadSignal {};
using ReloadQueue = BlockingQueue<ReloadSignal>;

// The sentinel of "no such row" from the SQLite store (text "record not
// found"). Test for it with err.Is(ErrRecordNotFound()), never by text.
const gw::Error& ErrRecordNotFound();

// The in-memory package table: every package the gateway knows, keyed by file
// location (exact, case-sensitive).
//
// Promises: readers see a consistent snapshot and never wait for a writer;
// writes are serialised and all-or-nothing. Lists come in ascending byte order
// of FileLocation. The Transaction argument is accepted and not read.
// Threads: every member may be called from any thread at any time, also while
// WriteToLocalDB runs on its own task.
// Failures: plain errors (no code) with the texts given per member; nothing
// throws. Callers do not branch on these texts.
// The package table's gauges.
struct TableCounts {
  int64_t downloaded = 0;   // "Downloaded" records
  int64_t downloading = 0;  // "Downloading" records
  int64_t blacklisted = 0;  // "Blacklisted" records
  int64_t storedBytes = 0;  // FileSizeInBytes of the "Downloaded" records
};

class CacheDb {
 public:
  virtual ~CacheDb() = default;
  // Inserts or replaces by FileLocation. Refuses records with an empty
  // FileLocation, Checksum or DownloadPath: "Failed to save package: %v. Error %v".
  virtual gw::Error AddPackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // "Failed to delete package: %v. Error not found" when absent.
  virtual gw::Error DeletePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  virtual Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() = 0;
  virtual Result<std::vector<PackageDetails>> GetAllHostedPackages() = 0;
  // Calls `fn` for every "Downloaded" record of one version of the table, in
  // no particular order. A table that can should do so without copying the
  // records (a walk of every record, for a large cache, otherwise holds a
  // second copy of the table); `fn` may call the table.
  virtual gw::Error ForEachHostedPackage(const std::function<void(const PackageDetails&)>& fn) {
    auto all = GetAllHostedPackages();
    if (!all) return all.error();
    for (const PackageDetails& p : *all) fn(p);
    return gw::Error();
  }
  // The bytes of the stored packages ("Downloaded", not deleted): the sum of
  // their FileSizeInBytes. The package table keeps it up to date on every
  // write, so asking costs nothing; this default walks the records.
  virtual Result<int64_t> StoredBytes() {
    int64_t total = 0;
    gw::Error err = ForEachHostedPackage([&](const PackageDetails& p) {
      if (!p.Deleted) total += std::max<int64_t>(p.FileSizeInBytes, 0);
    });
    if (!err.ok()) return std::unexpected(err);
    return total;
  }
  // Undeleted records last accessed before `before` (whole seconds), least
  // recently accessed first; limit -1 all, >= 1 that many, otherwise none.
  virtual Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t limit, Time before) = 0;
  // "Package not found in db, file location : %s" when absent.
  virtual Result<PackageDetails> GetPackageRecord(const std::string& fileLocation, const Transaction& tx) = 0;
  // "Downloading" records whose DownloadTimeStampUTC is before `expiry` (whole seconds).
  virtual Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time expiry) = 0;
  // Prepares the table; idempotent, and every other member calls it first.
  virtual gw::Error Init() = 0;
  // Loads the SQLite snapshot into the table; rows the table refuses are
  // logged and skipped. Fails when the store cannot be read.
  virtual gw::Error ReadFromLocalDB() = 0;
  // Same as AddPackageRecord; "Failed to update package: %v. Error %v".
  virtual gw::Error UpdatePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // The synchronisation loop: every "dBSyncTimeInSeconds" (of the record the
  // table was made with, at least every second) writes the whole table to SQLite; failed passes are
  // logged and the loop goes on. Blocks the calling task; returns as soon as
  // `ctx` is cancelled, also in the middle of a pause (never, for a null ctx).
  virtual void WriteToLocalDB(const ContextPtr& ctx) = 0;

  // Atomically reads the record at `fileLocation`, lets `fn` change it, and
  // writes it back, all under the table's writer: no concurrent write can slip
  // in between. When `fn` returns false nothing is written. Fails with the
  // GetPackageRecord error when there is no record. `fn` runs under the
  // writer lock: it must be short and must not call the table.
  virtual gw::Error UpdatePackageRecordWith(const std::string& fileLocation,
                                            const std::function<bool(PackageDetails&)>& fn,
                                            const Transaction& tx) = 0;
  // One synchronisation pass now (used for the final write at an orderly end).
  virtual gw::Error SyncToLocalDB() = 0;

  // Reads the record at `fileLocation` (nothing when absent), lets `fn`
  // decide, and applies its answer: a record is put in its place (inserted or
  // replaced), nothing removes the record. When `fn` returns false nothing is
  // written. The table's own version runs under its writer, so no concurrent
  // write slips in between (this default, for fakes, does not). `fn` must be
  // short and must not call the table. Errors: a refused record, as
  // AddPackageRecord.
  virtual gw::Error ChangePackageRecord(const std::string& fileLocation,
                                        const std::function<bool(std::optional<PackageDetails>&)>& fn,
                                        const Transaction& tx) {
    auto found = GetPackageRecord(fileLocation, tx);
    std::optional<PackageDetails> rec;
    if (found) rec = std::move(*found);
    const bool had = rec.has_value();
    if (!fn(rec)) return gw::Error();
    if (rec) return AddPackageRecord(*rec, tx);
    if (!had) return gw::Error();
    PackageDetails gone;
    gone.FileLocation = fileLocation;
    return DeletePackageRecord(gone, tx);
  }
  // Calls `fn` for every record of one version of the table, in no
  // particular order; `fn` may call the table. The default lists nothing
  // and fails: a table that cannot walk its records.
  virtual gw::Error ForEachPackage(const std::function<void(const PackageDetails&)>&) {
    return gw::Error::New("this package table cannot list its records");
  }
  // The gauges of the table as it is now. A table that can keeps them up to
  // date as records change, so that this copies no record and never waits
  // for a writer (it is read on the I/O threads at every scrape); the
  // default counts copies of the records.
  virtual Result<TableCounts> Counts() {
    auto hosted = GetAllHostedPackages();
    if (!hosted) return std::unexpected(hosted.error());
    auto blacklisted = GetAllBlacklistedPackages();
    if (!blacklisted) return std::unexpected(blacklisted.error());
    auto downloading = GetStaleDownloadingPackages(Time::Unix(INT64_MAX / 4));
    if (!downloading) return std::unexpected(downloading.error());
    TableCounts c;
    c.downloaded = static_cast<int64_t>(hosted->size());
    c.downloading = static_cast<int64_t>(downloading->size());
    c.blacklisted = static_cast<int64_t>(blacklisted->size());
    for (const auto& p : *hosted) c.storedBytes += p.Deleted ? 0 : std::max<int64_t>(p.FileSizeInBytes, 0);
    return c;
  }
};

// One package in flight, shared by the registry and every download task of its
// checksum.
struct DownloadingCacheEntry {
  gw::CancelFunc CancelFunc;  // cancels Ctx; never called by the gateway
  ContextPtr Ctx;
  WaitGroup Wg;                // URLs registered and not yet removed
  gw::Mutex Locker;            // held briefly, never across an attempt
  gw::Error Err GUARDED_BY(Locker);
  bool IsSuccess GUARDED_BY(Locker) = false;
  bool Attempting GUARDED_BY(Locker) = false;  // an attempt of this checksum runs
  gw::CondVar AttemptEnded;    // Attempting went false
  std::vector<std::string> Urls;  // guarded by the registry lock
};

// The per-checksum registry of downloads in flight, keyed by checksum
// (exact): it serialises the attempts of one checksum and lets purging and
// the scrub pass over what is being written. The process's one is owned by
// the registry of packages in flight (downloads::Registry), which alone
// decides whether a request's package is "being downloaded".
//
// Promises: each operation is atomic under the registry lock and never blocks
// on anything else; an entry lives while at least one URL is registered.
// Threads: any thread.
// Failures: plain errors "already exists" (AddEntry) and "not found"
// (GetEntry, RemoveEntry); nothing throws.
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

// One package of a prefetch campaign as the store keeps it: the campaign's
// name and the package as the manifest gave it (the checksum type by its
// canonical name, the value as sent, "" for NONE; the headers as JSON text
// of a name -> values object).
struct CampaignPackage {
  std::string campaign;
  std::string url;
  std::string checksumType;
  std::string checksumValue;
  std::string headers;
  bool operator==(const CampaignPackage&) const = default;
};

// Packages no purge (by age or size) and no making of room may remove: the
// packages of open prefetch campaigns.
// Threads: any thread; cheap (a set lookup), never blocks on I/O.
class PinnedPackages {
 public:
  virtual ~PinnedPackages() = default;
  // True when the package stored at `fileLocation` (a record's FileLocation)
  // is pinned.
  virtual bool IsPinned(const std::string& fileLocation) const = 0;
};

// The prefetch campaigns as the agent's command meets them.
// Threads: any thread; never waits for a download.
class CampaignDesk {
 public:
  virtual ~CampaignDesk() = default;
  // Answers one request body of the prefetch command: the status (200; 400
  // for a malformed body, which changes nothing; 404 for a campaign that is
  // not open) and the JSON reply.
  virtual std::pair<int, std::string> Prefetch(std::string_view body) = 0;
};

// The gateway's SQLite store: the package snapshot and the per-endpoint
// statistics, over one connection kept open for the life of the store
// (write-ahead journal, synchronous=NORMAL).
//
// Client statistics are counted in memory (RecordClientStatistics) and merged
// into the table client_details by MergeClientStatistics: at most once a
// second by RunClientStatisticsMerge, before every read of the statistics and
// when the merge loop stops. A crash loses what was counted since the last
// merge. A report and its clearing are exact: GetAllClientStatistics returns
// everything counted up to its call; ClearReportedClientStats(report) then
// removes exactly that, so what was counted after the read stays for the
// next report.
//
// Promises: SQLite operations run one at a time under the store's lock; the
// snapshot is replaced, or changed, all-or-nothing; RecordClientStatistics
// never waits for them.
// Threads: any thread; callers of SQLite operations wait for the operation in
// progress.
// Failures: errors carrying the SQLite text; a missing statistics row is the
// sentinel ErrRecordNotFound() (text "record not found"). Nothing throws.
class GatewayDb {
 public:
  virtual ~GatewayDb() = default;
  // Replaces the snapshot (rows with a non-empty checksum) in one transaction.
  // A record the data refuses (a clashing file location) is logged with its
  // file location and skipped; an engine failure (disk full, locked file)
  // rolls everything back and the previous snapshot stays.
  virtual gw::Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction& tx) = 0;
  // The same for `count` records handed out one at a time, in order, by
  // `record(i)` (the reference valid until its next call; a record may be
  // asked for again), so that a writer of many records never holds them all.
  // The default collects them for AddAllPackageRecords.
  virtual gw::Error AddAllPackageRecordsFrom(std::size_t count,
                                             const std::function<const PackageDetails&(std::size_t)>& record,
                                             const Transaction& tx) {
    std::vector<PackageDetails> all;
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i) all.push_back(record(i));
    return AddAllPackageRecords(all, tx);
  }
  // Writes `changed` (by file location, inserted or replaced) and deletes the
  // rows at `removed` file locations, in one transaction, with the same
  // skipping and roll-back as AddAllPackageRecords.
  virtual gw::Error WritePackageChanges(const std::vector<PackageDetails>& changed,
                                        const std::vector<std::string>& removed) = 0;
  virtual gw::Error AddClientStatistics(const ClientDetails& row) = 0;
  // Deletes every row of client_details (what is still unmerged stays); an
  // outstanding report then has nothing left to clear.
  virtual gw::Error DeleteAllClientStats() = 0;
  // Merges what was counted, then returns every row: the statistics report.
  virtual Result<std::vector<ClientDetails>> GetAllClientStatistics() = 0;
  // Removes from client_details what `reported` (the latest result of
  // GetAllClientStatistics) holds: rows untouched since that read are
  // deleted by their exact keys (an empty one is one row, never "all"), rows
  // counted into since keep the difference. A report is cleared once; a
  // second call until the next read changes nothing.
  virtual gw::Error ClearReportedClientStats(const std::vector<ClientDetails>& reported) = 0;
  virtual Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction& tx) = 0;
  // The rows GetAllPackageRecords returns, handed to `fn` one at a time in one
  // value reused from row to row (`fn` may change or move from it), so that a
  // reader of many rows never holds them all. Fails as GetAllPackageRecords;
  // `fn` then may have seen some rows. `fn` must not call this store. The
  // default reads them all first.
  virtual gw::Error ForEachPackageRecord(const std::function<void(PackageDetails&)>& fn) {
    auto rows = GetAllPackageRecords(Transaction{});
    if (!rows) return rows.error();
    for (PackageDetails& p : *rows) fn(p);
    return gw::Error();
  }
  // Merges what was counted, then reads the endpoint's row;
  // ErrRecordNotFound() when there is none.
  virtual Result<ClientDetails> GetClientStatistics(const std::string& endpointId) = 0;
  // Creates or upgrades the tables and repairs old rows; a row that cannot be
  // written back is logged and skipped; a crash inside is logged and the
  // preparation starts over (a few times).
  virtual gw::Error Init() = 0;
  virtual gw::Error UpdateClientStatistics(const ClientDetails& row) = 0;

  // The request path's statistics call (a served file: its size; a download
  // request: 0, with `at` = Time::Now()): adds `addBytes` to the endpoint's
  // total and makes `at` its last request time, unless a later one is already
  // counted. Only memory: never touches SQLite, never blocks on I/O, takes one
  // short lock shared with a sixteenth of the endpoints (so one endpoint's
  // updates are serialised). Any thread; never fails. Memory is bounded by
  // maxClientRecords: at the bound the merge loop is woken at once; past
  // twice the bound the least recently seen counts are dropped and counted
  // in a log line.
  virtual void RecordClientStatistics(const std::string& endpointId, int64_t addBytes, Time at) = 0;
  // Merges what was counted into client_details in one transaction, then
  // deletes the least recently seen rows beyond maxClientRecords (a log line
  // gives how many). On a failure the counts stay in memory for the next
  // merge, as many as the bound leaves room for.
  virtual gw::Error MergeClientStatistics() = 0;
  // The merge loop: merges once a second until `ctx` is cancelled, then once
  // more. Blocks the calling task; failures are logged.
  virtual void RunClientStatisticsMerge(const ContextPtr& ctx) = 0;

  // The packages of open prefetch campaigns (table campaign_packages). A
  // store that keeps no campaigns has none.
  virtual Result<std::vector<CampaignPackage>> GetAllCampaignPackages() { return std::vector<CampaignPackage>{}; }
  // Adds `added` (replacing a package kept already) and deletes every
  // package of the campaigns named in `closed`, in one transaction.
  virtual gw::Error WriteCampaignPackages(const std::vector<CampaignPackage>& added,
                                          const std::vector<std::string>& closed) {
    (void)added;
    (void)closed;
    return gw::Errorf("this store keeps no campaigns");
  }
};

// What a download that failed every attempt leaves in its "Blacklisted"
// record: the downloader's error, its error code, the file size (for a failed
// checksum validation) and the HTTP status.
struct DownloadFailure {
  gw::Error Error;
  std::string ErrorCode;
  int64_t Size = 0;
  int StatusCode = 0;
};

// One download as an admission hands it over.
struct PackageDownload {
  std::string url;
  std::string checksumValue;
  std::string checksumType;  // canonical name: MD5, SHA1, SHA256 or NONE
  std::string endpointID;    // "" when no endpoint asked
  HeaderMap headers;         // the request's, as received
  // checksumType resolved by whoever validated the request; none: the
  // manager resolves it.
  std::optional<checksum::ChecksumType> type;
  // Called with the body bytes of each chunk received, on the download's
  // thread; may be empty.
  std::function<void(std::size_t)> onBodyBytes;
  // forceDownload: a package stored already is fetched again (and replaced
  // once the new copy is verified); otherwise a stored package is not.
  bool force = false;
  // A campaign's prefetch: its transfer takes the WAN budget's campaign
  // class; otherwise the endpoint class.
  bool campaign = false;
};

// Package downloads and lookups.
//
// Promises: at most one attempt per checksum runs at a time; a package that
// fails every attempt is recorded "Blacklisted" for the URL that failed (a
// lookup through another URL is a miss); a download stopped by our own file
// system (Is(ErrLocalStorage())) spends no attempt, is never blacklisted and
// leaves its record "DoesNotExists"; each task settles its own URL's record
// when it ends; a stored package keeps its "Downloaded" record during a later
// attempt and is replaced only by a verified copy; a stored package gets its
// size purge on the same task right after it is stored. The manager starts no
// thread of its own: resumed downloads go to the download scheduler it was
// given, served files are counted through the serve-count queue.
// Threads: any thread. Download blocks for the whole download and belongs on a
// worker of the download scheduler; every other member returns promptly.
// Failures: logged, never thrown or returned.
class DownloadManagerDal {
 public:
  virtual ~DownloadManagerDal() = default;
  virtual void BlacklistPackage(const DownloadFailure& failure, const std::string& url, const std::string& checkSum,
                                const std::string& hash, int64_t retryCount) = 0;
  // Runs a whole download (all attempts and the pauses between them); returns
  // when it is over, or early when the manager's stop context is cancelled
  // during a pause (the record then stays "Downloading" for the next start).
  virtual void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                        const std::string& endpointID, HeaderMap headers) = 0;
  // The same for a download an admission hands over: the manager computes
  // the package's paths once for the whole download and reports the body's
  // progress. By default, Download with the job's values.
  virtual void DownloadPackage(PackageDownload job) {
    Download(job.url, job.checksumValue, job.checksumType, job.endpointID, std::move(job.headers));
  }
  virtual bool IsExistsInCache(const std::string& checksumValue, const std::string& url) = 0;
  // (serve path, status word). Counts a serve of a stored file in the serve
  // tally without blocking and without touching the package table.
  virtual std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                           const std::string& checksumType,
                                                           const std::string& endpointID) = 0;
  // Submits the downloads left "Downloading" by an earlier run to the download
  // executor and returns. When the executor refuses (queue full, stopped) the
  // rest is logged and left "Downloading" for the next start.
  virtual void ResumeDownloads() = 0;
  // Applies the serves of `tally` to the package table as they come, one
  // update per location and batch, until `ctx` is cancelled; then applies
  // what is tallied and returns. A null ctx: applies what is tallied once and
  // returns. Blocks the calling task.
  virtual void UpdatePackageServeCount(ServeTally& tally, const ContextPtr& ctx) = 0;
};

// Purging by age and by folder size.
//
// Promises: a purged package's file is removed and its record kept, marked
// deleted with status "DoesNotExists"; a record is only marked once its file
// is gone. Starts no thread and never pauses.
// Threads: any thread; concurrent purges may pick the same record, the second
// removal then finds nothing to remove.
// Failures: plain errors with the Env's or the table's text; ForceCleanUp
// logs instead of returning. Nothing throws.
class PurgingDal {
 public:
  virtual ~PurgingDal() = default;
  // Purges every package not accessed for "oldDownloadsToKeepInDays".
  virtual gw::Error CleanUp() = 0;
  virtual gw::Error DeleteFile(const std::string& path) = 0;
  // Removes the file and marks `record` (the caller sees the change).
  virtual gw::Error DeletePackage(PackageDetails& record) = 0;
  virtual Result<int64_t> DownloadDirSizeInMB() = 0;
  // Purges least recently accessed packages until the stored packages fit
  // "maxAllowedSizeInMB"; runs on the caller's thread.
  virtual void ForceCleanUp() = 0;
  // Removes stored packages, least recently accessed first (those accessed
  // in the current second are kept), never one a download works on nor one
  // pinned, until `fits()` holds; `fits` is asked before the first removal
  // and after each. True once it holds; false when nothing more may be
  // removed or a removal failed. Runs on the caller's thread.
  virtual bool MakeRoom(const std::function<bool()>& fits) { return fits(); }
};

// Stale-download cleanup.
//
// Promises: downloads left "Downloading" longer than the retry budget and no
// longer registered in flight are purged, so the next request starts afresh.
// Threads: CleanStaleDownloads is the body of one task.
// Failures: logged, and the loop goes on.
class CleanupDal {
 public:
  virtual ~CleanupDal() = default;
  // The cleanup loop; blocks the calling task and returns as soon as `ctx` is
  // cancelled, also in the middle of a pause (never, for a null ctx).
  virtual void CleanStaleDownloads(const ContextPtr& ctx) = 0;
};

}  // namespace gw::model
