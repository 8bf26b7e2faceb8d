/*
 * Runs the file helpers through their slots, as callers do, against a temporary folder made anew
 * for each test, and checks that a slot can be swapped and put back. The free disk space function
 * is tested here as well.
 */
#include "env/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "env/diskspace_linux.h"

namespace gw::utils {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_utils_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path root_;
};

TEST_F(FilesTest, DeleteFile) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here.
  EXPECT_FALSE(DeleteFile((root_ / "missing").string()));
  Write(root_ / "dir" / "sub" / "f", 10);
  EXPECT_FALSE(DeleteFile((root_ / "dir").string()));
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  Write(root_ / "plain", 1);
  EXPECT_FALSE(DeleteFile((root_ / "plain").string()));
  EXPECT_FALSE(fs::exists(root_ / "plain"));
}

TEST_F(FilesTest, DirSizeInMB) {
  // 3 x 700,000 bytes = 2.0 MiB, rounded down; a symbolic link counts with its own size.
  for (int i = 0; i < 3; ++i) Write(root_ / "a" / ("f" + std::to_string(i)), 700000);
  fs::create_symlink(root_ / "a" / "f0", root_ / "a" / "link");
  EXPECT_EQ(DirSizeInMB((root_ / "a").string()).value(), 2);
  Write(root_ / "b" / "x" / "y", 3000000);
  EXPECT_EQ(DirSizeInMB((root_ / "b").string()).value(), 2);
  Write(root_ / "c" / "z", 1048575);
  // 1,048,575 bytes are one short of a megabyte and round down to 0.
  EXPECT_EQ(DirSizeInMB((root_ / "c").string()).value(), 0);
  EXPECT_FALSE(DirSizeInMB((root_ / "missing").string()).has_value());
}

TEST_F(FilesTest, SlotsCanBeReplaced) {
  // The slot is shared by the whole process, and the fake captures a local by reference. Without
  // the restore at the end, later calls would reach a dead variable.
  auto saved = DeleteFile;
  std::string seen;
  DeleteFile = [&](const std::string& p) {
    seen = p;
    return gw::Error::New("fake");
  };
  EXPECT_TRUE(DeleteFile("x"));
  EXPECT_EQ(seen, "x");
  DeleteFile = saved;
}

TEST_F(FilesTest, GetDiskSpaceFreeByPath) {
  auto free = GetDiskSpaceFreeByPath(root_.string());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(GetDiskSpaceFreeByPath((root_ / "missing").string()).has_value());
}

}  // namespace
}  // namespace gw::utils
