// The SQLite store under failing file calls. SQLite does its own file I/O, so
// the faults come from a VFS that wraps the default one and fails the n-th
// write-side call (open, write, truncate, sync, delete) of the process; it is
// registered as the default VFS of this test binary only.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace gw::store {
namespace {

using model::PackageDetails;

// The test arms a shared countdown, and the write-side wrappers ask Fails() before forwarding to
// the real VFS, so at most one call is refused per arming and later ones go through. Opening a
// file pairs the wrapper's handle with the real one, and the method table then routes calls
// through that pair. InstallFaultVfs() has to run before a store opens its file, because a
// connection picks its VFS when it opens.
std::atomic<int64_t> countdown{0};
// Tells a countdown that was used up from one the write never reached; the latter ends the test's
// walk.
std::atomic<int64_t> fired{0};

// With countdown at 3, two calls return false, the third returns true and later ones return false
// again, since 0 means disarmed.
bool Fails() {
  int64_t left = countdown.load();
  while (left > 0) {
    // A failed exchange reloads `left`, so a thread that lost the race retries with the current
    // value and no two threads take the same step.
    if (countdown.compare_exchange_weak(left, left - 1)) {
      if (left != 1) return false;
      ++fired;
      return true;
    }
  }
  return false;
}

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs faultVfs;
sqlite3_io_methods faultMethods;

struct FaultFile {
  // Must stay the first member: SQLite passes a sqlite3_file*, and the casts to FaultFile rely on
  // both having the same address.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int FClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
// Reads, sizes, locks and shared memory pass uncounted, so they never shift which call is the
// n-th.
int FRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return Real(f)->pMethods->xRead(Real(f), p, n, off); }
// The refusal comes before forwarding, so a failed write leaves no partial bytes behind.
int FWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (Fails()) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), p, n, off);
}
int FTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Fails()) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int FSync(sqlite3_file* f, int flags) {
  if (Fails()) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int FLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int FUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int FCheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FFileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int FSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int FDeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int FShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int FShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void FShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int FShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int FFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), off, n, p); }
int FUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

int FOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<FaultFile*>(f);
  // The real handle lives directly behind this struct, in the room reserved through szOsFile; it
  // is not a separate allocation.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  // SQLite calls xClose after a failed open only if pMethods is set, so a refused open must leave
  // it null.
  f->pMethods = nullptr;
  if (Fails()) return SQLITE_CANTOPEN;
  const int rc = realVfs->xOpen(realVfs, name, file->real, flags, outFlags);
  // Tests the pointer, not rc: a real open may fail and still set its methods, and the close
  // SQLite then makes has to reach it.
  if (file->real->pMethods != nullptr) f->pMethods = &faultMethods;
  return rc;
}
int FDelete(sqlite3_vfs*, const char* name, int syncDir) {
  if (Fails()) return SQLITE_IOERR_DELETE;
  return realVfs->xDelete(realVfs, name, syncDir);
}

// Registers the wrapping VFS as the default, once.
void InstallFaultVfs() {
  // The static runs this once. A second run would find the wrapper as the default VFS and make it
  // forward to itself without end.
  static const bool installed = [] {
    realVfs = sqlite3_vfs_find(nullptr);
    // The copy keeps the real VFS's other entries, such as path and time functions, and its
    // private data.
    faultVfs = *realVfs;
    faultVfs.zName = "gw-fault";
    faultVfs.pNext = nullptr;
    // SQLite allocates this many bytes per handle. If FaultFile takes 16 and the real handle 120,
    // it reserves 136 and the real one starts at byte 16.
    faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + realVfs->szOsFile;
    faultVfs.xOpen = FOpen;
    faultVfs.xDelete = FDelete;
    // Version 3 makes SQLite consider the shared-memory and fetch entries; write-ahead mode needs
    // the former.
    faultMethods = sqlite3_io_methods{.iVersion = 3,
                                      .xClose = FClose,
                                      .xRead = FRead,
                                      .xWrite = FWrite,
                                      .xTruncate = FTruncate,
                                      .xSync = FSync,
                                      .xFileSize = FFileSize,
                                      .xLock = FLock,
                                      .xUnlock = FUnlock,
                                      .xCheckReservedLock = FCheckReservedLock,
                                      .xFileControl = FFileControl,
                                      .xSectorSize = FSectorSize,
                                      .xDeviceCharacteristics = FDeviceCharacteristics,
                                      .xShmMap = FShmMap,
                                      .xShmLock = FShmLock,
                                      .xShmBarrier = FShmBarrier,
                                      .xShmUnmap = FShmUnmap,
                                      .xFetch = FFetch,
                                      .xUnfetch = FUnfetch};
    return sqlite3_vfs_register(&faultVfs, 1) == SQLITE_OK;
  }();
  ASSERT_TRUE(installed);
}

