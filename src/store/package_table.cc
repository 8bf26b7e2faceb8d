// The in-memory package table and its synchronisation with the SQLite store.
//
// The table is a persistent hash trie (package_hash.h) of immutable records
// in their compact stored form (stored_record.h), whose current root is
// published under a lock that covers only copying or swapping the pointer.
// Readers take the root and work on that version without any lock; writers
// take the one writer mutex, build a new root from the current one and
// publish it with a single swap, so a write is visible all at once or not at
// all. Lists are put in
// FileLocation order by sorting references to the selected records of one
// version; the records are expanded into model::PackageDetails only once
// they are chosen.

#include "store/package_table.h"
#include "model/transaction.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>  // std::call_once
#include <optional>

#include "base/guard.h"
#include "base/mutex.h"
#include "store/package_hash.h"

namespace gw::store {

using model::PackageDetails;
using model::Result;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// The shortest pause of the sync loop, whatever dBSyncTimeInSeconds says.
constexpr int64_t kMinSyncPeriodSeconds = 1;

// The refusal of records that lack a value the table is keyed or indexed by.
gw::Error Validate(const PackageDetails& p) {
  if (p.FileLocation.empty()) return gw::Error::New("object missing primary index");
  if (p.Checksum.empty()) return gw::Errorf("missing value for index '%s'", "Checksum");
  if (p.DownloadPath.empty()) return gw::Errorf("missing value for index '%s'", "download_path");
  return gw::Error();
}

using hashindex::RecordPtr;
using store::StoredRecord;
using Snapshot = hashindex::NodePtr;

using Word = StoredRecord::StatusWord;

// The bytes a record adds to the stored total: the size of a stored package.
int64_t StoredSize(const StoredRecord& r) {
  if (r.Deleted() || r.Status() != Word::kDownloaded) return 0;
  return std::max<int64_t>(r.FileSizeInBytes(), 0);
}

class Table {
 public:
  Snapshot Current() const {
    MutexLock lock(rootMu_);
    return root_;
  }

  gw::Error Put(const PackageDetails& p) {
    GW_RETURN_IF_ERROR(Validate(p));
    RecordPtr rec = StoredRecord::Make(p);
    Snapshot old;
    MutexLock lock(writer_);
    const Snapshot cur = Current();
    Count(hashindex::Find(cur, p.FileLocation), -1);
    Count(*rec, +1);
    old = Publish(hashindex::Insert(cur, std::move(rec)));
    return gw::Error();  // `old` is released after the writer lock
  }

  // The bytes of the stored packages ("Downloaded", not deleted) of the
  // current version, kept by every write.
  int64_t StoredBytes() const { return storedBytes_.load(std::memory_order_relaxed); }

  // What a load of many records did.
  struct Loaded {
    Snapshot snapshot;      // the version right after the load
    bool wasEmpty = false;  // the table held no record before it
  };

  // Puts every record of `slots` (records made of rows that passed
  // Validate, with their keys' hashes) under one writer lock and publishes
  // once. Into an empty table the trie is built at once.
  Loaded Load(std::vector<hashindex::Slot> slots) {
    Loaded out;
    Snapshot old;
    MutexLock lock(writer_);
    Snapshot root = Current();
    out.wasEmpty = !root || root->count == 0;
    if (out.wasEmpty) {
      // Counted in the order the records were made, which is their order in
      // memory, rather than in the trie's.
      for (const hashindex::Slot& s : slots) Count(*s.rec, +1);
      root = hashindex::BuildAll(std::move(slots), [&](const RecordPtr& gone) {
        writer_.AssertHeld();
        Count(*gone, -1);
      });
    } else {
      for (hashindex::Slot& s : slots) {
        Count(hashindex::Find(root, s.rec->FileLocation(), s.hash), -1);
        Count(*s.rec, +1);
        root = hashindex::InsertAt(root, 0, s.hash, std::move(s.rec));
      }
    }
    out.snapshot = root;
    old = Publish(std::move(root));
    return out;  // `old` is released after the writer lock
  }

  gw::Error Remove(const std::string& key) {
    Snapshot old;
    MutexLock lock(writer_);
    bool found = false;
    const Snapshot cur = Current();
    const RecordPtr* gone = hashindex::Find(cur, key);
    Snapshot root = hashindex::Erase(cur, key, found);
    if (!found) return gw::Error::New("not found");
    Count(gone, -1);
    old = Publish(std::move(root));
    return gw::Error();
  }

