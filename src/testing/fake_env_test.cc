#include "testing/fake_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/temp_dir.h"

namespace gw::testing {
namespace {

TEST(FakeEnv, FaultSwitchesAndCountdown) {
  FakeEnv env;
  env.dirSizeInMB = [](const std::string&) -> Result<int64_t> { return 42; };
  EXPECT_EQ(env.DirSizeInMB("/x").value(), 42);

  env.SetFault(FakeEnv::Call::kDirSizeInMB, true);
  EXPECT_EQ(env.DirSizeInMB("/x").error().Text(), "injected fault");
  env.SetFault(FakeEnv::Call::kDirSizeInMB, false);

  // Third call from now fails, once, whatever its kind.
  env.FailNthCall(3);
  EXPECT_TRUE(env.DirSizeInMB("/x").has_value());
  EXPECT_TRUE(env.DeleteFile("/nonexistent/gw-fake-env").ok());
  EXPECT_FALSE(env.FreeDiskSpace("/").has_value());
  EXPECT_TRUE(env.FreeDiskSpace("/").has_value());
  EXPECT_EQ(env.LastInjected(), FakeEnv::Call::kFreeDiskSpace);
}

// Calls on a writable file fail like the environment's own; a failed close
// still closes the file underneath. A run shorter than the countdown leaves
// it unfired.
TEST(FakeEnv, WritableFileFaults) {
  const TempDir tmp("fake-env");
  const std::string dir = tmp.String();
  FakeEnv env;
  env.SetFault(FakeEnv::Call::kSync, true);
  auto file = env.NewWritableFile(dir + "/f");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE((*file)->Append("x").ok());
  EXPECT_EQ((*file)->Sync().Text(), "injected fault");
  env.SetFault(FakeEnv::Call::kSync, false);

  env.FailNthCall(1);
  EXPECT_EQ((*file)->Close().Text(), "injected fault");
  EXPECT_EQ(env.CountdownFired(), 1);
  EXPECT_TRUE((*file)->Close().ok());
  EXPECT_TRUE(env.RemoveFile(dir + "/f").ok());

  env.FailNthCall(3);
  EXPECT_TRUE(env.CreateDirs(dir + "/d").ok());
  EXPECT_TRUE(env.SyncDir(dir).ok());
  EXPECT_EQ(env.CountdownFired(), 0);
  EXPECT_EQ(env.RenameFile(dir + "/d", dir + "/e").Text(), "injected fault");
  EXPECT_EQ(env.LastInjected(), FakeEnv::Call::kRenameFile);
  EXPECT_TRUE(env.DeleteFile(dir).ok());
}

}  // namespace
}  // namespace gw::testing
