// The rebuild against real files and the package table's fake: files that
// verify are adopted with the fields the lookup and /file/ need, files that
// do not are removed, young files and locations recorded meanwhile are left
// alone; a prioritised file is verified first, also one the walk has not
// reached; a stop leaves the rest pending.
#include "scrub/rebuild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "checksum/checksum.h"
#include "testing/fake_env.h"
#include "testing/fakes.h"
#include "testing/store_support.h"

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
    char tmpl[] = "/tmp/gw-rebuild-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [log, err] = logger::Update(logger::Config{.Name = "rebuild-test-" + std::to_string(::getpid()),
                                                    .LogLevel = logger::LogLevel::DEBUG,
                                                    .Destination = logger::Destination::DISCARD});
    log_ = log;
    log_->SetWriter(capture_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  downloading.Status = std::string(gateway::kDownloading);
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
    EXPECT_EQ(rec->Status, gateway::kDownloaded);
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
  EXPECT_EQ(table_->Find(raced.string())->Status, gateway::kDownloading);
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

}  // namespace
}  // namespace gw::scrub
