/*
 * Checks the rotating file writer from the outside, on real files in a temporary folder: which
 * names exist, what they hold and who may read them. The fixture gives each test its own folder
 * and builds writers with tiny byte limits, so a few short writes force a rotation. Pruning and
 * compression run inside the Write call that rotated, so the folder can be inspected as soon as
 * Write returns, without waiting.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "logger/writer.h"

namespace gw::logger {
namespace {

namespace fs = std::filesystem;

class RotatingTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart; a folder left under the same name is
  // cleared first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rotating-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Writer> Open(int64_t maxBytes, int backups, int ageDays = 30, bool compress = true) {
    RotatingOptions o;
    o.filename = (dir_ / "sub" / "gateway.log").string();
    o.maxSizeBytes = maxBytes;
    o.maxBackups = backups;
    o.maxAgeDays = ageDays;
    o.compress = compress;
    return NewRotatingFileWriter(o);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "sub")) out.push_back(e.path().filename().string());
    // '-' sorts before '.', so the backups come first, oldest to newest by their fixed-width
    // stamps, and gateway.log comes last.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string Gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    if (f == nullptr) return "<unreadable>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return out;
  }

  fs::path dir_;
};

TEST_F(RotatingTest, CreatesFolderAndAppends) {
  fs::create_directories(dir_ / "sub");
  { std::ofstream(dir_ / "sub" / "gateway.log") << "old\n"; }
  auto w = Open(1024, 3);
  ASSERT_TRUE(w->Write("new\n").ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), "old\nnew\n");

  fs::remove_all(dir_ / "sub");
  auto w2 = Open(1024, 3);
  ASSERT_TRUE(w2->Write("first\n").ok());
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), "first\n");
}

TEST_F(RotatingTest, RotatesWithUtcNamesKeepsCountAndCompresses) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned; oldTz is later only tested for
  // null, to tell unset from empty.
  const std::string savedTz = oldTz ? oldTz : "";
  // In a zone hours behind UTC, a stamp made from local time would fall outside the window checked
  // below.
  setenv("TZ", "America/New_York", 1);
  tzset();

  auto w = Open(100, 2);
  const std::string line(40, 'x');
  std::vector<std::string> chunks;  // what each file should hold, oldest first
  const Time before = Time::Now();
  for (int i = 0; i < 9; ++i) {
    std::string l = std::to_string(i) + line.substr(1) + "\n";  // 41 bytes: two per file
    ASSERT_TRUE(w->Write(l).ok());
    // Two lines make 82 bytes and a third would make 123, over the limit of 100, so writes 2, 4, 6
    // and 8 each start a new file.
    if (i % 2 == 0) chunks.emplace_back();
    chunks.back() += l;
  }
  const Time after = Time::Now();
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // Five files were started; the current one and the two newest backups remain.
  const auto names = Names();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.back(), "gateway.log");
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), chunks[4]);
  const std::regex backupName(R"(gateway-(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3})\.log\.gz)");
  // Stamps are UTC: they fall between the clock readings taken around the writes.
  auto stamp = [](Time t) {
    const CivilTime c = ToCivil(t);
    return Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                   c.nanosecond / 1000000);
  };
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[i], m, backupName)) << names[i];
    EXPECT_LE(stamp(before), m[1].str());
    // The writer moves a stamp forward by a millisecond while its name is taken, so it can lie
    // slightly past the clock reading.
    EXPECT_GE(stamp(after.Add(std::chrono::milliseconds(10))), m[1].str());
    EXPECT_EQ(Gunzip(dir_ / "sub" / names[i]), chunks[2 + i]) << names[i];
  }
  // Log lines may carry what endpoints sent: the files are owner-only, the
  // compressed backups too, whatever the umask.
  for (const auto& name : names) {
    EXPECT_EQ(fs::status(dir_ / "sub" / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(RotatingTest, RefusesOversizedWriteAndRotatesFullExistingFile) {
  auto w = Open(50, 5);
  EXPECT_FALSE(w->Write(std::string(51, 'a')).ok());
  // The size check comes before the file is opened, so a refused write leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "gateway.log"));
  ASSERT_TRUE(w->Write(std::string(50, 'b')).ok());  // exactly the limit fits
  ASSERT_TRUE(w->Close().ok());

  // A new writer finds the full file and rotates it before its first write.
  auto w2 = Open(50, 5, 30, /*compress=*/false);
  // The writer has no open file yet, so it takes the size from disk: 50 + 2 bytes exceed 50.
  ASSERT_TRUE(w2->Write("c\n").ok());
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), "c\n");
  EXPECT_EQ(Read(dir_ / "sub" / names[0]), std::string(50, 'b'));
  EXPECT_TRUE(names[0].ends_with(".log")) << names[0];
}

TEST_F(RotatingTest, PrunesBackupsPastTheAgeLimit) {
  fs::create_directories(dir_ / "sub");
  const std::string stale = "gateway-2001-02-03T04-05-06.789.log.gz";
  // Prefix and extension match, but 9 characters stand where a stamp has 23, so it does not count
  // as a backup.
  const std::string unrelated = "gateway-notastamp.log";
  { std::ofstream(dir_ / "sub" / stale) << "x"; }
  { std::ofstream(dir_ / "sub" / unrelated) << "y"; }
  auto w = Open(10, 5, 1);
  // Fills the new file exactly without a rotation, so nothing is pruned yet.
  ASSERT_TRUE(w->Write("0123456789").ok());
  ASSERT_TRUE(w->Write("abc").ok());  // rotates, then prunes
  const auto names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), unrelated), 1);
  // The current file, the fresh compressed backup and the unrelated file. With the count limit of
  // 5 not reached, age alone removed the stale one.
  EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace gw::logger
