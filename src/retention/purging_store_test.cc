// Purging over the real package table and real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "store/package_table.h"
#include "retention/purging.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

namespace fs = std::filesystem;
using model::PackageDetails;

constexpr int64_t kMB = 1048576;

// Fixture whose table, files and clock are the real ones, so a purge has to leave record and disk
// in agreement; each test gets a fresh folder and table.
class PurgingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    cfg_->DownloadPath = root_.string();
    // Both tests choose their sizes and ages around these two limits: 100 MB in total and 40 days
    // since the last access.
    cfg_->MaxAllowedSizeInMBInt = 100;
    cfg_->OldDownloadsToKeepInDaysInt = 40;
    log_ = gw::testing::CapturingLogger("purging-store-test", out_);
    db_ = store::NewCacheDb(cfg_, log_, nullptr);
    ASSERT_TRUE(db_->Init().ok());
  }

  // Puts the file on disk before its record is added, at a path of the form MD5/checksum/name,
  // since the purge removes files of that layout only.
  PackageDetails Stored(const std::string& name, int64_t bytes, Time access, std::string_view status) {
    PackageDetails p;
    p.Checksum = gw::testing::HexChecksum(name);
    p.HashAlgorithm = "MD5";
    p.FileLocation = (root_ / "MD5" / p.Checksum / name).string();
    p.LastAccessedTimeStampUTC = access;
    p.DownloadTimeStampUTC = access;
    p.Status = std::string(status);
    p.FileSizeInBytes = bytes;
    // A blacklisted package counts as deleted from the start although its file exists, which keeps
    // it out of both purges.
    p.Deleted = status == model::kBlacklisted;
    p.DownloadPath = root_.string();
    fs::create_directories(fs::path(p.FileLocation).parent_path());
    std::ofstream(p.FileLocation).put('x');
    // The stream above is a temporary, closed by now; growing its one-byte file sets the size
    // without writing 90 MB of data.
    fs::resize_file(p.FileLocation, static_cast<uintmax_t>(bytes));
    EXPECT_TRUE(db_->AddPackageRecord(p, {}).ok());
    return p;
  }
  // Asks the table again because `p` is a copy from before the purge and keeps its old status.
  std::string StatusOf(const PackageDetails& p) { return db_->GetPackageRecord(p.FileLocation, {})->Status; }

  gw::testing::TempDir tmp_{"purging-store"};
  fs::path root_;
  std::shared_ptr<model::Config> cfg_ = std::make_shared<model::Config>();
  std::shared_ptr<gw::testing::CaptureWriter> out_ = std::make_shared<gw::testing::CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<model::CacheDb> db_;
};

// The total starts at 20 + 20 + 90 = 130 MB; removing a leaves 110, still over 100, and removing b
// leaves 90, so c stays.
TEST_F(PurgingStoreTest, BySizeLeastRecentlyAccessedFirst) {
  auto a = Stored("a", 20 * kMB, Time::Date(2024, 5, 1, 9), model::kDownloaded);
  auto b = Stored("b", 20 * kMB, Time::Date(2024, 5, 1, 10), model::kDownloaded);
  auto c = Stored("c", 90 * kMB, Time::Date(2024, 5, 1, 11), model::kDownloaded);
  // Its access time is the oldest of all, so it would go first if blacklisted packages were
  // candidates.
  auto bl = Stored("bl", 1, Time::Date(2000, 1, 1), model::kBlacklisted);
  NewPurging(cfg_, log_, db_, gw::NewRealEnv())->ForceCleanUp();
  EXPECT_EQ(StatusOf(a), model::kDoesNotExists);
  EXPECT_EQ(StatusOf(b), model::kDoesNotExists);
  EXPECT_EQ(StatusOf(c), model::kDownloaded);
  EXPECT_EQ(StatusOf(bl), model::kBlacklisted);
  EXPECT_FALSE(fs::exists(a.FileLocation));
  EXPECT_TRUE(fs::exists(c.FileLocation));
  EXPECT_TRUE(fs::exists(bl.FileLocation));
  EXPECT_EQ(out_->Matching("download folder size is: 90 MaxAllowed size is 100 , nothing to do for now").size(), 1u);
}

TEST_F(PurgingStoreTest, ByAge) {
  // The purge reads the real clock, so ages are counted back from now; 41 and 39 days leave a full
  // day on either side of the limit.
  const Time now = Time::Now();
  auto old = Stored("old", 10, now.Add(-std::chrono::hours(24 * 41)), model::kDownloaded);
  auto young = Stored("young", 10, now.Add(-std::chrono::hours(24 * 39)), model::kDownloaded);
  auto bl = Stored("bl", 10, now.Add(-std::chrono::hours(24 * 400)), model::kBlacklisted);
  ASSERT_TRUE(NewPurging(cfg_, log_, db_, gw::NewRealEnv())->CleanUp().ok());
  auto rec = db_->GetPackageRecord(old.FileLocation, {});
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(rec->Status, model::kDoesNotExists);
  EXPECT_FALSE(fs::exists(old.FileLocation));
  EXPECT_EQ(StatusOf(young), model::kDownloaded);
  EXPECT_EQ(StatusOf(bl), model::kBlacklisted);
  EXPECT_TRUE(fs::exists(bl.FileLocation));
}

}  // namespace
}  // namespace gw::retention
