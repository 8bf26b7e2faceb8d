#include "retention/purging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/fakes.h"
#include "testing/fake_env.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

namespace fs = std::filesystem;
using gw::testing::CaptureWriter;
using gw::testing::FakeCacheDb;
using model::PackageDetails;

constexpr int64_t kMB = 1048576;

class PurgingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    cfg_.DownloadPath = root_.string();
    cfg_.MaxAllowedSizeInMBInt = 100;
    cfg_.OldDownloadsToKeepInDaysInt = 40;
    log_ = gw::testing::CapturingLogger("purging-test", out_);
  }
  std::shared_ptr<model::PurgingDal> Make() {
    return NewPurging(std::make_shared<model::Config>(cfg_), log_, db_, env_, registry_);
  }
  // A stored package of `bytes` last accessed at `access`.
  PackageDetails Stored(const std::string& name, int64_t bytes, Time access, bool deleted = false) {
    PackageDetails p;
    p.Checksum = gw::testing::HexChecksum(name);
    p.HashAlgorithm = "MD5";
    p.FileLocation = (root_ / "MD5" / p.Checksum / name).string();
    p.Filename = name;
    p.FileSizeInBytes = bytes;
    p.LastAccessedTimeStampUTC = access;
    p.DownloadTimeStampUTC = access;
    p.Status = deleted ? std::string(model::kBlacklisted) : std::string(model::kDownloaded);
    p.Deleted = deleted;
    p.DownloadPath = root_.string();
    fs::create_directories(fs::path(p.FileLocation).parent_path());
    std::ofstream(p.FileLocation, std::ios::binary).put('x');
    fs::resize_file(p.FileLocation, static_cast<uintmax_t>(bytes));  // sparse: only the size matters
    db_->Set(p);
    return p;
  }
  bool Purged(const PackageDetails& p) {
    auto r = db_->Find(p.FileLocation);
    return r && r->Deleted && r->Status == model::kDoesNotExists && !fs::exists(p.FileLocation);
  }

  gw::testing::TempDir tmp_{"purging"};
  fs::path root_;
  model::Config cfg_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<FakeCacheDb> db_ = std::make_shared<FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = std::make_shared<gw::testing::FakeEnv>();
  std::shared_ptr<gw::testing::FakeDownloadingCache> registry_ = std::make_shared<gw::testing::FakeDownloadingCache>();
};

TEST_F(PurgingTest, ForceCleanUpRemovesLeastRecentlyAccessedUntilWithinLimit) {
  // 130 MB: A (09:00, 20 MB), B (10:00, 20 MB), C (11:00, 90 MB), limit 100.
  auto a = Stored("a", 20 * kMB, Time::Date(2024, 1, 1, 9));
  auto b = Stored("b", 20 * kMB, Time::Date(2024, 1, 1, 10));
  auto c = Stored("c", 90 * kMB, Time::Date(2024, 1, 1, 11));
  Make()->ForceCleanUp();
  EXPECT_TRUE(Purged(a));
  EXPECT_TRUE(Purged(b));
  EXPECT_FALSE(Purged(c));
  EXPECT_TRUE(fs::exists(c.FileLocation));
  // The package folders above the files stay.
  EXPECT_TRUE(fs::exists(fs::path(a.FileLocation).parent_path()));
  auto nothing = out_->Matching("download folder size is: 90 MaxAllowed size is 100 , nothing to do for now");
  EXPECT_EQ(nothing.size(), 1u);
  EXPECT_EQ(out_->Matching("deleting package from gateway server [{").size(), 2u);
  EXPECT_EQ(out_->Matching("File deleted saved at location: " + a.FileLocation).size(), 1u);
}

TEST_F(PurgingTest, ForceCleanUpSizeIsRoundedDown) {
  // 100.9 MB counts as 100: nothing is removed.
  auto a = Stored("a", 100 * kMB + 900 * 1024, Time::Date(2024, 1, 1, 9));
  Make()->ForceCleanUp();
  EXPECT_FALSE(Purged(a));
  EXPECT_EQ(out_->Matching("download folder size is: 100 MaxAllowed size is 100 , nothing to do for now").size(), 1u);
}

