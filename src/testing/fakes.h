// The fakes of the model's interfaces, one of each, with fault switches:
// the package table, the in-flight registry, the SQLite store, the download
// manager, purging, the stale-download cleaner, the campaigns' pins and the
// prefetch desk. Shared by the unit tests of every module that calls them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "model/interfaces.h"
#include "testing/log_capture.h"

namespace gw::testing {

using model::PackageDetails;

// The package table in a map, with the refusals of the real one.
class FakeCacheDb : public model::CacheDb {
 public:
  // Fault switches: a non-empty error makes the operation fail with it.
  gw::Error failWrite, failGetOld, failGetStale, failGet, failGetHosted;
  std::atomic<int> writes{0};
  // The synchronisation loops (WriteToLocalDB) running now; each runs until
  // its context is cancelled.
  std::atomic<int> syncLoops{0};
  // When set, StoredBytes answers through it; otherwise the sum of the
  // stored records.
  std::function<model::Result<int64_t>()> storedBytes;

  model::Result<int64_t> StoredBytes() override {
    if (storedBytes) return storedBytes();
    return model::CacheDb::StoredBytes();
  }

  gw::Error AddPackageRecord(const PackageDetails& r, const model::Transaction& tx) override {
    return Put(r, tx, "Failed to save package: %v. Error %v");
  }
  gw::Error DeletePackageRecord(const PackageDetails& r, const model::Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (records_.erase(r.FileLocation) == 0)
      return gw::Errorf("Failed to delete package: %v. Error %v", r, "not found");
    return gw::Error();
  }
  model::Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() override {
    return Select([](const PackageDetails& p) { return p.Status == model::kBlacklisted; });
  }
  model::Result<std::vector<PackageDetails>> GetAllHostedPackages() override {
    if (!failGetHosted.ok()) return std::unexpected(failGetHosted);
    return Select([](const PackageDetails& p) { return p.Status == model::kDownloaded; });
  }
  model::Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t limit, Time before) override {
    if (!failGetOld.ok()) return std::unexpected(failGetOld);
    auto all = Select([&](const PackageDetails& p) {
      return !p.Deleted && p.LastAccessedTimeStampUTC.UnixSeconds() < before.UnixSeconds();
    });
    std::vector<PackageDetails> v = *all;
    std::stable_sort(v.begin(), v.end(), [](const PackageDetails& a, const PackageDetails& b) {
      return a.LastAccessedTimeStampUTC < b.LastAccessedTimeStampUTC;
    });
    if (limit == -1) return v;
    if (limit < 1) return std::vector<PackageDetails>{};
    if (v.size() > static_cast<size_t>(limit)) v.resize(static_cast<size_t>(limit));
    return v;
  }
  model::Result<PackageDetails> GetPackageRecord(const std::string& loc, const model::Transaction&) override {
    if (!failGet.ok()) return std::unexpected(failGet);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return std::unexpected(gw::Errorf("Package not found in db, file location : %s", loc));
    return it->second;
  }
  model::Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time expiry) override {
    if (!failGetStale.ok()) return std::unexpected(failGetStale);
    return Select([&](const PackageDetails& p) {
      return p.Status == model::kDownloading && p.DownloadTimeStampUTC.UnixSeconds() < expiry.UnixSeconds();
    });
  }
  gw::Error Init() override { return gw::Error(); }
  gw::Error ReadFromLocalDB() override { return gw::Error(); }
  gw::Error UpdatePackageRecord(const PackageDetails& r, const model::Transaction& tx) override {
    return Put(r, tx, "Failed to update package: %v. Error %v");
  }
  void WriteToLocalDB(const ContextPtr& ctx) override {
    ++syncLoops;
    if (ctx) ctx->Wait();
    --syncLoops;
  }
  gw::Error UpdatePackageRecordWith(const std::string& loc, const std::function<bool(PackageDetails&)>& fn,
                                    const model::Transaction&) override {
    if (!failWrite.ok()) return failWrite;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return gw::Errorf("Package not found in db, file location : %s", loc);
    PackageDetails copy = it->second;
    if (!fn(copy)) return gw::Error();
    it->second = copy;
    ++writes;
    return gw::Error();
  }
  gw::Error SyncToLocalDB() override { return gw::Error(); }
  gw::Error ForEachPackage(const std::function<void(const PackageDetails&)>& fn) override {
    auto all = Select([](const PackageDetails&) { return true; });
    for (const PackageDetails& p : *all) fn(p);
    return gw::Error();
  }

  // Test access.
  void Set(const PackageDetails& r) {
    // Seeds a record past failWrite and the field checks, without counting as a write.
    std::lock_guard<std::mutex> lock(mu_);
    records_[r.FileLocation] = r;
  }
  // Ignores failGet, so a test can look at the table while reads are set to fail.
  std::optional<PackageDetails> Find(const std::string& loc) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, PackageDetails> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  gw::Error Put(const PackageDetails& r, const model::Transaction&, gw::FormatString<PackageDetails, gw::Error> fmt) {
    if (!failWrite.ok()) return gw::Errorf(fmt, r, failWrite);
    if (r.FileLocation.empty()) return gw::Errorf(fmt, r, "object missing primary index");
    if (r.Checksum.empty()) return gw::Errorf(fmt, r, "missing value for index 'Checksum'");
    if (r.DownloadPath.empty()) return gw::Errorf(fmt, r, "missing value for index 'download_path'");
    std::lock_guard<std::mutex> lock(mu_);
    records_[r.FileLocation] = r;
    ++writes;
    return gw::Error();
  }
  template <class Pred>
  model::Result<std::vector<PackageDetails>> Select(Pred pred) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PackageDetails> v;
    for (const auto& [k, p] : records_) {
      if (pred(p)) v.push_back(p);
    }
    return v;
  }

  // The fault switches are read outside this lock, so set them before other threads use the fake.
  std::mutex mu_;
  std::map<std::string, PackageDetails> records_;  // guarded by mu_
};

