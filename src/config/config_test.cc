/*
 * Writes small JSON files into a temporary folder, loads them through a ConfigHolder and checks
 * the resulting record, the error text or the log line. The fixture gives each test its own
 * folder, log capture and holder; the tables of cases then run many files through that one holder,
 * each Load followed by checks on the record it returned. Two things outlive a single check: the
 * process logger, which SetUp points at the capture, and the working directory, which the
 * default-folder test changes and must put back. One test calls the string-to-integer step
 * directly, without a file.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "logger/logger.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace gw::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "a" / "b" / "c");
    // The level has to be DEBUG because ReadsEveryKey looks for the success line, which is logged
    // at that level. The writer is set after Update, so the capture goes onto the logger as just
    // configured.
    gw::logger::Config lc;
    lc.LogLevel = gw::logger::LogLevel::DEBUG;
    lc.Destination = gw::logger::Destination::DISCARD;
    (void)gw::logger::Update(lc);  // the process logger
    gw::logger::Get()->SetWriter(capture_);
  }

  // Each call replaces the same cfg.json, so a path returned earlier now leads to the new content;
  // the reload test relies on this. The unnamed stream closes at the end of its statement, so the
  // text is on disk before the path is returned.
  std::string Write(const std::string& content) {
    const fs::path p = dir_ / "cfg.json";
    std::ofstream(p, std::ios::trunc) << content;
    return p.string();
  }

  // Must stay declared before dir_, which is initialised from it: members are built in order of
  // declaration.
  gw::testing::TempDir tmp_{"config"};
  const fs::path dir_ = tmp_.Path();
  std::shared_ptr<gw::testing::LogCapture> capture_ = std::make_shared<gw::testing::LogCapture>();
  // The agent's four commands and one with a default path.
  ConfigHolder holder_{{{"shutdown", ""}, {"reloadConfig", ""}, {"statistics", ""}, {"purging", ""},
                        {"extra", "/extra"}}};
};

TEST_F(ConfigTest, ReadsEveryKey) {
  // The values differ from the defaults where those are known, so a key that was skipped would
  // show. MaxAllowedSizeInMBInt is given as 1 on purpose: the record must still hold 300, derived
  // from the text of maxAllowedSizeInMB. The words after the closing brace check that reading
  // stops at the end of the first JSON value.
  const std::string path = Write(R"({
    "pluginPath": {"shutdown": "/s", "reloadConfig": "/r", "statistics": "/st", "purging": "/p"},
    "agentPath": {"data": "/d"},
    "brokerPath": {"brokerErrorsPath": "be", "brokerStatisticsPath": "bs"},
    "logLevel": "debug", "maxLogFileSizeInMB": 3, "oldLogFileToKeep": 4,
    "downloadPath": "/srv/dl", "hostname": "0.0.0.0", "port": 8080,
    "downloadRetry": 2, "downloadRetryDelayInSeconds": 5, "maxConcurrentRequests": 10,
    "oldDownloadsToKeepInDays": "7", "maxAllowedSizeInMB": "300", "dBSyncTimeInSeconds": 60,
    "primaryHeaders": ["Host", "Range"], "enableSecDescOnNamedPipe": true, "DefaultChecksumAlgo": "SHA256",
    "maxConcurrentDownloads": 4, "maxQueuedDownloads": 50, "maxDownloadsPerClient": 3, "minDownloadRateKiBps": 20,
    "trustedProxies": ["127.0.0.1", "10.0.0.0/8"], "MaxAllowedSizeInMBInt": 1,
    "metricsEnabled": false, "scrubIntervalInHours": 0.5, "scrubMaxMBPerSecond": 200,
    "deniedUpstreamNetworks": ["10.9.0.0/16"], "allowedUpstreamHosts": [".corp"], "blacklistExpiryInMinutes": 0,
    "allowedClientNetworks": ["192.168.0.0/16"], "allowedHostNames": ["gw.lan"],
    "minFreeDiskSpaceInMB": 64, "maxConnections": 500,
    "redactedQueryParameters": ["ticket"], "redactedHeaders": ["X-Sig*"], "maxPackageRecords": 2500,
    "adminNetworks": ["10.1.2.3/32"], "maxClientRecords": 50, "parentGateways": ["http://head.lan:9001"], "ioThreads": 6,
    "upstreamMaxMbps": 12.5, "upstreamSchedule": [{"days": "Sat,Sun", "from": "00:00", "to": "24:00", "maxMbps": 100}]
  } trailing text is ignored)");
  auto c = holder_.Load(path, gw::logger::Get());
  ASSERT_TRUE(c) << c.error().Text();
  const model::Config& g = **c;
  // One text covers the whole printed record, so a new, moved or removed member changes it. Near
  // the end, 7 and 300 are the integers derived from the two quoted settings. The last window
  // shows days as bits from Monday = 1, so Sat,Sun is 32 + 64 = 96, and times as minutes, 0 to
  // 1440.
  EXPECT_EQ(
      Sprintf("%v", g),
      "{{map[extra:/extra purging:/p reloadConfig:/r shutdown:/s statistics:/st]} {/d} {be bs} debug 3 4 /srv/dl 0.0.0.0 8080 2 5 10 7 300 60 [Host Range] true SHA256 4 50 3 20 "
      "[127.0.0.1 10.0.0.0/8] false 0.5 200 500 6 [10.9.0.0/16] [.corp] 0 [192.168.0.0/16] [gw.lan] [http://head.lan:9001] 7 300 64 [ticket] "
      "[X-Sig*] 2500 [10.1.2.3/32] 50 12.5 [{96 0 1440 100}]}");
  // The redactor follows the two lists.
  EXPECT_EQ(g.Redactor->Text("http://h/?Ticket=1&token=2"), "http://h/?Ticket=[redacted]&token=2");
  // Header names match without regard to case and a trailing * stands for any ending, so X-Sig*
  // covers x-sig-v4. Authorization is not in the file's list and therefore stays readable.
  EXPECT_TRUE(g.Redactor->IsSecretHeader("x-sig-v4"));
  EXPECT_FALSE(g.Redactor->IsSecretHeader("Authorization"));
  // Compares pointers, not contents: Load hands back the very record that Get gives to other
  // callers.
  EXPECT_EQ(holder_.Get(), *c);
  EXPECT_EQ(holder_.Path(), path);
  // Filled because enableSecDescOnNamedPipe is true in this file; without the key the text is
  // empty, as the default-folder test checks.
  EXPECT_EQ(holder_.PipeSettings().SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
  EXPECT_NE(capture_->Text().find("DEBUG  configuration has been read from JSON (" + path + ") successfully\n"),
            std::string::npos)
      << capture_->Text();
}

// A command's path is its default until the file names it; an empty text
// turns the command off, a null keeps the default.
TEST_F(ConfigTest, CommandPathsTakeTheirDefaults) {
  const struct {
    const char* pluginPath;  // the value of "pluginPath"; nullptr: no such key
    const char* extra;
    const char* shutdown;
  } cases[] = {
      {nullptr, "/extra", ""},
      {"null", "/extra", ""},
      {R"({"shutdown": "/bye"})", "/extra", "/bye"},
      {R"({"extra": "/x"})", "/x", ""},
      {R"({"EXTRA": "/y"})", "/y", ""},
      {R"({"extra": ""})", "", ""},
      {R"({"extra": null})", "/extra", ""},
  };
  for (const auto& tc : cases) {
    // The brace is left open so that pluginPath can be added or left out altogether, which is a
    // different case from a null value. Naming downloadPath keeps Load from falling back on the
    // default folder.
    std::string json = R"({"downloadPath": "/srv/dl")";
    if (tc.pluginPath != nullptr) json += std::string(R"(, "pluginPath": )") + tc.pluginPath;
    json += "}";
    auto c = holder_.Load(Write(json), gw::logger::Get());
    ASSERT_TRUE(c) << json << ": " << c.error().Text();
    EXPECT_EQ((*c)->PluginPath.Of("extra"), tc.extra) << json;
    EXPECT_EQ((*c)->PluginPath.Of("shutdown"), tc.shutdown) << json;
    // The holder's five commands fix the keys: a command the file leaves out still has an entry,
    // and "EXTRA" fills the existing "extra" instead of adding a sixth.
    EXPECT_EQ((*c)->PluginPath.byKey.size(), 5u) << json;
  }
  // A holder told of no command keeps no path.
  ConfigHolder bare;
  // The file names shutdown, but a holder built without commands does not take it over, and Of
  // gives an empty text for a key it lacks.
  auto c = bare.Load(Write(R"({"downloadPath": "/srv/dl", "pluginPath": {"shutdown": "/bye"}})"), gw::logger::Get());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->PluginPath.Of("shutdown"), "");
}

TEST_F(ConfigTest, TypeRulesAndKeyMatching) {
  // Keys match in any case, and of two that match the later wins: port 1 then Port 2 gives 2. A
  // null leaves the member as it was, while a wrong type fails the whole load. Integers must be
  // written as such, so 1.0 and 1e3 are refused, as is 9223372036854775808, one above the int64
  // maximum. An unknown command's value is not type-checked. A parent gateway may end in a slash
  // but carry no further path and no user name.
  const struct {
    const char* json;
    bool ok;
    const char* check;  // %v of a few members when ok: Port LogLevel DownloadRetry the shutdown path
  } cases[] = {
      {R"({"LOGLEVEL": "WARN", "Port": 9, "unknownKey": [1, {"x": 2}]})", true, "9 WARN 0 "},
      {R"({"port": null, "logLevel": null, "pluginPath": null, "primaryHeaders": null})", true, "0  0 "},
      {R"({"pluginpath": {"SHUTDOWN": "/bye"}, "downloadretry": -3})", true, "0  -3 /bye"},
      {R"({"port": 1, "Port": 2})", true, "2  0 "},
      {"null", true, "0  0 "},
      {R"({"maxAllowedSizeInMB": 100})", false, ""},
      {R"({"oldDownloadsToKeepInDays": 7})", false, ""},
      {R"({"downloadRetryDelayInSeconds": 1.5})", false, ""},
      {R"({"downloadRetryDelayInSeconds": 1.0})", false, ""},
      {R"({"port": 1e3})", false, ""},
      {R"({"port": "8080"})", false, ""},
      {R"({"port": 9223372036854775808})", false, ""},
      {R"({"enableSecDescOnNamedPipe": "true"})", false, ""},
      {R"({"metricsEnabled": 1})", false, ""},
      {R"({"ioThreads": "4"})", false, ""},
      {R"({"ioThreads": 1.5})", false, ""},
      {R"({"scrubIntervalInHours": "168"})", false, ""},
      {R"({"primaryHeaders": ["Host", 5]})", false, ""},
      {R"({"parentGateways": ["http://head:9001/", "https://[::1]:8443", "http://head"]})", true, "0  0 "},
      {R"({"parentGateways": ["ftp://head:21"]})", false, ""},
      {R"({"parentGateways": ["http://head:9001/download/"]})", false, ""},
      {R"({"parentGateways": ["http://head:x"]})", false, ""},
      {R"({"parentGateways": ["http://user@head:1"]})", false, ""},
      {R"({"parentGateways": "http://head:1"})", false, ""},
      {R"({"pluginPath": "x"})", false, ""},
      {R"({"pluginPath": {"shutdown": 5}})", false, ""},
      {R"({"pluginPath": {"unknownCommand": 5, "shutdown": "/s"}})", true, "0  0 /s"},
      {R"({"trustedProxies": ["fd00::/8", "127.0.0.1"], "port": 3})", true, "3  0 "},
      {R"({"trustedProxies": ["10.0.0.0/8", "10.0.0.0/33"]})", false, ""},  // a proxy list is read whole or not at all
      {R"({"trustedProxies": ["proxy.lan"]})", false, ""},
      {R"({"trustedProxies": "10.0.0.0/8"})", false, ""},
      {R"({"adminNetworks": ["10.0.0.0/8", "prometheus.lan"]})", false, ""},  // a host name is no network
      {R"({"adminNetworks": [], "port": 4})", true, "4  0 "},
      {R"([1, 2])", false, ""},
      {"", false, ""},
      {"  \n ", false, ""},
      {R"({"port": )", false, ""},
  };
  for (const auto& tc : cases) {
    const std::string path = Write(tc.json);
    // Every case names a download folder so nothing is created.
    std::string json = tc.json;
    auto c = holder_.Load(path, gw::logger::Get());
    // ASSERT, not EXPECT, since the code below dereferences the result and must not run when the
    // outcome is not the expected one.
    ASSERT_EQ(c.has_value(), tc.ok) << tc.json << " -> " << (c ? "ok" : c.error().Text());
    if (!tc.ok) {
      EXPECT_NE(
          capture_->Text().find("ERROR  ReadingConfigFailed reading configuration from JSON (" + path + ") failed: "),
          std::string::npos);
      continue;
    }
    const model::Config& g = **c;
    // An empty log level leaves two spaces in a row: "0  -3 /bye" is port 0, no level, retry -3
    // and the path. The negative retry count is kept as written.
    EXPECT_EQ(Sprintf("%v %v %v %v", g.Port, g.LogLevel, g.DownloadRetry, g.PluginPath.Of("shutdown")), tc.check) << tc.json;
  }
}

TEST_F(ConfigTest, NetworkRulesDefaultsAndFailures) {
  const struct {
    const char* json;
    bool ok;
    bool loopbackRefused;  // 127.0.0.1 by the upstream policy
    int64_t expiry;
  } cases[] = {
      {R"({"downloadPath": "/x"})", true, true, 60},
      {R"({"downloadPath": "/x", "deniedUpstreamNetworks": null, "blacklistExpiryInMinutes": null})", true, true, 60},
      {R"({"downloadPath": "/x", "deniedUpstreamNetworks": [], "blacklistExpiryInMinutes": -5})", true, false, 60},
      {R"({"downloadPath": "/x", "deniedUpstreamNetworks": ["::1/128"], "blacklistExpiryInMinutes": 0})", true,
       false, 0},
      {R"({"downloadPath": "/x", "deniedUpstreamNetworks": ["127.0.0.0/33"]})", false, false, 0},
      {R"({"downloadPath": "/x", "allowedClientNetworks": ["lan"]})", false, false, 0},
      {R"({"downloadPath": "/x", "allowedHostNames": "gw"})", false, false, 0},
  };
  for (const auto& tc : cases) {
    auto c = holder_.Load(Write(tc.json), gw::logger::Get());
    ASSERT_EQ(c.has_value(), tc.ok) << tc.json << " -> " << (c ? "ok" : c.error().Text());
    if (!tc.ok) continue;
    ASSERT_NE((*c)->UpstreamPolicy, nullptr);
    // CheckAddress returns an error for a refused address, so the negated ok() reads as "refused"
    // and can be compared with the flag.
    EXPECT_EQ(!(*c)->UpstreamPolicy->CheckAddress(*net::IPAddress::Parse("127.0.0.1")).ok(), tc.loopbackRefused)
        << tc.json;
    // A private address passes under the default deny list too, so package servers on the local
    // network stay reachable without any setting.
    EXPECT_TRUE((*c)->UpstreamPolicy->CheckAddress(*net::IPAddress::Parse("10.1.2.3")).ok()) << tc.json;
    EXPECT_EQ((*c)->BlacklistExpiryInMinutes, tc.expiry) << tc.json;
    // Absent redaction lists are the defaults.
    EXPECT_EQ((*c)->Redactor->Text("http://u:p@h/?sig=1"), "http://[redacted]@h/?sig=[redacted]") << tc.json;
    EXPECT_TRUE((*c)->Redactor->IsSecretHeader("X-Auth-Key")) << tc.json;
  }
  // The returned error names the key and the offending entry but not the file.
  auto bad = holder_.Load(Write(R"({"downloadPath": "/x", "allowedClientNetworks": ["lan"]})"), gw::logger::Get());
  EXPECT_EQ(bad.error().Text(), "allowedClientNetworks: invalid CIDR \"lan\"");
}

TEST_F(ConfigTest, WanBudgetSettings) {
  // A window prints as day bits, start minute, end minute and rate: Mon-Fri is 1+2+4+8+16 = 31,
  // 08:00 is 8 * 60 = 480, 18:00 is 1080, and * is 127. Unknown members such as "note" are
  // skipped. A missing maxMbps is an error and is not read as 0, because 0 is a valid rate. Errors
  // give the window's index counted from 0.
  const struct {
    const char* json;
    const char* want;  // "%v %v" of UpstreamMaxMbps and UpstreamSchedule, or the error text
  } cases[] = {
      {R"({"port": 1})", "0 []"},
      {R"({"upstreamMaxMbps": 40.5, "upstreamSchedule": []})", "40.5 []"},
      {R"({"upstreamMaxMbps": 10, "upstreamSchedule": [
          {"days": "Mon-Fri", "from": "08:00", "to": "18:00", "maxMbps": 5},
          {"DAYS": "*", "from": "00:00", "to": "24:00", "maxMbps": 0, "note": "night"}]})",
       "10 [{31 480 1080 5} {127 0 1440 0}]"},
      {R"({"upstreamMaxMbps": -1})", "upstreamMaxMbps: -1 is below 0"},
      {R"({"upstreamMaxMbps": "40"})",
       "json: cannot unmarshal string into field upstreamMaxMbps of type float64"},
      {R"({"upstreamSchedule": {"days": "*"}})",
       "json: cannot unmarshal object into field upstreamSchedule of type []window"},
      {R"({"upstreamSchedule": [{"days": "*", "from": "00:00", "to": "24:00"}]})",
       "upstreamSchedule[0]: a window needs \"days\", \"from\", \"to\" and \"maxMbps\""},
      {R"({"upstreamSchedule": [{"days": "*", "from": "00:00", "to": "24:00", "maxMbps": 1},
                                {"days": "Mon-Fry", "from": "00:00", "to": "24:00", "maxMbps": 1}]})",
       "upstreamSchedule[1]: days \"Mon-Fry\": \"Mon-Fry\" is not a day or a range of days (use names Mon..Sun, "
       "ranges such as Mon-Fri, lists such as Sat,Sun, or *)"},
      {R"({"upstreamSchedule": [{"days": "*", "from": "18:00", "to": "08:00", "maxMbps": 1}]})",
       "upstreamSchedule[0]: from \"18:00\" is not before to \"08:00\" (a window across midnight is written as "
       "two)"},
      {R"({"upstreamSchedule": [{"days": "*", "from": "8:00", "to": "24:00", "maxMbps": 1}]})",
       "upstreamSchedule[0]: from \"8:00\" is not a time of day HH:MM (00:00 to 23:59)"},
      {R"({"upstreamSchedule": [{"days": "*", "from": "00:00", "to": 24, "maxMbps": 1}]})",
       "json: cannot unmarshal number 24 into field upstreamSchedule[0].to of type string"},
  };
  for (const auto& tc : cases) {
    // Inserts right after the opening brace: {"port": 1} becomes {"downloadPath": "/x","port": 1}.
    // Each case must therefore start with a brace and hold at least one member, or the added comma
    // would break the JSON.
    const std::string json = std::string(tc.json).insert(1, R"("downloadPath": "/x",)");
    auto c = holder_.Load(Write(json), gw::logger::Get());
    const std::string got = c ? Sprintf("%v %v", (*c)->UpstreamMaxMbps, (*c)->UpstreamSchedule) : c.error().Text();
    EXPECT_EQ(got, tc.want) << tc.json;
  }
}

TEST_F(ConfigTest, DerivedIntegers) {
  const struct {
    std::string size, days;
    int64_t wantSize, wantDays;
  } cases[] = {
      {"-1", "-1", 20000, 40},
      {"abc", "7", 20000, 7},
      {"", "", 20000, 40},
      {" 100", "7 ", 20000, 40},
      {"0", "0", 0, 0},
      {"+5", "-2", 5, -2},
      {"1_000", "0x10", 20000, 40},
      {"9223372036854775808", "-9223372036854775808", 20000, INT64_MIN},
  };
  for (const auto& tc : cases) {
    model::Config c;
    c.MaxAllowedSizeInMB = tc.size;
    c.OldDownloadsToKeepInDays = tc.days;
    const model::Config d = ParseStrAttributesToInt64(c);
    EXPECT_EQ(d.MaxAllowedSizeInMBInt, tc.wantSize) << "'" << tc.size << "'";
    EXPECT_EQ(d.OldDownloadsToKeepInDaysInt, tc.wantDays) << "'" << tc.days << "'";
  }
}

TEST_F(ConfigTest, DefaultDownloadFolderAndReload) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_ / "a" / "b" / "c");
  const std::string path = Write(R"({"port": 1})");
  auto c = holder_.Load(path, gw::logger::Get());
  // The working directory belongs to the whole process, so it is restored before the first ASSERT,
  // which could leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(c) << c.error().Text();
  // The default folder lies beside the working directory, not in it: from a/b/c it is
  // a/b/plugin/gateway/download. The comparison is on text, so the path must come out without a
  // ".." in it.
  const fs::path want = dir_ / "a" / "b" / "plugin" / "gateway" / "download";
  EXPECT_EQ((*c)->DownloadPath, want.string());
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ((*c)->MaxAllowedSizeInMBInt, 20000);
  EXPECT_EQ((*c)->OldDownloadsToKeepInDaysInt, 40);
  EXPECT_EQ(holder_.PipeSettings().SecurityDescriptor, "");

  // A reload reads the remembered path again.
  Write(R"({"port": 2, "downloadPath": "/x"})");
  auto r = holder_.Reload(gw::logger::Get());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Port, 2);
  // The first result still holds its own record: a reload puts a new one in force and leaves the
  // old one to whoever is using it.
  EXPECT_EQ(c.value()->Port, 1);  // the earlier record never changes

  // A reload whose file has become unreadable leaves the record in force.
  fs::remove(path);
  auto failed = holder_.Reload(gw::logger::Get());
  ASSERT_FALSE(failed);
  // Again a pointer comparison: the record of the last successful reload is still in force, not a
  // copy or an empty one.
  EXPECT_EQ(holder_.Get(), *r);
  EXPECT_NE(capture_->Text().find("ReadingConfigFailed reading configuration from JSON (" + path + ") failed: open "),
            std::string::npos);

  // A download folder that cannot be created fails the load.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "file, not folder";
  fs::create_directories(dir_ / "d1" / "d2");
  // Puts a regular file at d1/plugin, exactly where the default folder for d1/d2 needs a
  // directory. Creating folders beneath a file fails even for root, which a mere change of
  // permissions would not ensure. The rename needs d1 to exist, hence its place after
  // create_directories.
  fs::rename(blocker, dir_ / "d1" / "plugin");
  fs::current_path(dir_ / "d1" / "d2");
  // An empty object names no downloadPath, which sends Load to the blocked default folder.
  const std::string path2 = Write("{}");
  auto bad = holder_.Load(path2, gw::logger::Get());
  fs::current_path(old);
  ASSERT_FALSE(bad);
  EXPECT_NE(capture_->Text().find("ReadingConfigFailed failed to initialize Default Gateway DownloadPath "),
            std::string::npos);
}

}  // namespace
}  // namespace gw::config
