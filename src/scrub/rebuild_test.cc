// The rebuild against real files and the package table's fake: files that
// verify are adopted with the fields the lookup and /file/ need, files that
// do not are removed, young files and locations recorded meanwhile are left
// alone; a prioritised file is verified first, also one the walk has not
// reached; a stop leaves the rest pending. With the reconciliation in front,
// as at start: what each kind of record at a file's location lets happen.
#include "scrub/rebuild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "checksum/checksum.h"
#include "retention/reconcile.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"
#include "testing/store_support.h"
#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace gw::scrub {
namespace {

namespace fs = std::filesystem;
using model::PackageDetails;

enum Want { kAdopted, kRemoved, kLeft };

std::string Digest(checksum::ChecksumType t, const std::string& data) {
  auto d = checksum::NewDigest(t);
  d->Update(data);
  return d->Final();
}

// The fake table, with the order in which locations were adopted.
class OrderedTable : public gw::testing::FakeCacheDb {
 public:
  gw::Error ChangePackageRecord(const std::string& loc, const std::function<bool(std::optional<PackageDetails>&)>& fn,
                                const model::Transaction& tx) override {
    {
      std::lock_guard<std::mutex> lock(orderMu);
      order.push_back(fs::path(loc).filename().string());
    }
    return FakeCacheDb::ChangePackageRecord(loc, fn, tx);
  }
  std::mutex orderMu;
  std::vector<std::string> order;  // guarded by orderMu
};

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    log_ = gw::testing::CapturingLogger("rebuild-test-" + std::to_string(::getpid()), capture_,
                                        logger::LogLevel::DEBUG);
  }

  fs::path Download() const { return dir_ / "download"; }

  // A file in the package folder of `type` named by the digest of `named`
  // (the data itself unless given), modified at `mtime` seconds.
  fs::path Put(const std::string& type, const std::string& file, const std::string& data,
               const std::string& named = "", int64_t mtime = 1700000000) {
    const std::string sum = type == "NONE" ? std::string(64, 'c')
                                           : Digest(checksum::GetType(type), named.empty() ? data : named);
    const fs::path p = Download() / type / sum / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  std::unique_ptr<Rebuild> Make() {
    return std::make_unique<Rebuild>(RebuildDeps{.downloadPath = Download().string(),
                                                 .log = log_,
                                                 .table = table_,
                                                 .env = env_,
                                                 .processStart = kStart});
  }

  // Hands `paths` over as the walk would.
  void Walk(Rebuild& r, const std::vector<fs::path>& paths) {
    r.BeginWalk();
    for (const fs::path& p : paths) {
      auto name = model::LocateFile(Download().string(), p.string());
      ASSERT_TRUE(name) << p;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      r.Add(*name, st);
    }
    r.EndWalk();
  }

  void RunAll(Rebuild& r) {
    for (dev_t d : r.Devices()) r.Run(d, Context::Background());
  }

  static constexpr Time kStart = Time::Unix(1800000000);
  gw::testing::TempDir tmp_{"rebuild"};
  fs::path dir_;
  logger::LogPtr log_;
  std::shared_ptr<gw::testing::CaptureWriter> capture_ = std::make_shared<gw::testing::CaptureWriter>();
  std::shared_ptr<OrderedTable> table_ = std::make_shared<OrderedTable>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = [] {
    auto e = std::make_shared<gw::testing::FakeEnv>();
    e->now = [] { return Time::Unix(1900000000); };
    return e;
  }();
};

TEST_F(RebuildTest, VerifyPackageFileTellsWhetherAFileGivesItsChecksum) {
  const fs::path good = Put("SHA256", "good.bin", "payload");
  const fs::path bad = Put("MD5", "bad.bin", "payload", "something else");
  const fs::path none = Put("NONE", "none.bin", "payload");
  auto folder = model::PackageFolder::Open(Download().string());
  ASSERT_TRUE(folder);
  auto verify = [&](const fs::path& p) {
    auto name = model::LocateFile(Download().string(), p.string());
    EXPECT_TRUE(name) << p;
    return name ? VerifyPackageFile(*folder, *name, nullptr) : std::nullopt;
  };
  EXPECT_EQ(verify(good), std::optional<bool>(true));
  EXPECT_EQ(verify(bad), std::optional<bool>(false));
  EXPECT_EQ(verify(none), std::nullopt);  // nothing to check it against
  fs::remove(good);
  EXPECT_EQ(verify(good), std::nullopt);  // not there
}