// The in-flight registry with the semantics of the real one.
class FakeDownloadingCache : public model::DownloadingCache {
 public:
  // Keeps one entry per checksum and one Wg count per URL. Two URLs for a checksum share the entry
  // and bring Wg to 2.
  gw::Error AddEntry(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    // For a new checksum operator[] inserts a null pointer, which is how the next test recognises
    // it.
    auto& e = entries_[checksum];
    if (!e) {
      e = std::make_shared<model::DownloadingCacheEntry>();
      // The context is made once per entry, so cancelling it reaches every URL waiting on that
      // checksum.
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      e->Ctx = ctx;
      e->CancelFunc = cancel;
    } else if (std::find(e->Urls.begin(), e->Urls.end(), url) != e->Urls.end()) {
      // Refused before Wg is raised, so each count still has exactly one RemoveEntry to match it.
      return gw::Error::New("already exists");
    }
    e->Urls.push_back(url);
    e->Wg.Add(1);
    return gw::Error();
  }
  model::Result<std::shared_ptr<model::DownloadingCacheEntry>> GetEntry(const std::string& checksum) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return std::unexpected(gw::Error::New("not found"));
    // Hands out the shared entry, not a copy; a holder can still wait on it after RemoveEntry has
    // dropped it from the map.
    return it->second;
  }
  gw::Error RemoveEntry(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return gw::Error::New("not found");
    auto& urls = it->second->Urls;
    auto u = std::find(urls.begin(), urls.end(), url);
    if (u == urls.end()) return gw::Error::New("not found");
    // Runs only once the URL is found, to pair with one Add. A waiter it wakes still blocks on mu_
    // until the removal is complete.
    it->second->Wg.Done();
    // Erasing the last URL's entry may free `urls`, so it is not touched afterwards. A later
    // AddEntry for this checksum starts with a new context.
    if (urls.size() == 1) {
      entries_.erase(it);
    } else {
      urls.erase(u);
    }
    return gw::Error();
  }
  bool HasUrl(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return false;
    const auto& urls = it->second->Urls;
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<model::DownloadingCacheEntry>> entries_;  // guarded by mu_
};

