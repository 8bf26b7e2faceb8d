#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "logger/writer.h"
#include "testing/temp_dir.h"

namespace gw::logger {
namespace {

namespace fs = std::filesystem;

class RotatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
  }

  std::shared_ptr<Writer> Open(int64_t maxBytes, int backups, int ageDays = 30, bool compress = true,
                               std::function<Time()> now = {}) {
    RotatingOptions o;
    o.now = std::move(now);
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

  // A clock that stands still at 2022-11-26T14:00:44.123456789Z.
  static std::function<Time()> FixedClock() {
    return [] { return Time::Date(2022, 11, 26, 14, 0, 44, 123456789); };
  }

  gw::testing::TempDir tmp_{"rotating"};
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
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();

  // Every rotation falls in one millisecond: each takes the next one.
  auto w = Open(100, 2, 30, true, FixedClock());
  const std::string line(40, 'x');
  std::vector<std::string> chunks;  // what each file should hold, oldest first
  for (int i = 0; i < 9; ++i) {
    std::string l = std::to_string(i) + line.substr(1) + "\n";  // 41 bytes: two per file
    ASSERT_TRUE(w->Write(l).ok());
    if (i % 2 == 0) chunks.emplace_back();
    chunks.back() += l;
  }
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // Five files were started; the current one and the two newest backups
  // remain, named in UTC.
  const std::vector<std::string> want = {"gateway-2022-11-26T14-00-44.125.log.gz",
                                         "gateway-2022-11-26T14-00-44.126.log.gz", "gateway.log"};
  ASSERT_EQ(Names(), want);
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), chunks[4]);
  EXPECT_EQ(Gunzip(dir_ / "sub" / want[0]), chunks[2]);
  EXPECT_EQ(Gunzip(dir_ / "sub" / want[1]), chunks[3]);
  // Log lines may carry what endpoints sent: the files are owner-only, the
  // compressed backups too, whatever the umask.
  for (const auto& name : want) {
    EXPECT_EQ(fs::status(dir_ / "sub" / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(RotatingTest, ConcurrentWritersKeepTheNewestBackupsWhole) {
  // 8 writers, 25 lines each, two lines per file: 100 files, 99 rotations, all
  // in one millisecond, pruned and compressed while others write.
  auto w = Open(100, 3, 30, true, FixedClock());
  constexpr int kThreads = 8;
  constexpr int kLines = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string l = Sprintf("%d-%02d-", t, i);
          l.resize(40, 'x');
          l += '\n';
          ASSERT_TRUE(w->Write(l).ok());
        }
      });
    }
  }
  const std::vector<std::string> want = {"gateway-2022-11-26T14-00-44.219.log.gz",
                                         "gateway-2022-11-26T14-00-44.220.log.gz",
                                         "gateway-2022-11-26T14-00-44.221.log.gz", "gateway.log"};
  ASSERT_EQ(Names(), want);
  std::set<std::string> lines;
  for (const auto& name : want) {
    const std::string body = name.ends_with(".gz") ? Gunzip(dir_ / "sub" / name) : Read(dir_ / "sub" / name);
    ASSERT_EQ(body.size(), 82u) << name;
    for (std::size_t at = 0; at < body.size(); at += 41) {
      const std::string l = body.substr(at, 41);
      EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d-\d{2}-x+\n)"))) << l;
      lines.insert(l);
    }
  }
  EXPECT_EQ(lines.size(), 8u);
}

TEST_F(RotatingTest, BackupsOfAFormerWriterStayOlderWhenTheClockIsBehind) {
  // A former writer left a backup stamped after the clock's time (the clock
  // was set back, or it rotated often in one millisecond) and a full file.
  fs::create_directories(dir_ / "sub");
  const std::string former = "gateway-2022-11-26T14-00-44.500.log.gz";
  { std::ofstream(dir_ / "sub" / former) << "x"; }
  { std::ofstream(dir_ / "sub" / "gateway.log") << std::string(10, 'a'); }
  auto w = Open(10, 1, 30, true, FixedClock());
  ASSERT_TRUE(w->Write("b").ok());
  const std::vector<std::string> want = {"gateway-2022-11-26T14-00-44.501.log.gz", "gateway.log"};
  ASSERT_EQ(Names(), want);
  EXPECT_EQ(Gunzip(dir_ / "sub" / want[0]), std::string(10, 'a'));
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

TEST_F(RotatingTest, ABatchThatOverflowsTheFileRotatesAtTheLineThatWouldOverflowIt) {
  auto w = Open(50, 5, 30, /*compress=*/false);
  ASSERT_TRUE(w->Write(std::string(19, 'a') + "\n").ok());
  // 20 + 20 fits, the third line would not: it opens the next file. A batch
  // longer than the whole limit is written too, each line where it fits.
  const std::string batch = std::string(19, 'b') + "\n" + std::string(19, 'c') + "\n" + std::string(29, 'd') + "\n";
  const std::size_t ends[] = {20, 40, 70};
  ASSERT_TRUE(w->WriteLines(batch, ends).ok());
  ASSERT_TRUE(w->Close().ok());
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Read(dir_ / "sub" / names[0]), std::string(19, 'a') + "\n" + std::string(19, 'b') + "\n");
  EXPECT_EQ(Read(dir_ / "sub" / "gateway.log"), std::string(19, 'c') + "\n" + std::string(29, 'd') + "\n");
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
