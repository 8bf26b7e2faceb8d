// Reconciliation of the download folder with the package table at start, on a
// real folder: what it removes, what it resets, what it leaves alone.
#include "retention/reconcile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "model/layout.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"

namespace gw::reconcile {
namespace {

namespace fs = std::filesystem;
using model::PackageDetails;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_reconcile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "download";
    fs::create_directories(root_ / ".staging");
    cfg_.DownloadPath = root_.string();
    log_ = gw::testing::CapturingLogger("reconcile-test", out_);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  // A record of `location` in `status` with `size` bytes.
  void Record(const std::string& location, std::string_view status, int64_t size) {
    PackageDetails r;
    r.Checksum = "c";
    r.FileLocation = location;
    r.FileSizeInBytes = size;
    r.DownloadPath = root_.string();
    r.Status = std::string(status);
    db_->Set(r);
  }

  fs::path base_, root_;
  model::Config cfg_;
  std::shared_ptr<gw::testing::CaptureWriter> out_ = std::make_shared<gw::testing::CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<gw::testing::FakeCacheDb> db_ = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = std::make_shared<gw::testing::FakeEnv>();
};

TEST_F(ReconcileTest, TableAndFolderAgreeAfterwards) {
  const fs::path pkg = root_ / "SHA256" / "abc";
  // Staging: a file from before this process (a crash), one of a download
  // this process runs.
  const std::string leftover = Write(root_ / ".staging" / "1-0-old.part", "partial");
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, leftover.c_str(), old, 0);

  const std::string whole = Write(pkg / "whole.bin", "12345");
  Record(whole, gateway::kDownloaded, 5);
  const std::string cut = Write(pkg / "cut.bin", "12");
  Record(cut, gateway::kDownloaded, 5);
  Record((pkg / "missing.bin").string(), gateway::kDownloaded, 5);
  const std::string outside = Write(base_ / "outside.bin", "12345");
  Record(outside, gateway::kDownloaded, 5);
  const std::string resuming = Write(pkg / "resuming.bin", "older copy");
  Record(resuming, gateway::kDownloading, 0);
  const std::string purged = Write(pkg / "purged.bin", "x");
  Record(purged, gateway::kDoesNotExists, 1);
  const std::string stray = Write(pkg / "stray.bin", "no record");
  const std::string nested = Write(pkg / "sub" / "deeper.bin", "not a package file");
  const std::string atRoot = Write(root_ / "README", "not in a package folder");

  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // file times are coarser than the clock
  const Time start = Time::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string running = Write(root_ / ".staging" / "2-0-new.part", "partial");
  // Stored by a download of this process, its record not written yet.
  const std::string fresh = Write(root_ / "MD5" / "f00d" / "fresh.bin", "just stored");

  Counts n = Reconcile(cfg_, *db_, *env_, log_, start);

  EXPECT_EQ(n.stagingRemoved, 1);
  EXPECT_EQ(n.recordsReset, 3);
  EXPECT_EQ(n.filesRemoved, 3);  // cut.bin, purged.bin, stray.bin
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(running));
  for (const auto& kept : {whole, resuming, nested, atRoot, outside, fresh}) EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const auto& gone : {cut, purged, stray}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(db_->Find(whole)->Status, gateway::kDownloaded);
  for (const auto& reset : {cut, (pkg / "missing.bin").string(), outside}) {
    EXPECT_EQ(db_->Find(reset)->Status, gateway::kDoesNotExists) << reset;
    EXPECT_TRUE(db_->Find(reset)->Deleted) << reset;
  }
  EXPECT_EQ(db_->Find(resuming)->Status, gateway::kDownloading);
  EXPECT_EQ(out_->Matching("reconciled: 1 staging files removed, 3 records of missing or partial files reset, 3 files "
                           "without a record removed")
                .size(),
            1u);

  // A second pass finds nothing to do.
  n = Reconcile(cfg_, *db_, *env_, log_, start);
  EXPECT_EQ(n.stagingRemoved + n.recordsReset + n.filesRemoved, 0);
}

// A table whose package is stored (file renamed into place, then the record
// written) between the walk of the folders and the check of the records.
class StoredDuringTheWalk : public gw::testing::FakeCacheDb {
 public:
  std::function<void()> onRead;
  Result<std::vector<PackageDetails>> GetAllHostedPackages() override {
    auto rows = FakeCacheDb::GetAllHostedPackages();
    if (onRead) std::exchange(onRead, nullptr)();
    return rows;
  }
};

TEST_F(ReconcileTest, APackageStoredBesideTheWalkKeepsItsRecordAndFile) {
  auto table = std::make_shared<StoredDuringTheWalk>();
  const std::string location = (root_ / "MD5" / "beef" / "p.bin").string();
  PackageDetails r;
  r.Checksum = "beef";
  r.FileLocation = location;
  r.FileSizeInBytes = 5;
  r.DownloadPath = root_.string();
  r.Status = std::string(gateway::kDownloaded);
  table->Set(r);
  Write(location, "12");  // what the walk sees: a cut copy from before
  table->onRead = [&] { Write(location, "12345"); };

  Counts n = ReconcileStored(cfg_, *table, *env_, log_, Time::Unix(1000), 0, nullptr);
  EXPECT_EQ(n.recordsReset, 0);
  EXPECT_EQ(n.filesRemoved, 0);
  EXPECT_EQ(table->Find(location)->Status, gateway::kDownloaded);
  EXPECT_TRUE(fs::exists(location));
}

}  // namespace
}  // namespace gw::reconcile
