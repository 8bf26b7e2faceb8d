#include "store/sqlite_store.h"
#include "model/transaction.h"

#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/guard.h"
#include "base/mutex.h"
#include "store/records_utils.h"
#include "store/tables.h"

namespace gw::dal {

namespace sql = gw::db::sqlite;
using model::ClientDetails;
using model::PackageDetails;
using model::Result;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// How often Init starts over after it crashed.
constexpr int kMaxInitRestarts = 3;

const sql::Table& PackageTable() { return sql::Mapping<PackageDetails>::Schema(); }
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
class StatsShards {
 public:
  using Batch = std::unordered_map<std::string, PendingStats>;

  void Add(const std::string& endpointId, int64_t addBytes, Time at) {
    Shard& s = shards_[std::hash<std::string>{}(endpointId) % kShards];
    MutexLock lock(s.mu);
    PendingStats& p = s.pending[endpointId];
    p.bytes += addBytes;
    if (p.last < at) p.last = at;
  }

  // Everything counted so far; the shards start empty again.
  Batch Take() {
    Batch out;
    for (Shard& s : shards_) {
      Batch part;
      {
        MutexLock lock(s.mu);
        part.swap(s.pending);
      }
      if (out.empty()) {
        out.swap(part);
      } else {
        for (auto& [id, p] : part) Merge(out[id], p);
      }
    }
    return out;
  }