  // Lets `fn` decide the record at `key` (nothing when absent) under the
  // writer lock: a record is put, nothing removes it.
  gw::Error Change(const std::string& key, const std::function<bool(std::optional<PackageDetails>&)>& fn) {
    Snapshot old;
    MutexLock lock(writer_);
    const Snapshot cur = Current();
    const RecordPtr* rec = hashindex::Find(cur, key);
    std::optional<PackageDetails> copy;
    if (rec != nullptr) copy = (*rec)->Expand();
    if (!fn(copy)) return gw::Error();
    if (!copy) {
      if (rec == nullptr) return gw::Error();
      bool found = false;
      Count(rec, -1);
      old = Publish(hashindex::Erase(cur, key, found));
      return gw::Error();
    }
    GW_RETURN_IF_ERROR(Validate(*copy));
    RecordPtr made = StoredRecord::Make(*copy);
    Count(rec, -1);
    Count(*made, +1);
    old = Publish(hashindex::Insert(cur, std::move(made)));
    return gw::Error();
  }

  // Reads, changes and writes back one record under the writer lock. False
  // when there is no record at `key`.
  Result<bool> Modify(const std::string& key, const std::function<bool(PackageDetails&)>& fn) {
    Snapshot old;
    MutexLock lock(writer_);
    const Snapshot cur = Current();
    const RecordPtr* rec = hashindex::Find(cur, key);
    if (rec == nullptr) return false;
    PackageDetails copy = (*rec)->Expand();
    if (!fn(copy)) return true;
    if (gw::Error err = Validate(copy); !err.ok()) {
      return std::unexpected(gw::Errorf("Failed to update package: %v. Error %v", copy, err));
    }
    RecordPtr made = StoredRecord::Make(copy);
    Count(rec, -1);
    Count(*made, +1);
    old = Publish(hashindex::Insert(cur, std::move(made)));
    return true;
  }

  // The gauges; each is exact between writes, and never waits for one.
  model::TableCounts Counts() const {
    return {.downloaded = downloaded_.load(std::memory_order_relaxed),
            .downloading = downloading_.load(std::memory_order_relaxed),
            .blacklisted = blacklisted_.load(std::memory_order_relaxed),
            .storedBytes = storedBytes_.load(std::memory_order_relaxed)};
  }

 private:
  // Needs writer_. Adds (`sign` +1) or takes away (-1) one record's share.
  void Count(const StoredRecord& r, int sign) REQUIRES(writer_) {
    storedBytes_.fetch_add(sign * StoredSize(r), std::memory_order_relaxed);
    if (r.Status() == Word::kDownloaded) {
      downloaded_.fetch_add(sign, std::memory_order_relaxed);
    } else if (r.Status() == Word::kDownloading) {
      downloading_.fetch_add(sign, std::memory_order_relaxed);
    } else if (r.Status() == Word::kBlacklisted) {
      blacklisted_.fetch_add(sign, std::memory_order_relaxed);
    }
  }
  void Count(const RecordPtr* rec, int sign) REQUIRES(writer_) {
    if (rec != nullptr) Count(**rec, sign);
  }

  // Needs writer_. Returns the previous root so that the caller can drop it
  // after unlocking.
  Snapshot Publish(Snapshot root) REQUIRES(writer_) {
    MutexLock lock(rootMu_);
    root_.swap(root);
    return root;
  }

