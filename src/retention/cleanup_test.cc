/*
 * Runs cleanup passes over a fake package table, a fake in-flight registry and a fake environment,
 * while the package files are real ones in a temporary folder. A test sets the retry budget,
 * plants records with matching files, builds a Cleanup and calls one pass directly, then checks
 * statuses, files and captured log lines. The fakes and the log outlive each Cleanup, so records,
 * injected failures and log counts carry over between passes of one test. The last test runs the
 * loop itself on a thread.
 */
#include "retention/cleanup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "retention/purging.h"
#include "testing/fakes.h"
#include "testing/fake_env.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

namespace fs = std::filesystem;
using gw::testing::CaptureWriter;
using gw::testing::FakeCacheDb;
using gw::testing::FakeDownloadingCache;
using model::PackageDetails;

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    cfg_.DownloadPath = root_.string();
    cfg_.DownloadRetry = 3;
    cfg_.DownloadRetryDelayInSeconds = 60;
    log_ = gw::testing::CapturingLogger("cleanup-test", out_);
  }
  // Copies cfg_ into each new Cleanup, so a test must change the budget before calling this; later
  // edits do not reach an object already built.
  std::shared_ptr<Cleanup> Make() {
    auto cfg = std::make_shared<model::Config>(cfg_);
    return NewCleanup(cfg, log_, db_, retention::NewPurging(cfg, log_, db_, env_), registry_, env_);
  }
  // The file lies at algorithm/checksum/name below the download folder because Purging removes
  // only files of that layout; for another path it would mark the record and leave the file. The
  // returned copy keeps the starting status for later comparison.
  PackageDetails Record(const std::string& name, std::string_view status, Time started) {
    PackageDetails p;
    p.Checksum = gw::testing::HexChecksum(name);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = "http://127.0.0.1/" + name;
    p.FileLocation = (root_ / "MD5" / p.Checksum / name).string();
    p.DownloadTimeStampUTC = started;
    p.LastAccessedTimeStampUTC = started;
    p.Status = std::string(status);
    p.DownloadPath = root_.string();
    fs::create_directories(fs::path(p.FileLocation).parent_path());
    std::ofstream(p.FileLocation) << "partial";
    db_->Set(p);
    return p;
  }
  std::string StatusOf(const PackageDetails& p) { return db_->Find(p.FileLocation)->Status; }

  gw::testing::TempDir tmp_{"cleanup"};
  fs::path root_;
  model::Config cfg_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<FakeCacheDb> db_ = std::make_shared<FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = std::make_shared<gw::testing::FakeEnv>();
  std::shared_ptr<FakeDownloadingCache> registry_ = std::make_shared<FakeDownloadingCache>();
};

TEST_F(CleanupTest, SelectsDownloadsOlderThanRetryBudgetLessThirtySeconds) {
  // R=3, D=300: expiry is now - 870 s.
  cfg_.DownloadRetryDelayInSeconds = 300;
  const Time now = Time::Now();
  auto stale = Record("stale", model::kDownloading, now.Add(-std::chrono::seconds(880)));
  auto fresh = Record("fresh", model::kDownloading, now.Add(-std::chrono::seconds(860)));
  // This record and the next are decades past the limit, so status alone must keep them out.
  auto done = Record("done", model::kDownloaded, Time::Date(2000, 1, 1));
  auto bl = Record("bl", model::kBlacklisted, Time::Date(2000, 1, 1));
  // Started long ago but still in flight: a slow transfer, not a stale one.
  auto live = Record("live", model::kDownloading, now.Add(-std::chrono::seconds(3600)));
  ASSERT_TRUE(registry_->AddEntry(live.Checksum, live.RequestedURL).ok());

  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(StatusOf(stale), model::kDoesNotExists);
  EXPECT_TRUE(db_->Find(stale.FileLocation)->Deleted);
  EXPECT_FALSE(fs::exists(stale.FileLocation));
  for (const auto& p : {fresh, done, bl, live}) {
    EXPECT_EQ(StatusOf(p), p.Status) << p.FileLocation;
    EXPECT_TRUE(fs::exists(p.FileLocation)) << p.FileLocation;
  }
  auto times = out_->Matching("currentTime ");
  ASSERT_EQ(times.size(), 1u);
  EXPECT_NE(times[0].find(" +0000 UTC downloadExpirationTime "), std::string::npos) << times[0];
  EXPECT_EQ(out_->Matching("deleting stale downloading packages [{Checksum:" + gw::testing::HexChecksum("stale") + " ").size(), 1u);
  EXPECT_TRUE(out_->Matching("no stale downloading packages found").empty());

  // Once the live download has ended (its task died), the next pass takes it.
  ASSERT_TRUE(registry_->RemoveEntry(live.Checksum, live.RequestedURL).ok());
  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(StatusOf(live), model::kDoesNotExists);

  // The clock is the environment's: twenty seconds later the fresh one is stale too.
  env_->now = [now] { return now.Add(std::chrono::seconds(20)); };
  // The fresh download is now 860 + 20 = 880 s old, past the 870 s limit.
  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(StatusOf(fresh), model::kDoesNotExists);
}

