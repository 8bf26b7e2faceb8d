// The status page in a real browser: headless Chromium loads /status from the
// real gateway while one package is stored and another is on its way, and the
// DOM it built is checked. The browser's network log shows it asked nothing
// of any other host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "e2e/gateway_fixture.h"

namespace gw::e2e {
namespace {

// chromium on PATH, or the GW_CHROMIUM setting; "" when there is none.
std::string FindChromium() {
  if (const char* set = std::getenv("GW_CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
      fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    at = end + 1;
  }
  return "";
}

class StatusPageE2E : public GatewayE2E {
 protected:
  // Runs the browser on `url` with `extra` arguments; its standard output.
  std::string Browse(const std::string& chromium, const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate",
                                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + (root_ / "chromium-profile").string(),
                                     "--virtual-time-budget=5000"};
    // Chromium refuses to start as root with its sandbox; users are not root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const fs::path out = root_ / "chromium-out.txt";
    const pid_t pid = Spawn(argv, root_, out, root_ / "chromium-err.txt");
    EXPECT_EQ(WaitExit(pid, 60s), 0) << ReadFile(root_ / "chromium-err.txt");
    return ReadFile(out);
  }
};

TEST_F(StatusPageE2E, ShowsTheDownloadInFlightAndTheStoredPackagesFromThisHostOnly) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/install-deps.sh installs it)";

  HttpTestServer upstream;
  std::string payload;
  for (int i = 0; i < 1000; ++i) payload += kPayloadLine;
  auto [port, stored] = StartWithStored(upstream, "/stored.bin", payload);
  ASSERT_FALSE(stored.empty()) << AgentLog();

  // A package whose server sends its first MiB and then holds the transfer.
  constexpr int64_t kSize = 4 << 20;
  upstream.Handle("/slow.bin", [](const gw::testing::Request&) {
    auto r = gw::testing::Response::Text(200, std::string(kSize, 'x'));
    r.stallAfter = 1 << 20;
    return r;
  });
  const std::string slowSum(64, 'a');
  EXPECT_EQ(Get(Base(port) + "/download/", PackageHeaders(upstream.URL("/slow.bin"), slowSum)).status, 404);
  ASSERT_TRUE(Eventually([&] {
    auto j = nlohmann::json::parse(Get(Base(port) + "/status.json").body, nullptr, false);
    return j.is_object() && j["downloads"].size() == 1 && j["downloads"][0]["state"] == "downloading" &&
           j["downloads"][0]["bytes"].get<int64_t>() > 0;
  })) << Get(Base(port) + "/status.json").body;

  const fs::path netLog = root_ / "netlog.json";
  const std::string dom = Browse(chromium, Base(port) + "/status", {"--dump-dom", "--log-net-log=" + netLog.string()});

  // The download's progress bar, whichever order the page's script wrote its
  // attributes in.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"re(<progress ([^>]*)>)re"))) << dom;
  const std::string attributes = m[1];
  std::smatch v, x;
  ASSERT_TRUE(std::regex_search(attributes, x, std::regex(R"re(max="(\d+)")re"))) << attributes;
  ASSERT_TRUE(std::regex_search(attributes, v, std::regex(R"re(value="(\d+)")re"))) << attributes;
  EXPECT_EQ(std::stoll(x[1]), kSize);
  EXPECT_GT(std::stoll(v[1]), 0);
  EXPECT_NE(dom.find("<b id=\"stored-count\">1</b>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("slow.bin"), std::string::npos);

  // Every request the page made (its navigation, and whatever the page's
  // origin initiated or whose network key is the page's) went to this
  // gateway. Chromium's own background requests (update checks, accounts:
  // initiator "not an origin", another network key) are not the page's; the
  // host resolver rule keeps them from leaving the machine.
  const auto log = nlohmann::json::parse(ReadFile(netLog), nullptr, false);
  ASSERT_TRUE(log.is_object());
  int startJob = -1;
  for (const auto& [name, id] : log["constants"]["logEventTypes"].items()) {
    if (name == "URL_REQUEST_START_JOB") startJob = id.get<int>();
  }
  const std::string origin = Base(port);
  std::size_t pageRequests = 0, statusJson = 0;
  for (const auto& e : log["events"]) {
    if (e.value("type", -1) != startJob || !e.contains("params")) continue;
    const auto& p = e["params"];
    const std::string url = p.value("url", "");
    const std::string initiator = p.value("initiator", "");
    const std::string key = p.value("network_isolation_key", "");
    const bool page = url == origin + "/status" || initiator == origin || key.find(origin) != std::string::npos;
    if (!page) continue;
    ++pageRequests;
    statusJson += url == origin + "/status.json";
    EXPECT_TRUE(url.starts_with(origin + "/")) << url;
  }
  EXPECT_GE(pageRequests, 2u);
  EXPECT_GE(statusJson, 1u);  // the script refreshed the page from the gateway

  // A picture of the page for the README (docs/status-page.png is one).
  const fs::path shot = fs::path(GW_SCREENSHOT_DIR) / "status-page.png";
  Browse(chromium, Base(port) + "/status", {"--screenshot=" + shot.string(), "--window-size=1200,1100",
                                           "--hide-scrollbars"});
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace gw::e2e