  // The current version: copied or swapped under rootMu_ only, so readers
  // wait at most for a pointer swap; swapped only under writer_.
  mutable Mutex rootMu_;
  Snapshot root_ GUARDED_BY(rootMu_);
  Mutex writer_;                           // one writer at a time; readers never take it
  // Changed only under writer_, read without it.
  std::atomic<int64_t> downloaded_{0}, downloading_{0}, blacklisted_{0}, storedBytes_{0};
};

// References to the records of `snap` that `keep` selects, in ascending byte
// order of FileLocation. Valid while `snap` is held.
template <class Pred>
std::vector<const StoredRecord*> Selected(const Snapshot& snap, Pred&& keep) {
  std::vector<const StoredRecord*> out;
  hashindex::ForEach(snap, [&](const RecordPtr& r) {
    if (keep(*r)) out.push_back(r.get());
  });
  std::sort(out.begin(), out.end(),
            [](const StoredRecord* a, const StoredRecord* b) { return a->FileLocation() < b->FileLocation(); });
  return out;
}

std::vector<PackageDetails> Copies(const std::vector<const StoredRecord*>& refs, std::size_t n) {
  std::vector<PackageDetails> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(refs[i]->Expand());
  return out;
}

// Calls `fn` with each record of `snap` that `keep` selects, expanded into
// one reused value.
template <class Pred>
void ForEachExpanded(const Snapshot& snap, Pred&& keep, const std::function<void(const PackageDetails&)>& fn) {
  PackageDetails scratch;
  hashindex::ForEach(snap, [&](const RecordPtr& r) {
    if (!keep(*r)) return;
    r->ExpandInto(scratch);
    fn(scratch);
  });
}

class PackageTable final : public model::CacheDb {
 public:
  PackageTable(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::GatewayDb> gatewayDb)
      : cfg_(std::move(cfg)), log_(std::move(log)), gatewayDb_(std::move(gatewayDb)) {}

  gw::Error AddPackageRecord(const PackageDetails& record, const Transaction&) override {
    GW_RETURN_IF_ERROR(Init());
    if (gw::Error err = table_->Put(record); !err.ok()) {
      return gw::Errorf("Failed to save package: %v. Error %v", record, err);
    }
    return gw::Error();
  }

  gw::Error DeletePackageRecord(const PackageDetails& record, const Transaction&) override {
    GW_RETURN_IF_ERROR(Init());
    if (gw::Error err = table_->Remove(record.FileLocation); !err.ok()) {
      return gw::Errorf("Failed to delete package: %v. Error %v", record, err);
    }
    return gw::Error();
  }

  Result<int64_t> StoredBytes() override {
    if (gw::Error err = Init(); !err.ok()) return std::unexpected(err);
    return table_->StoredBytes();
  }

  Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() override {
    return Select([](const StoredRecord& r) { return r.Status() == Word::kBlacklisted; });
  }

  Result<std::vector<PackageDetails>> GetAllHostedPackages() override {
    return Select([](const StoredRecord& r) { return r.Status() == Word::kDownloaded; });
  }

  gw::Error ForEachHostedPackage(const std::function<void(const PackageDetails&)>& fn) override {
    GW_RETURN_IF_ERROR(Init());
    ForEachExpanded(table_->Current(), [](const StoredRecord& r) { return r.Status() == Word::kDownloaded; }, fn);
    return gw::Error();
  }

  Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t limit, Time before) override {
    if (gw::Error err = Init(); !err.ok()) return std::unexpected(err);
    const Snapshot snap = table_->Current();
    const int64_t cutoff = before.UnixSeconds();
    std::vector<const StoredRecord*> kept = Selected(snap, [cutoff](const StoredRecord& r) {
      return !r.Deleted() && r.LastAccessedTimeStampUTC().UnixSeconds() < cutoff;
    });
    std::stable_sort(kept.begin(), kept.end(), [](const StoredRecord* a, const StoredRecord* b) {
      return a->LastAccessedTimeStampUTC() < b->LastAccessedTimeStampUTC();
    });
    std::size_t n = 0;
    if (limit == -1) {
      n = kept.size();
    } else if (limit >= 1) {
      n = std::min(kept.size(), static_cast<std::size_t>(limit));
    }
    return Copies(kept, n);
  }

