#include "store/sqlite_store.h"
#include "model/transaction.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/guard.h"
#include "base/mutex.h"
#include "store/records_utils.h"
#include "store/tables.h"

namespace gw::store {

namespace sql = gw::sqlite;
using model::ClientDetails;
using model::PackageDetails;
using model::Result;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// How often Init starts over after it crashed.
constexpr int kMaxInitRestarts = 3;

const sql::Table& PackageTable() { return sql::Mapping<PackageDetails>::Schema(); }
// The rows of the package snapshot, with an empty text argument.
constexpr std::string_view kSnapshotRows = "checksum  != ?";
const sql::Table& ClientTable() { return sql::Mapping<ClientDetails>::Schema(); }
const sql::Table& CampaignTable() { return sql::Mapping<model::CampaignPackage>::Schema(); }

// The statistics counted since the last merge, for one endpoint.
struct PendingStats {
  int64_t bytes = 0;
  Time last;
};

// Memory for RecordClientStatistics: endpoints spread over shards by hash,
// each shard with its own short lock, so recording never waits for SQLite and
// seldom for another endpoint.
//
// Bounded: from `limit` endpoints on, Add tells its caller to have the merge
// run at once (which empties the memory into client_details); should the
// merge fall behind until twice the limit are held, each new endpoint pushes
// the least recently seen one of its shard out, and the endpoints pushed out
// are counted (Dropped) so that the loss is told.
class StatsShards {
 public:
  using Batch = std::unordered_map<std::string, PendingStats>;

  explicit StatsShards(std::size_t limit) : limit_(limit) {}

  // Counts; true when the memory holds `limit` endpoints or more.
  bool Add(const std::string& endpointId, int64_t addBytes, Time at) {
    Shard& s = shards_[std::hash<std::string>{}(endpointId) % kShards];
    MutexLock lock(s.mu);
    auto [it, fresh] = s.pending.try_emplace(endpointId);
    it->second.bytes += addBytes;
    if (it->second.last < at) it->second.last = at;
    if (!fresh) return size_.load(std::memory_order_relaxed) >= limit_;
    const std::size_t held = size_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (held > 2 * limit_) pushOutLeastRecent(s);
    return held >= limit_;
  }

  // Everything counted so far; the shards start empty again.
  Batch Take() {
    Batch out;
    for (Shard& s : shards_) {
      Batch part;
      {
        MutexLock lock(s.mu);
        part.swap(s.pending);
        size_.fetch_sub(part.size(), std::memory_order_relaxed);
      }
      if (out.empty()) {
        out.swap(part);
      } else {
        for (auto& [id, p] : part) Merge(out[id], p);
      }
    }
    return out;
  }

  // Puts a batch whose merge failed back, on top of what came meanwhile:
  // its most recently seen endpoints, as many as the limit leaves room for;
  // the others are counted as dropped.
  void Return(Batch batch) {
    const std::size_t held = size_.load(std::memory_order_relaxed);
    const std::size_t room = held >= limit_ ? 0 : limit_ - held;
    std::vector<Batch::iterator> order;
    order.reserve(batch.size());
    for (auto it = batch.begin(); it != batch.end(); ++it) order.push_back(it);
    if (order.size() > room) {
      const std::size_t drop = order.size() - room;
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                       [](const auto& a, const auto& b) { return a->second.last < b->second.last; });
      order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop));
      dropped_.fetch_add(drop, std::memory_order_relaxed);
    }
    for (auto it : order) {
      Shard& s = shards_[std::hash<std::string>{}(it->first) % kShards];
      MutexLock lock(s.mu);
      auto [at, fresh] = s.pending.try_emplace(it->first);
      Merge(at->second, it->second);
      if (fresh) size_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Endpoints whose unmerged counts were dropped since the last call.
  uint64_t TakeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

  static void Merge(PendingStats& into, const PendingStats& p) {
    into.bytes += p.bytes;
    if (into.last < p.last) into.last = p.last;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    Mutex mu;
    Batch pending GUARDED_BY(mu);
  };

  // Drops the shard's least recently seen endpoint (a scan: only while the
  // merge is far behind).
  void pushOutLeastRecent(Shard& s) REQUIRES(s.mu) {
    auto oldest = s.pending.begin();
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
      if (it->second.last < oldest->second.last) oldest = it;
    }
    if (oldest == s.pending.end()) return;
    s.pending.erase(oldest);
    size_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  const std::size_t limit_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};      // endpoints held, over all shards
  std::atomic<uint64_t> dropped_{0};
};

