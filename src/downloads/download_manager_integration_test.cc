// The download manager with the real package table, in-flight registry,
// purging and HTTP downloader, against an upstream on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/executor.h"
#include "base/task_group.h"
#include "checksum/checksum.h"
#include "downloader/http_downloader.h"
#include "downloads/download_manager.h"
#include "downloads/headers.h"
#include "downloads/inflight_registry.h"
#include "retention/purging.h"
#include "store/package_table.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace gw::downloads {
namespace {

namespace fs = std::filesystem;
using gw::testing::CaptureWriter;
using model::PackageDetails;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;

std::string MD5Of(const std::string& data) {
  std::istringstream in(data);
  return checksum::GetService(checksum::ChecksumType::kMD5).value()->Calculate(in).value();
}

class ManagerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.Path();
    root_ = base_ / "downloads";
    fs::create_directories(root_);
    cfg_.DownloadPath = root_.string();
    cfg_.DownloadRetry = 3;
    cfg_.DownloadRetryDelayInSeconds = 0;
    cfg_.MaxAllowedSizeInMBInt = 20000;
    cfg_.PrimaryHeaders = {"url", "checksumType", "checksumValue", "endpointID", "hostName"};
    log_ = gw::testing::CapturingLogger("downloadmanager-integration", out_);
    db_ = store::NewCacheDb(std::make_shared<model::Config>(cfg_), log_, nullptr);
    ASSERT_TRUE(db_->Init().ok());
    registry_ = downloads::NewDownloadingCache(log_);
    ASSERT_TRUE(executor_.Start().ok());
  }
  void TearDown() override {
    tasks_.RequestStop();
    EXPECT_TRUE(tasks_.Join(std::chrono::seconds(20)).empty());
    server_.Stop();
  }
  // A manager on `env` (the real environment when null), with the free-space
  // ledger on the same environment, as the composition root builds it.
  std::shared_ptr<model::DownloadManagerDal> Make(std::shared_ptr<Env> env = nullptr) {
    if (!env) env = env_;
    auto cfg = std::make_shared<model::Config>(cfg_);
    http_client::ClientConfig client;
    client.TimeoutMinute = 1;
    client.DialTimeoutSecond = 5;
    return NewDownloadManager(
        {.cfg = cfg,
         .log = log_,
         .cacheDb = db_,
         .purging = retention::NewPurging(cfg, log_, db_, env),
         .downloader = downloader::GetDownloader(http_client::TLSClient, client, env),
         .registry = registry_,
         .env = env,
         .space = std::make_shared<downloader::SpaceLedger>(
             [env](const std::string& path) { return env->FreeDiskSpace(path); }),
         .downloads = executor_,
         .serveTally = serveTally_});
  }
  // Waits until the executor has neither queued nor running jobs.
  bool Drained(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (executor_.Queued() != 0 || executor_.Running() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::optional<PackageDetails> Find(const std::string& loc) {
    auto r = db_->GetPackageRecord(loc, {});
    if (!r) return std::nullopt;
    return *r;
  }
  std::string Dir(const std::string& sum) { return (root_ / "MD5" / sum).string(); }

  gw::testing::TempDir tmp_{"dmi"};
  fs::path base_, root_;
  model::Config cfg_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<model::CacheDb> db_;
  std::shared_ptr<model::DownloadingCache> registry_;
  std::shared_ptr<Env> env_ = gw::NewRealEnv();
  model::ServeTally serveTally_;
  HttpTestServer server_;
  TaskGroup tasks_{nullptr};
  downloads::Scheduler executor_{tasks_, {.downloadWorkers = 2, .maxQueued = 16}};
};

TEST_F(ManagerIntegrationTest, StoresForwardsHeadersAndServes) {
  const std::string body = "package payload";
  const std::string sum = MD5Of(body);
  server_.Handle("/pkg/tool.msi", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  const std::string url = server_.URL("/pkg/tool.msi");
  model::HeaderMap headers{{"Url", {url}}, {"Checksumvalue", {sum}}, {"User-Agent", {"endpoint/2"}}};
  auto m = Make();
  m->Download(url, sum, "MD5", "ep-1", headers);

  const std::string abs = Dir(sum) + "/tool.msi";
  auto rec = Find(abs);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kDownloaded);
  EXPECT_EQ(rec->FileSizeInBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(rec->Filename, "tool.msi");
  auto reqs = server_.RequestsFor("/pkg/tool.msi");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::optional<std::string>("endpoint/2"));
  EXPECT_FALSE(reqs[0].HasHeader("Url"));
  EXPECT_FALSE(reqs[0].HasHeader("Checksumvalue"));

  // Stored: served and counted, N hand-outs from many handlers raise the count by N.
  model::ServeTally& tally = serveTally_;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread consumer([&, ctx = ctx] { m->UpdatePackageServeCount(tally, ctx); });
  std::thread consumer2([&, ctx = ctx] { m->UpdatePackageServeCount(tally, ctx); });
  constexpr int kHandlers = 8, kEach = 25;
  std::vector<std::thread> handlers;
  for (int h = 0; h < kHandlers; ++h) {
    handlers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto [path, status] = m->IsFileExists(url, sum, "MD5", "ep-2");
        EXPECT_EQ(path, "/file/" + abs);
        EXPECT_EQ(status, model::kDownloaded);
      }
    });
  }
  for (auto& t : handlers) t.join();
  // The workers apply what is left when they are stopped.
  cancel();
  consumer.join();
  consumer2.join();
  EXPECT_EQ(Find(abs)->ServeCount, kHandlers * kEach);

  // Missing on disk.
  fs::remove(abs);
  EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep-2"), (std::pair<std::string, std::string>{"", "DoesNotExists"}));
}

