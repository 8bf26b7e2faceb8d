// Unit tests of the download manager over fakes of the package table, the
// in-flight registry, purging, the downloader and the environment, with a
// real download scheduler.
#include "downloads/download_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/executor.h"
#include "base/task_group.h"
#include "downloads/headers.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace gw::downloads {
namespace {

namespace fs = std::filesystem;
using gw::testing::CaptureWriter;
using gw::testing::FakeCacheDb;
using gw::testing::FakeDownloadingCache;
using gw::testing::FakePurging;
using model::PackageDetails;

// Thirty-two hexadecimal digits, the length of an MD5 digest. The mixed case matters: the expected
// paths and records use it exactly as written, so a manager that folded the case would fail them.
const std::string kMD5 = "0123456789abcdef0123456789ABCDEF";

// A downloader whose every call runs `behaviour`.
class FakeDownloader : public downloader::Service {
 public:
  // Must be set before the first call, since calling an empty std::function throws; the fixture
  // installs a default that stores "payload". Download reads it without a lock, so tests replace
  // it only when no transfer is running.
  std::function<downloader::Response(downloader::Config&)> behaviour;
  // Atomic because the scheduler's two workers and the tests' own threads can be in Download at
  // once.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<downloader::Config> seen;  // guarded by mu

  downloader::Response Download(downloader::Config& conf) override {
    ++calls;
    {
      // The lock ends before `behaviour` runs. Several tests block inside `behaviour`, and two
      // transfers must be able to wait there together.
      std::lock_guard<std::mutex> lock(mu);
      // Copies the configuration as the manager passed it, before `behaviour` can change it, for
      // example before Store sets another FileName.
      seen.push_back(conf);
    }
    return behaviour(conf);
  }
};

// Writes `body` as the file the manager named (or `name`), like the real
// downloader once it published the file.
downloader::Response Store(downloader::Config& conf, const std::string& body, const std::string& name = "") {
  fs::create_directories(conf.DownloadLocation);
  // Changes the caller's own configuration, so the file written below and the Destination()
  // returned afterwards are both taken after the rename.
  if (!name.empty()) conf.FileName = name;
  // The temporary stream is closed at the end of this statement, so the whole body is in the file
  // before the response is returned and the manager looks at it.
  std::ofstream(conf.DownloadLocation + "/" + conf.FileName, std::ios::binary) << body;
  return downloader::Response{.Destination = conf.Destination()};
}

// A failed attempt: the real downloader leaves nothing behind but the
// folders it made.
downloader::Response Fail500(downloader::Config& conf) {
  fs::create_directories(conf.DownloadLocation);
  // The text and the code given here are what the failure tests later expect in ErrorMessage and
  // ErrorCode of the record.
  return downloader::Response{.Error = gw::Error::New("Failed to download. StatusCode 500"),
                              .ErrorCode = std::string(downloader::kHandleResponseFailed),
                              .Destination = conf.Destination()};
}

// True once `executor` has neither queued nor running jobs (nothing may be
// submitted meanwhile).
bool Drained(const downloads::Scheduler& executor, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // A steady clock, so a change of the system time neither cuts the wait short nor prolongs it.
  const auto until = std::chrono::steady_clock::now() + limit;
  // Queued is read before Running, the direction in which a job moves. Read the other way round, a
  // job leaving the queue between the two reads could be missed by both.
  while (executor.Queued() != 0 || executor.Running() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Managers built by one test share the fakes, the registry and the tally, so a second manager sees
// the records the first one wrote. Each manager gets its own copy of cfg_, taken when it is built:
// a test that changes a setting has to build a new manager for it to count.
class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.Path();
    root_ = base_ / "downloads";
    fs::create_directories(root_);
    cfg_.DownloadPath = root_.string();
    cfg_.DownloadRetry = 3;
    // With no pause between attempts, a test that fails all three of them does not sleep.
    cfg_.DownloadRetryDelayInSeconds = 0;
    // Written in another letter case than the "Url" and "Checksumvalue" keys the tests send. Those
    // keys are still expected to be missing from the upstream request, so the match has to ignore
    // case.
    cfg_.PrimaryHeaders = {"url", "checksumType", "checksumValue"};
    log_ = gw::testing::CapturingLogger("downloadmanager-test", out_);
    dl_->behaviour = [](downloader::Config& c) { return Store(c, "payload"); };
    ASSERT_TRUE(executor_.Start().ok());
  }
  void TearDown() override {
    // The stop request comes before the join, because the workers otherwise keep waiting for jobs.
    // A test that leaves a transfer blocked in `behaviour` shows up here as a non-empty result
    // after ten seconds.
    tasks_.RequestStop();
    EXPECT_TRUE(tasks_.Join(std::chrono::seconds(10)).empty());
  }
  std::shared_ptr<model::DownloadManagerDal> Make(downloads::Scheduler* executor = nullptr, ContextPtr stop = nullptr) {
    // Capturing `stop` by reference and moving from it works because MakeWith calls the lambda
    // once, before it returns. A null `stop` leaves the manager without a stop context.
    return MakeWith([&](downloads::DownloadManagerDeps& d) { d.stop = std::move(stop); }, executor);
  }
  // The fixture's manager with what `adjust` changes of its dependencies.
  std::shared_ptr<model::DownloadManagerDal> MakeWith(const std::function<void(downloads::DownloadManagerDeps&)>& adjust,
                                                      downloads::Scheduler* executor = nullptr) {
    // Optional dependencies such as `inflight`, `metrics`, `unverified` and `verifyStored` are
    // left unset here, so tests that need them go through MakeWith.
    downloads::DownloadManagerDeps d{.cfg = std::make_shared<model::Config>(cfg_),
                                     .log = log_,
                                     .cacheDb = db_,
                                     .purging = purging_,
                                     .downloader = dl_,
                                     .registry = registry_,
                                     .env = env_,
                                     .downloads = executor ? *executor : executor_,
                                     .serveTally = tally_};
    // Runs after the defaults are filled in, so `adjust` can override any of them as well as add
    // the optional ones.
    adjust(d);
    return NewDownloadManager(std::move(d));
  }
  // The serves tallied since the last look, by location.
  std::map<std::string, int64_t> Tallied() {
    std::map<std::string, int64_t> m;
    // Take empties the tally, so a second call reports only newer serves. The count is assigned,
    // not added: this relies on Take returning one entry per location.
    for (const model::ServeTally::Serves& s : tally_.Take()) m[s.location] = s.count;
    return m;
  }
  std::string Abs(const std::string& type, const std::string& sum, const std::string& name) {
    // The layout is download folder, checksum type, checksum, file name. The same string is the
    // record's key in the table and, after "/file/", the path handed to endpoints.
    return (root_ / type / sum / name).string();
  }

  // Declared first and therefore destroyed last, so the directory object outlives the executor and
  // the fakes declared below it.
  gw::testing::TempDir tmp_{"dm"};
  fs::path base_, root_;
  model::Config cfg_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<FakeCacheDb> db_ = std::make_shared<FakeCacheDb>();
  std::shared_ptr<FakeDownloadingCache> registry_ = std::make_shared<FakeDownloadingCache>();
  std::shared_ptr<FakePurging> purging_ = std::make_shared<FakePurging>();
  std::shared_ptr<FakeDownloader> dl_ = std::make_shared<FakeDownloader>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = std::make_shared<gw::testing::FakeEnv>();
  model::ServeTally tally_;
  TaskGroup tasks_{nullptr};
  // Has to stay below tasks_, which its constructor takes: members are built in order of
  // declaration and destroyed in reverse.
  downloads::Scheduler executor_{tasks_, {.downloadWorkers = 2, .maxQueued = 16}};
};

// Follows one download from URL to record: ".../pkg/tool.msi" gives the name tool.msi in the
// checksum's folder. Download runs on the calling thread here, so the record, the log and the
// purge count are checked right after it without waiting.
TEST_F(DownloadManagerTest, SuccessStoresRecordAndRunsTheSizePurgeBeforeReturning) {
  model::HeaderMap headers{{"Url", {"ignored"}}, {"User-Agent", {"ua/1"}}, {"Accept", {"a", "b"}}};
  Make()->Download("http://127.0.0.1/pkg/tool.msi", kMD5, "MD5", "ep-1", headers);

  const std::string abs = Abs("MD5", kMD5, "tool.msi");
  auto rec = db_->Find(abs);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kDownloaded);
  EXPECT_FALSE(rec->Deleted);
  EXPECT_EQ(rec->Filename, "tool.msi");
  // The length of "payload", the body the default downloader writes.
  EXPECT_EQ(rec->FileSizeInBytes, 7);
  EXPECT_EQ(rec->Checksum, kMD5);
  EXPECT_EQ(rec->HashAlgorithm, "MD5");
  EXPECT_EQ(rec->DownloadPath, root_.string());
  // The record keeps the full header map, including "Url", which is not forwarded. A resumed
  // download rebuilds its request headers from this text.
  EXPECT_EQ(rec->Headers, downloads::MapTOString(headers).value());
  EXPECT_EQ(dl_->calls.load(), 1);
  {
    // Read without `mu`: Download has returned and no other thread uses the downloader in this
    // test.
    const auto& c = dl_->seen.at(0);
    EXPECT_EQ(c.DownloadLocation, (root_ / "MD5" / kMD5).string());
    EXPECT_EQ(c.CheckSum, kMD5);
    EXPECT_EQ(c.CheckSumType, checksum::ChecksumType::kMD5);
    EXPECT_TRUE(c.KeepOriginalName);
    // Of the two Accept values only the last, "b", is sent. "Url" is a primary header and is
    // dropped, and the manager adds Accept-Encoding: identity itself.
    EXPECT_EQ(c.Header, (std::map<std::string, std::string>{
                            {"Accept", "b"}, {"Accept-Encoding", "identity"}, {"User-Agent", "ua/1"}}));
  }
  EXPECT_EQ(purging_->forced.load(), 1);
  EXPECT_FALSE(registry_->HasUrl(kMD5, "http://127.0.0.1/pkg/tool.msi"));
  // Every line of the download carries the endpoint id, except the retry-count line.
  EXPECT_EQ(out_->Matching(" ep-1 download_manager.cc:").size(), out_->Lines().size() - 1);
  EXPECT_EQ(out_->Matching("File downloaded & saved at location: " + abs).size(), 1u);
  EXPECT_EQ(out_->Matching("GATEWAY-PLUGIN download_manager.cc:").size(), 1u);  // the retry-count line
  EXPECT_EQ(out_->Matching("download retry count:  1, endpointID: ep-1 checksum " + kMD5).size(), 1u);
}