TEST_F(PurgingTest, ForceCleanUpFailures) {
  Stored("a", 2 * kMB, Time::Date(2024, 1, 1, 9));
  cfg_.MaxAllowedSizeInMBInt = 1;

  // Size measurement fails: logged, nothing removed. The folder is never
  // walked: the table's running total measures it.
  env_->dirSizeInMB = [](const std::string&) -> Result<int64_t> { throw std::runtime_error("walked the folder"); };
  db_->storedBytes = []() -> Result<int64_t> { return std::unexpected(gw::Error::New("walk failed")); };
  Make()->ForceCleanUp();
  EXPECT_EQ(out_->Matching("ERROR  DownloadDirSizeInMBFailed failed to determine the size of download folder : " +
                           root_.string() + " with error walk failed")
                .size(),
            1u);
  db_->storedBytes = nullptr;

  // Table lookup fails.
  db_->failGetOld = gw::Error::New("scan failed");
  Make()->ForceCleanUp();
  EXPECT_EQ(out_->Matching("FailedToRetrievePackage failed to get first most old package from DB with error: scan "
                           "failed")
                .size(),
            1u);
  db_->failGetOld = gw::Error();

  // Removal fails: one error line and the loop stops (no endless retry).
  env_->removeEntry = [](const std::string&) { return gw::Error::New("busy"); };
  Make()->ForceCleanUp();
  EXPECT_EQ(out_->Matching("FailedToDeleteFile failed to delete filepackage with error failed to delete "
                           "filepackage: {")
                .size(),
            1u);
  env_->removeEntry = nullptr;

  // A throwing step is caught and logged.
  db_->storedBytes = []() -> Result<int64_t> { throw std::runtime_error("boom"); };
  Make()->ForceCleanUp();
  EXPECT_EQ(out_->Matching("ForceCleanupFailed panic in ForceCleanUp(),Error: boom, stack trace is").size(), 1u);
}

TEST_F(PurgingTest, ForceCleanUpStopsWhenNothingIsLeft) {
  // Over the limit with only a blacklisted (deleted) record: stops silently.
  auto bl = Stored("bl", 3 * kMB, Time::Date(2020, 1, 1), /*deleted=*/true);
  cfg_.MaxAllowedSizeInMBInt = 1;
  Make()->ForceCleanUp();
  EXPECT_TRUE(fs::exists(bl.FileLocation));
  EXPECT_EQ(db_->Find(bl.FileLocation)->Status, model::kBlacklisted);
}

TEST_F(PurgingTest, CleanUpByAge) {
  const Time now = Time::Now();
  auto old = Stored("old", 10, now.Add(-std::chrono::hours(24 * 41)));
  auto young = Stored("young", 10, now.Add(-std::chrono::hours(24 * 39)));
  auto bl = Stored("bl", 10, now.Add(-std::chrono::hours(24 * 400)), /*deleted=*/true);
  ASSERT_TRUE(Make()->CleanUp().ok());
  EXPECT_TRUE(Purged(old));
  EXPECT_FALSE(Purged(young));
  EXPECT_TRUE(fs::exists(bl.FileLocation));
  // Only the marks change; the access time is kept.
  EXPECT_EQ(db_->Find(old.FileLocation)->LastAccessedTimeStampUTC, old.LastAccessedTimeStampUTC);
}

TEST_F(PurgingTest, CleanUpAgeZeroAndErrors) {
  cfg_.OldDownloadsToKeepInDaysInt = 0;
  auto a = Stored("a", 10, Time::Now().Add(-std::chrono::seconds(5)));
  // A record whose file is already gone is marked without an error; a failing
  // removal is logged and the loop goes on.
  auto gone = Stored("gone", 10, Time::Now().Add(-std::chrono::seconds(9)));
  fs::remove(gone.FileLocation);
  auto stuck = Stored("stuck", 10, Time::Now().Add(-std::chrono::seconds(7)));
  env_->removeEntry = [&](const std::string& p) {
    return p == stuck.FileLocation ? gw::Error::New("busy") : gw::NewRealEnv()->DeleteFile(p);
  };
  ASSERT_TRUE(Make()->CleanUp().ok());
  EXPECT_TRUE(Purged(a));
  EXPECT_TRUE(Purged(gone));
  EXPECT_EQ(db_->Find(stuck.FileLocation)->Status, model::kDownloaded);
  EXPECT_EQ(out_->Matching("FailedToDeleteFile").size(), 1u);

  db_->failGetOld = gw::Error::New("scan failed");
  gw::Error err = Make()->CleanUp();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "failed to get all old packages from DB with error: scan failed");
}

TEST_F(PurgingTest, DeletePackageUpdateFailure) {
  auto a = Stored("a", 10, Time::Date(2024, 1, 1));
  db_->failWrite = gw::Error::New("full");
  PackageDetails copy = a;
  gw::Error err = Make()->DeletePackage(copy);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("failed to update filepackage: {", 0), 0u);
  // The file is gone, the record in the table unchanged, the caller's copy marked.
  EXPECT_FALSE(fs::exists(a.FileLocation));
  EXPECT_EQ(db_->Find(a.FileLocation)->Status, model::kDownloaded);
  EXPECT_EQ(copy.Status, model::kDoesNotExists);
}

