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
  upstream.Handle("/slow.bin", [](const gw::testsupport::Request&) {
    auto r = gw::testsupport::Response::Text(200, std::string(kSize, 'x'));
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

  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"(<progress value="(\d+)" max="(\d+)">)"))) << dom;
  EXPECT_EQ(std::stoll(m[2]), kSize);
  EXPECT_GT(std::stoll(m[1]), 0);
  EXPECT_NE(dom.find("<b id=\"stored-count\">1</b>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("slow.bin"), std::string::npos);

  // Every URL the browser asked for is this gateway's.
  const std::string log = ReadFile(netLog);
  ASSERT_FALSE(log.empty());
  const std::regex urlField(R"re("url":"([^"]+)")re");
  std::size_t urls = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), urlField); it != std::sregex_iterator(); ++it) {
    const std::string url = (*it)[1];
    ++urls;
    EXPECT_TRUE(url.starts_with(Base(port) + "/")) << url;
  }
  EXPECT_GT(urls, 0u);

  // A picture of the page for the README (docs/status-page.png is one).
  const fs::path shot = fs::path(GW_SCREENSHOT_DIR) / "status-page.png";
  Browse(chromium, Base(port) + "/status", {"--screenshot=" + shot.string(), "--window-size=1200,1100",
                                           "--hide-scrollbars"});
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace gw::e2e