// Fixed timestamps keep records comparable with ==, while `name` makes each FileLocation distinct.
PackageDetails Package(const std::string& name, int64_t serves = 0) {
  return PackageDetails{.Checksum = "c0ffee",
                        .HashAlgorithm = "MD5",
                        .RequestedURL = "http://pkg.example/" + name,
                        .FileLocation = "/srv/dl/MD5/c0ffee/" + name,
                        .DownloadTimeStampUTC = Time::Date(2026, 3, 1, 12, 0, 0),
                        .LastAccessedTimeStampUTC = Time::Date(2026, 3, 1, 12, 0, 7),
                        .Status = "Downloaded",
                        .ServeCount = serves,
                        .DownloadPath = "/srv/dl"};
}

// Every failing write-side call of one snapshot write, in turn (until a write
// makes fewer calls than the countdown): the write fails or succeeds whole,
// a success is what the file holds, and the next write, on the same store
// and after a restart, succeeds.
TEST(SqliteStoreIoFaults, EveryFailingCallOfOneSnapshotWriteKeepsAWholeSnapshot) {
  InstallFaultVfs();
  const gw::testing::TempDir tmp("dal-io");
  const std::filesystem::path& dir = tmp.Path();
  const std::string path = (dir / "gateway_db.db").string();
  auto [log, err] = logger::Update(logger::Config{.Name = "gw_dal_io_fault_test",
                                                  .LogLevel = logger::LogLevel::ERROR,
                                                  .Destination = logger::Destination::DISCARD});
  ASSERT_TRUE(err.ok());
  std::vector<PackageDetails> before, after;
  for (int i = 0; i < 300; ++i) before.push_back(Package("p" + std::to_string(i) + ".bin"));
  std::vector<PackageDetails> changed;
  std::vector<std::string> removed;
  // By remainder, 100 records are removed, 100 get a new ServeCount and 100 stay. With the 50 new
  // ones, `changed` holds 150 and `after` 250.
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      removed.push_back(before[i].FileLocation);
      continue;
    }
    PackageDetails p = before[i];
    if (i % 3 == 1) {
      p.ServeCount = i;
      changed.push_back(p);
    }
    after.push_back(p);
  }
  for (int i = 0; i < 50; ++i) {
    changed.push_back(Package("new" + std::to_string(i) + ".bin", 1));
    after.push_back(changed.back());
  }
  auto sorted = [](std::vector<PackageDetails> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.FileLocation < b.FileLocation; });
    return v;
  };
  after = sorted(after);
  before = sorted(before);
  // A failed read yields no rows, which matches neither the 300 of `before` nor the 250 of
  // `after`, so it cannot pass unnoticed.
  auto rows = [&](model::GatewayDb& db) {
    auto got = db.GetAllPackageRecords({});
    return got ? sorted(*got) : std::vector<PackageDetails>{};
  };

  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    ASSERT_LT(n, 2000) << "the walk does not end";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      auto store = NewGatewayDb(nullptr, log, path);
      ASSERT_TRUE(store->Init().ok());
      ASSERT_TRUE(store->AddAllPackageRecords(before, {}).ok());

      fired = 0;
      // Armed only now, so the calls made by Init and the first snapshot are not counted.
      countdown = n;
      gw::Error write = store->WritePackageChanges(changed, removed);
      // Disarms a countdown the write did not use up, which would otherwise hit the checks below.
      countdown = 0;
      const bool hit = fired != 0;

      auto seen = rows(*store);
      if (write.ok()) {
        EXPECT_EQ(seen, after);
      } else {
        // An error may be reported before or after the change took hold, so either whole snapshot
        // is accepted, but no mixture.
        EXPECT_TRUE(seen == before || seen == after) << write.Text();
      }
      // The same write again, on the same store.
      EXPECT_TRUE(store->WritePackageChanges(changed, removed).ok());
      // Must hold even if the first attempt took effect: repeating the same removals and changes
      // leaves the same rows.
      EXPECT_EQ(rows(*store), after);
      if (!hit) break;
    }
    // The first store is destroyed by now, so these rows come from the file and not from its
    // memory.
    auto restarted = NewGatewayDb(nullptr, log, path);
    ASSERT_TRUE(restarted->Init().ok());
    EXPECT_EQ(rows(*restarted), after);
  }
  // At least three calls were really refused; with the wrapper not in use, the walk would stop at
  // n = 1.
  EXPECT_GT(n, 3);
}

}  // namespace
}  // namespace gw::store