TEST_F(ManagerIntegrationTest, ServerErrorsEndBlacklistedAndAForcedDownloadStartsAfresh) {
  std::atomic<int> status{500};
  const std::string body = "fixed later";
  const std::string sum = MD5Of(body);
  server_.Handle("/p.bin", [&](const gw::testing::Request&) {
    return status == 200 ? TResponse::Text(200, body) : TResponse::Text(status, "no");
  });
  const std::string url = server_.URL("/p.bin");
  auto m = Make();
  m->Download(url, sum, "MD5", "ep", {});

  EXPECT_EQ(server_.RequestsFor("/p.bin").size(), 3u);
  EXPECT_FALSE(fs::exists(Dir(sum)));
  EXPECT_FALSE(Find(Dir(sum) + "/."));
  auto rec = Find(Dir(sum) + "/p.bin");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kBlacklisted);
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(rec->DownloadRetryCount, 3);
  EXPECT_EQ(rec->ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(rec->ErrorMessage, "Failed to download. StatusCode 500");
  EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep").second, model::kBlacklisted);

  status = 200;
  m->Download(url, sum, "MD5", "ep", {});
  EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep").second, model::kDownloaded);
}

// Every fallible call of one download fails in turn (the first, the second,
// ... until a download makes fewer calls than the countdown): whatever fails,
// nothing is left under the stored name without a "Downloaded" record, a
// "Downloaded" record always has its whole file, nothing stays in the staging
// folder unless its removal was the call that failed, and the next request
// downloads the package.
TEST_F(ManagerIntegrationTest, EveryFailingFileCallOfOneDownloadLeavesAConsistentPackage) {
  const std::string body(3 * 1024 * 1024, 'p');  // two appends to the staging file
  const std::string sum = MD5Of(body);
  server_.Handle("/pkg/tool.msi", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  const std::string url = server_.URL("/pkg/tool.msi");
  const fs::path stored = fs::path(Dir(sum)) / "tool.msi";
  const fs::path staging = root_ / ".staging";
  cfg_.DownloadRetry = 1;  // no retry hides a fault
  cfg_.BlacklistExpiryInMinutes = 1;
  auto env = std::make_shared<gw::testing::FakeEnv>();
  std::atomic<int64_t> clock{Time::Now().UnixNano()};
  env->now = [&] { return Time::Unix(0, clock.load()); };
  auto whole = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str() == body;
  };

  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    ASSERT_LT(n, 200) << "the walk does not end";
    fs::remove_all(root_);
    db_ = store::NewCacheDb(std::make_shared<model::Config>(cfg_), log_, nullptr);
    ASSERT_TRUE(db_->Init().ok());
    auto m = Make(env);

    env->FailNthCall(n);
    m->Download(url, sum, "MD5", "ep", {});
    const bool fired = env->CountdownFired() != 0;
    const auto failed = env->LastInjected();
    env->FailNthCall(0);

    auto rec = Find(stored.string());
    if (rec && rec->Status == model::kDownloaded) {
      EXPECT_EQ(rec->FileSizeInBytes, static_cast<int64_t>(body.size()));
      EXPECT_TRUE(whole(stored));
    } else {
      EXPECT_FALSE(fs::exists(stored));
    }
    if (failed != gw::testing::FakeEnv::Call::kRemoveFile && fs::exists(staging)) {
      EXPECT_TRUE(fs::is_empty(staging));
    }

    // The next request, once a blacklist entry has expired, downloads it.
    clock += std::chrono::nanoseconds(std::chrono::minutes(2)).count();
    if (m->IsFileExists(url, sum, "MD5", "ep").second != model::kDownloaded) {
      m->Download(url, sum, "MD5", "ep", {});
    }
    auto [path, status] = m->IsFileExists(url, sum, "MD5", "ep");
    EXPECT_EQ(status, model::kDownloaded);
    EXPECT_EQ(path, "/file/" + stored.string());
    EXPECT_TRUE(whole(stored));
    if (!fired) break;
  }
  // The walk went past the folders, the staging file, its writes, syncs and
  // the rename.
  EXPECT_GT(n, 9);
}