TEST_F(RebuildTest, AdoptsWhatVerifiesAndRemovesWhatDoesNot) {
  const std::string data = "package bytes\n";
  const struct {
    std::string type, file, data, named;
    int64_t mtime;
    Want want;
  } cases[] = {
      {"MD5", "a.bin", data, "", 1700000000, kAdopted},
      {"SHA1", "b.bin", data, "", 1700000000, kAdopted},
      {"SHA256", "c.bin", data, "", 1700000000, kAdopted},
      {"NONE", "d.bin", data, "", 1700000000, kAdopted},               // nothing to verify: named by its URL
      {"SHA256", "e.bin", data + "x", data, 1700000000, kRemoved},     // one byte more
      {"SHA256", "f.bin", data.substr(1), data, 1700000000, kRemoved}, // cut short
      {"SHA1", "g.bin", "other", data, 1700000000, kRemoved},
      {"SHA256", "h.bin", "young\n", "", 1850000000, kLeft},           // written by this process
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(Put(c.type, c.file, c.data, c.named, c.mtime));
  // A download of this process recorded one of them first: its record wins.
  const fs::path raced = Put("SHA256", "raced.bin", "raced\n");
  PackageDetails downloading;
  downloading.FileLocation = raced.string();
  downloading.Checksum = "x";
  downloading.DownloadPath = Download().string();
  downloading.Status = std::string(model::kDownloading);
  auto r = Make();
  r->BeginWalk();
  Walk(*r, paths);
  auto name = model::LocateFile(Download().string(), raced.string());
  struct stat st {};
  ASSERT_EQ(::stat(raced.c_str(), &st), 0);
  r->Add(*name, st);
  table_->Set(downloading);
  for (const fs::path& p : paths) EXPECT_TRUE(r->IsPending(p.string())) << p;

  RunAll(*r);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(r->IsPending(paths[i].string()));
    auto rec = table_->Find(paths[i].string());
    EXPECT_EQ(fs::exists(paths[i]), c.want != kRemoved);
    if (c.want != kAdopted) {
      EXPECT_FALSE(rec);
      continue;
    }
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, model::kDownloaded);
    EXPECT_FALSE(rec->Deleted);
    EXPECT_EQ(rec->HashAlgorithm, c.type);
    EXPECT_EQ(rec->Checksum, paths[i].parent_path().filename().string());
    EXPECT_EQ(rec->Filename, c.file);
    EXPECT_EQ(rec->FileSizeInBytes, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(rec->DownloadPath, Download().string());
    EXPECT_EQ(rec->RequestedURL, "");
    EXPECT_EQ(rec->DownloadTimeStampUTC, Time::Unix(c.mtime));
    EXPECT_EQ(rec->LastAccessedTimeStampUTC, Time::Unix(1900000000));
  }
  EXPECT_EQ(table_->Find(raced.string())->Status, model::kDownloading);
  const Rebuild::Counts n = r->Done();
  EXPECT_EQ(n.adopted, 4);
  EXPECT_EQ(n.removed, 3);
  EXPECT_EQ(n.skipped, 2);
  EXPECT_EQ(n.pending, 0);
  EXPECT_EQ(capture_->Matching("4 files verified and adopted, 3 removed").size(), 1u);
}

TEST_F(RebuildTest, APrioritisedFileIsVerifiedFirst) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(Put("SHA256", "p" + std::to_string(i), "data " + std::to_string(i)));
  const fs::path unwalked = Put("SHA256", "late", "late data");
  auto r = Make();
  r->BeginWalk();
  // Not reached by the walk yet, but on disk: pending, and first in line.
  EXPECT_TRUE(r->IsPending(unwalked.string()));
  EXPECT_TRUE(r->Prioritise(unwalked.string()));
  for (const fs::path& p : paths) {
    auto name = model::LocateFile(Download().string(), p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    r->Add(*name, st);
  }
  r->EndWalk();
  EXPECT_TRUE(r->Prioritise(paths[3].string()));
  // After the walk, a file it did not hand over is not pending.
  const fs::path other = Put("SHA256", "other", "other data");
  EXPECT_FALSE(r->IsPending(other.string()));
  EXPECT_FALSE(r->Prioritise(other.string()));
  EXPECT_FALSE(r->Prioritise((Download() / "SHA256" / "nothing").string()));

  RunAll(*r);
  EXPECT_EQ(table_->order, (std::vector<std::string>{"p3", "late", "p0", "p1", "p2", "p4"}));
  EXPECT_EQ(r->Done().adopted, 6);
  EXPECT_FALSE(table_->Find(other.string()));
}