// The SQLite store in memory: the package snapshot and the client
// statistics. Each operation is atomic on its own, like the real store, but a
// read-change-write across operations is not; `getDelay` widens that window
// so that unserialised updates would lose counts.
class FakeGatewayDb final : public model::GatewayDb {
 public:
  // Fault switches: every write (snapshot or statistics) fails, or throws;
  // every statistics read fails.
  std::atomic<bool> failWrites{false};
  std::atomic<bool> crashWrites{false};
  std::atomic<bool> failReads{false};
  // Init, and clearing reported statistics, fail with these when they are
  // not empty (set before the store is shared).
  gw::Error failInit, failClear;
  std::chrono::milliseconds getDelay{0};  // set before the store is shared
  std::atomic<int> inits{0};
  std::atomic<int> clears{0};  // calls of ClearReportedClientStats
  // Snapshot writes, and of them writes of changes only.
  std::atomic<int> writes{0};
  std::atomic<int> changeWrites{0};
  // Statistics rows added, and updated.
  std::atomic<int> adds{0};
  std::atomic<int> updates{0};

  // The last snapshot written.
  std::vector<PackageDetails> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  // The rows a load reads; the file holds them.
  void SetRows(std::vector<PackageDetails> rows) {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = rows;
    rows_ = std::move(rows);
  }
  // How many endpoints have a statistics row.
  std::size_t ClientRows() {
    std::lock_guard<std::mutex> lock(mu_);
    return clients_.size();
  }
  // The statistics of one endpoint, if it has a row.
  // What the last ClearReportedClientStats was asked to remove.
  std::vector<model::ClientDetails> Cleared() {
    std::lock_guard<std::mutex> lock(mu_);
    return cleared_;
  }
  std::optional<model::ClientStatistics> Stats(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(endpointId);
    if (it == clients_.end()) return std::nullopt;
    return it->second.GetStatistics().first;
  }

  gw::Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const model::Transaction&) override {
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    written_ = records;
    ++writes;
    return gw::Error();
  }
  gw::Error WritePackageChanges(const std::vector<PackageDetails>& changed,
                                const std::vector<std::string>& removed) override {
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    auto at = [&](const std::string& key) {
      return std::find_if(written_.begin(), written_.end(),
                          [&](const PackageDetails& p) { return p.FileLocation == key; });
    };
    for (const auto& key : removed) {
      if (auto it = at(key); it != written_.end()) written_.erase(it);
    }
    for (const auto& p : changed) {
      if (auto it = at(p.FileLocation); it != written_.end()) {
        *it = p;
      } else {
        written_.push_back(p);
      }
    }
    ++writes;
    ++changeWrites;
    return gw::Error();
  }
  model::Result<std::vector<PackageDetails>> GetAllPackageRecords(const model::Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_;
  }

  gw::Error AddClientStatistics(const model::ClientDetails& row) override {
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    if (clients_.count(row.EndpointId)) return gw::Errorf("UNIQUE constraint failed: client_details.endpoint_id");
    clients_[row.EndpointId] = row;
    ++adds;
    return gw::Error();
  }
  gw::Error UpdateClientStatistics(const model::ClientDetails& row) override {
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    clients_[row.EndpointId] = row;
    ++updates;
    return gw::Error();
  }
  gw::Error DeleteAllClientStats() override {
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    clients_.clear();
    return gw::Error();
  }
  model::Result<std::vector<model::ClientDetails>> GetAllClientStatistics() override {
    if (failReads) return std::unexpected(gw::Errorf("database is locked"));
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<model::ClientDetails> out;
    for (const auto& [id, row] : clients_) out.push_back(row);
    return out;
  }
  gw::Error ClearReportedClientStats(const std::vector<model::ClientDetails>& reported) override {
    ++clears;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cleared_ = reported;
    }
    if (!failClear.ok()) return failClear;
    GW_RETURN_IF_ERROR(WriteFault());
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& row : reported) clients_.erase(row.EndpointId);
    return gw::Error();
  }
  model::Result<model::ClientDetails> GetClientStatistics(const std::string& endpointId) override {
    if (failReads) return std::unexpected(gw::Errorf("database is locked"));
    std::optional<model::ClientDetails> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = clients_.find(endpointId); it != clients_.end()) found = it->second;
    }
    if (getDelay.count() > 0) std::this_thread::sleep_for(getDelay);
    if (!found) return std::unexpected(model::ErrRecordNotFound());
    return *found;
  }
  // Counts straight into the rows, under the one lock.
  void RecordClientStatistics(const std::string& endpointId, int64_t addBytes, Time at) override {
    std::lock_guard<std::mutex> lock(mu_);
    model::ClientDetails& row = clients_[endpointId];
    const bool fresh = row.EndpointId.empty();
    row.EndpointId = endpointId;
    auto stats = row.GetStatistics().first;
    stats.TotalBytesServed += addBytes;
    stats.LastRequestedTimeStampUTC = at;
    (void)row.SetStatistics(stats);
    ++(fresh ? adds : updates);
  }
  gw::Error MergeClientStatistics() override { return gw::Error(); }
  void RunClientStatisticsMerge(const ContextPtr&) override {}
  gw::Error Init() override {
    ++inits;
    return failInit;
  }

 private:
  gw::Error WriteFault() {
    if (crashWrites) throw std::runtime_error("injected crash");
    if (failWrites) return gw::Error::New("injected write failure");
    return gw::Error();
  }

  std::mutex mu_;
  std::vector<PackageDetails> rows_;                    // guarded by mu_
  std::vector<PackageDetails> written_;                 // guarded by mu_
  std::map<std::string, model::ClientDetails> clients_;  // guarded by mu_
  std::vector<model::ClientDetails> cleared_;            // guarded by mu_
  std::vector<model::CampaignPackage> campaigns_;       // guarded by mu_

 public:
  // Campaign packages in memory; writes fail with failWrites.
  model::Result<std::vector<model::CampaignPackage>> GetAllCampaignPackages() override {
    if (failReads) return std::unexpected(gw::Errorf("read failed"));
    std::lock_guard<std::mutex> lock(mu_);
    return campaigns_;
  }
  gw::Error WriteCampaignPackages(const std::vector<model::CampaignPackage>& added,
                                  const std::vector<std::string>& closed) override {
    if (failWrites) return gw::Errorf("write failed");
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(campaigns_, [&](const model::CampaignPackage& c) {
      return std::find(closed.begin(), closed.end(), c.campaign) != closed.end() ||
             std::any_of(added.begin(), added.end(), [&](const model::CampaignPackage& a) {
               return a.campaign == c.campaign && a.checksumType == c.checksumType &&
                      a.checksumValue == c.checksumValue && a.url == c.url;
             });
    });
    campaigns_.insert(campaigns_.end(), added.begin(), added.end());
    return gw::Error();
  }
};