TEST_F(ManagerIntegrationTest, ChecksumMismatchIsBlacklistedWithTheFileSize) {
  server_.Handle("/m.bin", [](const gw::testing::Request&) { return TResponse::Text(200, "0123456789"); });
  cfg_.DownloadRetry = 2;
  const std::string sum = MD5Of("something else");
  Make()->Download(server_.URL("/m.bin"), sum, "MD5", "ep", {});
  auto rec = Find(Dir(sum) + "/m.bin");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kBlacklisted);
  EXPECT_EQ(rec->ErrorCode, "ChecksumValidationFailed");
  EXPECT_EQ(rec->FileSizeInBytes, 10);
  EXPECT_EQ(rec->DownloadRetryCount, 2);
  // The rejected bytes never had a name /file/ serves, and their staging
  // file is gone.
  EXPECT_FALSE(fs::exists(Dir(sum) + "/m.bin"));
  EXPECT_TRUE(fs::is_empty(cfg_.DownloadPath + "/.staging"));
}

TEST_F(ManagerIntegrationTest, SecondUrlOfOneChecksumMakesNoAttemptAfterTheFirstSucceeds) {
  const std::string body = "shared";
  const std::string sum = MD5Of(body);
  server_.Handle("/one/s.bin", [&](const gw::testing::Request&) {
    auto r = TResponse::Text(200, body);
    r.headerDelay = std::chrono::milliseconds(300);
    return r;
  });
  server_.Handle("/two/s.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  auto m = Make();
  std::thread a([&] { m->Download(server_.URL("/one/s.bin"), sum, "MD5", "ep-a", {}); });
  for (int i = 0; i < 500 && server_.RequestsFor("/one/s.bin").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Same URL again while it runs: refused at once.
  m->Download(server_.URL("/one/s.bin"), sum, "MD5", "ep-dup", {});
  EXPECT_EQ(out_->Matching("DownloadPacakge failed to add in downloading cache endpointID: ep-dup").size(), 1u);
  std::thread b([&] { m->Download(server_.URL("/two/s.bin"), sum, "MD5", "ep-b", {}); });
  a.join();
  b.join();
  EXPECT_EQ(server_.RequestsFor("/one/s.bin").size(), 1u);
  EXPECT_TRUE(server_.RequestsFor("/two/s.bin").empty());
  EXPECT_EQ(Find(Dir(sum) + "/s.bin")->Status, model::kDownloaded);
  EXPECT_TRUE(out_->Matching("Blacklist").empty());
}

// A download stopped by our own disk (the floor, a write, fsync, rename or
// folder that fails with ENOSPC, EIO or EROFS) spends no attempt, is never
// blacklisted, and leaves the package as if never asked for: the next
// request, once the disk is fine, stores it.
TEST_F(ManagerIntegrationTest, LocalStorageFailuresAreNeverThePackagesFault) {
  using Call = gw::testing::FakeEnv::Call;
  const std::string body(3 * 1024 * 1024, 'l');
  const std::string sum = MD5Of(body);
  server_.Handle("/pkg/local.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  const std::string url = server_.URL("/pkg/local.bin");
  const std::string stored = Dir(sum) + "/local.bin";
  cfg_.DownloadRetry = 3;
  const struct {
    const char* name;
    Call call;  // Call::kCount: the free-space floor instead
    int errnum;
  } cases[] = {
      {"floor", Call::kCount, 0},
      {"mkdir EROFS", Call::kCreateDirs, EROFS},
      {"open ENOSPC", Call::kNewWritableFile, ENOSPC},
      {"write ENOSPC", Call::kAppend, ENOSPC},
      {"write EIO", Call::kAppend, EIO},
      {"fsync EIO", Call::kSync, EIO},
      {"rename EROFS", Call::kRenameFile, EROFS},
      {"folder fsync EIO", Call::kSyncDir, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    db_ = store::NewCacheDb(std::make_shared<model::Config>(cfg_), log_, nullptr);
    ASSERT_TRUE(db_->Init().ok());
    out_->Clear();
    auto env = std::make_shared<gw::testing::FakeEnv>();
    const std::size_t before = server_.RequestsFor("/pkg/local.bin").size();
    if (c.call == Call::kCount) {
      env->freeDiskSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{512} << 20; };
    } else {
      env->faultErrno = c.errnum;
      env->SetFault(c.call, true);
    }
    auto m = Make(env);
    m->Download(url, sum, "MD5", "ep", {});
    // One transfer at most: no attempt was spent on a retry.
    EXPECT_LE(server_.RequestsFor("/pkg/local.bin").size() - before, 1u);
    EXPECT_EQ(out_->Matching("DownloadStoppedLocally").size(), 1u);
    EXPECT_TRUE(db_->GetAllBlacklistedPackages()->empty());
    auto rec = Find(stored);
    if (rec) {
      EXPECT_EQ(rec->Status, model::kDoesNotExists);
      EXPECT_TRUE(rec->Deleted);
    }
    EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep").second, model::kDoesNotExists);
    EXPECT_FALSE(fs::exists(stored));

    env->freeDiskSpace = nullptr;
    if (c.call != Call::kCount) env->SetFault(c.call, false);
    m->Download(url, sum, "MD5", "ep", {});
    EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep").second, model::kDownloaded);
  }
}

// A failure belongs to the URL that failed: a URL serving the wrong bytes
// under the name and checksum of a real package is blacklisted alone, the
// right URL is tried and stored, and its success clears the entry.
TEST_F(ManagerIntegrationTest, ABlacklistEntryBlocksOnlyTheUrlThatFailed) {
  const std::string body = "the real package";
  const std::string sum = MD5Of(body);
  server_.Handle("/bad/pkg.bin", [](const gw::testing::Request&) { return TResponse::Text(200, "wrong bytes"); });
  server_.Handle("/good/pkg.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  const std::string bad = server_.URL("/bad/pkg.bin"), good = server_.URL("/good/pkg.bin");
  cfg_.DownloadRetry = 1;
  auto m = Make();
  m->Download(bad, sum, "MD5", "ep-bad", {});
  EXPECT_EQ(m->IsFileExists(bad, sum, "MD5", "ep-bad").second, model::kBlacklisted);
  EXPECT_EQ(m->IsFileExists(good, sum, "MD5", "ep-good").second, model::kDoesNotExists);
  m->Download(good, sum, "MD5", "ep-good", {});
  auto [path, status] = m->IsFileExists(good, sum, "MD5", "ep-good");
  EXPECT_EQ(status, model::kDownloaded);
  EXPECT_EQ(path, "/file/" + Dir(sum) + "/pkg.bin");
  EXPECT_EQ(m->IsFileExists(bad, sum, "MD5", "ep-bad").second, model::kDownloaded);
  EXPECT_TRUE(db_->GetAllBlacklistedPackages()->empty());
}

// Each URL's record settles when its own task ends: a URL that failed while
// another URL of the checksum stored the package leaves no "Downloading"
// record behind.
TEST_F(ManagerIntegrationTest, AFailedUrlsRecordSettlesWhenItsTaskEnds) {
  const std::string body = "settled";
  const std::string sum = MD5Of(body);
  const std::string failing = server_.URL("/one/a.bin"), working = server_.URL("/two/b.bin");
  // The failing URL answers only once the other task is registered, so that
  // one is still to run when this one's attempts are over.
  server_.Handle("/one/a.bin", [&](const gw::testing::Request&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!registry_->HasUrl(sum, working) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return TResponse::Text(500, "no");
  });
  server_.Handle("/two/b.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  cfg_.DownloadRetry = 1;
  auto m = Make();
  std::thread a([&] { m->Download(failing, sum, "MD5", "ep-a", {}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_.RequestsFor("/one/a.bin").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m->Download(working, sum, "MD5", "ep-b", {});
  a.join();
  EXPECT_EQ(Find(Dir(sum) + "/b.bin")->Status, model::kDownloaded);
  auto failed = Find(Dir(sum) + "/a.bin");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, model::kDoesNotExists);
  EXPECT_TRUE(db_->GetStaleDownloadingPackages(Time::Unix(INT64_MAX / 4))->empty());
}

TEST_F(ManagerIntegrationTest, RetryZeroAndQueryStringUrls) {
  server_.Handle("/get", [](const gw::testing::Request&) { return TResponse::Text(200, "q"); });
  const std::string sum = MD5Of("q");
  const std::string url = server_.URL("/get?id=7");
  cfg_.DownloadRetry = 0;
  Make()->Download(url, sum, "MD5", "ep", {});
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(Find(Dir(sum) + "/get?id=7"));

  cfg_.DownloadRetry = 1;
  auto m = Make();
  m->Download(url, sum, "MD5", "ep", {});
  // Stored and found under the name without the query.
  EXPECT_EQ(Find(Dir(sum) + "/get")->Status, model::kDownloaded);
  EXPECT_FALSE(Find(Dir(sum) + "/get?id=7"));
  EXPECT_EQ(m->IsFileExists(url, sum, "MD5", "ep").second, model::kDownloaded);
}

TEST_F(ManagerIntegrationTest, UnsafePathsLeaveFoldersOutsideTheDownloadFolderAlone) {
  fs::create_directories(base_ / "precious");
  std::ofstream(base_ / "precious" / "keep") << "x";
  server_.HandleAll([](const gw::testing::Request&) { return TResponse::Text(500, "no"); });
  auto m = Make();
  m->Download(server_.URL("/a"), "../../precious", "MD5", "ep", {});
  m->Download(server_.URL("/a"), "../../precious", "NONE", "ep", {});
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(fs::exists(base_ / "precious" / "keep"));
  EXPECT_EQ(out_->Matching("InvalidPackagePath").size(), 2u);
  EXPECT_TRUE(db_->GetAllBlacklistedPackages()->empty());
}

TEST_F(ManagerIntegrationTest, ResumeDownloadsWithStoredHeaders) {
  // One package per path: the body is the path, so each has its own checksum.
  server_.HandleAll([](const gw::testing::Request& r) { return TResponse::Text(200, r.path); });
  auto add = [&](const std::string& name, const std::string& headerText) {
    PackageDetails p;
    p.Checksum = MD5Of("/" + name);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = server_.URL("/" + name);
    p.FileLocation = "/previous/run/MD5/" + p.Checksum + "/" + name;
    p.DownloadTimeStampUTC = Time::Now().Add(-std::chrono::minutes(5));
    p.Status = model::kDownloading;
    p.Headers = headerText;
    p.DownloadPath = "/previous/run";
    ASSERT_TRUE(db_->AddPackageRecord(p, {}).ok());
  };
  model::HeaderMap headers{{"User-Agent", {"endpoint/9"}}, {"Checksumvalue", {"x"}}};
  add("a", downloads::MapTOString(headers).value());
  add("b", downloads::MapTOString(headers).value());
  add("c", "null");
  add("d", "");
  Make()->ResumeDownloads();
  ASSERT_TRUE(Drained(std::chrono::seconds(20)));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("Checksumvalue"));
    EXPECT_EQ(r.Header("User-Agent") == std::optional<std::string>("endpoint/9"), r.path != "/c") << r.path;
  }
  for (const char* name : {"a", "b", "c"}) {
    auto rec = Find(Dir(MD5Of(std::string("/") + name)) + "/" + name);
    ASSERT_TRUE(rec) << name;
    EXPECT_EQ(rec->Status, model::kDownloaded) << name;
    EXPECT_EQ(rec->DownloadPath, root_.string()) << name;
  }
  EXPECT_EQ(out_->Matching("FailedTODownloadPAckage").size(), 1u);
  EXPECT_FALSE(out_->Matching("download retry count:  1, endpointID:  checksum").empty());
}

}  // namespace
}  // namespace gw::downloads
