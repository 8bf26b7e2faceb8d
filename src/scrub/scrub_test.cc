// The scrub against real files and the package table's fake: damaged,
// truncated, missing and resized packages are removed and their records
// reset while intact ones stay; a pass stopped midway resumes after the last
// file it checked; a record that changed meanwhile is left alone.
#include "scrub/scrub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "checksum/checksum.h"
#include "testing/fakes.h"
#include "testing/store_support.h"
#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace gw::scrub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::PackageDetails;

std::string Digest(checksum::ChecksumType t, const std::string& data) {
  auto d = checksum::NewDigest(t);
  d->Update(data);
  return d->Final();
}

// A file that does not exist yet gives an empty string, so a test can poll for the state file
// before the pass has written it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    log_ = gw::testing::CapturingLogger("scrub-test-" + std::to_string(::getpid()), capture_,
                                        logger::LogLevel::DEBUG);
  }

  // A stored package: the file and its "Downloaded" record.
  // `folder` replaces the checksum folder, to fix the order of the listing.
  PackageDetails Store(const std::string& type, const std::string& name, const std::string& data,
                       const std::string& folder = "") {
    const std::string sum = type == "NONE" ? std::string(64, 'a') : Digest(checksum::GetType(type), data);
    const fs::path p = dir_ / "download" / type / (folder.empty() ? sum : folder) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    PackageDetails r;
    r.Checksum = sum;
    r.HashAlgorithm = type;
    r.RequestedURL = "http://upstream/" + name;
    r.Filename = name;
    r.FileSizeInBytes = static_cast<int64_t>(data.size());
    r.FileLocation = p.string();
    r.DownloadTimeStampUTC = Time::Unix(1700000000);
    r.Status = std::string(model::kDownloaded);
    r.DownloadPath = (dir_ / "download").string();
    table_->Set(r);
    return r;
  }

  Scrubber Make(double mbPerSecond = 1000) {
    model::Config c;
    c.DownloadPath = (dir_ / "download").string();
    c.ScrubIntervalInHours = 1;
    c.ScrubMaxMBPerSecond = mbPerSecond;
    return Scrubber(ScrubDeps{.cfg = std::make_shared<const model::Config>(c),
                              .log = log_,
                              .cacheDb = table_,
                              .registry = registry_,
                              .env = NewRealEnv(),
                              .metrics = metrics_,
                              .statePath = (dir_ / "scrub.state").string()});
  }

  bool Reset(const PackageDetails& r) {
    auto now = table_->Find(r.FileLocation);
    return now && now->Status == model::kDoesNotExists && now->Deleted;
  }

  gw::testing::TempDir tmp_{"scrub"};
  fs::path dir_;
  logger::LogPtr log_;
  std::shared_ptr<gw::testing::CaptureWriter> capture_ = std::make_shared<gw::testing::CaptureWriter>();
  std::shared_ptr<gw::testing::FakeCacheDb> table_ = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeDownloadingCache> registry_ = std::make_shared<gw::testing::FakeDownloadingCache>();
  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
};

// Records are input: one naming a file outside the layout, or reached
// through a link, is neither read nor removed, whatever its content.
TEST_F(ScrubTest, RecordsOutsideTheLayoutArePassedOver) {
  const std::string data(1000, 'd');
  const PackageDetails linked = Store("MD5", "linked.bin", data);
  const fs::path target = dir_ / "outside" / "victim.bin";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << std::string(1000, 'v');  // wrong digest, right size
  fs::remove(linked.FileLocation);
  fs::create_symlink(target, linked.FileLocation);
  PackageDetails foreign = linked;
  foreign.FileLocation = target.string();
  table_->Set(foreign);
  PackageDetails traversal = linked;
  traversal.FileLocation = (dir_ / "download" / "MD5" / ".." / ".." / "outside" / "victim.bin").string();
  table_->Set(traversal);

  ASSERT_TRUE(Make().Pass(Context::Background()));
  EXPECT_TRUE(fs::is_symlink(linked.FileLocation));
  EXPECT_EQ(ReadAll(target), std::string(1000, 'v'));
  EXPECT_EQ(metrics_->ScrubCorrupt(), 0u);
  for (const auto& r : {linked, foreign, traversal}) {
    EXPECT_EQ(table_->Find(r.FileLocation)->Status, model::kDownloaded) << r.FileLocation;
  }
  EXPECT_TRUE(capture_->Has("scrub passes over " + target.string() + ": not a package file")) << capture_->Text();
}