  Result<PackageDetails> GetPackageRecord(const std::string& fileLocation, const Transaction&) override {
    if (gw::Error err = Init(); !err.ok()) return std::unexpected(err);
    const Snapshot snap = table_->Current();
    const RecordPtr* rec = hashindex::Find(snap, fileLocation);
    if (rec == nullptr) return std::unexpected(gw::Errorf("Package not found in db, file location : %s", fileLocation));
    return (*rec)->Expand();
  }

  Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time expiry) override {
    const int64_t cutoff = expiry.UnixSeconds();
    return Select([cutoff](const StoredRecord& r) {
      return r.Status() == Word::kDownloading && r.DownloadTimeStampUTC().UnixSeconds() < cutoff;
    });
  }

  gw::Error Init() override {
    gw::Error result;
    gw::RunGuarded([&] { std::call_once(initOnce_, [&] { table_ = std::make_unique<Table>(); }); },
                   [&](const std::string& what, const std::string& stack) {
                     if (log_) {
                       log_->Error(kTx, "CacheInitFailed", "in-memory init: crashed with : %v error and trace is : %s",
                                   what, stack);
                     }
                     result = gw::Errorf("Failed to initialize in-memory database with error: %v", what);
                   });
    return result;
  }

  gw::Error ReadFromLocalDB() override {
    log_->Debug(kTx, "================= LOAD LOCAL DB INIT =================");
    MutexLock pass(syncMu_);
    written_.reset();
    if (gw::Error err = Init(); !err.ok()) return gw::Errorf("ReadFromLocalDB: failed with error : %v", err);
    // Each row becomes a stored record as it is read, so the rows are never
    // all held at once.
    std::vector<hashindex::Slot> slots;
    std::vector<std::pair<PackageDetails, gw::Error>> refused;
    std::size_t rows = 0;
    gw::Error read = gatewayDb_->ForEachPackageRecord([&](PackageDetails& p) {
      ++rows;
      if (gw::Error err = Validate(p); !err.ok()) {
        refused.emplace_back(std::move(p), std::move(err));
        return;
      }
      slots.push_back({nullptr, StoredRecord::Make(p), hashindex::Hash(p.FileLocation)});
    });
    if (!read.ok()) return gw::Errorf("Failed to locd packaages from local-db with error %v", read);
    log_->Debug(kTx, "Number of packages found in SQLITE DB is: %v", rows);
    const Table::Loaded loaded = table_->Load(std::move(slots));
    for (const auto& [row, err] : refused) {
      log_->Error(kTx, "FailedTOAddRecord", "Failed to save in-memory packaages with error %v",
                  gw::Errorf("Failed to save package: %v. Error %v", row, err));
    }
    // A table that holds exactly the file's rows is what the file holds: the
    // next pass writes only what changes from here. Otherwise (records kept
    // from before the load, rows refused) it writes the whole table.
    if (loaded.wasEmpty && refused.empty()) written_ = loaded.snapshot;
    log_->Debug(kTx, "================= LOAD LOCAL DB DONE =================");
    return gw::Error();
  }

  gw::Error UpdatePackageRecord(const PackageDetails& record, const Transaction&) override {
    GW_RETURN_IF_ERROR(Init());
    if (gw::Error err = table_->Put(record); !err.ok()) {
      return gw::Errorf("Failed to update package: %v. Error %v", record, err);
    }
    return gw::Error();
  }

  void WriteToLocalDB(const ContextPtr& ctx) override {
    const ContextPtr& waitOn = ctx ? ctx : Context::Background();
    for (;;) {
      // The interval of the record this table was made with; a reload does not change it.
      // At least a second, so that 0 does not make the loop spin.
      const int64_t seconds = std::max<int64_t>(cfg_ ? cfg_->DBSyncTimeInSeconds : 0, kMinSyncPeriodSeconds);
      if (waitOn->WaitFor(std::chrono::seconds(seconds))) return;
      log_->Debug(kTx, "================= MEMORY TO SQLITE SYNC INITIALIZED =================");
      if (gw::Error err = guardedPass(); !err.ok()) {
        log_->Error(kTx, "writeToLocalDBFailed", "Failed to save in-memory packaages to local-db with error %v", err);
      }
      log_->Info(kTx, "================= MEMORY TO SQLITE SYNC DONE =================");
    }
  }

  Result<model::TableCounts> Counts() override {
    if (gw::Error err = Init(); !err.ok()) return std::unexpected(err);
    return table_->Counts();
  }

  gw::Error UpdatePackageRecordWith(const std::string& fileLocation, const std::function<bool(PackageDetails&)>& fn,
                                    const Transaction&) override {
    GW_RETURN_IF_ERROR(Init());
    auto found = table_->Modify(fileLocation, fn);
    if (!found) return found.error();
    if (!*found) return gw::Errorf("Package not found in db, file location : %s", fileLocation);
    return gw::Error();
  }

  gw::Error SyncToLocalDB() override { return guardedPass(); }

  gw::Error ChangePackageRecord(const std::string& fileLocation,
                                const std::function<bool(std::optional<PackageDetails>&)>& fn,
                                const Transaction&) override {
    GW_RETURN_IF_ERROR(Init());
    if (gw::Error err = table_->Change(fileLocation, fn); !err.ok()) {
      return gw::Errorf("Failed to save package: %v. Error %v", fileLocation, err);
    }
    return gw::Error();
  }

  gw::Error ForEachPackage(const std::function<void(const PackageDetails&)>& fn) override {
    GW_RETURN_IF_ERROR(Init());
    ForEachExpanded(table_->Current(), [](const StoredRecord&) { return true; }, fn);
    return gw::Error();
  }

 private:
  template <class Pred>
  Result<std::vector<PackageDetails>> Select(Pred&& keep) {
    if (gw::Error err = Init(); !err.ok()) return std::unexpected(err);
    const Snapshot snap = table_->Current();
    const auto refs = Selected(snap, keep);
    return Copies(refs, refs.size());
  }

  // One synchronisation pass; a crash inside it is logged and counts as a
  // pass without error.
  gw::Error guardedPass() {
    gw::Error result;
    gw::RunGuarded([&] { result = writeToLocalDB(); },
                   [&](const std::string& what, const std::string& stack) {
                     log_->Error(kTx, "FailedToWriteToSQLITE",
                                 "panic in writeToLocalDB, failed with error: %s, stack trace is %s", what, stack);
                   });
    return result;
  }

  // Writes what changed since the last successful pass; the first pass, and
  // the one after a failure, write the whole table. Takes the current version
  // of the table without any lock of the table: writers go on meanwhile.
  gw::Error writeToLocalDB() {
    if (gw::Error err = Init(); !err.ok()) return gw::Errorf("writeToLocalDB: failed with error : %v", err);
    MutexLock pass(syncMu_);
    const Snapshot snap = table_->Current();
    if (!written_) {
      // Expanded one at a time as they are written: a whole rewrite never
      // holds a second, expanded copy of the table.
      const auto refs = Selected(snap, [](const StoredRecord&) { return true; });
      log_->Debug(kTx, "Number of packages written to the SQLITE DB is: %v", refs.size());
      PackageDetails scratch;
      gw::Error err = gatewayDb_->AddAllPackageRecordsFrom(
          refs.size(),
          [&](std::size_t i) -> const PackageDetails& {
            refs[i]->ExpandInto(scratch);
            return scratch;
          },
          Transaction{});
      GW_RETURN_IF_ERROR(err);
      written_ = snap;
      return gw::Error();
    }
    std::vector<PackageDetails> changed;
    std::vector<std::string> removed;
    hashindex::Diff(
        *written_, snap, [&](const RecordPtr& r) { changed.push_back(r->Expand()); },
        [&](std::string_view key) { removed.emplace_back(key); });
    if (changed.empty() && removed.empty()) return gw::Error();
    std::sort(changed.begin(), changed.end(),
              [](const PackageDetails& a, const PackageDetails& b) { return a.FileLocation < b.FileLocation; });
    log_->Debug(kTx, "Number of packages written to the SQLITE DB is: %v changed, %v removed", changed.size(),
                removed.size());
    if (gw::Error err = gatewayDb_->WritePackageChanges(changed, removed); !err.ok()) {
      written_.reset();  // the file's state is unknown: the next pass writes everything
      return err;
    }
    written_ = snap;
    return gw::Error();
  }

  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::GatewayDb> gatewayDb_;
  std::once_flag initOnce_;
  std::unique_ptr<Table> table_;  // set once by Init; read after Init returned
  Mutex syncMu_;                  // one pass (or load) at a time; never taken by the table's readers or writers
  // The version of the table the file holds, as of the last successful pass;
  // empty when unknown.
  std::optional<Snapshot> written_ GUARDED_BY(syncMu_);
};

}  // namespace

std::shared_ptr<model::CacheDb> NewCacheDb(model::ConfigPtr cfg, logger::LogPtr log,
                                           std::shared_ptr<model::GatewayDb> gatewayDb) {
  return std::make_shared<PackageTable>(std::move(cfg), std::move(log), std::move(gatewayDb));
}

}  // namespace gw::store
