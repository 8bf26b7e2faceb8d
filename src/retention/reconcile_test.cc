// Reconciliation of the download folder with the package table at start, on a
// real folder: what it removes, what it resets, what it leaves alone.
#include "retention/reconcile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "model/layout.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

namespace fs = std::filesystem;
using model::PackageDetails;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.Path();
    root_ = base_ / "download";
    fs::create_directories(root_ / ".staging");
    cfg_.DownloadPath = root_.string();
    log_ = gw::testing::CapturingLogger("reconcile-test", out_);
  }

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

  gw::testing::TempDir tmp_{"reconcile"};
  fs::path base_, root_;
  model::Config cfg_;
  std::shared_ptr<gw::testing::CaptureWriter> out_ = std::make_shared<gw::testing::CaptureWriter>();
  logger::LogPtr log_;
  std::shared_ptr<gw::testing::FakeCacheDb> db_ = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeEnv> env_ = std::make_shared<gw::testing::FakeEnv>();
};

TEST_F(ReconcileTest, TableAndFolderAgreeAfterwards) {
  const std::string sum(64, 'a');
  const fs::path pkg = root_ / "SHA256" / sum;
  // The process started at 2000; files of before are dated 1000, files of
  // this process's downloads keep today's time.
  const Time start = Time::Unix(2000);
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  auto Old = [&](const std::string& p) {
    ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
    return p;
  };
  // Staging: a file from before this process (a crash), one of a download
  // this process runs.
  const std::string leftover = Old(Write(root_ / ".staging" / "1-0-0123456789abcdef.part", "partial"));
  const std::string running = Write(root_ / ".staging" / "2-0-0123456789abcdef.part", "partial");

  const std::string whole = Old(Write(pkg / "whole.bin", "12345"));
  Record(whole, model::kDownloaded, 5);
  const std::string cut = Old(Write(pkg / "cut.bin", "12"));
  Record(cut, model::kDownloaded, 5);
  Record((pkg / "missing.bin").string(), model::kDownloaded, 5);
  const std::string outside = Old(Write(base_ / "outside.bin", "12345"));
  Record(outside, model::kDownloaded, 5);
  const std::string resuming = Old(Write(pkg / "resuming.bin", "older copy"));
  Record(resuming, model::kDownloading, 0);
  const std::string purged = Old(Write(pkg / "purged.bin", "x"));
  Record(purged, model::kDoesNotExists, 1);
  const std::string stray = Old(Write(pkg / "stray.bin", "no record"));
  // Stored by a download of this process, its record not written yet.
  const std::string fresh = Write(root_ / "MD5" / std::string(32, 'f') / "fresh.bin", "just stored");

  // Foreign entries, all old: never followed, never removed.
  const std::string nested = Old(Write(pkg / "sub" / "deeper.bin", "not a package file"));
  const std::string atRoot = Old(Write(root_ / "README", "not in a package folder"));
  const std::string report = Old(Write(root_ / "docs" / "2024" / "report.pdf", "report"));
  const std::string keep = Old(Write(root_ / ".staging" / "keep" / "x", "keep"));
  const std::string notes = Old(Write(root_ / ".staging" / "notes.part", "notes"));
  const std::string shortSum = Old(Write(root_ / "MD5" / "f00d" / "p.bin", "wrong length"));
  const std::string target = Old(Write(base_ / "elsewhere" / "p.bin", "outside"));
  fs::create_directories(root_ / "SHA1");
  fs::create_symlink(base_ / "elsewhere", root_ / "SHA1" / std::string(40, 'b'));  // a linked package folder
  fs::create_symlink(target, pkg / "link.bin");                                     // a linked file
  Record((root_ / "SHA1" / std::string(40, 'b') / "p.bin").string(), model::kDownloaded, 7);

  ReconcileCounts n = Reconcile(cfg_, *db_, *env_, log_, start);

  EXPECT_EQ(n.stagingRemoved, 1);
  EXPECT_EQ(n.recordsReset, 4);  // cut, missing, outside, behind a link
  EXPECT_EQ(n.filesRemoved, 3);  // cut.bin, purged.bin, stray.bin
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(running));
  for (const auto& kept : {whole, resuming, nested, atRoot, outside, fresh, report, keep, notes, shortSum, target}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(pkg / "link.bin"));
  for (const auto& gone : {cut, purged, stray}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(db_->Find(whole)->Status, model::kDownloaded);
  for (const auto& reset : {cut, (pkg / "missing.bin").string(), outside}) {
    EXPECT_EQ(db_->Find(reset)->Status, model::kDoesNotExists) << reset;
    EXPECT_TRUE(db_->Find(reset)->Deleted) << reset;
  }
  EXPECT_EQ(db_->Find(resuming)->Status, model::kDownloading);
  EXPECT_EQ(out_->Matching("reconciled: 1 staging files removed, 4 records of missing or partial files reset, 3 files "
                           "without a record of a stored package removed, 0 handed over to be verified")
                .size(),
            1u);

  // A second pass finds nothing to do.
  n = Reconcile(cfg_, *db_, *env_, log_, start);
  EXPECT_EQ(n.stagingRemoved + n.recordsReset + n.filesRemoved, 0);
}