  // Puts a batch whose merge failed back, on top of what came meanwhile.
  void Return(Batch batch) {
    for (auto& [id, p] : batch) {
      Shard& s = shards_[std::hash<std::string>{}(id) % kShards];
      MutexLock lock(s.mu);
      Merge(s.pending[id], p);
    }
  }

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
  std::array<Shard, kShards> shards_;
};

class SqliteGatewayDb final : public model::GatewayDb {
 public:
  SqliteGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<sql::Service> service, std::string dbPath)
      : cfg_(std::move(cfg)),
        log_(std::move(log)),
        service_(std::move(service)),
        dbPath_(std::move(dbPath)),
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
    if (gw::Error err = db_->Delete(ClientTable(), sql::ToRow(ClientDetails{})); !err.ok()) {
      return gw::Errorf("Failed to delete client stats, Error: %v", err);
    }
    touchedSinceReport_.clear();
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
    // The cut of this report: merges from now on are remembered, so that
    // clearing the report keeps what they added.
    touchedSinceReport_.clear();
    reportCleared_ = false;
    return rows;
  }

  gw::Error ClearReportedClientStats(const std::vector<ClientDetails>& reported) override {
    MutexLock lock(mu_);
    if (reportCleared_) return gw::Error();
    GW_RETURN_IF_ERROR(ensureOpen());
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      for (const ClientDetails& r : reported) {
        if (!touchedSinceReport_.contains(r.EndpointId)) {
          GW_RETURN_IF_ERROR(db_->Delete(ClientTable(), sql::ToRow(r)));
          continue;
        }
        // Counted into since the read: keep the row with what came after.
        auto current = readStats(r.EndpointId);
        if (!current) return current.error();
        const auto [was, decodeErr] = r.GetStatistics();
        if (!decodeErr.ok()) continue;  // a report we cannot read removes nothing
        gateway::ClientStatistics left = current->first;
        left.TotalBytesServed -= was.TotalBytesServed;
        GW_RETURN_IF_ERROR(writeStats(r.EndpointId, left));
      }
      return gw::Error();
    });
    if (!err.ok()) return gw::Errorf("Failed to delete client stats, Error: %v", err);
    touchedSinceReport_.clear();
    reportCleared_ = true;
    return gw::Error();
  }

  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    MutexLock lock(mu_);
    return readSnapshot();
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
    pending_.Add(endpointId, addBytes, at);
  }

  gw::Error MergeClientStatistics() override {
    MutexLock lock(mu_);
    return mergeStatistics();
  }

  void RunClientStatisticsMerge(const ContextPtr& ctx) override {
    const ContextPtr& waitOn = ctx ? ctx : Context::Background();
    bool failing = false;
    for (;;) {
      const bool stopping = waitOn->WaitFor(kMergePeriod);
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
      if (stopping) return;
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

  // The connection stays open from the first operation that opens it to the
  // end of the store; a failed open is tried again by the next operation.
  gw::Error ensureOpen() REQUIRES(mu_) {
    if (open_) return gw::Error();
    GW_RETURN_IF_ERROR(db_->Init());
    open_ = true;
    return gw::Error();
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
  Result<std::pair<gateway::ClientStatistics, bool>> readStats(const std::string& endpointId) REQUIRES(mu_) {
    std::optional<ClientDetails> row;
    gw::Error err = db_->GetWhere(ClientTable(), 1, "endpoint_id  == ?", sql::Value(endpointId),
                                  [&](const sql::Row& r) { row = sql::Mapping<ClientDetails>::FromRow(r); });
    if (!err.ok()) return std::unexpected(err);
    if (!row) return std::pair{gateway::ClientStatistics{}, false};
    // A row we cannot decode counts from what could be read.
    auto [stats, decodeErr] = row->GetStatistics();
    if (!decodeErr.ok()) {
      log_->Error(kTx, "ErrClientStats", "unreadable statistics of endpointID: %s, error: %v", endpointId, decodeErr);
    }
    return std::pair{stats, true};
  }

  gw::Error writeStats(const std::string& endpointId, const gateway::ClientStatistics& stats) REQUIRES(mu_) {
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
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      for (const auto& [id, p] : batch) {
        auto current = readStats(id);
        if (!current) return current.error();
        gateway::ClientStatistics stats = current->first;
        stats.TotalBytesServed += p.bytes;
        if (!current->second || stats.LastRequestedTimeStampUTC < p.last) stats.LastRequestedTimeStampUTC = p.last;
        GW_RETURN_IF_ERROR(writeStats(id, stats));
      }
      return gw::Error();
    });
    if (!err.ok()) {
      pending_.Return(std::move(batch));
      return err;
    }
    for (const auto& [id, p] : batch) touchedSinceReport_.insert(id);
    return gw::Error();
  }

  Result<std::vector<PackageDetails>> readSnapshot() REQUIRES(mu_) {
    if (gw::Error err = ensureOpen(); !err.ok()) return std::unexpected(err);
    std::vector<PackageDetails> rows;
    if (gw::Error e = sql::GetAllWhere(*db_, 0, "checksum  != ?", sql::Value(std::string()), rows); !e.ok()) {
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
  gw::Error writePackages(const std::vector<PackageDetails>& records, bool upsert) REQUIRES(mu_) {
    return db_->WriteAll(
        PackageTable(), records.size(),
        [&](std::size_t i, sql::Row& row) { sql::Mapping<PackageDetails>::ToRow(records[i], row); }, upsert,
        [&](std::size_t i, const gw::Error& e) {
          log_->Error(kTx, "FailedToSavePackage", "skipped package, file location: %s, checksum: %s, error: %v",
                      records[i].FileLocation, records[i].Checksum, e);
        });
  }

  // Deletes the snapshot rows and inserts `records`, in one transaction: on
  // an engine failure the previous snapshot stays. Needs an open connection.
  gw::Error replaceSnapshot(const std::vector<PackageDetails>& records) REQUIRES(mu_) {
    bool bodyFailed = false;
    gw::Error err = db_->InTransaction([&]() REQUIRES(mu_) -> gw::Error {
      bodyFailed = true;
      if (gw::Error e = db_->DeleteWhere(PackageTable(), "checksum != ?", sql::Value(std::string())); !e.ok()) {
        return gw::Errorf("Failed to delete packages: %d records. Error %v", records.size(), e);
      }
      if (gw::Error e = writePackages(records, false); !e.ok()) {
        return gw::Errorf("Failed to save packages: %d records. Error %v", records.size(), e);
      }
      bodyFailed = false;
      return gw::Error();
    });
    if (!err.ok() && !bodyFailed) return gw::Errorf("Failed to save packages: %d records. Error %v", records.size(), err);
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
    const std::vector<PackageDetails> repaired = utils::UpdateEmptyDownloadPath(downloadPath, *rows);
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
  StatsShards pending_;  // counted and not yet merged; has its own locks
  Mutex mu_;             // the store's lock, held over each whole operation
  sql::Service* const db_ PT_GUARDED_BY(mu_);  // service_, used only under mu_
  bool open_ GUARDED_BY(mu_) = false;
  // Endpoints merged into since the last report was read, and whether that
  // report was cleared already (cleared twice, the second would take away
  // counts of the next report).
  std::unordered_set<std::string> touchedSinceReport_ GUARDED_BY(mu_);
  bool reportCleared_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<sql::Service> service, std::string dbPath) {
  return std::make_shared<SqliteGatewayDb>(std::move(cfg), std::move(log), std::move(service), std::move(dbPath));
}

std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath) {
  auto service = sql::New(sql::Config{.DBName = dbPath, .WAL = true});
  return NewGatewayDbWith(std::move(cfg), std::move(log), std::move(service), std::move(dbPath));
}

}  // namespace gw::dal