// The endpoints kept when the configuration names no bound.
constexpr int64_t kDefaultMaxClientRecords = 100000;

std::size_t MaxClientRecords(const model::ConfigPtr& cfg) {
  const int64_t n = cfg ? cfg->MaxClientRecords : 0;
  return static_cast<std::size_t>(n > 0 ? n : kDefaultMaxClientRecords);
}

class SqliteGatewayDb final : public model::GatewayDb {
 public:
  SqliteGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<sql::Service> service, std::string dbPath,
                  DamageNotice onDamaged)
      : cfg_(std::move(cfg)),
        log_(std::move(log)),
        service_(std::move(service)),
        dbPath_(std::move(dbPath)),
        onDamaged_(std::move(onDamaged)),
        maxClients_(MaxClientRecords(cfg_)),
        pending_(maxClients_),
        db_(service_.get()) {}

  ~SqliteGatewayDb() override {
    MutexLock lock(mu_);
    closeConnection();
  }

  gw::Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction&) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    return replaceSnapshot(records);
  }

  gw::Error AddAllPackageRecordsFrom(std::size_t count, const std::function<const PackageDetails&(std::size_t)>& record,
                                     const Transaction&) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    return replaceSnapshot(count, record);
  }

  gw::Error WritePackageChanges(const std::vector<PackageDetails>& changed,
                                const std::vector<std::string>& removed) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    std::vector<sql::Value> keys(removed.begin(), removed.end());
    bool bodyFailed = false;
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      bodyFailed = true;
      if (gw::Error e = db_->DeleteKeys(PackageTable(), keys); !e.ok()) {
        return gw::Errorf("Failed to delete packages: %v. Error %v", removed, e);
      }
      if (gw::Error e = writePackages(changed, true); !e.ok()) {
        return gw::Errorf("Failed to save packages: %d records. Error %v", changed.size(), e);
      }
      bodyFailed = false;
      return gw::Error();
    });
    if (!err.ok() && !bodyFailed) return gw::Errorf("Failed to save packages: %d records. Error %v", changed.size(), err);
    return err;
  }

  gw::Error AddClientStatistics(const ClientDetails& row) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    return db_->Add(ClientTable(), sql::ToRow(row));
  }

  gw::Error DeleteAllClientStats() override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    // Every row, by a statement of its own: no key (not even an empty one) stands for "all".
    const std::string all = gw::Sprintf("DELETE FROM \"%s\"", ClientTable().name);
    if (gw::Error err = db_->Execute(all, {}, nullptr); !err.ok()) {
      return gw::Errorf("Failed to delete client stats, Error: %v", err);
    }
    forgetReport();
    reportCleared_ = true;  // nothing of an earlier report is left to clear
    return gw::Error();
  }

  Result<std::vector<ClientDetails>> GetAllClientStatistics() override {
    MutexLock lock(mu_);
    if (gw::Error err = mergeStatistics(); !err.ok()) {
      return std::unexpected(gw::Errorf("Failed to fetch client stats, Error: %v", err));
    }
    std::vector<ClientDetails> rows;
    if (gw::Error e = sql::GetAll(*db_, 0, rows); !e.ok()) {
      return std::unexpected(gw::Errorf("Failed to fetch client stats, Error: %v", e));
    }
    // The cut of this report: merges into its rows from now on are
    // remembered, so that clearing the report keeps what they added.
    forgetReport();
    for (const ClientDetails& r : rows) reportedKeys_.insert(r.EndpointId);
    reportCleared_ = false;
    return rows;
  }

  gw::Error ClearReportedClientStats(const std::vector<ClientDetails>& reported) override {
    MutexLock lock(mu_);
    if (reportCleared_) return gw::Error();
    GW_RETURN_IF_ERROR(ensureOpen());
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      // Rows are deleted by their exact key only.
      std::vector<sql::Value> untouched;
      for (const ClientDetails& r : reported) {
        // Deleted by the bound since the read: what its row holds now came after.
        if (trimmedSinceReport_.contains(r.EndpointId)) continue;
        if (!touchedSinceReport_.contains(r.EndpointId)) {
          untouched.emplace_back(r.EndpointId);
          continue;
        }
        // Counted into since the read: keep the row with what came after.
        auto current = readStats(r.EndpointId);
        if (!current) return current.error();
        if (!current->second) continue;
        const auto [was, decodeErr] = r.GetStatistics();
        if (!decodeErr.ok()) continue;  // a report we cannot read removes nothing
        model::ClientStatistics left = current->first;
        left.TotalBytesServed -= was.TotalBytesServed;
        GW_RETURN_IF_ERROR(writeStats(r.EndpointId, left));
      }
      return db_->DeleteKeys(ClientTable(), untouched);
    });
    if (!err.ok()) return gw::Errorf("Failed to delete client stats, Error: %v", err);
    forgetReport();
    reportCleared_ = true;
    return gw::Error();
  }

  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    MutexLock lock(mu_);
    return readSnapshot();
  }

  gw::Error ForEachPackageRecord(const std::function<void(PackageDetails&)>& fn) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    PackageDetails p;
    gw::Error e = db_->GetWhere(PackageTable(), 0, kSnapshotRows, sql::Value(std::string()), [&](const sql::Row& r) {
      sql::Mapping<PackageDetails>::FromRow(r, p);
      fn(p);
    });
    if (!e.ok()) return gw::Errorf("Failed to get package. Error %v", e);
    return gw::Error();
  }

  Result<ClientDetails> GetClientStatistics(const std::string& endpointId) override {
    MutexLock lock(mu_);
    if (gw::Error err = mergeStatistics(); !err.ok()) return std::unexpected(err);
    ClientDetails row;
    bool found = false;
    gw::Error err = db_->GetWhere(ClientTable(), 1, "endpoint_id  == ?", sql::Value(endpointId), [&](const sql::Row& r) {
      row = sql::Mapping<ClientDetails>::FromRow(r);
      found = true;
    });
    if (!err.ok()) return std::unexpected(err);
    if (!found) return std::unexpected(model::ErrRecordNotFound());
    return row;
  }

  gw::Error Init() override {
    MutexLock lock(mu_);
    return initGuarded(0);
  }

  gw::Error UpdateClientStatistics(const ClientDetails& row) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    return db_->Update(ClientTable(), sql::ToRow(row));
  }

  void RecordClientStatistics(const std::string& endpointId, int64_t addBytes, Time at) override {
    if (pending_.Add(endpointId, addBytes, at)) {
      MutexLock lock(wakeMu_);
      if (!mergeNow_) {
        mergeNow_ = true;
        wake_.NotifyAll();
      }
    }
  }

  gw::Error MergeClientStatistics() override {
    gw::Error err;
    {
      MutexLock lock(mu_);
      err = mergeStatistics();
    }
    tellLosses();
    return err;
  }

  void RunClientStatisticsMerge(const ContextPtr& ctx) override {
    const ContextPtr& waitOn = ctx ? ctx : Context::Background();
    {
      MutexLock lock(wakeMu_);
      stopping_ = false;
    }
    // A stop, or memory at its bound, ends the pause early.
    const uint64_t onCancel = waitOn->OnCancel([this] {
      MutexLock lock(wakeMu_);
      stopping_ = true;
      wake_.NotifyAll();
    });
    struct Unregister {
      const ContextPtr& ctx;
      uint64_t id;
      ~Unregister() { ctx->RemoveCallback(id); }
    } unregister{waitOn, onCancel};
    bool failing = false;
    for (;;) {
      bool stopping = false;
      {
        MutexLock lock(wakeMu_);
        wake_.WaitFor(lock, kMergePeriod, [&]() REQUIRES(wakeMu_) { return stopping_ || mergeNow_; });
        mergeNow_ = false;
        stopping = stopping_;
      }
      gw::Error err;
      gw::RunGuarded([&] { err = MergeClientStatistics(); },
                     [&](const std::string& what, const std::string&) { err = gw::Error::New(what); });
      // A lasting failure (full disk) is told once, and its end once.
      if (!err.ok() && !failing) {
        log_->Error(kTx, "ClientStatsMergeFailed", "failed to merge client statistics into %s with error: %v", dbPath_,
                    err);
      } else if (err.ok() && failing) {
        log_->Info(kTx, "client statistics merged into %s again", dbPath_);
      }
      failing = !err.ok();
      if (stopping) {
        tellLosses(true);
        return;
      }
    }
  }

  Result<std::vector<model::CampaignPackage>> GetAllCampaignPackages() override {
    MutexLock lock(mu_);
    if (gw::Error err = ensureOpen(); !err.ok()) return std::unexpected(err);
    if (gw::Error err = db_->CreateTable(CampaignTable()); !err.ok()) return std::unexpected(err);
    std::vector<model::CampaignPackage> rows;
    if (gw::Error e = sql::GetAll(*db_, 0, rows); !e.ok()) {
      return std::unexpected(gw::Errorf("Failed to get campaign packages. Error %v", e));
    }
    return rows;
  }

  gw::Error WriteCampaignPackages(const std::vector<model::CampaignPackage>& added,
                                  const std::vector<std::string>& closed) override {
    MutexLock lock(mu_);
    GW_RETURN_IF_ERROR(ensureOpen());
    GW_RETURN_IF_ERROR(db_->CreateTable(CampaignTable()));
    return db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      for (const std::string& name : closed) {
        GW_RETURN_IF_ERROR(db_->DeleteWhere(CampaignTable(), "campaign == ?", sql::Value(name)));
      }
      std::vector<sql::Value> keys;
      keys.reserve(added.size());
      for (const auto& c : added) keys.emplace_back(sql::Mapping<model::CampaignPackage>::Key(c));
      GW_RETURN_IF_ERROR(db_->DeleteKeys(CampaignTable(), keys));
      return db_->AddAll(CampaignTable(), added.size(), [&](std::size_t i, sql::Row& row) {
        sql::Mapping<model::CampaignPackage>::ToRow(added[i], row);
      });
    });
  }

 private:
  static constexpr auto kMergePeriod = std::chrono::seconds(1);
  // Lines about the bound: at most one of each kind in this time.
  static constexpr auto kLossLinePeriod = std::chrono::seconds(10);

  // Tells, at most once per kLossLinePeriod (or at once with `force`), how
  // many endpoints the bound took away since the last line.
  void tellLosses(bool force = false) {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(lossMu_);
    droppedUntold_ += pending_.TakeDropped();
    {
      MutexLock storeLock(mu_);
      trimmedUntold_ += trimmed_;
      trimmed_ = 0;
    }
    if (!force && lastLossLine_ && now - *lastLossLine_ < kLossLinePeriod) return;
    if (droppedUntold_ == 0 && trimmedUntold_ == 0) return;
    if (droppedUntold_ > 0) {
      log_->Error(kTx, "ClientStatsDropped",
                  "dropped the unmerged statistics of %d endpoints: more than maxClientRecords (%d) endpoints were "
                  "waiting for %s",
                  droppedUntold_, maxClients_, dbPath_);
    }
    if (trimmedUntold_ > 0) {
      log_->Warn(kTx, "deleted the statistics of %d least recently seen endpoints: more than maxClientRecords (%d) "
                 "endpoints in %s",
                 trimmedUntold_, maxClients_, dbPath_);
    }
    droppedUntold_ = 0;
    trimmedUntold_ = 0;
    lastLossLine_ = now;
  }

  // Deletes the least recently seen rows beyond the bound (rows without a
  // readable time first); their endpoints. Needs an open connection.
  Result<std::vector<std::string>> trimClientRows() REQUIRES(mu_) {
    std::vector<std::string> deleted;
    const int64_t rows = db_->Count(ClientTable());
    const auto bound = static_cast<int64_t>(maxClients_);
    if (rows <= bound) return deleted;
    const std::string name = ClientTable().name;
    const std::string trim = gw::Sprintf(
        "DELETE FROM \"%s\" WHERE endpoint_id IN (SELECT endpoint_id FROM \"%s\" ORDER BY "
        "julianday(CASE WHEN json_valid(statistics) THEN json_extract(statistics, '$.lastRequestedTimeStampUTC') END) "
        "ASC LIMIT ?) RETURNING endpoint_id",
        name, name);
    if (gw::Error err = db_->Execute(trim, {sql::Value(rows - bound)},
                                     [&](const sql::Row& r) { deleted.push_back(sql::TextAt(r, 0)); });
        !err.ok()) {
      return std::unexpected(err);
    }
    return deleted;
  }

  void forgetReport() REQUIRES(mu_) {
    reportedKeys_.clear();
    touchedSinceReport_.clear();
    trimmedSinceReport_.clear();
  }

  // The connection stays open from the first operation that opens it to the
  // end of the store; a failed open is tried again by the next operation.
  gw::Error ensureOpen() REQUIRES(mu_) {
    if (open_) return gw::Error();
    if (!looked_) {
      looked_ = true;
      lookAtFile();
    }
    GW_RETURN_IF_ERROR(db_->Init());
    open_ = true;
    return gw::Error();
  }

  // The file as it is found before the first open: a damaged one is set
  // aside, a journal without its database goes. A file that cannot be looked
  // at now is opened as it is (the open then fails or succeeds by itself).
  void lookAtFile() REQUIRES(mu_) {
    auto found = sql::CheckFile(dbPath_, {PackageTable().name, ClientTable().name});
    if (!found) {
      log_->Warn(kTx, "could not check database %s before opening it: %v", dbPath_, found.error());
      return;
    }
    if (found->state == sql::FileState::kSound) return;
    if (found->state == sql::FileState::kMissing) {
      for (const char* side : {"-wal", "-shm"}) (void)::unlink((dbPath_ + side).c_str());
      log_->Warn(kTx, "database %s is missing: a new one is made and the package table is rebuilt from the download folder",
                 dbPath_);
      return;
    }
    auto aside = setAside();
    if (!aside) {
      log_->Error(kTx, "DatabaseDamaged", "database %s is damaged (%s) and could not be set aside: %v", dbPath_,
                  found->why, aside.error());
      if (onDamaged_) onDamaged_(Sprintf("database %s is damaged (%s) and could not be set aside", dbPath_, found->why));
      return;
    }
    const std::string what =
        Sprintf("database %s is damaged (%s): set aside as %s; a new one is made and the package table is rebuilt from "
                "the download folder",
                dbPath_, found->why, *aside);
    log_->Error(kTx, "DatabaseDamaged", "%s", what);
    if (onDamaged_) onDamaged_(what);
  }

  // Renames the file and its journals to "<path>.damaged-<UTC time>" and
  // keeps the newest kDamagedFilesKept of those. The new name.
  Result<std::string> setAside() REQUIRES(mu_) {
    namespace fs = std::filesystem;
    const std::time_t now = static_cast<std::time_t>(Time::Now().UnixSeconds());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    const std::string stamp(buf, std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm));
    std::string target = dbPath_ + ".damaged-" + stamp;
    for (int n = 1; fs::exists(target) && n < 100; ++n) target = dbPath_ + ".damaged-" + stamp + "-" + std::to_string(n);
    if (::rename(dbPath_.c_str(), target.c_str()) != 0) {
      return std::unexpected(gw::Errorf("rename to %s: %s", target, std::string(std::strerror(errno))));
    }
    for (const char* side : {"-wal", "-shm"}) {
      const std::string from = dbPath_ + side;
      if (::rename(from.c_str(), (target + side).c_str()) != 0 && errno != ENOENT) (void)::unlink(from.c_str());
    }
    // The oldest sets beyond the ones kept go: names sort by their time.
    const fs::path file(dbPath_);
    const std::string prefix = file.filename().string() + ".damaged-";
    std::vector<std::string> kept;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm")) kept.push_back(e.path().string());
    }
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 0; i + kDamagedFilesKept < kept.size(); ++i) {
      for (const char* side : {"", "-wal", "-shm"}) (void)::unlink((kept[i] + side).c_str());
    }
    return target;
  }

  void closeConnection() REQUIRES(mu_) {
    if (!open_) return;
    open_ = false;
    if (gw::Error err = db_->Close(); !err.ok()) {
      log_->Error(kTx, "FailedToCloseCnnection", "failed to close connection for %s storage; %+v", dbPath_, err);
    }
  }

  // The endpoint's stored statistics and whether there was a row. Needs an
  // open connection.
  Result<std::pair<model::ClientStatistics, bool>> readStats(const std::string& endpointId) REQUIRES(mu_) {
    std::optional<ClientDetails> row;
    gw::Error err = db_->GetWhere(ClientTable(), 1, "endpoint_id  == ?", sql::Value(endpointId),
                                  [&](const sql::Row& r) { row = sql::Mapping<ClientDetails>::FromRow(r); });
    if (!err.ok()) return std::unexpected(err);
    if (!row) return std::pair{model::ClientStatistics{}, false};
    // A row we cannot decode counts from what could be read.
    auto [stats, decodeErr] = row->GetStatistics();
    if (!decodeErr.ok()) {
      log_->Error(kTx, "ErrClientStats", "unreadable statistics of endpointID: %s, error: %v", endpointId, decodeErr);
    }
    return std::pair{stats, true};
  }

  gw::Error writeStats(const std::string& endpointId, const model::ClientStatistics& stats) REQUIRES(mu_) {
    ClientDetails row;
    row.EndpointId = endpointId;
    GW_RETURN_IF_ERROR(row.SetStatistics(stats));
    return db_->Update(ClientTable(), sql::ToRow(row));
  }

  // Adds what was counted to client_details in one transaction; on failure
  // the counts go back to memory.
  gw::Error mergeStatistics() REQUIRES(mu_) {
    GW_RETURN_IF_ERROR(ensureOpen());
    StatsShards::Batch batch = pending_.Take();
    if (batch.empty()) return gw::Error();
    bool added = false;
    std::vector<std::string> trimmedIds;
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      for (const auto& [id, p] : batch) {
        auto current = readStats(id);
        if (!current) return current.error();
        model::ClientStatistics stats = current->first;
        stats.TotalBytesServed += p.bytes;
        if (!current->second || stats.LastRequestedTimeStampUTC < p.last) stats.LastRequestedTimeStampUTC = p.last;
        GW_RETURN_IF_ERROR(writeStats(id, stats));
        added = added || !current->second;
      }
      if (!added) return gw::Error();
      auto deleted = trimClientRows();
      if (!deleted) return deleted.error();
      trimmedIds = std::move(*deleted);
      return gw::Error();
    });
    if (!err.ok()) {
      pending_.Return(std::move(batch));
      return err;
    }
    for (const auto& [id, p] : batch) {
      if (reportedKeys_.contains(id)) touchedSinceReport_.insert(id);
    }
    for (std::string& id : trimmedIds) {
      if (reportedKeys_.contains(id)) trimmedSinceReport_.insert(std::move(id));
    }
    trimmed_ += trimmedIds.size();
    return gw::Error();
  }

  Result<std::vector<PackageDetails>> readSnapshot() REQUIRES(mu_) {
    if (gw::Error err = ensureOpen(); !err.ok()) return std::unexpected(err);
    std::vector<PackageDetails> rows;
    if (gw::Error e = sql::GetAllWhere(*db_, 0, kSnapshotRows, sql::Value(std::string()), rows); !e.ok()) {
      return std::unexpected(gw::Errorf("Failed to get package. Error %v", e));
    }
    return rows;
  }

  // The snapshot's rows whose download path is blank (empty or white space
  // only, as the repair sees it), the only rows the repair can change.
  Result<std::vector<PackageDetails>> readRowsWithoutDownloadPath() REQUIRES(mu_) {
    if (gw::Error err = ensureOpen(); !err.ok()) return std::unexpected(err);
    std::vector<PackageDetails> rows;
    if (gw::Error e = sql::GetAllWhere(*db_, 0,
                                       "checksum  != ? AND (download_path IS NULL OR "
                                       "trim(download_path, char(32, 9, 10, 11, 12, 13)) = '')",
                                       sql::Value(std::string()), rows);
        !e.ok()) {
      return std::unexpected(gw::Errorf("Failed to get package. Error %v", e));
    }
    return rows;
  }

  // Inserts (or with `upsert` writes by file location) `records`; a record
  // the data refuses is logged and skipped. Needs an open connection.
  using RecordAt = std::function<const PackageDetails&(std::size_t)>;

  gw::Error writePackages(const std::vector<PackageDetails>& records, bool upsert) REQUIRES(mu_) {
    return writePackages(records.size(), [&](std::size_t i) -> const PackageDetails& { return records[i]; }, upsert);
  }

  gw::Error writePackages(std::size_t count, const RecordAt& record, bool upsert) REQUIRES(mu_) {
    return db_->WriteAll(
        PackageTable(), count,
        [&](std::size_t i, sql::Row& row) { sql::Mapping<PackageDetails>::ToRow(record(i), row); }, upsert,
        [&](std::size_t i, const gw::Error& e) {
          const PackageDetails& p = record(i);
          log_->Error(kTx, "FailedToSavePackage", "skipped package, file location: %s, checksum: %s, error: %v",
                      p.FileLocation, p.Checksum, e);
        });
  }

  // Deletes the snapshot rows and inserts `records`, in one transaction: on
  // an engine failure the previous snapshot stays. Needs an open connection.
  gw::Error replaceSnapshot(const std::vector<PackageDetails>& records) REQUIRES(mu_) {
    return replaceSnapshot(records.size(), [&](std::size_t i) -> const PackageDetails& { return records[i]; });
  }

  gw::Error replaceSnapshot(std::size_t count, const RecordAt& record) REQUIRES(mu_) {
    bool bodyFailed = false;
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      bodyFailed = true;
      if (gw::Error e = db_->DeleteWhere(PackageTable(), "checksum != ?", sql::Value(std::string())); !e.ok()) {
        return gw::Errorf("Failed to delete packages: %d records. Error %v", count, e);
      }
      if (gw::Error e = writePackages(count, record, false); !e.ok()) {
        return gw::Errorf("Failed to save packages: %d records. Error %v", count, e);
      }
      bodyFailed = false;
      return gw::Error();
    });
    if (!err.ok() && !bodyFailed) return gw::Errorf("Failed to save packages: %d records. Error %v", count, err);
    return err;
  }

  gw::Error initGuarded(int restarts) REQUIRES(mu_) {
    gw::Error result;
    const bool completed = gw::RunGuarded(
        [&] {
          mu_.AssertHeld();  // run here, under this call's lock
          result = initSteps();
        },
        [&](const std::string& what, const std::string& stack) {
          if (log_) {
            log_->Error(kTx, "InitFailed", "init: crashed with : %v error and trace is : %s", what, stack);
          }
        });
    if (completed) return result;
    // A crash starts the preparation over; its outcome is not looked at.
    if (restarts < kMaxInitRestarts) (void)initGuarded(restarts + 1);
    return gw::Error();
  }

  // Turns whatever file is found into one with the current layout and the
  // current snapshot.
  gw::Error initSteps() REQUIRES(mu_) {
    if (gw::Error err = ensureOpen(); !err.ok()) {
      return gw::Errorf("failed to Create Table PackageDetails table not exist case, Error: %+v", err);
    }
    if (gw::Error err = db_->CreateTable(PackageTable()); !err.ok()) {
      return gw::Errorf("failed to Create Table PackageDetails table not exist case, Error: %+v", err);
    }
    if (gw::Error err = db_->CreateTable(ClientTable()); !err.ok()) {
      return gw::Errorf("failed to Create Table ClientDetails, Error: %+v", err);
    }
    if (gw::Error err = db_->CreateTable(CampaignTable()); !err.ok()) {
      return gw::Errorf("failed to Create Table CampaignPackages, Error: %+v", err);
    }
    auto layout = currentLayout();
    if (!layout) return gw::Errorf("failed to load records into memory, Error: %+v", layout.error());
    const bool current = *layout == PackageTable().CreateStatement();
    // A table of the current layout needs only its rows without a download
    // path looked at; any other is rewritten whole.
    auto rows = current ? readRowsWithoutDownloadPath() : readSnapshot();
    if (!rows) return gw::Errorf("failed to load records into memory, Error: %+v", rows.error());
    const std::string downloadPath = cfg_ ? cfg_->DownloadPath : std::string();
    const std::vector<PackageDetails> repaired = store::UpdateEmptyDownloadPath(downloadPath, *rows);
    if (current) return repairInPlace(*rows, repaired);

    // Drop, create and rewrite in one transaction: a failure keeps the old table.
    const std::string drop = gw::Sprintf("DROP TABLE %s", PackageTable().name);
    auto dropError = [&](const gw::Error& e) {
      return gw::Errorf("failed to drop table into memory, Error: %+v",
                        gw::Errorf("Failed to drop table : %s. Error %v", drop, e));
    };
    bool bodyFailed = false;
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      bodyFailed = true;
      if (gw::Error e = db_->Execute(drop, {}, nullptr); !e.ok()) return dropError(e);
      if (gw::Error e = db_->CreateTable(PackageTable()); !e.ok()) {
        return gw::Errorf("failed to Create Table PackageDetails, Error: %+v", e);
      }
      if (gw::Error e = replaceSnapshot(repaired); !e.ok()) {
        return gw::Errorf("failed to add memory records in PackageDetails, Error: %+v", e);
      }
      bodyFailed = false;
      return gw::Error();
    });
    if (!err.ok() && !bodyFailed) return dropError(err);
    return err;
  }

  // The statement the file's package table was made with. Needs an open
  // connection.
  Result<std::string> currentLayout() REQUIRES(mu_) {
    std::string layout;
    gw::Error err = db_->Execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 {sql::Value(PackageTable().name)},
                                 [&](const sql::Row& r) { layout = sql::TextAt(r, 0); });
    if (!err.ok()) return std::unexpected(err);
    return layout;
  }

  // A table that already has the current layout ends up as a rewrite would
  // leave it, without rewriting every row: the rows without a checksum go
  // and the repaired rows move to their new file location (a clash there is
  // skipped and named, like in a rewrite). One transaction.
  gw::Error repairInPlace(const std::vector<PackageDetails>& rows, const std::vector<PackageDetails>& repaired)
      REQUIRES(mu_) {
    std::vector<sql::Value> moved;
    std::vector<PackageDetails> movedTo;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == repaired[i]) continue;
      moved.emplace_back(rows[i].FileLocation);
      movedTo.push_back(repaired[i]);
    }
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      if (gw::Error e = db_->DeleteWhere(PackageTable(), "checksum IS NULL OR checksum = ?", sql::Value(std::string()));
          !e.ok()) {
        return gw::Errorf("Failed to delete packages: %d records. Error %v", rows.size(), e);
      }
      if (gw::Error e = db_->DeleteKeys(PackageTable(), moved); !e.ok()) {
        return gw::Errorf("Failed to delete packages: %d records. Error %v", moved.size(), e);
      }
      if (gw::Error e = writePackages(movedTo, false); !e.ok()) {
        return gw::Errorf("Failed to save packages: %d records. Error %v", movedTo.size(), e);
      }
      return gw::Error();
    });
    if (!err.ok()) return gw::Errorf("failed to add memory records in PackageDetails, Error: %+v", err);
    return gw::Error();
  }

  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<sql::Service> service_;
  const std::string dbPath_;
  const DamageNotice onDamaged_;
  const std::size_t maxClients_;  // endpoints kept, in memory and in client_details
  StatsShards pending_;  // counted and not yet merged; has its own locks
  // Wakes the merge loop before its period: a stop, or memory at its bound.
  Mutex wakeMu_;
  CondVar wake_;
  bool mergeNow_ GUARDED_BY(wakeMu_) = false;
  bool stopping_ GUARDED_BY(wakeMu_) = false;
  // What the bound took away and is not yet told (tellLosses).
  Mutex lossMu_;
  uint64_t droppedUntold_ GUARDED_BY(lossMu_) = 0;
  uint64_t trimmedUntold_ GUARDED_BY(lossMu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLossLine_ GUARDED_BY(lossMu_);
  Mutex mu_;             // the store's lock, held over each whole operation
  sql::Service* const db_ PT_GUARDED_BY(mu_);  // service_, used only under mu_
  bool open_ GUARDED_BY(mu_) = false;
  bool looked_ GUARDED_BY(mu_) = false;  // the file was looked at before the first open
  // The rows of the last report read, those of them merged into since, those
  // the bound deleted since (each at most maxClientRecords), and whether that
  // report was cleared already (cleared twice, the second would take away
  // counts of the next report).
  std::unordered_set<std::string> reportedKeys_ GUARDED_BY(mu_);
  std::unordered_set<std::string> touchedSinceReport_ GUARDED_BY(mu_);
  std::unordered_set<std::string> trimmedSinceReport_ GUARDED_BY(mu_);
  bool reportCleared_ GUARDED_BY(mu_) = false;
  uint64_t trimmed_ GUARDED_BY(mu_) = 0;  // rows deleted by the bound, not yet handed to tellLosses
};

}  // namespace

std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<sql::Service> service, std::string dbPath,
                                                   DamageNotice onDamaged) {
  return std::make_shared<SqliteGatewayDb>(std::move(cfg), std::move(log), std::move(service), std::move(dbPath),
                                           std::move(onDamaged));
}

std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath,
                                               DamageNotice onDamaged) {
  auto service = sql::New(sql::Config{.DBName = dbPath, .WAL = true});
  return NewGatewayDbWith(std::move(cfg), std::move(log), std::move(service), std::move(dbPath), std::move(onDamaged));
}

}  // namespace gw::store