// A checksum value of `digits` hexadecimal digits made from `name` (two
// digits per byte, zeros after): distinct names give distinct values, so
// test packages lie in the download folder's layout.
inline std::string HexChecksum(const std::string& name, std::size_t digits = 32) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out.resize(digits, '0');
  return out;
}


// The download manager: records the downloads and lookups it is asked for and
// answers lookups with what the test set. A handed-over download
// (DownloadPackage) reports `reportBytes` of body when set, then waits for
// `gate` when it is valid. The serve-count workers run until their context is
// cancelled, counted in `workers`.
class FakeDownloadManager final : public model::DownloadManagerDal {
 public:
  struct Call {
    std::string url, checksum, type, endpointID;
    model::HeaderMap headers;
  };

  void BlacklistPackage(const model::DownloadFailure&, const std::string&, const std::string&, const std::string&,
                        int64_t) override {}
  void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                const std::string& endpointID, model::HeaderMap headers) override {
    std::lock_guard<std::mutex> lock(mu);
    downloads.push_back({url, checksumValue, checksumType, endpointID, std::move(headers)});
    cv.notify_all();
  }
  void DownloadPackage(model::PackageDownload job) override {
    std::shared_future<void> wait;
    {
      std::lock_guard<std::mutex> lock(mu);
      downloads.push_back({job.url, job.checksumValue, job.checksumType, job.endpointID, job.headers});
      wait = gate;
    }
    if (reportBytes > 0 && job.onBodyBytes) job.onBodyBytes(reportBytes);
    cv.notify_all();
    if (wait.valid()) wait.wait();
  }
  bool IsExistsInCache(const std::string& checksumValue, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    cacheQueries.emplace_back(checksumValue, url);
    return inFlight;
  }
  std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksumValue,
                                                   const std::string& checksumType,
                                                   const std::string& endpointID) override {
    std::lock_guard<std::mutex> lock(mu);
    lookups.push_back({url, checksumValue, checksumType, endpointID, {}});
    return {path, status};
  }
  void ResumeDownloads() override { ++resumes; }
  void UpdatePackageServeCount(model::ServeTally&, const ContextPtr& ctx) override {
    ++workers;
    if (ctx) ctx->Wait();
    --workers;
  }

  std::vector<Call> Downloads() {
    std::lock_guard<std::mutex> lock(mu);
    return downloads;
  }
  std::vector<Call> Lookups() {
    std::lock_guard<std::mutex> lock(mu);
    return lookups;
  }
  // What IsFileExists (path, status) and IsExistsInCache answer from now on.
  void Set(std::string newStatus, std::string newPath = "", bool newInFlight = false) {
    std::lock_guard<std::mutex> lock(mu);
    status = std::move(newStatus);
    path = std::move(newPath);
    inFlight = newInFlight;
  }

  std::mutex mu;
  std::condition_variable cv;  // notified on every Download
  std::string status = "DoesNotExists";
  std::string path;
  bool inFlight = false;
  std::size_t reportBytes = 0;        // set before the manager is shared
  std::shared_future<void> gate;      // guarded by mu
  std::atomic<int> resumes{0}, workers{0};
  std::vector<Call> downloads;
  std::vector<Call> lookups;
  std::vector<std::pair<std::string, std::string>> cacheQueries;
};

