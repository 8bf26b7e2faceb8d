/*
 * Runs the real Env against a temporary folder and checks both what it returns and what is left on
 * disk. GoogleTest builds a new fixture for each test, so no test relies on files another one
 * made. Error marking is tested in two ways: through calls made to fail on disk, and through
 * StorageError fed chosen errno values.
 */
#include "env/env.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace gw {
namespace {

namespace fs = std::filesystem;

class RealEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
  }
  // Goes around Env, so that test data does not depend on the code under test. The temporary
  // stream closes at the end of the statement, so the bytes are in the file when this returns.
  void Write(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  gw::testing::TempDir tmp_{"env-files"};
  fs::path root_;
  std::shared_ptr<Env> env_ = NewRealEnv();
};

// The writable-file seam: exclusive creation, appends, sync, close, a rename
// that replaces, the folder sync and removal.
TEST_F(RealEnvTest, WritableFilesRenamesAndRemovals) {
  const std::string dir = (root_ / "a" / "b").string();
  ASSERT_TRUE(env_->CreateDirs(dir).ok());
  ASSERT_TRUE(env_->CreateDirs(dir).ok());  // an existing folder is fine
  const std::string part = dir + "/x.part", dest = dir + "/x";
  auto file = env_->NewWritableFile(part);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_FALSE(env_->NewWritableFile(part).has_value());  // never shared
  // The link dangles: an open that followed it would create "elsewhere", which the check below
  // rules out.
  fs::create_symlink(root_ / "elsewhere", root_ / "link");
  EXPECT_FALSE(env_->NewWritableFile((root_ / "link").string()).has_value());
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_TRUE((*file)->Append("ab").ok());
  EXPECT_TRUE((*file)->Append("cd").ok());
  EXPECT_TRUE((*file)->Sync().ok());
  EXPECT_TRUE((*file)->Close().ok());
  EXPECT_TRUE((*file)->Close().ok());
  EXPECT_FALSE((*file)->Append("e").ok());

  // Puts "xxx" at the destination first, so reading "abcd" later shows that the rename replaced a
  // file.
  Write(dest, 3);
  ASSERT_TRUE(env_->RenameFile(part, dest).ok());
  EXPECT_TRUE(env_->SyncDir(dir).ok());
  std::ifstream in(dest);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "abcd");
  // The first rename took the source name away, so repeating it fails.
  EXPECT_FALSE(env_->RenameFile(part, dest).ok());
  EXPECT_FALSE(env_->SyncDir((root_ / "missing").string()).ok());

  EXPECT_TRUE(env_->RemoveFile(dest).ok());
  EXPECT_TRUE(env_->RemoveFile(dest).ok());  // already gone
  EXPECT_FALSE(env_->RemoveFile(dir).ok());  // never a folder
}

// Every failed file call is a fault of the local file system, told apart by
// identity, a full one (ENOSPC, EDQUOT) as well; the text keeps the call and
// the reason.
TEST_F(RealEnvTest, FailedFileCallsAreLocalStorageErrors) {
  const std::string part = (root_ / "x.part").string();
  // The temporary result closes the file at the end of this statement, but the file stays on disk
  // and makes the next exclusive creation fail.
  ASSERT_TRUE(env_->NewWritableFile(part).has_value());
  // Each call meets a different obstacle or path: a name already taken, a missing source, a
  // missing folder, a folder where a file is expected, and a regular file used as a parent.
  const Error failures[] = {
      env_->NewWritableFile(part).error(),
      env_->RenameFile((root_ / "missing").string(), part),
      env_->SyncDir((root_ / "missing").string()),
      env_->RemoveFile(root_.string()),
      env_->CreateDirs(part + "/sub"),
  };
  for (const Error& err : failures) {
    EXPECT_TRUE(err.Is(ErrLocalStorage())) << err.Text();
    EXPECT_FALSE(err.Is(ErrNoSpace())) << err.Text();
  }
  // Errno values are passed in directly, since filling a disk or a quota is not practical in a
  // test.
  const struct {
    int errnum;
    bool full;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}, {EROFS, false}};
  for (const auto& c : cases) {
    const Error err = StorageError("write /d/f", c.errnum);
    EXPECT_TRUE(err.Is(ErrLocalStorage())) << c.errnum;
    EXPECT_EQ(err.Is(ErrNoSpace()), c.full) << c.errnum;
    EXPECT_EQ(err.Text(), std::string("write /d/f: ") + std::strerror(c.errnum));
  }
  // An error that does not wrap the marker must not pass for a storage fault.
  EXPECT_FALSE(Errorf("a package's fault").Is(ErrLocalStorage()));
}

TEST_F(RealEnvTest, DeleteFile) {
  EXPECT_TRUE(env_->DeleteFile((root_ / "missing").string()).ok());
  Write(root_ / "dir" / "sub" / "f", 10);
  EXPECT_TRUE(env_->DeleteFile((root_ / "dir").string()).ok());
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  Write(root_ / "plain", 1);
  EXPECT_TRUE(env_->DeleteFile((root_ / "plain").string()).ok());
  EXPECT_FALSE(fs::exists(root_ / "plain"));
}

TEST_F(RealEnvTest, DirSizeInMB) {
  // 3 x 700,000 bytes = 2.0 MiB, rounded down; a symbolic link counts with its own size.
  for (int i = 0; i < 3; ++i) Write(root_ / "a" / ("f" + std::to_string(i)), 700000);
  fs::create_symlink(root_ / "a" / "f0", root_ / "a" / "link");
  EXPECT_EQ(env_->DirSizeInMB((root_ / "a").string()).value(), 2);
  // The file lies one folder down, so the walk must recurse. 3,000,000 / 1,048,576 is about 2.86,
  // which shows rounding down rather than to the nearest.
  Write(root_ / "b" / "x" / "y", 3000000);
  EXPECT_EQ(env_->DirSizeInMB((root_ / "b").string()).value(), 2);
  // One byte short of a megabyte counts as 0.
  Write(root_ / "c" / "z", 1048575);
  EXPECT_EQ(env_->DirSizeInMB((root_ / "c").string()).value(), 0);
  // A missing root is an error, not a size of 0.
  EXPECT_FALSE(env_->DirSizeInMB((root_ / "missing").string()).has_value());
}

TEST_F(RealEnvTest, FreeDiskSpaceAndFileExists) {
  auto free = env_->FreeDiskSpace(root_.string());
  ASSERT_TRUE(free.has_value());
  // Holds only while the file system of the temporary folder has room left.
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(env_->FreeDiskSpace((root_ / "missing").string()).has_value());
  Write(root_ / "d" / "f", 1);
  EXPECT_TRUE(env_->FileExists((root_ / "d" / "f").string()));
  EXPECT_FALSE(env_->FileExists((root_ / "d").string()));
  EXPECT_FALSE(env_->FileExists((root_ / "missing").string()));
}

}  // namespace
}  // namespace gw