TEST_F(ScrubTest, DamagedPackagesAreRemovedAndTheirRecordsResetIntactOnesStay) {
  const std::string data(300000, 'x');
  const PackageDetails intact = Store("SHA256", "intact.bin", data);
  const PackageDetails flipped = Store("SHA256", "flipped.bin", data);
  const PackageDetails truncated = Store("MD5", "truncated.bin", data);
  const PackageDetails sha1 = Store("SHA1", "sha1.bin", data);
  const PackageDetails missing = Store("SHA1", "missing.bin", "gone");
  const PackageDetails none = Store("NONE", "none.bin", data);
  const PackageDetails noneShort = Store("NONE", "none-short.bin", data);
  const PackageDetails inFlight = Store("MD5", "in-flight.bin", data);
  {
    std::fstream f(flipped.FileLocation, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123456);
    f.put('y');
  }
  fs::resize_file(truncated.FileLocation, 1000);
  fs::resize_file(noneShort.FileLocation, 1000);
  fs::remove(missing.FileLocation);
  // Written the same content again: bytes differ, nothing is noticed but the size.
  std::ofstream(none.FileLocation, std::ios::binary | std::ios::trunc) << std::string(300000, 'z');
  ASSERT_TRUE(registry_->AddEntry(inFlight.Checksum, inFlight.RequestedURL).ok());
  fs::resize_file(inFlight.FileLocation, 10);  // being written again: not checked

  ASSERT_TRUE(Make().Pass(Context::Background()));

  for (const PackageDetails* r : {&flipped, &truncated, &missing, &noneShort}) {
    EXPECT_TRUE(Reset(*r)) << r->FileLocation;
    EXPECT_FALSE(fs::exists(r->FileLocation)) << r->FileLocation;
  }
  for (const PackageDetails* r : {&intact, &sha1, &none, &inFlight}) {
    EXPECT_EQ(table_->Find(r->FileLocation)->Status, model::kDownloaded) << r->FileLocation;
    EXPECT_TRUE(fs::exists(r->FileLocation)) << r->FileLocation;
  }
  EXPECT_EQ(metrics_->ScrubChecked(), 7u);
  EXPECT_EQ(metrics_->ScrubCorrupt(), 4u);
  EXPECT_TRUE(
      capture_->Has("ScrubCorruptPackage stored package " + flipped.FileLocation + " failed its check (digest "))
      << capture_->Text();
  EXPECT_TRUE(capture_->Has("failed its check (size 1000 bytes, recorded 300000)")) << capture_->Text();
  EXPECT_TRUE(capture_->Has("scrub pass finished: 7 packages checked, 4 damaged")) << capture_->Text();
  // A whole pass leaves no position behind, only the time it ended.
  EXPECT_EQ(ReadAll(dir_ / "scrub.state").find('/'), std::string::npos);
}

TEST_F(ScrubTest, AStoppedPassResumesAfterTheLastFileChecked) {
  // The fake lists in location order: a, b, c.
  const PackageDetails a = Store("MD5", "a.bin", std::string(1000, 'a'), std::string(32, '1'));
  Store("MD5", "b.bin", std::string(8 << 20, 'b'), std::string(32, '2'));  // 8 s at 1 MB/s: the pass is stopped in it
  Store("MD5", "c.bin", std::string(1000, 'c'), std::string(32, '3'));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool finished = true;
  std::thread pass([&, ctx = ctx] { finished = Make(1).Pass(ctx); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadAll(dir_ / "scrub.state").find(a.FileLocation) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  const auto stopAt = std::chrono::steady_clock::now();
  cancel();
  pass.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s) << "the pause between reads wakes on the stop";
  EXPECT_FALSE(finished);
  EXPECT_EQ(metrics_->ScrubChecked(), 1u);
  EXPECT_NE(ReadAll(dir_ / "scrub.state").find(a.FileLocation), std::string::npos);

  // The next run (a new process) checks b and c only.
  ASSERT_TRUE(Make().Pass(Context::Background()));
  EXPECT_EQ(metrics_->ScrubChecked(), 3u);
  EXPECT_TRUE(capture_->Has("scrub pass finished: 2 packages checked, 0 damaged")) << capture_->Text();
}

// A table whose listing is older than its records, as when a package is
// downloaded again between the scrub's listing and its reset.
class StaleListing : public gw::testing::FakeCacheDb {
 public:
  std::vector<PackageDetails> listing;
  // Only this listing is stale; looking up a single record still goes to the fake's own, newer
  // data.
  model::Result<std::vector<PackageDetails>> GetAllHostedPackages() override { return listing; }
};

TEST_F(ScrubTest, ARecordChangedMeanwhileIsLeftAlone) {
  const PackageDetails listed = Store("MD5", "p.bin", std::string(1000, 'p'));
  fs::resize_file(listed.FileLocation, 10);
  PackageDetails newer = listed;
  newer.DownloadTimeStampUTC = Time::Unix(1800000000);
  auto stale = std::make_shared<StaleListing>();
  stale->Set(newer);
  stale->listing = {listed};
  table_ = stale;
  ASSERT_TRUE(Make().Pass(Context::Background()));
  EXPECT_EQ(stale->Find(listed.FileLocation)->Status, model::kDownloaded);
  EXPECT_TRUE(fs::exists(listed.FileLocation));
  EXPECT_EQ(metrics_->ScrubCorrupt(), 0u);
}

TEST_F(ScrubTest, AnIntervalOfZeroTurnsItOff) {
  Store("MD5", "p.bin", "p");
  model::Config c;
  c.ScrubIntervalInHours = 0;
  // Built by hand because Make fixes the interval at 1.
  Scrubber s(ScrubDeps{.cfg = std::make_shared<const model::Config>(c),
                       .log = log_,
                       .cacheDb = table_,
                       .registry = registry_,
                       .env = NewRealEnv(),
                       .metrics = metrics_,
                       .statePath = (dir_ / "scrub.state").string()});
  // This context is never cancelled, so a Run that did not return by itself would hang the test.
  s.Run(Context::Background());  // returns at once
  EXPECT_EQ(metrics_->ScrubChecked(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "scrub.state"));
}

}  // namespace
}  // namespace gw::scrub