TEST_F(CleanupTest, ShortBudgetsKeepTheFloors) {
  // However small (or negative) the retry budget, a pass waits at least a
  // minute for the next and a download is stale only after ten minutes.
  const struct {
    // The budget is r x d: 1 x 10 gives 10 s, raised to a 60 s pause, and 10 - 30 = -20 s, raised
    // to a stale age of 600 s. Only 3 x 300 clears both floors, with 900 s and 870 s.
    int64_t r, d;
    int64_t periodSeconds, staleSeconds;
  } cases[] = {{1, 10, 60, 600}, {0, 60, 60, 600}, {3, 0, 60, 600}, {-2, 30, 60, 600}, {3, 300, 900, 870}};
  for (const auto& c : cases) {
    cfg_.DownloadRetry = c.r;
    cfg_.DownloadRetryDelayInSeconds = c.d;
    EXPECT_EQ(Cleanup::PassPeriod(cfg_).count(), c.periodSeconds) << c.r << "x" << c.d;
    EXPECT_EQ(Cleanup::StaleAge(cfg_).count(), c.staleSeconds) << c.r << "x" << c.d;
  }
  // The last case left a delay of 300 s, but zero attempts still make a budget of zero, so the 600
  // s floor decides: 540 s is too young, 660 s is stale.
  cfg_.DownloadRetry = 0;
  const Time now = Time::Now();
  auto started = Record("new", model::kDownloading, now);
  auto nineMinutes = Record("nine", model::kDownloading, now.Add(-std::chrono::seconds(540)));
  auto elevenMinutes = Record("eleven", model::kDownloading, now.Add(-std::chrono::seconds(660)));
  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(StatusOf(started), model::kDownloading);
  EXPECT_EQ(StatusOf(nineMinutes), model::kDownloading);
  EXPECT_EQ(StatusOf(elevenMinutes), model::kDoesNotExists);
}

TEST_F(CleanupTest, EmptyResultAndFailures) {
  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(out_->Matching("INFO   deleting stale downloading packages []").size(), 1u);
  EXPECT_EQ(out_->Matching("INFO   no stale downloading packages found").size(), 1u);

  // A failed listing ends the pass with a wrapped error; assigning a default Error afterwards
  // lifts the failure for the steps below.
  db_->failGetStale = gw::Error::New("scan failed");
  gw::Error err = Make()->cleanStaleDownloads();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "failed to get stale downloading packages from DB with error: scan failed");
  db_->failGetStale = gw::Error();

  // A failed removal is logged and the other records are still handled.
  auto a = Record("a", model::kDownloading, Time::Date(2000, 1, 1));
  auto b = Record("b", model::kDownloading, Time::Date(2000, 1, 1));
  // The other file goes through the real environment and disappears. DeletePackage returns before
  // marking when a removal fails, so the first record keeps its status and the next pass selects
  // it again.
  env_->removeEntry = [&](const std::string& path) {
    return path == a.FileLocation ? gw::Error::New("busy") : gw::NewRealEnv()->DeleteFile(path);
  };
  ASSERT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(StatusOf(a), model::kDownloading);
  EXPECT_EQ(StatusOf(b), model::kDoesNotExists);
  EXPECT_EQ(out_->Matching("ERROR  FailedToDeletePackage failed to delete filepackage with error failed to delete "
                           "filepackage: {")
                .size(),
            1u);

  // A throwing pass is caught and logged; the pass reports no error.
  env_->removeEntry = [](const std::string&) -> gw::Error { throw std::runtime_error("boom"); };
  // The record whose removal failed is still selectable, and that is what makes this pass reach
  // the throwing call.
  EXPECT_TRUE(Make()->cleanStaleDownloads().ok());
  EXPECT_EQ(out_->Matching("cleanupDownloadingFailed panic recovered in cleanupDownloading with error: boom, stack "
                           "trace:  ")
                .size(),
            1u);
}

TEST_F(CleanupTest, LoopWithZeroBudgetDoesNotSpinAndStopsWhenCancelled) {
  cfg_.DownloadRetry = 0;  // a budget of zero: the floor sets the pause
  // The injected failure makes a pass leave a log line, so finding none shows that the loop waits
  // before its first pass. The 200 ms sleep is far below the 60 s floor.
  db_->failGetStale = gw::Error::New("scan failed");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto c = Make();
  // The thread takes its own ctx through an init-capture, as a structured binding cannot portably
  // be captured by reference. The Cleanup is captured by reference and must live until the join.
  std::thread loop([&, ctx = ctx] { c->CleanStaleDownloads(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();  // ends the pause at once
  loop.join();
  EXPECT_TRUE(out_->Matching("CleanupDownloadingFailed").empty()) << "a pass ran before the floor's pause";
}

}  // namespace
}  // namespace gw::retention