// All three attempts fail, and only then is the package blacklisted. The record lies under the
// path that IsFileExists computes from the same URL and checksum, which is why the lookup at the
// end finds it.
TEST_F(DownloadManagerTest, FailingAttemptsEndBlacklistedUnderTheLookupPath) {
  dl_->behaviour = Fail500;
  const std::string url = "http://127.0.0.1/pkg/tool.msi";
  // A package stored earlier for the same checksum from another address.
  fs::create_directories(root_ / "MD5" / kMD5);
  std::ofstream(root_ / "MD5" / kMD5 / "earlier.msi") << "verified";
  Make()->Download(url, kMD5, "MD5", "ep-1", {});

  EXPECT_EQ(dl_->calls.load(), 3);
  // Failed attempts take nothing from the package folder.
  EXPECT_TRUE(fs::exists(root_ / "MD5" / kMD5 / "earlier.msi"));
  {
    std::lock_guard<std::mutex> lock(dl_->mu);
    // The manager takes the name from the URL and sets it before the first transfer. The staging
    // folder sits directly under the download folder, outside the checksum's folder.
    EXPECT_EQ(dl_->seen.at(0).FileName, "tool.msi");
    EXPECT_EQ(dl_->seen.at(0).StagingLocation, (root_ / ".staging").string());
  }
  // The three attempts share one record, and the unrelated file in the same folder gains none.
  EXPECT_EQ(db_->All().size(), 1u);
  auto rec = db_->Find(Abs("MD5", kMD5, "tool.msi"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kBlacklisted);
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(rec->DownloadRetryCount, 3);
  EXPECT_EQ(rec->ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(rec->ErrorMessage, "Failed to download. StatusCode 500");
  EXPECT_EQ(rec->RequestedURL, url);
  EXPECT_TRUE(rec->Headers.empty());
  EXPECT_EQ(out_->Matching("failed to download package for endpointID: ep-1  with error: download failure with "
                           "error :Failed to download. StatusCode 500 endpointID: ep-1 ,")
                .size(),
            3u);
  // Nothing was stored, so the size purge that follows a success is not run.
  EXPECT_EQ(purging_->forced.load(), 0);

  // The package now answers "Blacklisted".
  auto [path, status] = Make()->IsFileExists(url, kMD5, "MD5", "ep-2");
  EXPECT_EQ(path, "");
  // The answer comes from a newly built manager, so the verdict lives in the table and not in the
  // manager that made the attempts.
  EXPECT_EQ(status, model::kBlacklisted);
}

TEST_F(DownloadManagerTest, BlacklistEntriesExpireAfterTheSettingAndZeroKeepsThem) {
  Time clock = Time::Now();
  // Captures the local clock by reference, so moving `clock` changes the time for the managers
  // already built as well as for later ones.
  env_->now = [&] { return clock; };
  dl_->behaviour = Fail500;
  const std::string url = "http://127.0.0.1/pkg/tool.msi";
  cfg_.BlacklistExpiryInMinutes = 1;
  Make()->Download(url, kMD5, "MD5", "ep-1", {});
  ASSERT_EQ(db_->Find(Abs("MD5", kMD5, "tool.msi"))->Status, model::kBlacklisted);

  // An entry ends as soon as its age reaches the setting: with 1 minute it still blocks at 59 s
  // and no longer at 60 s, with 60 minutes it blocks at 3599 s and no longer at 3600 s. Zero means
  // no expiry, checked a year later.
  const struct {
    int64_t expiryMinutes;
    std::chrono::seconds later;
    std::string want;
  } cases[] = {
      {1, std::chrono::seconds(59), std::string(model::kBlacklisted)},
      {1, std::chrono::seconds(60), std::string(model::kDoesNotExists)},
      {60, std::chrono::seconds(3599), std::string(model::kBlacklisted)},
      {60, std::chrono::seconds(3600), std::string(model::kDoesNotExists)},
      {0, std::chrono::hours(24 * 365), std::string(model::kBlacklisted)},  // until a forced request
  };
  // Kept apart because the loop moves `clock`; each case counts from the moment of blacklisting
  // and not from the case before it.
  const Time blacklistedAt = clock;
  for (const auto& c : cases) {
    cfg_.BlacklistExpiryInMinutes = c.expiryMinutes;
    clock = blacklistedAt.Add(c.later);
    // A lookup after expiry only answers differently and leaves the entry in place: the 60-minute
    // case still finds "Blacklisted" although the case before it answered "DoesNotExists" from the
    // same record.
    EXPECT_EQ(Make()->IsFileExists(url, kMD5, "MD5", "ep-2").second, c.want)
        << c.expiryMinutes << " min, " << c.later.count() << " s later";
  }

  // Expired: the next request fetches again, and a success replaces the entry.
  cfg_.BlacklistExpiryInMinutes = 1;
  clock = blacklistedAt.Add(std::chrono::minutes(2));
  dl_->behaviour = [](downloader::Config& c) { return Store(c, "payload"); };
  Make()->Download(url, kMD5, "MD5", "ep-2", {});
  EXPECT_EQ(Make()->IsFileExists(url, kMD5, "MD5", "ep-2").second, model::kDownloaded);
}

TEST_F(DownloadManagerTest, ChecksumMismatchBlacklistsWithSize) {
  dl_->behaviour = [](downloader::Config& c) {
    auto r = Store(c, "12345");
    r.Error = gw::Error::New("ErrChecksumInvalid");
    r.ErrorCode = std::string(downloader::kChecksumValidationFailed);
    // The size travels in the response next to the error, and the manager is expected to copy it
    // into the blacklisted record, unlike a failure that has no body to measure.
    r.Size = 5;
    return r;
  };
  Make()->Download("http://127.0.0.1/a.bin", kMD5, "MD5", "ep", {});
  auto rec = db_->Find(Abs("MD5", kMD5, "a.bin"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, model::kBlacklisted);
  EXPECT_EQ(rec->FileSizeInBytes, 5);
  EXPECT_EQ(rec->ErrorCode, "ChecksumValidationFailed");
}

// Both URLs end in pkg.bin and share a checksum, so they lead to the same file and record. The
// first transfer is held open until the second task has registered; the second then has to notice
// the first one's success and make no transfer.
TEST_F(DownloadManagerTest, TwoUrlsOfOneChecksumTakeTurnsAndStopAtFirstSuccess) {
  std::atomic<bool> firstStarted{false};
  std::atomic<bool> release{false};
  std::atomic<bool> lockFree{false};
  dl_->behaviour = [&](downloader::Config& c) {
    // No lock of the checksum's entry is held while the transfer runs: another
    // thread takes it at once.
    if (auto entry = registry_->GetEntry(kMD5)) {
      // The try is made from another thread because a thread that already holds a lock cannot
      // learn that by trying it again. The join makes the result final before the transfer goes
      // on.
      std::thread([&] {
        if ((*entry)->Locker.TryLock()) {
          (*entry)->Locker.Unlock();
          lockFree = true;
        }
      }).join();
    }
    // Set after the lock probe, so when the main thread sees it, `lockFree` already has its final
    // value.
    firstStarted = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Store(c, "payload");
  };
  auto m = Make();
  std::thread a([&] { m->Download("http://127.0.0.1/one/pkg.bin", kMD5, "MD5", "ep-a", {}); });
  while (!firstStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lockFree);
  std::thread b([&] { m->Download("http://127.0.0.1/two/pkg.bin", kMD5, "MD5", "ep-b", {}); });
  // The second task waits for the first attempt's turn to end.
  for (int i = 0; i < 500 && out_->Matching("download retry count:  1, endpointID: ep-b").empty(); ++i) {
    // Waits about one second at most (500 times 2 ms) and then goes on. The registration check
    // below decides whether the second task really got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(m->IsExistsInCache(kMD5, "http://127.0.0.1/two/pkg.bin"));
  // Released only now, while both tasks are registered. Had the first one ended before the second
  // began, the two would not overlap and the test would say nothing about taking turns.
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(dl_->calls.load(), 1);
  EXPECT_EQ(db_->Find(Abs("MD5", kMD5, "pkg.bin"))->Status, model::kDownloaded);
  EXPECT_TRUE(out_->Matching("Blacklist").empty());
}

TEST_F(DownloadManagerTest, DuplicateUrlIsRefusedAndRetryZeroDoesNothing) {
  // Registering the URL by hand puts the registry in the state of a running download without
  // needing a second thread.
  ASSERT_TRUE(registry_->AddEntry(kMD5, "http://127.0.0.1/x.bin").ok());
  Make()->Download("http://127.0.0.1/x.bin", kMD5, "MD5", "ep-dup", {});
  EXPECT_EQ(dl_->calls.load(), 0);
  // The refusal is the only line this endpoint's request logs, so the manager stopped before any
  // other step.
  EXPECT_EQ(out_->Matching(" ep-dup download_manager.cc:").size(), 1u);
  EXPECT_EQ(out_->Matching("ERROR  DownloadPacakge failed to add in downloading cache endpointID: ep-dup checksum: " +
                           kMD5 + " with error: already exists ")
                .size(),
            1u);
  // Without this the second half would be refused as a duplicate, and the zero-retry setting would
  // not be what stops it.
  ASSERT_TRUE(registry_->RemoveEntry(kMD5, "http://127.0.0.1/x.bin").ok());

  // With zero attempts allowed the manager makes no transfer, writes no record and leaves no
  // registration behind.
  cfg_.DownloadRetry = 0;
  Make()->Download("http://127.0.0.1/x.bin", kMD5, "MD5", "ep", {});
  EXPECT_EQ(dl_->calls.load(), 0);
  EXPECT_TRUE(db_->All().empty());
  EXPECT_FALSE(registry_->HasUrl(kMD5, "http://127.0.0.1/x.bin"));
}

TEST_F(DownloadManagerTest, UnsafePathsAreRefusedAndNothingIsRemoved) {
  // A folder beside the download folder that a traversal would reach.
  fs::create_directories(base_ / "precious");
  std::ofstream(base_ / "precious" / "keep") << "x";
  dl_->behaviour = Fail500;
  // Each row breaks one rule. "MD5" with "../../precious" would resolve from downloads/MD5 to the
  // folder beside downloads. SHA1 needs 40 digits and kMD5 has 32. "NONE" has no digest form to
  // check, so ".." and "." must be refused as names; the last row puts the traversal in the type
  // instead.
  const struct {
    std::string type, sum, url;
  } cases[] = {
      {"MD5", "../../precious", "http://127.0.0.1/a"},
      {"MD5", "..", "http://127.0.0.1/a"},
      {"MD5", "0123", "http://127.0.0.1/a"},                      // wrong length
      {"MD5", std::string(31, 'a') + "g", "http://127.0.0.1/a"},  // not hexadecimal
      {"SHA1", kMD5, "http://127.0.0.1/a"},
      {"SHA256", "/etc", "http://127.0.0.1/a"},
      {"NONE", "..", "http://127.0.0.1/a"},
      {"NONE", ".", "http://127.0.0.1/a"},
      {"..", "precious", "http://127.0.0.1/a"},
  };
  for (const auto& c : cases) {
    // Clearing the log each round lets the check below demand exactly one refusal line for the
    // current row.
    out_->Clear();
    auto m = Make();
    m->Download(c.url, c.sum, c.type, "ep", {});
    EXPECT_EQ(out_->Matching("InvalidPackagePath refused download for endpointID: ep").size(), 1u) << c.sum;
    EXPECT_EQ(m->IsFileExists(c.url, c.sum, c.type, "ep").second, model::kDoesNotExists);
    // Calls the blacklisting step directly, past Download's own check. The table must still be
    // empty after the loop, so this entry point has to refuse such paths too.
    m->BlacklistPackage(model::DownloadFailure{}, c.url, c.sum, c.type, 1);
  }
  EXPECT_EQ(dl_->calls.load(), 0);
  EXPECT_TRUE(db_->All().empty());
  EXPECT_TRUE(fs::exists(base_ / "precious" / "keep"));
  // For "NONE" with "..", the package folder would be the download folder itself, so its survival
  // is checked separately from the neighbouring one.
  EXPECT_TRUE(fs::exists(root_));

  // A stored name outside the package directory is not recorded.
  dl_->behaviour = [](downloader::Config& c) {
    auto r = Store(c, "x", "f");
    // The location is downloads/MD5/<checksum>; three steps up lead to the parent of downloads, so
    // the reported destination is the existing file precious/keep.
    r.Destination = c.DownloadLocation + "/../../../precious/keep";
    return r;
  };
  cfg_.DownloadRetry = 1;
  Make()->Download("http://127.0.0.1/f", kMD5, "MD5", "ep", {});
  EXPECT_TRUE(fs::exists(base_ / "precious" / "keep"));
  // The attempt counts as failed although the downloader reported no error. The entry is filed
  // under the name from the URL, "f", and not under the reported destination.
  EXPECT_EQ(db_->Find(Abs("MD5", kMD5, "f"))->Status, model::kBlacklisted);
}

// The name the package is looked up under is the name it is stored under:
// a query, a fragment or a path that ends without a file name make no
// second record that stays "Downloading".
TEST_F(DownloadManagerTest, LookupAndStorageShareOneName) {
  // In "setup.msi?a=/b#frag" the query holds a slash, so it has to be cut off before the last path
  // segment is taken; otherwise the name would come out as "b". The two URLs without a usable last
  // segment take their expected name from PackageFileName itself.
  const struct {
    std::string url, name;
  } cases[] = {
      {"http://127.0.0.1/get?id=7", "get"},
      {"http://127.0.0.1/dir/setup.msi?a=/b#frag", "setup.msi"},
      {"http://127.0.0.1/dir/", downloader::PackageFileName("http://127.0.0.1/dir/")},
      {"http://127.0.0.1/a/..", downloader::PackageFileName("http://127.0.0.1/a/..")},
      {"http://127.0.0.1/a b.msi", "a b.msi"},
  };
  for (const auto& c : cases) {
    // The index of the case, 0 to 4, replaces the last digit, so each case has its own checksum
    // and folder while the value stays 32 hexadecimal digits. This works for at most ten cases.
    const std::string sum = kMD5.substr(0, 31) + static_cast<char>('0' + (&c - cases));
    auto m = Make();
    m->Download(c.url, sum, "MD5", "ep", {});
    const std::string abs = Abs("MD5", sum, c.name);
    ASSERT_TRUE(db_->Find(abs)) << c.url;
    EXPECT_EQ(db_->Find(abs)->Status, model::kDownloaded) << c.url;
    EXPECT_EQ(m->IsFileExists(c.url, sum, "MD5", "ep"), (std::pair<std::string, std::string>{"/file/" + abs, "Downloaded"}))
        << c.url;
  }
  EXPECT_EQ(downloader::PackageFileName("http://127.0.0.1/dir/").size(), 32u);  // the URL digest
}

TEST_F(DownloadManagerTest, IsFileExists) {
  auto m = Make();
  m->Download("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep", {});
  const std::string abs = Abs("MD5", kMD5, "ok.bin");

  auto [path, status] = m->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep");
  EXPECT_EQ(path, "/file/" + abs);
  EXPECT_EQ(status, model::kDownloaded);
  // One hit, one tallied serve under the absolute path. Reading it empties the tally, so the later
  // check for an empty one shows that the misses in between were not counted.
  EXPECT_EQ(Tallied(), (std::map<std::string, int64_t>{{abs, 1}}));

  // The other URL of another folder: no record.
  EXPECT_EQ(m->IsFileExists("http://127.0.0.1/other.bin", kMD5, "MD5", "ep"),
            (std::pair<std::string, std::string>{"", "DoesNotExists"}));
  // A different download folder: the stored package is not found there.
  cfg_.DownloadPath = (base_ / "elsewhere").string();
  // Only the new manager sees the changed folder; `m` keeps the copy it was built with and goes on
  // finding the package.
  EXPECT_EQ(Make()->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep").second, model::kDoesNotExists);

  // Removed from disk behind the table's back.
  fs::remove(abs);
  // The record still says "Downloaded", but a missing file outweighs it.
  EXPECT_EQ(m->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep-9"),
            (std::pair<std::string, std::string>{"", "DoesNotExists"}));
  EXPECT_EQ(out_->Matching(" ep-9 download_manager.cc:").size(), 1u);
  EXPECT_EQ(out_->Matching("package is not found at location " + abs).size(), 1u);
  EXPECT_TRUE(tally_.Take().empty());

  // The file check goes through the environment.
  std::ofstream(abs) << "back";
  env_->SetFault(gw::testing::FakeEnv::Call::kFileExists, true);
  // The file is on disk, yet a failing existence check counts as a missing file, so the endpoint
  // is not sent to a path that may not be readable.
  EXPECT_EQ(m->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep").second, model::kDoesNotExists);
  env_->SetFault(gw::testing::FakeEnv::Call::kFileExists, false);
  // The same record answers again once the check works, so the misses above did not alter it.
  EXPECT_EQ(m->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep").second, model::kDownloaded);
}

TEST_F(DownloadManagerTest, ServesAreTalliedOnTheHitPathAndAppliedOncePerLocation) {
  auto m = Make();
  m->Download("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep", {});
  // Same checksum but another file name, so this is a second record with its own count.
  m->Download("http://127.0.0.1/two.bin", kMD5, "MD5", "ep", {});
  const std::string abs = Abs("MD5", kMD5, "ok.bin");
  const std::string two = Abs("MD5", kMD5, "two.bin");
  // Answers without touching the disk, which keeps the thousands of lookups below about the tally
  // and not about file access.
  env_->fileExists = [](const std::string&) { return true; };
  Time clock = Time::Unix(1'900'000'000);
  env_->now = [&] { return clock; };
  // Taken after the two downloads, so their own table writes do not enter the comparison at the
  // end.
  const int writesBefore = db_->writes.load();

  // Hand-outs from many threads while three workers apply: none waits for
  // the table, none is lost or counted twice.
  constexpr int kThreads = 8, kEach = 500;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::thread> workers;
  // Each worker holds its own copy of the context, taken in the capture, because a structured
  // binding is not a plain variable that every compiler lets a lambda capture by reference.
  for (int i = 0; i < 3; ++i) workers.emplace_back([&, ctx = ctx] { m->UpdatePackageServeCount(tally_, ctx); });
  std::vector<std::thread> hits;
  for (int t = 0; t < kThreads; ++t) {
    hits.emplace_back([&, t] {
      // Odd threads ask for two.bin and even ones for ok.bin: four threads each, thus 4 * 500 =
      // 2000 serves per location.
      const std::string url = t % 2 ? "http://127.0.0.1/two.bin" : "http://127.0.0.1/ok.bin";
      // ASSERT_EQ inside the lambda ends only this thread's loop; the test body goes on and fails
      // later on the counts.
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(m->IsFileExists(url, kMD5, "MD5", "ep").second, model::kDownloaded);
    });
  }
  for (auto& t : hits) t.join();
  // The last serve of `abs` is the latest; the workers apply what is left
  // when they stop.
  clock = Time::Unix(1'900'000'100);
  ASSERT_EQ(m->IsFileExists("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep").second, model::kDownloaded);
  cancel();
  for (auto& t : workers) t.join();

  // 8 / 2 * 500 + 1 = 2001: the extra one is the serve made at the later time, after the threads
  // were joined.
  EXPECT_EQ(db_->Find(abs)->ServeCount, kThreads / 2 * kEach + 1);
  EXPECT_EQ(db_->Find(two)->ServeCount, kThreads / 2 * kEach);
  EXPECT_EQ(db_->Find(abs)->LastAccessedTimeStampUTC, Time::Unix(1'900'000'100));
  EXPECT_EQ(db_->Find(two)->LastAccessedTimeStampUTC, Time::Unix(1'900'000'000));
  // One line per serve, as ever; far fewer table writes than serves.
  EXPECT_EQ(out_->Matching("updatePackageServeCount absPath " + abs).size(), static_cast<size_t>(kThreads / 2 * kEach + 1));
  // A loose bound: there are 4001 serves, so the workers must have combined at least some of them
  // into one write.
  EXPECT_LT(db_->writes.load() - writesBefore, kThreads * kEach);
  EXPECT_TRUE(out_->Matching("UpdatePackageServeCountFailed").empty());
}

TEST_F(DownloadManagerTest, ServeCountsSkipRecordsNoLongerStored) {
  auto m = Make();
  m->Download("http://127.0.0.1/ok.bin", kMD5, "MD5", "ep", {});
  const std::string abs = Abs("MD5", kMD5, "ok.bin");
  env_->now = [] { return Time::Unix(1'900'000'000); };

  // Served, then purged before the worker ran; one served but gone from the
  // table; one served and then being fetched again.
  PackageDetails purged = *db_->Find(abs);
  purged.FileLocation = abs + ".purged";
  db_->Set(purged);
  PackageDetails again = *db_->Find(abs);
  again.FileLocation = abs + ".again";
  db_->Set(again);
  for (const std::string& loc : {abs, purged.FileLocation, again.FileLocation, abs + ".missing"}) {
    // Two serves for each location, tallied while the three existing records are still
    // "Downloaded". The statuses change only afterwards, as they would between a hand-out and the
    // worker's turn.
    tally_.Add(loc, Time::Unix(1'900'000'000));
    tally_.Add(loc, Time::Unix(1'900'000'000));
  }
  purged.Status = model::kDoesNotExists;
  purged.Deleted = true;
  db_->Set(purged);
  again.Status = model::kDownloading;
  db_->Set(again);

  m->UpdatePackageServeCount(tally_, nullptr);  // applies once and returns
  EXPECT_EQ(db_->Find(abs)->ServeCount, 2);
  EXPECT_EQ(db_->Find(abs)->LastAccessedTimeStampUTC, Time::Unix(1'900'000'000));
  // Compared with the local copy that was written to the table, so any change made by the worker
  // would show.
  EXPECT_EQ(db_->Find(purged.FileLocation)->ServeCount, purged.ServeCount);
  EXPECT_EQ(db_->Find(purged.FileLocation)->LastAccessedTimeStampUTC, purged.LastAccessedTimeStampUTC);
  EXPECT_EQ(db_->Find(again.FileLocation)->ServeCount, again.ServeCount);
  // The missing record: the error line once per serve, texts as ever.
  EXPECT_EQ(out_->Matching(" " + abs + ".missing download_manager.cc:").size(), 2u);
  EXPECT_EQ(out_->Matching("UpdatePackageServeCountFailed failed to update PackageServeCount for file :" + abs +
                           ".missing with error: failed to update PackageServeCount for file:" + abs +
                           ".missing with error: Package not found in db")
                .size(),
            2u);
  // Four locations with two serves each make eight lines; `abs` is a prefix of the other three, so
  // one pattern matches them all.
  EXPECT_EQ(out_->Matching("updatePackageServeCount absPath " + abs).size(), 8u);  // every location's lines start so
  EXPECT_TRUE(tally_.Take().empty());
}

TEST_F(DownloadManagerTest, ResumeDownloads) {
  auto m = Make();
  m->ResumeDownloads();
  EXPECT_EQ(out_->Matching("no stale downloading packages found").size(), 1u);

  model::HeaderMap headers{{"User-Agent", {"resumed/1"}}, {"Checksumvalue", {"x"}}};
  // Writes a record as an interrupted run would leave it: "Downloading", an hour old, with the
  // headers as stored text and a download folder that is no longer the configured one.
  auto stale = [&](const std::string& name, const std::string& headerText) {
    PackageDetails p;
    // Thirty-two copies of the first letter, so "a.bin" gets a checksum of 32 times 'a'. The names
    // must begin with a hexadecimal digit, or the path check would refuse the package.
    p.Checksum = std::string(32, name[0]);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = "http://127.0.0.1/" + name;
    p.FileLocation = Abs("MD5", p.Checksum, name);
    p.DownloadTimeStampUTC = Time::Now().Add(-std::chrono::hours(1));
    p.Status = model::kDownloading;
    p.Headers = headerText;
    p.DownloadPath = "/old/folder";
    db_->Set(p);
    return p;
  };
  stale("a.bin", downloads::MapTOString(headers).value());
  stale("b.bin", downloads::MapTOString(headers).value());
  // The text "null" reads as no headers at all, so this package is fetched with only the header
  // the manager adds.
  stale("c.bin", "null");
  // An empty text cannot be read as headers. The record is skipped with one log line and stays
  // "Downloading", while the other records are still resumed.
  auto broken = stale("d.bin", "");
  // Started in the current second: not resumed.
  auto recent = stale("e.bin", "{}");
  // One second ahead of now, so the record cannot pass for stale even if the clock ticks before
  // the resume pass runs.
  recent.DownloadTimeStampUTC = Time::Now().Add(std::chrono::seconds(1));
  db_->Set(recent);

  m->ResumeDownloads();
  ASSERT_TRUE(Drained(executor_));
  EXPECT_EQ(dl_->calls.load(), 3);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    auto rec = db_->Find(Abs("MD5", std::string(32, name[0]), name));
    EXPECT_EQ(rec->Status, model::kDownloaded) << name;
    // The record takes over the current download folder in place of "/old/folder".
    EXPECT_EQ(rec->DownloadPath, root_.string()) << name;
  }
  for (const auto& c : dl_->seen) {
    if (c.URL.ends_with("c.bin")) {
      EXPECT_EQ(c.Header, (std::map<std::string, std::string>{{"Accept-Encoding", "identity"}}));
    } else {
      EXPECT_EQ(c.Header, (std::map<std::string, std::string>{{"Accept-Encoding", "identity"},
                                                             {"User-Agent", "resumed/1"}}));
    }
  }
  EXPECT_EQ(db_->Find(broken.FileLocation)->Status, model::kDownloading);
  // The log line carries the checksum where lines of a request carry the endpoint id.
  EXPECT_EQ(out_->Matching(" " + broken.Checksum + " download_manager.cc:").size(), 1u);
  EXPECT_EQ(out_->Matching("FailedTODownloadPAckage failed to download package: {" + broken.Checksum).size(), 1u);
  EXPECT_EQ(db_->Find(recent.FileLocation)->Status, model::kDownloading);
  // Resumed downloads log with an empty endpoint id.
  EXPECT_FALSE(out_->Matching("download retry count:  1, endpointID:  checksum").empty());

  // Makes the table scan itself fail: the pass logs the error once and returns without starting
  // anything.
  db_->failGetStale = gw::Error::New("scan failed");
  m->ResumeDownloads();
  EXPECT_EQ(out_->Matching("ResumeDownloadsFailed fialed to update ResumeDownloads  with error: scan failed").size(),
            1u);
}

TEST_F(DownloadManagerTest, ResumedDownloadsAreInFlightAndSkipWhatARequestHasTaken) {
  auto inflight = std::make_shared<downloads::Registry>(log_);
  auto m = MakeWith([&](downloads::DownloadManagerDeps& d) {
    d.inflight = inflight;
  });
  for (const char* name : {"a.bin", "b.bin"}) {
    PackageDetails p;
    p.Checksum = std::string(32, name[0]);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = std::string("http://127.0.0.1/") + name;
    p.FileLocation = Abs("MD5", p.Checksum, name);
    p.DownloadTimeStampUTC = Time::Now().Add(-std::chrono::hours(1));
    p.Status = model::kDownloading;
    p.Headers = "{}";
    p.DownloadPath = root_.string();
    db_->Set(p);
  }
  // A request has taken b.bin on already: the resume pass leaves it alone.
  auto taken = inflight->TryClaim({"MD5", std::string(32, 'b'), "http://127.0.0.1/b.bin"}, downloads::Source::kEndpoint);
  std::mutex mu;
  std::vector<downloads::InFlight> seen;  // the registry as the transfer saw it
  dl_->behaviour = [&](downloader::Config& c) {
    if (c.OnBodyBytes) c.OnBodyBytes(7);  // the body's progress reaches the entry
    {
      std::lock_guard<std::mutex> lock(mu);
      // The snapshot is taken inside the transfer, since the entry of a.bin is gone again once its
      // download has ended.
      seen = inflight->Snapshot();
    }
    return Store(c, "payload");
  };
  m->ResumeDownloads();
  ASSERT_TRUE(Drained(executor_));
  EXPECT_EQ(dl_->calls.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  // One entry is a.bin, claimed by the resume pass, and the other is b.bin, whose claim `taken`
  // holds until the test ends.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& f : seen) {
    if (f.key.url.ends_with("a.bin")) {
      EXPECT_EQ(f.source, downloads::Source::kResume);
      EXPECT_EQ(f.stage, downloads::Stage::kDownloading);
      EXPECT_EQ(f.bytes, 7);
    }
  }
  // Ended: only the request's package is left.
  ASSERT_EQ(inflight->Size(), 1u);
  EXPECT_EQ(inflight->Snapshot()[0].key.url, "http://127.0.0.1/b.bin");
}

TEST_F(DownloadManagerTest, NeverMoreDownloadsThanWorkersAndAFullQueueLeavesTheRestForLater) {
  // Two workers and room for three waiting jobs; twelve stale records.
  TaskGroup tasks(nullptr);
  // A separate executor, because the fixture's queue of 16 would accept all twelve jobs and
  // nothing would be refused.
  downloads::Scheduler executor(tasks, {.downloadWorkers = 2, .maxQueued = 3});
  ASSERT_TRUE(executor.Start().ok());
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  dl_->behaviour = [&](downloader::Config& c) {
    const int now = ++running;
    int seen = peak.load();
    // Raises `peak` to `now` unless another thread has already set it as high. A failed exchange
    // loads the current peak into `seen`, so the loop ends either with the update made or with
    // `seen` at least equal to `now`.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return Store(c, "payload");
  };
  constexpr int kStale = 12;
  for (int i = 0; i < kStale; ++i) {
    PackageDetails p;
    // Thirty letters and a two-digit number, for example "07", keep the length at 32 and the
    // characters hexadecimal.
    p.Checksum = std::string(30, 'a') + gw::Sprintf("%02d", i);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = "http://127.0.0.1/p" + std::to_string(i) + ".bin";
    p.FileLocation = Abs("MD5", p.Checksum, "p" + std::to_string(i) + ".bin");
    p.DownloadTimeStampUTC = Time::Now().Add(-std::chrono::hours(1));
    p.Status = model::kDownloading;
    p.Headers = "{}";
    p.DownloadPath = root_.string();
    db_->Set(p);
  }
  auto m = Make(&executor);
  m->ResumeDownloads();  // returns while the downloads wait
  const auto deferred = out_->Matching("ResumeDownloadsDeferred ");
  // One line covers all refused records; it carries their number instead of being repeated for
  // each.
  ASSERT_EQ(deferred.size(), 1u);
  // Both workers take a job and wait in the downloader; the rest stays queued.
  for (int i = 0; i < 2000 && executor.Running() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(executor.Running(), 2u);
  // Between three (workers slow to take jobs) and five (both took one at once) were accepted.
  const std::size_t accepted = 2 + executor.Queued();
  EXPECT_GE(accepted, 3u);
  EXPECT_LE(accepted, 5u);
  // The number in the line is what was not accepted: with five accepted, 12 - 5 = 7 are left.
  EXPECT_NE(deferred[0].find(gw::Sprintf("%d stale downloading packages left for the next start, download queue "
                                         "refused with error: ExecutorQueueFull: ",
                                         kStale - static_cast<int>(accepted))),
            std::string::npos)
      << deferred[0];
  // A second wait is needed because the executor counts a job as running before that job has
  // reached the fake downloader.
  for (int i = 0; i < 2000 && running < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), 2);
  release = true;
  ASSERT_TRUE(Drained(executor));
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(dl_->calls.load(), static_cast<int>(accepted));
  std::size_t downloaded = 0, waiting = 0;
  for (const auto& [loc, p] : db_->All()) {
    if (p.Status == model::kDownloaded) ++downloaded;
    if (p.Status == model::kDownloading) ++waiting;
  }
  EXPECT_EQ(downloaded, accepted);
  // A refused record is left as it was, "Downloading", which is the state the next resume pass
  // looks for.
  EXPECT_EQ(waiting, kStale - accepted);  // left for the next start
  // TearDown stops only the fixture's own group, so this one has to be stopped and joined before
  // its locals go out of scope.
  tasks.RequestStop();
  EXPECT_TRUE(tasks.Join(std::chrono::seconds(10)).empty());
  // A stopped executor refuses at once as well.
  m->ResumeDownloads();
  EXPECT_EQ(out_->Matching("download queue refused with error: ExecutorStopped: ").size(), 1u);
}

TEST_F(DownloadManagerTest, StopEndsThePauseBetweenAttemptsWithoutBlacklisting) {
  // An hour between attempts, so the test can finish in time only if the stop interrupts the
  // pause.
  cfg_.DownloadRetryDelayInSeconds = 3600;
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  dl_->behaviour = [&, cancel = cancel](downloader::Config& c) {
    cancel();  // the process stops during the first attempt
    return Fail500(c);
  };
  const std::string url = "http://127.0.0.1/pkg/tool.msi";
  const auto start = std::chrono::steady_clock::now();
  Make(nullptr, stop)->Download(url, kMD5, "MD5", "ep", {});
  // Thirty seconds leave ample room for a slow machine and are still far below the 3600-second
  // pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(dl_->calls.load(), 1);
  EXPECT_EQ(db_->Find(Abs("MD5", kMD5, "tool.msi"))->Status, model::kDownloading);  // resumed at the next start
  EXPECT_FALSE(registry_->HasUrl(kMD5, url));
  EXPECT_TRUE(out_->Matching("Blacklist").empty());

  // Also after the last attempt: the failure may be the abandoned transfer,
  // so a stopping process blacklists nothing, and the transfer saw the stop.
  cfg_.DownloadRetry = 1;
  Make(nullptr, stop)->Download(url, kMD5, "MD5", "ep", {});
  // The context was already cancelled before this call, yet the one allowed attempt is still
  // handed to the downloader. Ending it early is up to the transfer, which gets the same context.
  EXPECT_EQ(dl_->calls.load(), 2);
  EXPECT_EQ(db_->Find(Abs("MD5", kMD5, "tool.msi"))->Status, model::kDownloading);
  EXPECT_TRUE(out_->Matching("Blacklist").empty());
  dl_->behaviour = [&](downloader::Config& c) {
    // The stop context reaches the downloader through its configuration, so a running transfer can
    // see the stop and not only the pause between attempts.
    EXPECT_TRUE(c.Stop && c.Stop->IsCancelled());
    return Fail500(c);
  };
  Make(nullptr, stop)->Download(url, kMD5, "MD5", "ep", {});
}

TEST_F(DownloadManagerTest, PanicsAreCaught) {
  // The exception must not leave Download: the call below returns normally, and the text "boom" is
  // found in the log line.
  dl_->behaviour = [](downloader::Config&) -> downloader::Response { throw std::runtime_error("boom"); };
  auto m = Make();
  m->Download("http://127.0.0.1/p.bin", kMD5, "MD5", "ep-p", {});
  EXPECT_EQ(out_->Matching("FailedToDownload panic in download, download failed for endpointID: ep-p  with error: "
                           "boom, stack trace is ")
                .size(),
            1u);
  // The registration was released on the way out.
  EXPECT_FALSE(m->IsExistsInCache(kMD5, "http://127.0.0.1/p.bin"));
}

TEST_F(DownloadManagerTest, CampaignTransfersTakeTheCampaignClassAndBytesCountByClass) {
  auto metrics = std::make_shared<metrics::Registry>(metrics::Sources{});
  auto m = MakeWith([&](downloads::DownloadManagerDeps& d) {
    d.metrics = metrics;
  });
  dl_->behaviour = [](downloader::Config& c) {
    // Called without checking that it is set: with metrics among the dependencies the manager is
    // expected to supply the callback.
    c.OnBodyBytes(7);
    return Store(c, "payload");
  };
  // The campaign request goes first and DownloadPackage returns only when its transfer is over,
  // which fixes the order of the two entries in `seen`.
  for (bool campaign : {true, false}) {
    model::PackageDownload req;
    req.url = std::string("http://127.0.0.1/") + (campaign ? "c.bin" : "e.bin");
    req.checksumValue = kMD5;
    req.checksumType = "MD5";
    req.campaign = campaign;
    m->DownloadPackage(std::move(req));
  }
  ASSERT_EQ(dl_->seen.size(), 2u);
  EXPECT_EQ(dl_->seen[0].Class, net::TransferClass::kCampaign);
  EXPECT_EQ(dl_->seen[1].Class, net::TransferClass::kEndpoint);
  // Seven bytes were reported in each transfer. Seven and not fourteen here shows that the classes
  // are counted apart, and the zero for the parent source shows that the bytes went to the origin
  // only.
  EXPECT_EQ(metrics->UpstreamBytes(metrics::UpstreamSource::kOrigin, net::TransferClass::kCampaign), 7u);
  EXPECT_EQ(metrics->UpstreamBytes(metrics::UpstreamSource::kOrigin, net::TransferClass::kEndpoint), 7u);
  EXPECT_EQ(metrics->UpstreamBytes(metrics::UpstreamSource::kParent, net::TransferClass::kCampaign), 0u);
}

TEST_F(DownloadManagerTest, AFileAwaitingTheRebuildIsDownloadingOverAMissingOrDeadRecord) {
  std::vector<std::string> asked;
  auto m = MakeWith([&](downloads::DownloadManagerDeps& d) {
    // Claims that every location still awaits its check, and notes which ones the manager asked
    // about.
    d.unverified = [&](const std::string& location) {
      asked.push_back(location);
      return true;
    };
  });
  struct Case {
    std::optional<std::string> status;  // none: no record
    bool deleted;
    std::string want;
    bool asks;
  };
  // The hook is asked whenever the record alone would not lead to a file: no record, a deleted one
  // or a dead status. A record that already says "Downloading" gives the same answer without
  // asking.
  const Case cases[] = {
      {std::nullopt, false, "Downloading", true},
      {"DoesNotExists", true, "Downloading", true},
      {"DoesNotExists", false, "Downloading", true},
      {"Downloaded", true, "Downloading", true},   // purged
      {"Blacklisted", true, "Downloading", true},  // the rebuild adopts a file that gives the checksum
      {"Downloading", false, "Downloading", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name for each case, hence a new location, so no case finds the record of an earlier
    // one.
    const std::string name = "r" + std::to_string(i++) + ".bin";
    const std::string url = "http://127.0.0.1/" + name;
    const std::string abs = Abs("MD5", kMD5, name);
    asked.clear();
    if (c.status) {
      PackageDetails p;
      p.Checksum = kMD5;
      p.HashAlgorithm = "MD5";
      p.RequestedURL = url;
      p.FileLocation = abs;
      p.Status = *c.status;
      p.Deleted = c.deleted;
      p.DownloadTimeStampUTC = Time::Now();
      db_->Set(p);
    }
    const std::string label = c.status.value_or("no record") + (c.deleted ? " deleted" : "");
    EXPECT_EQ(m->IsFileExists(url, kMD5, "MD5", "ep").second, c.want) << label;
    // Exactly one question with the full stored path, or none; a second question for the same
    // lookup would fail here as well.
    EXPECT_EQ(asked, c.asks ? std::vector<std::string>{abs} : std::vector<std::string>{}) << label;
  }
  // Lookups only answer; none of them starts a transfer.
  EXPECT_EQ(dl_->calls.load(), 0);
}

TEST_F(DownloadManagerTest, ResumeSettlesAPublishedFileThatVerifiesAndFetchesOneThatDoesNot) {
  auto m = MakeWith([&](downloads::DownloadManagerDeps& d) {
    // The file's bytes say whether it verifies; "none" cannot be checked.
    d.verifyStored = [](const model::PackageFolder& folder,
                       const model::PackageName& name) -> std::optional<bool> {
      // Cuts the root and its separator off the name's path and joins the rest to the root again:
      // with root "/r" and path "/r/MD5/x", substr(3) gives "MD5/x". The path must therefore begin
      // with the root.
      std::ifstream in(folder.Root() + "/" + name.path.substr(folder.Root().size() + 1));
      std::string body;
      std::getline(in, body);
      // Three outcomes: true settles the record without a transfer, false has the file removed and
      // fetched again, and no value means fetched again with the old file left in place.
      if (body == "none") return std::nullopt;
      return body == "good";
    };
  });
  auto stale = [&](const std::string& name, const std::optional<std::string>& published) {
    PackageDetails p;
    p.Checksum = std::string(32, name[0]);
    p.HashAlgorithm = "MD5";
    p.RequestedURL = "http://127.0.0.1/" + name;
    p.FileLocation = Abs("MD5", p.Checksum, name);
    p.DownloadTimeStampUTC = Time::Now().Add(-std::chrono::hours(1));
    p.Status = model::kDownloading;
    p.Headers = "{}";
    db_->Set(p);
    // Without `published` there is a record but no file, the state of a download interrupted
    // before its file got its final name.
    if (published) {
      fs::create_directories(fs::path(p.FileLocation).parent_path());
      std::ofstream(p.FileLocation) << *published;
    }
    return p.FileLocation;
  };
  const std::string good = stale("a.bin", "good");
  // As long as "good", so the size alone cannot tell the two files apart; the verdict has to come
  // from the hook.
  const std::string bad = stale("b.bin", "bad!");
  const std::string unchecked = stale("c.bin", "none");
  const std::string missing = stale("d.bin", std::nullopt);
  std::mutex mu;
  std::vector<std::string> seenOnDisk;  // what a fetch found at its final location
  dl_->behaviour = [&](downloader::Config& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Looks before Store writes, so it sees what the resume pass left at the destination and not
      // this transfer's own result.
      if (fs::exists(c.Destination())) seenOnDisk.push_back(c.FileName);
    }
    return Store(c, "payload");
  };

  m->ResumeDownloads();
  ASSERT_TRUE(Drained(executor_));
  // Four records but three transfers: a.bin verified and was settled from the file already there.
  EXPECT_EQ(dl_->calls.load(), 3);
  for (const auto& c : dl_->seen) EXPECT_FALSE(c.URL.ends_with("a.bin"));
  auto rec = db_->Find(good);
  EXPECT_EQ(rec->Status, model::kDownloaded);
  EXPECT_FALSE(rec->Deleted);
  // The size of "good" as found on disk; a fetched file would have had the seven bytes of
  // "payload".
  EXPECT_EQ(rec->FileSizeInBytes, 4);
  EXPECT_EQ(rec->Filename, "a.bin");
  // The file that did not verify was removed before the fetch; one that
  // cannot be checked is fetched as before.
  EXPECT_EQ(seenOnDisk, std::vector<std::string>{"c.bin"});
  for (const std::string& loc : {bad, unchecked, missing}) EXPECT_EQ(db_->Find(loc)->Status, model::kDownloaded) << loc;
}

}  // namespace
}  // namespace gw::downloads