// With a taker (the rebuild), every file that no record of a stored package
// names is handed over and kept: one without any record, one of a removed
// or blacklisted package, one whose record was reset for its size. One
// written by this process is neither handed over nor removed.
TEST_F(ReconcileTest, FilesWithoutARecordOfAStoredPackageAreHandedOverNotRemoved) {
  const fs::path pkg = root_ / "SHA1" / std::string(40, 'd');
  const Time start = Time::Unix(2000);
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  auto Old = [&](const std::string& p) {
    ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
    return p;
  };
  const std::string lost = Old(Write(pkg / "lost.bin", "rows lost"));
  const std::string purged = Old(Write(pkg / "purged.bin", "removed package"));
  Record(purged, model::kDoesNotExists, 15);
  const std::string blacklisted = Old(Write(pkg / "blacklisted.bin", "blacklisted"));
  Record(blacklisted, model::kBlacklisted, 0);
  const std::string stale = Old(Write(pkg / "stale.bin", "stale size"));
  Record(stale, model::kDownloaded, 3);
  const std::string fresh = Write(pkg / "fresh.bin", "this process");
  Record(fresh, model::kDoesNotExists, 0);
  std::map<std::string, int64_t> handed;
  const ReconcileCounts n = ReconcileStored(cfg_, *db_, *env_, log_, start, 0, nullptr,
                                   [&](const model::PackageName& name, const struct stat& st) {
                                     handed[name.path] = static_cast<int64_t>(st.st_size);
                                   });
  EXPECT_EQ(handed, (std::map<std::string, int64_t>{{lost, 9}, {purged, 15}, {blacklisted, 11}, {stale, 10}}));
  EXPECT_EQ(n.filesHandedOver, 4);
  EXPECT_EQ(n.filesRemoved, 0);
  EXPECT_EQ(n.recordsReset, 1);
  for (const auto& kept : {lost, purged, blacklisted, stale, fresh}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(db_->Find(stale)->Status, model::kDoesNotExists);
  EXPECT_EQ(db_->Find(blacklisted)->Status, model::kBlacklisted);
  EXPECT_EQ(out_->Matching("0 files without a record of a stored package removed, 4 handed over to be verified").size(),
            1u);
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
  const std::string location = (root_ / "MD5" / std::string(32, 'b') / "p.bin").string();
  PackageDetails r;
  r.Checksum = "beef";
  r.FileLocation = location;
  r.FileSizeInBytes = 5;
  r.DownloadPath = root_.string();
  r.Status = std::string(model::kDownloaded);
  table->Set(r);
  Write(location, "12");  // what the walk sees: a cut copy from before
  table->onRead = [&] { Write(location, "12345"); };

  ReconcileCounts n = ReconcileStored(cfg_, *table, *env_, log_, Time::Unix(1000), 0, nullptr);
  EXPECT_EQ(n.recordsReset, 0);
  EXPECT_EQ(n.filesRemoved, 0);
  EXPECT_EQ(table->Find(location)->Status, model::kDownloaded);
  EXPECT_TRUE(fs::exists(location));
}

}  // namespace
}  // namespace gw::retention
