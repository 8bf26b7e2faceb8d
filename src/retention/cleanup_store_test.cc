// Stale-download cleanup over the real package table and in-flight registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "retention/cleanup.h"
#include "retention/purging.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

namespace fs = std::filesystem;
using model::PackageDetails;

TEST(CleanupStore, SelectsStaleDownloadsAndSparesDownloadsInFlight) {
  const gw::testing::TempDir tmp("cleanup-store");
  const fs::path& root = tmp.Path();
  auto cfg = std::make_shared<model::Config>();
  cfg->DownloadPath = root.string();
  cfg->DownloadRetry = 3;
  // Three tries 300 s apart give 900 s, and taking off 30 s leaves 870 s, which is above the 600 s
  // floor and so decides.
  cfg->DownloadRetryDelayInSeconds = 300;  // stale after 870 s
  auto out = std::make_shared<gw::testing::CaptureWriter>();
  auto log = gw::testing::CapturingLogger("cleanup-store-test", out);
  auto db = store::NewCacheDb(cfg, log, nullptr);
  ASSERT_TRUE(db->Init().ok());
  auto registry = downloads::NewDownloadingCache(log);

  const Time now = Time::Now();
  auto add = [&](const std::string& name, std::string_view status, Time started) {
    PackageDetails p;
    p.Checksum = gw::testing::HexChecksum(name);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = "http://127.0.0.1/" + name;
    p.FileLocation = (root / "MD5" / p.Checksum / name).string();
    p.DownloadTimeStampUTC = started;
    p.Status = std::string(status);
    p.DownloadPath = root.string();
    fs::create_directories(fs::path(p.FileLocation).parent_path());
    std::ofstream(p.FileLocation) << "partial";
    EXPECT_TRUE(db->AddPackageRecord(p, {}).ok());
    return p;
  };
  // The pair sits ten seconds either side of the 870 s limit. The pass reads the real clock later
  // than this, so the younger record stays fresh only while the set-up takes under ten seconds.
  auto stale = add("stale", model::kDownloading, now.Add(-std::chrono::seconds(880)));
  auto fresh = add("fresh", model::kDownloading, now.Add(-std::chrono::seconds(860)));
  auto live = add("live", model::kDownloading, now.Add(-std::chrono::hours(2)));
  // Far older than the limit, so only its status can keep it from being selected.
  auto done = add("done", model::kDownloaded, Time::Date(2001, 1, 1));
  // At two hours old this record is stale by age; the entry under its checksum and URL is what
  // spares it.
  ASSERT_TRUE(registry->AddEntry(live.Checksum, live.RequestedURL).ok());

  auto env = gw::NewRealEnv();
  // Purging is given no registry here, so the sparing of the live download comes from Cleanup
  // itself.
  auto c = NewCleanup(cfg, log, db, retention::NewPurging(cfg, log, db, env), registry, env);
  ASSERT_TRUE(c->cleanStaleDownloads().ok());
  // The lookup still finds a cleaned download because cleanup marks its record and leaves it in
  // the table.
  auto status = [&](const PackageDetails& p) { return db->GetPackageRecord(p.FileLocation, {})->Status; };
  EXPECT_EQ(status(stale), model::kDoesNotExists);
  EXPECT_FALSE(fs::exists(stale.FileLocation));
  EXPECT_EQ(status(fresh), model::kDownloading);
  EXPECT_EQ(status(live), model::kDownloading);
  EXPECT_TRUE(fs::exists(live.FileLocation));
  EXPECT_EQ(status(done), model::kDownloaded);
}

}  // namespace
}  // namespace gw::retention
