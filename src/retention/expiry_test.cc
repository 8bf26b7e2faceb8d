// Expiry of dead records over the real package table with an injected
// clock: what is past its expiry goes, blacklisted records stay for good with
// an expiry of 0, the bound removes the oldest dead records and never a
// stored or downloading one, and a record that changed since it was chosen
// stays.
#include "retention/expiry.h"

#include <gtest/gtest.h>

#include "store/package_table.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"

namespace gw::retention {
namespace {

using model::PackageDetails;
constexpr int64_t kNow = 1800000000;

// Builds a record last accessed `ago` seconds before kNow and downloaded 100 s earlier still, so
// its age is exactly `ago`. The checksum is shared, which leaves the location to tell records
// apart.
PackageDetails Rec(const std::string& name, std::string_view status, int64_t ago) {
  PackageDetails p;
  p.Checksum = "c";
  p.FileLocation = "/dl/SHA256/c/" + name;
  p.Status = std::string(status);
  p.Deleted = status != model::kDownloaded && status != model::kDownloading;
  p.DownloadPath = "/dl";
  p.DownloadTimeStampUTC = Time::Unix(kNow - ago - 100);
  p.LastAccessedTimeStampUTC = Time::Unix(kNow - ago);  // the later of the two counts
  return p;
}

class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, err] = logger::Update(logger::Config{.Name = "expiry-test-" + std::to_string(::getpid()),
                                                    .LogLevel = logger::LogLevel::DEBUG,
                                                    .Destination = logger::Destination::DISCARD});
    log_ = log;
    env_.now = [] { return Time::Unix(kNow); };
    cfg_.BlacklistExpiryInMinutes = 60;
    cfg_.OldDownloadsToKeepInDaysInt = 40;
  }

  // Drops the 13 characters of "/dl/SHA256/c/" that Rec puts before each name, so the two must
  // change together.
  std::set<std::string> Left() {
    std::set<std::string> out;
    (void)table_->ForEachPackage([&](const PackageDetails& p) { out.insert(p.FileLocation.substr(13)); });
    return out;
  }

  logger::LogPtr log_;
  gw::testing::FakeEnv env_;
  model::Config cfg_;
  // Initialised before SetUp assigns log_, hence logger::Get(). Each test gets a table of its own.
  std::shared_ptr<model::CacheDb> table_ = store::NewCacheDb(nullptr, logger::Get(), nullptr);
};

// Each dead status has one record just inside its limit and one just past it: 59 and 61 minutes,
// 39 and 41 days. The live records are 400 days old and stay on status alone.
TEST_F(ExpiryTest, DeadRecordsPastTheirExpiryGo) {
  const struct {
    int64_t blacklistMinutes;
    std::set<std::string> left;
  } cases[] = {
      {60, {"stored-old", "downloading-old", "black-59m", "gone-39d"}},
      {0, {"stored-old", "downloading-old", "black-59m", "black-61m", "gone-39d"}},  // blacklisted for good
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blacklistMinutes);
    // Empties the table left by the previous case; Left() returns a copy, so deleting does not
    // disturb the walk.
    for (const auto& name : Left()) ASSERT_TRUE(table_->DeletePackageRecord(Rec(name, "", 0), {}).ok());
    for (const PackageDetails& p : {Rec("stored-old", model::kDownloaded, 400 * 86400),
                                    Rec("downloading-old", model::kDownloading, 400 * 86400),
                                    Rec("black-59m", model::kBlacklisted, 59 * 60),
                                    Rec("black-61m", model::kBlacklisted, 61 * 60),
                                    Rec("gone-39d", model::kDoesNotExists, 39 * 86400),
                                    Rec("gone-41d", model::kDoesNotExists, 41 * 86400)}) {
      ASSERT_TRUE(table_->AddPackageRecord(p, {}).ok());
    }
    cfg_.BlacklistExpiryInMinutes = c.blacklistMinutes;
    const ExpiryCounts n = ExpireRecords(cfg_, *table_, env_, log_);
    EXPECT_EQ(Left(), c.left);
    // Of six records, four left means two expired; with a blacklist expiry of 0, five left means
    // one.
    EXPECT_EQ(n.expired, static_cast<int64_t>(6 - c.left.size()));
    EXPECT_EQ(n.overBound, 0);
  }
}

// The oldest dead record is 300 s old, well inside 60 minutes and 40 days, so nothing expires and
// the bound does all the removing.
TEST_F(ExpiryTest, TheBoundRemovesTheOldestDeadRecordsOnly) {
  for (const PackageDetails& p :
       {Rec("stored-1", model::kDownloaded, 900), Rec("stored-2", model::kDownloaded, 800),
        Rec("downloading", model::kDownloading, 700), Rec("gone-3", model::kDoesNotExists, 300),
        Rec("black-2", model::kBlacklisted, 200), Rec("gone-1", model::kDoesNotExists, 100)}) {
    ASSERT_TRUE(table_->AddPackageRecord(p, {}).ok());
  }
  const struct {
    // The cases share one table and the bound falls, so each starts from what the last one left.
    // At 5, one of six goes, gone-3 as the oldest; at 4, one of five, black-2; at 1, three of four
    // are over, but only gone-1 is dead.
    int64_t bound;
    std::set<std::string> left;
  } cases[] = {
      {6, {"stored-1", "stored-2", "downloading", "gone-3", "black-2", "gone-1"}},
      {5, {"stored-1", "stored-2", "downloading", "black-2", "gone-1"}},
      {4, {"stored-1", "stored-2", "downloading", "gone-1"}},
      {1, {"stored-1", "stored-2", "downloading"}},  // live records are never removed for it
  };
  for (const auto& c : cases) {
    cfg_.MaxPackageRecords = c.bound;
    (void)ExpireRecords(cfg_, *table_, env_, log_);
    EXPECT_EQ(Left(), c.left) << c.bound;
  }
}

// A table whose chosen record turns into a download between the listing and
// the removal: the download's record stays.
class ChangesUnderfoot : public gw::testing::FakeCacheDb {
 public:
  // Rewrites the record before calling the base, so the callback meets a download where the
  // listing saw a blacklisted record. After the base call the change would come too late to test
  // the check.
  gw::Error ChangePackageRecord(const std::string& loc, const std::function<bool(std::optional<PackageDetails>&)>& fn,
                                const model::Transaction& tx) override {
    PackageDetails p = *Find(loc);
    p.Status = std::string(model::kDownloading);
    p.Deleted = false;
    Set(p);
    return FakeCacheDb::ChangePackageRecord(loc, fn, tx);
  }
};

TEST_F(ExpiryTest, ARecordThatChangedMeanwhileStays) {
  ChangesUnderfoot table;
  // A day old against an expiry of 60 minutes, so the pass does choose it. Its times stay the
  // same, so only the status check in the callback can save it.
  table.Set(Rec("black-old", model::kBlacklisted, 86400));
  const ExpiryCounts n = ExpireRecords(cfg_, table, env_, log_);
  EXPECT_EQ(n.expired, 0);
  ASSERT_TRUE(table.Find("/dl/SHA256/c/black-old"));
  EXPECT_EQ(table.Find("/dl/SHA256/c/black-old")->Status, model::kDownloading);
}

}  // namespace
}  // namespace gw::retention
