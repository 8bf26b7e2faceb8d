/*
 * Checks how SetupOsArgs turns an argument vector into a config path, a log path and the
 * executable's folder, with the defaults standing in for absent or empty arguments.
 */
#include "cli/service_args.h"

#include <gtest/gtest.h>

namespace gw::cli {
namespace {

TEST(ServiceArgs, SetupOsArgs) {
  const struct {
    std::vector<std::string> args;
    // exeDir is args[0] without its last element, cleaned: "./bin/prog" gives "bin" and a bare
    // "prog" gives ".", while an empty or absent args[0] gives "".
    const char *config, *log, *exeDir;
  } cases[] = {
      {{}, "def.json", "def.log", ""},
      {{"/opt/gw/prog"}, "def.json", "def.log", "/opt/gw"},
      {{"prog", "c.json"}, "c.json", "def.log", "."},
      {{"./bin/prog", "", "l.log"}, "def.json", "l.log", "bin"},
      {{"/prog", "c.json", "l.log", "x"}, "c.json", "l.log", "/"},
      {{"", "c.json"}, "c.json", "def.log", ""},
  };
  for (const auto& tc : cases) {
    ServiceArgs s;
    s.SetupOsArgs("def.json", "def.log", tc.args, 1, 2);
    const std::string name = ::testing::PrintToString(tc.args);
    EXPECT_EQ(s.GetConfigPath(), tc.config) << name;
    EXPECT_EQ(s.GetLogFilePath(), tc.log) << name;
    EXPECT_EQ(s.GetExecutablePath(), tc.exeDir) << name;
    EXPECT_EQ(s.ConfigIndex(), 1);
    EXPECT_EQ(s.LogIndex(), 2);
  }
}

}  // namespace
}  // namespace gw::cli
