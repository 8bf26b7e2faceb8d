#include "cli/app.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace gw::cli {
namespace {

struct RunResult {
  gw::Error err;
  std::string out;
  // Kept apart from args, which is empty both when the action got no arguments and when it did not
  // run.
  bool executed = false;
  std::vector<std::string> args;
};

RunResult RunWith(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/gw/tarnavel-gateway-plugin");
  RunResult r;
  std::ostringstream out;
  r.err = gw::cli::Run(
      [&](const std::vector<std::string>& a) {
        r.executed = true;
        r.args = a;
        return gw::Error();
      },
      args, out);
  r.out = out.str();
  return r;
}

TEST(AppFrame, VersionCommandPrintsExactJSON) {
  const RunResult r = RunWith({"Version"});
  EXPECT_TRUE(r.err.ok());
  EXPECT_FALSE(r.executed);
  // Just running_since varies between runs, so its pattern accepts an optional fraction of one to
  // nine digits and either Z or an offset. regex_match must consume the whole output, so a
  // trailing line feed would fail as well.
  const std::regex want(
      R"re(^\{"name":"tarnavel-gateway-plugin\.exe","file_version":"1\.0\.302\.0","product_version":"1\.0\.302",)re"
      R"re("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2022-11-26T14:00:44Z",)re"
      R"re("running_since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\}$)re");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

TEST(AppFrame, FlagsCommandsAndAction) {
  // Command names are case-sensitive, so version reaches the action as an ordinary argument. After
  // cfg.json, the first positional argument, -x and --help are passed on too; placed in front they
  // belong to the frame.
  const struct {
    std::vector<std::string> args;
    bool executed;
    bool failed;
    std::vector<std::string> wantArgs;
    const char* outStarts;  // prefix of the output ("" = no output)
  } cases[] = {
      {{}, true, false, {}, ""},
      {{"cfg.json", "log.txt"}, true, false, {"cfg.json", "log.txt"}, ""},
      {{"version"}, true, false, {"version"}, ""},
      {{"cfg.json", "-x", "--help"}, true, false, {"cfg.json", "-x", "--help"}, ""},
      {{"-v"}, false, false, {}, "tarnavel-gateway-plugin.exe version 1.0.302\n"},
      {{"--version"}, false, false, {}, "tarnavel-gateway-plugin.exe version 1.0.302\n"},
      {{"-h"}, false, false, {}, "tarnavel-gateway-plugin"},
      {{"--help", "cfg.json"}, false, false, {}, "tarnavel-gateway-plugin"},
      {{"help"}, false, false, {}, "tarnavel-gateway-plugin"},
      {{"h"}, false, false, {}, "tarnavel-gateway-plugin"},
      {{"-x", "cfg.json"}, false, true, {}, "Incorrect Usage. "},
      {{"--unknown"}, false, true, {}, "Incorrect Usage. "},
  };
  for (const auto& tc : cases) {
    const RunResult r = RunWith(tc.args);
    const std::string name = ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.executed, tc.executed) << name;
    EXPECT_EQ(!r.err.ok(), tc.failed) << name;
    EXPECT_EQ(r.args, tc.wantArgs) << name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty prefix fits any output, hence the stricter check after it.
    EXPECT_EQ(r.out.rfind(tc.outStarts, 0), 0u) << name << " printed: " << r.out;
    if (std::string(tc.outStarts).empty()) {
      EXPECT_EQ(r.out, "") << name;
    }
  }
  // The help text names the command with its usage and the copyright.
  const RunResult help = RunWith({"-h"});
  EXPECT_NE(help.out.find("Version"), std::string::npos);
  EXPECT_NE(help.out.find("Binary Version Information"), std::string::npos);
  EXPECT_NE(help.out.find("Copyright"), std::string::npos);
  const RunResult bad = RunWith({"-x"});
  EXPECT_NE(bad.out.find("-x"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("Binary Version Information"), std::string::npos) << bad.out;
}

TEST(AppFrame, ActionErrorIsReturned) {
  std::ostringstream out;
  gw::Error err =
      gw::cli::Run([](const std::vector<std::string>&) { return gw::Error::New("boom"); }, {"prog", "a"}, out);
  EXPECT_EQ(err.Text(), "boom");
}

TEST(Metadata, DecodingRules) {
  const Time now = Time::Date(2026, 12, 14, 9, 30, 0, 123456789);
  // Lower-case keys, unknown members, and an unparsable compile time.
  auto [m, err] = BuildMetadata(
      R"({"fixedfileinfo": {"fileVersion": {"major": 2, "MINOR": 1, "Patch": 7}}, "StringFileInfo":
          {"productversion": "2.1", "OriginalFilename": "x.exe"}, "VarFileInfo": {"Translation": {"LangID": "0000"}}})",
      "not a time", "abc123", now);
  EXPECT_TRUE(err.ok()) << err.Text();
  // The input has no build member, so Build keeps its default 0 and the text ends in .0.
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "2.1.7.0");
  EXPECT_EQ(m.CompiledOn, now);
  EXPECT_EQ(m.RunningSince, now);
  const Version v = VersionOf(m);
  EXPECT_EQ(VersionJSON(v), R"({"name":"x.exe","file_version":"2.1.7.0","product_version":"2.1",)"
                            R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"abc123",)"
                            R"("compiled_on":"2026-12-14T09:30:00.123456789Z","running_since":")" +
                                FormatRFC3339Nano(now, LocalOffsetSeconds(now)) + "\"}");

  // A member of the wrong type fails; what was decoded before it stays.
  auto [partial, err2] =
      BuildMetadata(R"({"FixedFileInfo": {"FileType": "01"}, "StringFileInfo": {"FileDescription": 5}})",
                    "Sat, 26 Nov 2022 14:00:44 +0000", "", now);
  EXPECT_FALSE(err2.ok());
  // FixedFileInfo is decoded before StringFileInfo, so FileType is already set when the number 5
  // is rejected.
  EXPECT_EQ(partial.FixedFileInfo.FileType, "01");
  EXPECT_EQ(FormatRFC3339Nano(partial.CompiledOn), "2022-11-26T14:00:44Z");
}

TEST(Metadata, ThisProgram) {
  auto [v, err] = CreateVersion();
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(v.Name, "tarnavel-gateway-plugin.exe");
  EXPECT_EQ(v.FileVersion, "1.0.302.0");
  EXPECT_EQ(v.ProductVersion, "1.0.302");
  EXPECT_TRUE(v.LastModifiedOn.IsZero());
  EXPECT_EQ(v.BuildSHA, "");
}

}  // namespace
}  // namespace gw::cli
