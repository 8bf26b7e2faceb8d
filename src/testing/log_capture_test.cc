#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace gw::testing {
namespace {

namespace fs = std::filesystem;

TEST(LogCapture, FindsLinesAndWaitsForThoseWrittenByAnotherThread) {
  auto [log, lines] = CapturingLogger("log-capture-test");
  log->Info("ep", "first %v", 1);
  log->Debug("ep", "second");
  EXPECT_EQ(lines->Lines().size(), 2u);
  EXPECT_EQ(lines->Count("first 1"), 1);
  EXPECT_TRUE(lines->Has("second"));
  EXPECT_EQ(lines->Matching("first").size(), 1u);
  EXPECT_NE(lines->Text().find("second"), std::string::npos);

  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) log->Info("ep", "late line");
  });
  EXPECT_TRUE(lines->WaitFor("late line", 3));
  writer.join();
  // Nothing else writes: the wait ends at its limit.
  EXPECT_FALSE(lines->WaitFor("never written", 1, std::chrono::milliseconds(1)));

  lines->Clear();
  EXPECT_TRUE(lines->Lines().empty());
}

TEST(TempDir, EachFolderIsNewAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("unit"), b("unit");
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));
    EXPECT_EQ(a.Path().parent_path(), fs::temp_directory_path());
    fs::create_directories(a.Path() / "sub" / "locked");
    std::ofstream(a.File("sub/locked/f")) << "x";
    fs::permissions(a.Path() / "sub" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    kept = a.Path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace gw::testing
