#include "testing/fake_env.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace gw::testing