TEST_F(PurgingTest, DownloadDirSizeInMB) {
  Stored("a", 3000000, Time::Date(2024, 1, 1));
  EXPECT_EQ(Make()->DownloadDirSizeInMB().value(), 2);
  cfg_.DownloadPath = (root_ / "missing").string();
  EXPECT_FALSE(Make()->DownloadDirSizeInMB().has_value());
}

// Neither purge takes a package a download is working on (its record says
// "Downloading", or its address is registered in flight): the size purge
// passes over them to the next least recently used package.
TEST_F(PurgingTest, PurgesSkipPackagesADownloadWorksOn) {
  auto downloading = Stored("downloading", 60 * kMB, Time::Date(2024, 1, 1, 8));
  downloading.Status = std::string(model::kDownloading);
  db_->Set(downloading);
  auto registered = Stored("registered", 60 * kMB, Time::Date(2024, 1, 1, 9));
  registered.RequestedURL = "http://127.0.0.1/registered";
  db_->Set(registered);
  ASSERT_TRUE(registry_->AddEntry(registered.Checksum, registered.RequestedURL).ok());
  auto idle = Stored("idle", 60 * kMB, Time::Date(2024, 1, 1, 10));

  Make()->ForceCleanUp();
  EXPECT_FALSE(Purged(downloading));
  EXPECT_FALSE(Purged(registered));
  EXPECT_TRUE(Purged(idle));

  cfg_.OldDownloadsToKeepInDaysInt = 0;
  ASSERT_TRUE(Make()->CleanUp().ok());
  EXPECT_FALSE(Purged(downloading));
  EXPECT_FALSE(Purged(registered));
}

// Making room for a new package: least recently used first, passing over
// packages in flight, pinned ones and those served this second; it stops as
// soon as the new package fits and says when it cannot make room.
TEST_F(PurgingTest, MakeRoomRemovesLeastRecentlyUsedUntilItFits) {
  env_->now = [] { return Time::Date(2024, 1, 2, 12); };
  auto pinnedPkg = Stored("pinned", 10 * kMB, Time::Date(2024, 1, 1, 7));
  auto registered = Stored("registered", 10 * kMB, Time::Date(2024, 1, 1, 8));
  registered.RequestedURL = "http://127.0.0.1/registered";
  db_->Set(registered);
  ASSERT_TRUE(registry_->AddEntry(registered.Checksum, registered.RequestedURL).ok());
  auto oldest = Stored("oldest", 10 * kMB, Time::Date(2024, 1, 1, 9));
  auto older = Stored("older", 10 * kMB, Time::Date(2024, 1, 1, 10));
  auto recent = Stored("recent", 10 * kMB, Time::Date(2024, 1, 1, 11));
  auto servedNow = Stored("served-now", 10 * kMB, env_->Now());
  auto purging = NewPurging(std::make_shared<model::Config>(cfg_), log_, db_, env_, registry_,
                            [&](const std::string& location) { return location == pinnedPkg.FileLocation; });
  auto storedAtMost = [&](int64_t mb) { return [&, mb] { return db_->StoredBytes().value() <= mb * kMB; }; };

  const struct {
    int64_t targetMB;
    bool made;
    std::vector<const PackageDetails*> purged;
  } steps[] = {
      {60, true, {}},                 // fits already: nothing goes
      {50, true, {&oldest}},          // one package is enough
      {30, true, {&oldest, &older, &recent}},
      {10, false, {&oldest, &older, &recent}},  // pinned, in flight and just served stay
  };
  for (const auto& step : steps) {
    EXPECT_EQ(purging->MakeRoom(storedAtMost(step.targetMB)), step.made) << step.targetMB;
    for (const PackageDetails* p : {&pinnedPkg, &registered, &oldest, &older, &recent, &servedNow}) {
      const bool expected = std::find(step.purged.begin(), step.purged.end(), p) != step.purged.end();
      EXPECT_EQ(Purged(*p), expected) << step.targetMB << " " << p->Filename;
    }
  }
  // The purge by size passes over the pinned package too.
  cfg_.MaxAllowedSizeInMBInt = 0;
  NewPurging(std::make_shared<model::Config>(cfg_), log_, db_, env_, registry_,
             [&](const std::string& location) { return location == pinnedPkg.FileLocation; })
      ->ForceCleanUp();
  EXPECT_FALSE(Purged(pinnedPkg));
  EXPECT_FALSE(Purged(registered));
}

