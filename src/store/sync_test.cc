/*
 * Checks that the in-memory package table and its local database stay in step: loading rows at
 * start, writing the whole table, writing changes alone, and the background loop that repeats the
 * passes. Tests on the fixture use a real database file in a temporary folder, so they compare
 * what was stored. The others use a fake store whose counters tell whole writes from writes of
 * changes and whose switches make writes fail or crash. Most passes are run directly through
 * SyncToLocalDB; the loop runs on its own thread where timing, logging or recovery is the subject.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store/package_table.h"
#include "testing/store_support.h"
#include "testing/temp_dir.h"
#include "store/sqlite_store.h"

namespace gw::store {
namespace {

using model::PackageDetails;
using testing::Package;

// An interval of 0 does not make the loop run without a pause;
// ZeroIntervalWaitsASecondBetweenPasses checks that.
model::ConfigPtr ConfigWithInterval(int64_t seconds) {
  auto cfg = std::make_shared<model::Config>();
  cfg->DBSyncTimeInSeconds = seconds;
  cfg->DownloadPath = "/srv/dl";
  return cfg;
}

// Runs WriteToLocalDB on a thread until the test ends.
class SyncLoop {
 public:
  // The thread uses the table by reference, so the table must outlive this object. The tests
  // declare it before the loop for that reason.
  explicit SyncLoop(model::CacheDb& db) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&db, ctx] { db.WriteToLocalDB(ctx); });
  }
  // Cancelling has to come before the join, which would otherwise wait for a loop that nobody has
  // told to end.
  ~SyncLoop() {
    cancel_();
    thread_.join();
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

// Tries up to 500 times with 10 ms between, about five seconds plus the time the calls take, then
// once more after the last sleep. That leaves room for several passes of a loop that pauses about
// a second.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Gives each test its own database file and a logger whose lines can be searched afterwards.
class SyncWithFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, lines] = testing::CapturingLogger("gw_cache_sync");
    log_ = log;
    lines_ = lines;
    store_ = store::NewGatewayDb(ConfigWithInterval(0), log_, (dir_ / "gateway_db.db").string());
    ASSERT_TRUE(store_->Init().ok());
  }

  // Members are built in this order and destroyed in reverse: dir_ needs tmp_ to exist, and the
  // fixture lets go of its store before the temporary folder goes.
  gw::testing::TempDir tmp_{"cache-sync"};
  const std::filesystem::path dir_ = tmp_.Path();
  logger::LogPtr log_;
  std::shared_ptr<testing::CaptureWriter> lines_;
  std::shared_ptr<model::GatewayDb> store_;
};

TEST_F(SyncWithFileTest, ReadLoadsTheSnapshotAndSkipsRowsTheTableRefuses) {
  // The empty download folder is what makes the table refuse this row; the database itself accepts
  // it.
  PackageDetails noFolder = Package("/dl/nofolder");
  noFolder.DownloadPath.clear();
  ASSERT_TRUE(store_->AddAllPackageRecords(
      {Package("/dl/a"), Package("/dl/b", model::kBlacklisted), noFolder, Package("/dl/c", model::kDownloading)},
      {}).ok());
  // The table holds two records before the load: one the file lacks, which must survive, and an
  // older "/dl/a" with a serve count of 9, which the file's row must replace.
  auto db = NewCacheDb(ConfigWithInterval(0), log_, store_);
  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/memory-only"), {}).ok());
  PackageDetails stale = Package("/dl/a");
  stale.ServeCount = 9;
  ASSERT_TRUE(db->AddPackageRecord(stale, {}).ok());

  ASSERT_TRUE(db->ReadFromLocalDB().ok());
  EXPECT_TRUE(lines_->Has("================= LOAD LOCAL DB INIT ================="));
  // The count is of rows read, so it includes the refused one. That refusal is logged and does not
  // make the load fail.
  EXPECT_TRUE(lines_->Has("Number of packages found in SQLITE DB is: 4\n"));
  EXPECT_TRUE(lines_->Has("FailedTOAddRecord Failed to save in-memory packaages with error Failed to save package: "));
  EXPECT_TRUE(lines_->Has("================= LOAD LOCAL DB DONE ================="));
  EXPECT_EQ(db->GetPackageRecord("/dl/a", {})->ServeCount, 0);  // the file's row replaced it
  EXPECT_TRUE(db->GetPackageRecord("/dl/memory-only", {}).has_value());
  EXPECT_TRUE(db->GetPackageRecord("/dl/c", {}).has_value());
  EXPECT_FALSE(db->GetPackageRecord("/dl/nofolder", {}).has_value());
}

TEST_F(SyncWithFileTest, LoopWritesWholeTableIncludingDeletedRecords) {
  auto db = NewCacheDb(ConfigWithInterval(0), log_, store_);
  PackageDetails gone = Package("/dl/gone", model::kDoesNotExists);
  gone.Deleted = true;
  for (const PackageDetails& p : {Package("/dl/a"), Package("/dl/b", model::kBlacklisted), gone}) {
    ASSERT_TRUE(db->AddPackageRecord(p, {}).ok());
  }
  {
    SyncLoop loop(*db);
    // The fourth record is added only after the first three are in the file. Added sooner, it
    // could go out with the first whole write, and the line about 1 changed record would not
    // appear.
    ASSERT_TRUE(Eventually([&] { return store_->GetAllPackageRecords({})->size() == 3; }));
    PackageDetails later = Package("/dl/later");
    ASSERT_TRUE(db->AddPackageRecord(later, {}).ok());
    ASSERT_TRUE(Eventually([&] { return store_->GetAllPackageRecords({})->size() == 4; }));
  }
  // The loop has been joined here, so no pass is still running while the rows and the log are
  // checked.
  auto rows = *store_->GetAllPackageRecords({});
  ASSERT_EQ(rows.size(), 4u);
  // The deleted record is third both by order of adding and by file location.
  EXPECT_EQ(rows[2], gone);
  EXPECT_TRUE(lines_->Has("================= MEMORY TO SQLITE SYNC INITIALIZED ================="));
  EXPECT_TRUE(lines_->Has("Number of packages written to the SQLITE DB is: 3\n"));
  EXPECT_TRUE(lines_->Has("Number of packages written to the SQLITE DB is: 1 changed, 0 removed\n"));
  EXPECT_TRUE(lines_->Has("INFO   ================= MEMORY TO SQLITE SYNC DONE ================="));
}

// Records of every shape (each status word and unknown status texts, empty
// and long texts, extreme numbers) written by one table and loaded by the
// next process's: the file holds them as given, the loaded table returns them
// as given (headers for a resumed download included), and the statistics
// reply of the agent is byte for byte the one of the records themselves.
TEST_F(SyncWithFileTest, RecordsOfEveryShapeComeBackExactlyAfterARestart) {
  const std::vector<PackageDetails> records = testing::RecordsOfEveryShape();
  auto first = NewCacheDb(ConfigWithInterval(0), log_, store_);
  for (const PackageDetails& p : records) ASSERT_TRUE(first->AddPackageRecord(p, {}).ok());
  ASSERT_TRUE(first->SyncToLocalDB().ok());
  EXPECT_EQ(*store_->GetAllPackageRecords({}), records);

  // A second store on the same file, with a new table above it, stands for the restarted process;
  // nothing is carried over in memory.
  auto reopened = store::NewGatewayDb(ConfigWithInterval(0), log_, (dir_ / "gateway_db.db").string());
  ASSERT_TRUE(reopened->Init().ok());
  auto next = NewCacheDb(ConfigWithInterval(0), log_, reopened);
  ASSERT_TRUE(next->ReadFromLocalDB().ok());
  // The expected reply is built from the given records in their given order, so the comparison
  // also covers the order of the table's lists.
  model::Statistics want, got;
  std::vector<PackageDetails> downloading;
  for (const PackageDetails& p : records) {
    auto back = next->GetPackageRecord(p.FileLocation, {});
    ASSERT_TRUE(back.has_value()) << p.FileLocation;
    EXPECT_EQ(*back, p);
    if (p.Status == model::kDownloaded) want.HostedPackages.push_back(p);
    if (p.Status == model::kBlacklisted) want.BlacklistedPackages.push_back(p);
    if (p.Status == model::kDownloading) downloading.push_back(p);
  }
  got.HostedPackages = *next->GetAllHostedPackages();
  got.BlacklistedPackages = *next->GetAllBlacklistedPackages();
  EXPECT_EQ(model::ToJSON(got), model::ToJSON(want));
  // The cutoff lies far in the future, so age keeps no downloading record out of the result.
  auto resumed = next->GetStaleDownloadingPackages(Time::Unix(INT64_MAX / 4));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(*resumed, downloading);
}

// After each pass of changes only, the file holds exactly the table, as a
// whole rewrite would leave it.
TEST_F(SyncWithFileTest, PassesOfChangesLeaveTheFileAsAWholeRewrite) {
  auto db = NewCacheDb(ConfigWithInterval(0), log_, store_);
  // Loading the still empty file makes it the table's last written version, so the first pass
  // below can write changes too instead of the whole table.
  ASSERT_TRUE(db->ReadFromLocalDB().ok());
  // Keys run from p0 to p399 but only p0 to p299 are added at first, so later steps also meet
  // absent records: 725 gives "/dl/p325".
  auto key = [](unsigned i) { return "/dl/p" + std::to_string(i % 400); };
  for (unsigned i = 0; i < 300; ++i) ASSERT_TRUE(db->AddPackageRecord(Package(key(i)), {}).ok());
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  // The fixed seed gives the same steps in each run, so a failing round can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 10; ++i) {
      const std::string k = key(rng());
      switch (rng() % 4) {
        // The result is ignored because the key drawn may have no record.
        case 0: (void)db->DeletePackageRecord(Package(k), {}); break;
        case 1: ASSERT_TRUE(db->AddPackageRecord(Package(k), {}).ok()); break;
        default: {
          PackageDetails p = Package(k);
          // Steps stay below 10, so each round and step gives its own number, such as 307 for
          // round 3, step 7, and an outdated row shows up as a difference.
          p.ServeCount = round * 100 + i;
          p.Headers = std::string(static_cast<std::size_t>(rng() % 600), 'h');
          ASSERT_TRUE(db->UpdatePackageRecord(p, {}).ok());
        }
      }
    }
    ASSERT_TRUE(db->SyncToLocalDB().ok());
    auto rows = *store_->GetAllPackageRecords({});
    // The comparison is by position, so the file's rows are first put in order of file location,
    // the order expected of the table's list.
    std::sort(rows.begin(), rows.end(),
              [](const PackageDetails& a, const PackageDetails& b) { return a.FileLocation < b.FileLocation; });
    ASSERT_EQ(rows, *db->GetAllHostedPackages()) << "round " << round;
  }
}

// No change, no write; a change writes the change only; after a failed pass,
// or a load from the file, the next pass writes the whole table.
TEST(SyncLoop, OnlyChangesAreWrittenUntilAPassFails) {
  auto store = std::make_shared<testing::FakeGatewayDb>();
  auto db = NewCacheDb(ConfigWithInterval(0), testing::CapturingLogger("gw_cache_sync_changes").first, store);
  for (const char* k : {"/dl/a", "/dl/b"}) ASSERT_TRUE(db->AddPackageRecord(Package(k), {}).ok());
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  // Two passes made one write: the first wrote the whole table, as nothing had been written
  // before, and the second found no change.
  EXPECT_EQ(store->writes.load(), 1);
  EXPECT_EQ(store->changeWrites.load(), 0);

  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/c"), {}).ok());
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  EXPECT_EQ(store->changeWrites.load(), 1);

  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/d"), {}).ok());
  store->failWrites = true;
  EXPECT_FALSE(db->SyncToLocalDB().ok());
  store->failWrites = false;
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  // The count stays at 1 because the pass after the failure wrote all four records as a whole, not
  // "/dl/d" alone.
  EXPECT_EQ(store->changeWrites.load(), 1);
  EXPECT_EQ(store->Written().size(), 4u);

  ASSERT_TRUE(db->ReadFromLocalDB().ok());
  // The count is taken after the load, so the check below sees just the one pass that follows.
  const int whole = store->writes.load();
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  EXPECT_EQ(store->writes.load(), whole + 1);
  EXPECT_EQ(store->changeWrites.load(), 1);
}

// A first load into an empty table leaves the file as the table's last
// written version: the next pass writes only what changed since (nothing, a
// change); a load that refused a row, or merged into records already held,
// leaves the next pass to write the whole table.
TEST(SyncLoop, AFirstLoadIsTheWrittenVersionUnlessTheTableDiffersFromTheFile) {
  PackageDetails noFolder = Package("/dl/nofolder");
  noFolder.DownloadPath.clear();
  const struct {
    const char* name;
    bool refusedRow;
    bool heldBefore;
    int wholeWrites;  // by the two passes after the load
  } cases[] = {{"clean", false, false, 0}, {"refused row", true, false, 1}, {"records held before", false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testing::FakeGatewayDb>();
    std::vector<PackageDetails> rows{Package("/dl/a"), Package("/dl/b")};
    if (c.refusedRow) rows.push_back(noFolder);
    store->SetRows(rows);
    auto db = NewCacheDb(ConfigWithInterval(0), testing::CapturingLogger("gw_cache_sync_load").first, store);
    if (c.heldBefore) {
      ASSERT_TRUE(db->AddPackageRecord(Package("/dl/held"), {}).ok());
    }
    ASSERT_TRUE(db->ReadFromLocalDB().ok());
    ASSERT_TRUE(db->SyncToLocalDB().ok());
    // This change comes after the first pass, so in each case the second pass has exactly one
    // record to write.
    PackageDetails served = Package("/dl/a");
    served.ServeCount = 7;
    ASSERT_TRUE(db->UpdatePackageRecord(served, {}).ok());
    ASSERT_TRUE(db->SyncToLocalDB().ok());
    // The counter of writes includes the writes of changes, so the difference is the whole ones.
    // The clean case makes 1 - 1 = 0, the other two 2 - 1 = 1.
    EXPECT_EQ(store->writes.load() - store->changeWrites.load(), c.wholeWrites);
    EXPECT_EQ(store->changeWrites.load(), 1);
    // The held record is merged with the two rows read, giving 3. A refused row is gone after the
    // whole write, leaving 2.
    const std::size_t kept = c.heldBefore ? 3u : 2u;
    auto written = store->Written();
    ASSERT_EQ(written.size(), kept);
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const PackageDetails& p) { return p.ServeCount == 7; }),
              1);
  }
}

TEST(SyncLoop, FailedAndCrashedPassesAreLoggedAndTheLoopGoesOn) {
  auto [log, lines] = testing::CapturingLogger("gw_cache_sync_faults");
  auto store = std::make_shared<testing::FakeGatewayDb>();
  auto db = NewCacheDb(ConfigWithInterval(0), log, store);
  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/a"), {}).ok());
  {
    // Set before the loop starts, so that its first pass already meets the failure.
    store->failWrites = true;
    SyncLoop loop(*db);
    ASSERT_TRUE(Eventually([&] {
      return lines->Has("writeToLocalDBFailed Failed to save in-memory packaages to local-db with error injected write failure");
    }));
    store->failWrites = false;
    store->crashWrites = true;
    ASSERT_TRUE(Eventually([&] {
      return lines->Has("FailedToWriteToSQLITE panic in writeToLocalDB, failed with error: injected crash, stack trace is ");
    }));
    store->crashWrites = false;
    // The record was never written while the faults lasted, so a later pass must still see it as
    // unwritten for the count to rise.
    ASSERT_TRUE(Eventually([&] { return store->writes > 0; }));
  }
  EXPECT_EQ(store->Written().size(), 1u);
}

TEST(SyncLoop, ZeroIntervalWaitsASecondBetweenPasses) {
  auto store = std::make_shared<testing::FakeGatewayDb>();
  auto db = NewCacheDb(ConfigWithInterval(0), testing::CapturingLogger("gw_cache_sync_floor").first, store);
  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/a"), {}).ok());
  {
    SyncLoop loop(*db);
    // 300 ms is well under the second the loop should wait, so a write seen by then means that it
    // did not pause first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(store->writes, 0) << "the loop ran a pass without its pause";
  }
}

TEST(SyncLoop, CancellationEndsTheSleepAndSyncWritesAtOnce) {
  auto store = std::make_shared<testing::FakeGatewayDb>();
  // With an hour between passes, the loop's destructor returns soon only if cancelling wakes the
  // sleeping thread.
  auto db = NewCacheDb(ConfigWithInterval(3600), testing::CapturingLogger("gw_cache_sync_cancel").first, store);
  ASSERT_TRUE(db->AddPackageRecord(Package("/dl/a"), {}).ok());
  const auto start = std::chrono::steady_clock::now();
  { SyncLoop loop(*db); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(store->writes, 0);  // the first pass waits one interval
  // A direct call does not wait for the interval, and it finds the record still unwritten.
  ASSERT_TRUE(db->SyncToLocalDB().ok());
  EXPECT_EQ(store->Written().size(), 1u);
}

}  // namespace
}  // namespace gw::store
