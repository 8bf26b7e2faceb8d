// A database file that is not a database, fails its check or cannot be read
// is set aside with its journals (the newest three sets kept), told once, and
// replaced by a new file that holds what is written next; a sound or missing
// file is never set aside.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "sqlite/sqlite.h"
#include "store/sqlite_store.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace gw::store {
namespace {

namespace fs = std::filesystem;
namespace sql = gw::sqlite;
using model::PackageDetails;

PackageDetails Record(const std::string& name) {
  PackageDetails p;
  p.Checksum = std::string(64, 'a');
  p.HashAlgorithm = "SHA256";
  p.FileLocation = "/dl/SHA256/" + std::string(64, 'a') + "/" + name;
  p.Status = std::string(model::kDownloaded);
  p.DownloadPath = "/dl";
  return p;
}

class DamagedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    log_ = gw::testing::CapturingLogger("damaged-db-test-" + std::to_string(::getpid()), capture_,
                                        logger::LogLevel::DEBUG);
  }

  std::string Path() const { return (dir_ / "gateway_db.db").string(); }

  // A store over the file with two records written, closed again.
  void WriteSound() {
    auto db = NewGatewayDb(nullptr, log_, Path());
    ASSERT_TRUE(db->Init().ok());
    ASSERT_TRUE(db->AddAllPackageRecords({Record("a"), Record("b")}, {}).ok());
  }

  // Opens a store over the file; the records it reads, and what it was told.
  std::pair<std::size_t, std::vector<std::string>> Open() {
    std::vector<std::string> told;
    auto db = NewGatewayDb(nullptr, log_, Path(), [&](const std::string& what) { told.push_back(what); });
    EXPECT_TRUE(db->Init().ok());
    auto rows = db->GetAllPackageRecords({});
    EXPECT_TRUE(rows);
    return {rows ? rows->size() : 0, told};
  }

  std::vector<std::string> Aside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("gateway_db.db.damaged-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  gw::testing::TempDir tmp_{"damaged-db"};
  fs::path dir_;
  logger::LogPtr log_;
  std::shared_ptr<gw::testing::CaptureWriter> capture_ = std::make_shared<gw::testing::CaptureWriter>();
};

TEST_F(DamagedDbTest, DamagedFilesAreSetAsideAndSoundOnesKept) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool damaged;
  } cases[] = {
      {"sound", [](const std::string&) {}, false},
      {"random bytes",
       [](const std::string& p) {
         std::mt19937 rng(3);
         std::string junk(fs::file_size(p), '\0');
         for (char& c : junk) c = static_cast<char>(rng());
         std::ofstream(p, std::ios::binary | std::ios::trunc) << junk;
       },
       true},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 2048); }, true},
      {"text", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "not a database at all\n"; }, true},
      {"empty", [](const std::string& p) { fs::resize_file(p, 0); }, false},  // SQLite's own new file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteSound();
    c.damage(Path());
    auto check = sql::CheckFile(Path(), {"package_details"});
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(check->state == sql::FileState::kDamaged, c.damaged) << check->why;
    const auto [rows, told] = Open();
    EXPECT_EQ(Aside().size(), c.damaged ? 1u : 0u);
    ASSERT_EQ(told.size(), c.damaged ? 1u : 0u);
    EXPECT_EQ(capture_->Matching("DatabaseDamaged").size(), c.damaged ? 1u : 0u);
    capture_->Clear();
    if (c.damaged) {
      EXPECT_NE(told[0].find("set aside as " + (dir_ / Aside()[0]).string()), std::string::npos) << told[0];
      EXPECT_EQ(rows, 0u);
    } else if (std::string(c.name) == "sound") {
      EXPECT_EQ(rows, 2u);
    }
    // The new file is sound and takes writes.
    auto db = NewGatewayDb(nullptr, log_, Path());
    ASSERT_TRUE(db->Init().ok());
    EXPECT_TRUE(db->AddAllPackageRecords({Record("c")}, {}).ok());
  }
}

TEST_F(DamagedDbTest, MissingFileIsMadeAndStaleJournalsGo) {
  std::ofstream(Path() + "-wal") << "left over";
  auto check = sql::CheckFile(Path(), {});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->state, sql::FileState::kMissing);
  const auto [rows, told] = Open();
  EXPECT_EQ(rows, 0u);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(Aside().empty());
  EXPECT_EQ(capture_->Matching("is missing: a new one is made").size(), 1u);
}

TEST_F(DamagedDbTest, TheNewestThreeDamagedSetsAreKept) {
  // Older sets as an earlier start left them, journals included.
  for (const char* stamp : {"20200101T000000Z", "20210101T000000Z", "20220101T000000Z"}) {
    for (const char* side : {"", "-wal", "-shm"}) {
      std::ofstream(Path() + ".damaged-" + stamp + side) << "old";
    }
  }
  std::ofstream(Path()) << "garbage that is not a database, long enough to have a header of some sort";
  std::ofstream(Path() + "-wal") << "journal of the garbage";
  (void)Open();
  const auto aside = Aside();
  // The oldest set went whole; the two newer ones and the new one stay.
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(aside[0], "gateway_db.db.damaged-20210101T000000Z") << ::testing::PrintToString(aside);
  for (const char* side : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(Path() + ".damaged-20200101T000000Z" + side));
    EXPECT_TRUE(fs::exists(Path() + ".damaged-20220101T000000Z" + side));
  }
  EXPECT_EQ(std::count_if(aside.begin(), aside.end(), [](const std::string& n) {
              return !n.ends_with("-wal") && !n.ends_with("-shm");
            }),
            3);
}

}  // namespace
}  // namespace gw::store