// A record is input (it may come from the SQLite file): a location outside the
// download folder's layout, a package folder itself, or one reached through a
// link is never removed; the record is marked so it is not picked again.
TEST_F(PurgingTest, OnlyPackageFilesOfTheLayoutAreRemoved) {
  // A folder of its own beside the download folder (both under the
  // temporary directory).
  const gw::testing::TempDir outsideDir("purging-outside", root_.parent_path());
  const fs::path& outside = outsideDir.Path();
  std::ofstream(outside / "keep") << "x";
  const std::string sum = gw::testing::HexChecksum("folder");
  const fs::path pkg = root_ / "MD5" / sum;
  fs::create_directories(pkg / "sub");
  std::ofstream(pkg / "stored.bin") << "x";
  std::ofstream(pkg / "sub" / "deeper") << "x";
  fs::create_directories(root_ / "docs" / "2024");
  std::ofstream(root_ / "docs" / "2024" / "report.pdf") << "x";
  fs::create_symlink(outside / "keep", pkg / "link");
  fs::create_directories(root_ / "SHA1");
  fs::create_symlink(outside, root_ / "SHA1" / gw::testing::HexChecksum("linked", 40));
  const struct {
    std::string location;
    fs::path survivor;
  } cases[] = {
      {(outside / "keep").string(), outside / "keep"},
      {(root_ / "MD5" / ".." / ".." / (outside.filename().string() + "/keep")).string(), outside / "keep"},
      {pkg.string(), pkg / "stored.bin"},
      {(pkg / ".").string(), pkg / "stored.bin"},
      {(pkg / "sub").string(), pkg / "sub" / "deeper"},
      {(pkg / "link").string(), outside / "keep"},
      {(root_ / "SHA1" / gw::testing::HexChecksum("linked", 40) / "keep").string(), outside / "keep"},
      {(root_ / "docs" / "2024" / "report.pdf").string(), root_ / "docs" / "2024" / "report.pdf"},
  };
  for (const auto& c : cases) {
    PackageDetails p = Stored("x", 1, Time::Date(2024, 1, 1, 9));
    (void)db_->DeletePackageRecord(p, model::Transaction{});
    fs::remove(p.FileLocation);
    p.FileLocation = c.location;
    db_->Set(p);
    ASSERT_TRUE(Make()->DeletePackage(p).ok()) << c.location;
    EXPECT_TRUE(fs::exists(c.survivor)) << c.location;
    EXPECT_EQ(db_->Find(c.location)->Status, model::kDoesNotExists) << c.location;
  }
  EXPECT_TRUE(fs::is_symlink(pkg / "link"));
  // The operation that removes a path it is given follows the same policy.
  EXPECT_FALSE(Make()->DeleteFile((outside / "keep").string()).ok());
  EXPECT_TRUE(Make()->DeleteFile((pkg / "link").string()).ok());
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(Make()->DeleteFile((pkg / "stored.bin").string()).ok());
  EXPECT_FALSE(fs::exists(pkg / "stored.bin"));
}

// The packages of open campaigns are pinned: neither purge removes them, and
// the size purge takes the next candidate instead.
TEST_F(PurgingTest, BothPurgesPassOverPinnedPackages) {
  auto pins = std::make_shared<gw::testing::FakePinnedPackages>();
  auto oldest = Stored("oldest", 60 * kMB, Time::Date(2024, 1, 1, 9));
  auto older = Stored("older", 30 * kMB, Time::Date(2024, 1, 1, 10));
  auto newest = Stored("newest", 30 * kMB, Time::Date(2024, 1, 1, 11));
  pins->Set({oldest.FileLocation});
  auto make = [&] {
    return NewPurging(std::make_shared<model::Config>(cfg_), log_, db_, env_, registry_,
                      [pins](const std::string& location) { return pins->IsPinned(location); });
  };

  make()->ForceCleanUp();  // 120 MB, limit 100: one package goes, not the pinned oldest
  EXPECT_FALSE(Purged(oldest));
  EXPECT_TRUE(Purged(older));
  EXPECT_FALSE(Purged(newest));

  cfg_.OldDownloadsToKeepInDaysInt = 0;  // every package is old now
  pins->Pin(newest.FileLocation);
  ASSERT_TRUE(make()->CleanUp().ok());
  EXPECT_FALSE(Purged(oldest));
  EXPECT_FALSE(Purged(newest));

  pins->Set({});  // the campaigns closed
  ASSERT_TRUE(make()->CleanUp().ok());
  EXPECT_TRUE(Purged(oldest));
  EXPECT_TRUE(Purged(newest));
}

}  // namespace
}  // namespace gw::retention