TEST_F(RebuildTest, AStopLeavesTheRestPending) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(Put("MD5", "s" + std::to_string(i), "stop " + std::to_string(i)));
  auto r = Make();
  Walk(*r, paths);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (dev_t d : r->Devices()) r->Run(d, ctx);
  EXPECT_EQ(r->Done().pending, 3);
  for (const fs::path& p : paths) EXPECT_TRUE(r->IsPending(p.string()));
  RunAll(*r);
  EXPECT_EQ(r->Done().adopted, 3);
}

// The reconciliation hands over what no record of a stored package names
// (also the files of dead records and of records it resets for their size),
// the rebuild verifies each and adopts it over a dead record, keeping what
// the record knew of the request. A file that does not verify goes; live
// records of this process and young files are left alone.
TEST_F(RebuildTest, AtStartEveryFileThatVerifiesIsKeptWhateverRecordNamedIt) {
  const std::string url = "http://127.0.0.1:9/pkg";
  const std::string headers = R"({"checksum":["x"]})";
  enum Before { kNone, kDoesNotExists, kDeletedDownloaded, kBlacklisted, kStaleSize, kWhole, kDownloading };
  const struct {
    std::string file;
    Before before;
    bool verifies;
    std::string type = "SHA256";
    int64_t mtime = 1700000000;
    std::string meanwhile = "";  // a record this process writes after the walk: its status
    Want want = kAdopted;
    std::string statusAfter = "";  // when not adopted: "" for no record
    bool deletedAfter = false;
  } cases[] = {
      {.file = "none.bin", .before = kNone, .verifies = true},
      {.file = "none-bad.bin", .before = kNone, .verifies = false, .want = kRemoved},
      {.file = "removed.bin", .before = kDoesNotExists, .verifies = true},
      {.file = "removed-bad.bin", .before = kDoesNotExists, .verifies = false, .want = kRemoved,
       .statusAfter = "DoesNotExists", .deletedAfter = true},
      {.file = "deleted.bin", .before = kDeletedDownloaded, .verifies = true},
      // The bytes are the package: the blacklist is cleared.
      {.file = "blacklisted.bin", .before = kBlacklisted, .verifies = true},
      {.file = "blacklisted-bad.bin", .before = kBlacklisted, .verifies = false, .want = kRemoved,
       .statusAfter = "Blacklisted"},
      {.file = "blacklisted-none.bin", .before = kBlacklisted, .verifies = true, .type = "NONE", .want = kLeft,
       .statusAfter = "Blacklisted"},
      // Reset for its size, then adopted with the file's.
      {.file = "stale-size.bin", .before = kStaleSize, .verifies = true},
      {.file = "cut.bin", .before = kStaleSize, .verifies = false, .want = kRemoved, .statusAfter = "DoesNotExists",
       .deletedAfter = true},
      {.file = "whole.bin", .before = kWhole, .verifies = true, .want = kLeft, .statusAfter = "Downloaded"},
      {.file = "resuming.bin", .before = kDownloading, .verifies = true, .want = kLeft, .statusAfter = "Downloading"},
      {.file = "young.bin", .before = kDoesNotExists, .verifies = false, .mtime = 1850000000, .want = kLeft,
       .statusAfter = "DoesNotExists", .deletedAfter = true},
      // Stored again by a download of this process after the walk, in
      // another size, or being downloaded: its record wins.
      {.file = "stored-meanwhile.bin", .before = kDoesNotExists, .verifies = true, .meanwhile = "Downloaded",
       .want = kLeft, .statusAfter = "Downloaded"},
      {.file = "downloading-meanwhile.bin", .before = kNone, .verifies = true, .meanwhile = "Downloading",
       .want = kLeft, .statusAfter = "Downloading"},
  };
  const std::string data = "package bytes\n";
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    const std::string content = c.before == kStaleSize && !c.verifies ? data.substr(3) : data;
    const std::string named = c.verifies ? "" : c.before == kStaleSize ? data : data + "other";
    const fs::path p = Put(c.type, c.file, content, named, c.mtime);
    paths.push_back(p);
    if (c.before == kNone) continue;
    PackageDetails r;
    r.Checksum = p.parent_path().filename().string();
    r.HashAlgorithm = c.type;
    r.Filename = c.file;
    r.FileLocation = p.string();
    r.RequestedURL = url;
    r.Headers = headers;
    r.FileSizeInBytes = static_cast<int64_t>(data.size());
    r.DownloadTimeStampUTC = Time::Unix(1600000000);
    r.LastAccessedTimeStampUTC = Time::Unix(1650000000);
    r.DownloadRetryCount = 2;
    r.ServeCount = 7;
    r.DownloadPath = Download().string();
    r.Status = std::string(c.before == kBlacklisted ? model::kBlacklisted
                           : c.before == kDownloading ? model::kDownloading
                           : c.before == kDoesNotExists ? model::kDoesNotExists
                                                        : model::kDownloaded);
    r.Deleted = c.before == kDoesNotExists || c.before == kDeletedDownloaded;
    if (c.before == kBlacklisted) {
      r.ErrorCode = "DownloadFailed";
      r.HTTPStatus = 404;
      r.ErrorMessage = "not found";
    }
    if (c.before == kStaleSize) r.FileSizeInBytes += 100;
    table_->Set(r);
  }
  const std::map<std::string, PackageDetails> recordsBefore = [&] {
    std::map<std::string, PackageDetails> m;
    for (const fs::path& p : paths) {
      if (auto r = table_->Find(p.string())) m[p.string()] = *r;
    }
    return m;
  }();

  model::Config cfg;
  cfg.DownloadPath = Download().string();
  auto r = Make();
  r->BeginWalk();
  const retention::ReconcileCounts n = retention::ReconcileStored(
      cfg, *table_, *env_, log_, kStart, 0, nullptr,
      [&](const model::PackageName& name, const struct stat& st) { r->Add(name, st); });
  r->EndWalk();
  EXPECT_EQ(n.recordsReset, 2);    // stale-size, cut
  EXPECT_EQ(n.filesHandedOver, 12);  // all but the whole, the resumed and the young one
  EXPECT_EQ(n.filesRemoved, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].meanwhile.empty()) continue;
    PackageDetails w;
    w.Checksum = paths[i].parent_path().filename().string();
    w.FileLocation = paths[i].string();
    w.FileSizeInBytes = 99;
    w.DownloadTimeStampUTC = kStart;
    w.DownloadPath = Download().string();
    w.Status = cases[i].meanwhile;
    table_->Set(w);
  }
  RunAll(*r);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file);
    const std::string loc = paths[i].string();
    EXPECT_EQ(fs::exists(paths[i]), c.want != kRemoved);
    auto rec = table_->Find(loc);
    if (c.want != kAdopted) {
      EXPECT_EQ(rec ? rec->Status : "", c.statusAfter);
      if (!rec) continue;
      EXPECT_EQ(rec->Deleted, c.deletedAfter);
      if (!c.meanwhile.empty()) {
        EXPECT_EQ(rec->FileSizeInBytes, 99);
        continue;
      }
      // Untouched but for the reset of a record whose file was not whole.
      PackageDetails want = recordsBefore.at(loc);
      want.Status = rec->Status;
      want.Deleted = rec->Deleted;
      EXPECT_EQ(*rec, want);
      continue;
    }
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, model::kDownloaded);
    EXPECT_FALSE(rec->Deleted);
    EXPECT_EQ(rec->Checksum, paths[i].parent_path().filename().string());
    EXPECT_EQ(rec->HashAlgorithm, c.type);
    EXPECT_EQ(rec->Filename, c.file);
    EXPECT_EQ(rec->FileSizeInBytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(rec->DownloadPath, Download().string());
    EXPECT_EQ(rec->DownloadTimeStampUTC, Time::Unix(c.mtime));
    EXPECT_EQ(rec->LastAccessedTimeStampUTC, Time::Unix(1900000000));
    EXPECT_EQ(rec->DownloadRetryCount, 0);
    EXPECT_EQ(rec->ErrorCode, "");
    EXPECT_EQ(rec->HTTPStatus, 0);
    EXPECT_EQ(rec->ErrorMessage, "");
    // What the dead record knew of the request stays.
    const bool had = c.before != kNone;
    EXPECT_EQ(rec->RequestedURL, had ? url : "");
    EXPECT_EQ(rec->Headers, had ? headers : "");
    EXPECT_EQ(rec->ServeCount, had ? 7 : 0);
  }
  const Rebuild::Counts done = r->Done();
  EXPECT_EQ(done.adopted, 5);
  EXPECT_EQ(done.removed, 4);
  EXPECT_EQ(done.skipped, 3);  // the NONE file over a blacklist, and the two recorded meanwhile
  EXPECT_EQ(capture_->Matching("adopted over its DoesNotExists record").size(), 2u);  // removed, stale-size
  EXPECT_EQ(capture_->Matching("adopted over its deleted Downloaded record").size(), 1u);
  EXPECT_EQ(capture_->Matching("adopted over its Blacklisted record").size(), 1u);
}

}  // namespace
}  // namespace gw::scrub