// Purging: counts the calls; the size and the errors are what the test set.
class FakePurging final : public model::PurgingDal {
 public:
  // Fault switches: a non-empty error makes the call fail with it.
  gw::Error failCleanUp, failDelete, failSize;
  std::atomic<int64_t> sizeMB{0};  // what DownloadDirSizeInMB answers
  std::atomic<int> cleanUps{0}, deletes{0}, forced{0};

  gw::Error CleanUp() override {
    ++cleanUps;
    return failCleanUp;
  }
  gw::Error DeleteFile(const std::string&) override {
    ++deletes;
    return failDelete;
  }
  gw::Error DeletePackage(PackageDetails& record) override {
    ++deletes;
    if (!failDelete.ok()) return failDelete;
    record.Deleted = true;
    record.Status = std::string(model::kDoesNotExists);
    return gw::Error();
  }
  model::Result<int64_t> DownloadDirSizeInMB() override {
    if (!failSize.ok()) return std::unexpected(failSize);
    return sizeMB.load();
  }
  void ForceCleanUp() override { ++forced; }
};

// The stale-download cleaner: its loop only waits for the stop, counting the
// loops running and the most there ever were at once; with a `latch` (set
// before the cleaner is shared), a loop told to stop holds on until the latch
// is cancelled.
class FakeCleanup final : public model::CleanupDal {
 public:
  std::atomic<int> loops{0}, most{0};
  ContextPtr latch;
  void CleanStaleDownloads(const ContextPtr& ctx) override {
    const int now = ++loops;
    for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
    }
    if (ctx) ctx->Wait();
    if (latch) latch->Wait();
    --loops;
  }
};

// The pins of open campaigns: the locations the test lists are pinned.
class FakePinnedPackages final : public model::PinnedPackages {
 public:
  bool IsPinned(const std::string& fileLocation) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(locations_.begin(), locations_.end(), fileLocation) != locations_.end();
  }
  void Set(std::vector<std::string> locations) {
    std::lock_guard<std::mutex> lock(mu_);
    locations_ = std::move(locations);
  }
  void Pin(const std::string& location) {
    std::lock_guard<std::mutex> lock(mu_);
    locations_.push_back(location);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> locations_;  // guarded by mu_
};

// The prefetch desk: keeps every body it is given and answers through
// `answer` (set before the desk is shared), by default 200 with "{}".
class FakeCampaignDesk final : public model::CampaignDesk {
 public:
  std::function<std::pair<int, std::string>(std::string_view)> answer;

  std::pair<int, std::string> Prefetch(std::string_view body) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.emplace_back(body);
    }
    return answer ? answer(body) : std::pair<int, std::string>{200, "{}"};
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

// The log capture under the name these tests know it by.
using CaptureWriter = LogCapture;

}  // namespace gw::testing
