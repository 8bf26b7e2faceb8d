// End-to-end tests: the real gateway binary with the development agent, a
// package server on loopback and a temporary working directory laid out as in
// production (work/, db/ beside it, download/).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_ipc/pipes.h"
#include "e2e/support.h"
#include "testing/http_test_server.h"

namespace {

using namespace gw::e2e;
using gw::testsupport::HttpTestServer;

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gwe2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "download");
    agent_ = Spawn({GW_AGENT_BINARY, "listen", "--logger", "logger.sock", "--errors", "errors.sock", "--log-out",
                    "agent-log.txt", "--report-out", "reports.txt"},
                   work_, work_ / "agent-out.txt", work_ / "agent-err.txt");
    ASSERT_TRUE(Eventually([&] { return ReadFile(work_ / "agent-err.txt").find("ready") != std::string::npos; }));
  }

  void TearDown() override {
    if (gateway_ > 0) {
      ::kill(gateway_, SIGKILL);
      WaitExit(gateway_);
    }
    if (agent_ > 0) {
      ::kill(agent_, SIGTERM);
      WaitExit(agent_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // `extra`: more members of the configuration object, each followed by a comma.
  void WriteConfig(uint16_t port, const std::string& logLevel = "INFO", int syncSeconds = 3600,
                   const std::string& extra = "") {
    std::ofstream(work_ / "cfg.json") << "{" << extra << R"(
      "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
      "agentPath": {"data": "/data"},
      "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
      "logLevel": ")" << logLevel << R"(", "downloadPath": ")" << (root_ / "download").string() << R"(",
      "hostname": "127.0.0.1", "port": )" << port << R"(, "downloadRetry": 3, "downloadRetryDelayInSeconds": 1,
      "maxConcurrentRequests": 100, "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "100",
      "dBSyncTimeInSeconds": )" << syncSeconds << R"(, "primaryHeaders": ["url", "checksumType", "checksumValue"],
      "DefaultChecksumAlgo": "SHA256"})";
  }

  void StartGateway(uint16_t port) {
    gateway_ = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, work_,
                     work_ / "gw-out.txt", work_ / "gw-err.txt");
    ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; })) << AgentLog();
  }

  static std::string Health(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }

  // Sends one agent command and returns the raw reply ("" without one).
  std::string Command(const std::string& path) {
    auto conn = gw::namedpipes::DialPipe((work_ / "cmd.sock").string(), 5s);
    if (!conn) return "";
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n";
    if (!(*conn)->Write(req).ok()) return "";
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    std::string reply;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(std::span<char>(buf, sizeof(buf)));
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
    return reply;
  }

  std::vector<std::string> PackageHeaders(const std::string& url, const std::string& sha256) {
    return {"url: " + url, "checksumType: SHA256", "checksumValue: " + sha256, "endpointID: ep-1",
            "hostName: laptop-1"};
  }

  std::string AgentLog() { return ReadFile(work_ / "agent-log.txt"); }

  fs::path root_, work_;
  pid_t agent_ = -1, gateway_ = -1;
};

// SHA-256 of "hello gateway\n" repeated 1000 times, computed by the test's own server below.
constexpr const char* kPayloadLine = "hello gateway\n";

std::string Payload() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += kPayloadLine;
  return s;
}

TEST_F(GatewayE2E, PackageIsFetchedOnceServedReportedAndKeptAcrossShutdown) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  upstream.Handle("/pkg/tool.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(200, payload);
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto headers = PackageHeaders(upstream.URL("/pkg/tool.bin"), sum);
  HttpReply first = Get(base + "/download/", headers);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package is being downloaded\"}\n");

  HttpReply redirect;
  ASSERT_TRUE(Eventually([&] {
    redirect = Get(base + "/download/", headers);
    return redirect.status == 302;
  })) << redirect.body;
  const std::string location = HeaderValue(redirect.headers, "Location");
  const std::string stored = (root_ / "download" / "SHA256" / sum / "tool.bin").string();
  EXPECT_EQ(location, "/file" + stored);

  HttpReply file = Get(base + location, {"endpointID: ep-1"});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, payload);
  EXPECT_EQ(HeaderValue(file.headers, "Content-Disposition"), "attachment; filename=tool.bin");
  EXPECT_EQ(Gets(upstream, "/pkg/tool.bin"), 1u);

  // Statistics: the reply's exact head, the package and the endpoint's row.
  const std::string stats = Command("/statistics");
  const std::regex head(
      "HTTP/1\\.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
      "Korvane-Plugin-Broker-Path: /broker/statistics\r\nKorvane-Plugin-Persist-Data: true\r\n"
      "X-Request-Id: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\r\n\r\n\\{.*");
  EXPECT_TRUE(std::regex_match(stats, head)) << stats;
  EXPECT_NE(stats.find("\"hostedPackages\":[{\"checksum\":\"" + sum), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"clientStats\":[{\"endpointID\":\"ep-1\""), std::string::npos) << stats;
  // The rows were cleared once the report was delivered.
  const std::string again = Command("/statistics");
  EXPECT_EQ(again.find("clientStats"), std::string::npos) << again;

  const std::string purge = Command("/purging");
  EXPECT_EQ(purge.substr(purge.size() - 4), "DONE");

  // Shutdown: the reply comes first, then the process ends with status 0.
  const std::string stop = Command("/shutdown");
  EXPECT_EQ(stop.substr(stop.size() - 8), "STOP NOW");
  EXPECT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;

  // The package's record survived (the sync interval never came): a new
  // process serves it at once, without fetching it again.
  StartGateway(port);
  HttpReply after = Get(base + "/download/", headers);
  EXPECT_EQ(after.status, 302) << after.body;
  EXPECT_EQ(Gets(upstream, "/pkg/tool.bin"), 1u);
}

TEST_F(GatewayE2E, AnEndpointThatGoesAwayMidTransferOnlyEndsItsOwnConnection) {
  HttpTestServer upstream;
  const std::string payload(32 << 20, 'p');
  upstream.Handle("/pkg/big.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(200, payload);
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto headers = PackageHeaders(upstream.URL("/pkg/big.bin"), sum);
  HttpReply redirect;
  ASSERT_TRUE(Eventually([&] {
    redirect = Get(base + "/download/", headers);
    return redirect.status == 302;
  })) << redirect.body;
  const std::string location = HeaderValue(redirect.headers, "Location");

  // Readers that take the head and a little of the body, then go away while
  // the gateway is still sending.
  for (int i = 0; i < 5; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + location + " HTTP/1.1\r\nHost: x\r\nendpointID: ep-1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[8192];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (i % 2 == 0) {
      // A reset.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      // An ordinary close with nothing unread, so a FIN goes out and the
      // gateway's next writes meet a closed peer.
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Still up, and a whole transfer is byte-exact.
  HttpReply file = Get(base + location, {"endpointID: ep-2"});
  EXPECT_EQ(file.status, 200) << AgentLog();
  EXPECT_TRUE(file.body == payload) << "got " << file.body.size() << " bytes";
}

TEST_F(GatewayE2E, ReloadMovesThePortAndLevelAndABrokenFileKeepsTheOldConfiguration) {
  const uint16_t oldPort = FreePort();
  WriteConfig(oldPort, "INFO");
  StartGateway(oldPort);
  EXPECT_EQ(AgentLog().find("DEBUG "), std::string::npos);

  const uint16_t newPort = FreePort();
  WriteConfig(newPort, "DEBUG");
  const std::string reply = Command("/reloadConfig");
  EXPECT_EQ(reply.substr(reply.size() - 8), "RELOADED") << reply;
  EXPECT_TRUE(Eventually([&] { return Get(Health(newPort)).status == 200; })) << AgentLog();
  EXPECT_EQ(Get(Health(oldPort)).status, 0) << "the old port still answers";
  EXPECT_TRUE(Eventually([&] { return AgentLog().find(" DEBUG  ") != std::string::npos; }));

  std::ofstream(work_ / "cfg.json") << "{ not json";
  const std::string broken = Command("/reloadConfig");
  EXPECT_EQ(broken.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << broken;
  EXPECT_NE(broken.find("Korvane-Plugin-Broker-Path: /broker/errors\r\n"), std::string::npos) << broken;
  EXPECT_EQ(Get(Health(newPort)).status, 200);

  // An interrupt ends the process with status 0 after the services stopped.
  ::kill(gateway_, SIGINT);
  EXPECT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;
  EXPECT_NE(AgentLog().find("Main Context has been cancelled. All event watcher stopped. Stop client"),
            std::string::npos);
}

TEST_F(GatewayE2E, ShutdownDuringADownloadAndTheDownloadResumesAtTheNextStart) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  std::atomic<bool> stall{true};
  upstream.Handle("/pkg/slow.bin", [&](const gw::testsupport::Request&) {
    auto r = gw::testsupport::Response::Text(200, payload);
    if (stall) r.stallAfter = 100;
    return r;
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto headers = PackageHeaders(upstream.URL("/pkg/slow.bin"), sum);
  EXPECT_EQ(Get(base + "/download/", headers).status, 404);
  ASSERT_TRUE(Eventually([&] { return Gets(upstream, "/pkg/slow.bin") == 1; }));

  const std::string stop = Command("/shutdown");
  EXPECT_EQ(stop.substr(stop.size() - 8), "STOP NOW");
  EXPECT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;

  // The next start resumes the interrupted download by itself; requests in
  // between only see "Downloading".
  stall = false;
  std::this_thread::sleep_for(1100ms);  // the record must be older than the start's second
  StartGateway(port);
  EXPECT_TRUE(Eventually([&] { return Gets(upstream, "/pkg/slow.bin") >= 2; })) << AgentLog();
  HttpReply served;
  EXPECT_TRUE(Eventually([&] {
    served = Get(base + "/download/", headers);
    return served.status == 302;
  })) << served.body;
}

// ---- Operators: metrics, ranges, scrub ------------------------------------------

// The value of one sample line of a /metrics text ("name{labels}"), or -1.
double Metric(const std::string& text, const std::string& sample) {
  const std::string key = "\n" + sample + " ";
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size() - 1));
}

// Runs a shell command with `input` on its standard input; its exit status
// and output (both streams).
std::pair<int, std::string> RunWithInput(const std::string& cmd, const std::string& input, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << input;
  FILE* p = ::popen((cmd + " < '" + scratch.string() + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST_F(GatewayE2E, MetricsCountAScriptedSequenceExactlyAndPassPromtool) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  upstream.Handle("/pkg/tool.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(200, payload);
  });
  upstream.Handle("/pkg/gone.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(404, "");
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const std::string goneSum(64, 'b');
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto metrics = [&] { return Get(base + "/metrics").body; };
  auto until = [&](const std::string& sample, double want) {
    return Eventually([&] { return Metric(metrics(), sample) == want; });
  };
  const auto tool = PackageHeaders(upstream.URL("/pkg/tool.bin"), sum);
  const auto gone = PackageHeaders(upstream.URL("/pkg/gone.bin"), goneSum);

  // A miss, the download it starts, three hits, one transfer, a blacklisted package.
  EXPECT_EQ(Get(base + "/download/", tool).status, 404);
  ASSERT_TRUE(until("gateway_downloads_total{outcome=\"stored\"}", 1)) << metrics();
  std::string location;
  for (int i = 0; i < 3; ++i) {
    HttpReply hit = Get(base + "/download/", tool);
    EXPECT_EQ(hit.status, 302);
    location = HeaderValue(hit.headers, "Location");
  }
  EXPECT_EQ(Get(base + location, {"endpointID: ep-1"}).body, payload);
  EXPECT_EQ(Get(base + "/download/", gone).status, 404);
  ASSERT_TRUE(until("gateway_downloads_total{outcome=\"blacklisted\"}", 1)) << metrics();
  EXPECT_EQ(Get(base + "/download/", gone).status, 422);
  // The transfer's bytes are added once it has ended.
  ASSERT_TRUE(until("gateway_served_bytes_total", static_cast<double>(payload.size()))) << metrics();

  const HttpReply reply = Get(base + "/metrics");
  EXPECT_EQ(HeaderValue(reply.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply.body;
  const struct {
    const char* sample;
    double value;
  } want[] = {
      {"gateway_download_requests_total{result=\"hit\"}", 3},
      {"gateway_download_requests_total{result=\"miss\"}", 2},
      {"gateway_download_requests_total{result=\"downloading\"}", 0},
      {"gateway_download_requests_total{result=\"blacklisted\"}", 1},
      {"gateway_download_requests_total{result=\"refused\"}", 0},
      {"gateway_download_requests_total{result=\"invalid\"}", 0},
      {"gateway_requests_total{route=\"download\",code=\"404\"}", 2},
      {"gateway_requests_total{route=\"download\",code=\"302\"}", 3},
      {"gateway_requests_total{route=\"download\",code=\"422\"}", 1},
      {"gateway_requests_total{route=\"file\",code=\"200\"}", 1},
      {"gateway_request_duration_seconds_count{route=\"download\"}", 6},
      {"gateway_request_duration_seconds_count{route=\"file\"}", 1},
      {"gateway_downloads_total{outcome=\"stored\"}", 1},
      {"gateway_downloads_total{outcome=\"checksum_mismatch\"}", 0},
      {"gateway_downloads_total{outcome=\"failed\"}", 3},  // downloadRetry attempts
      {"gateway_downloads_total{outcome=\"blacklisted\"}", 1},
      {"gateway_served_bytes_total", static_cast<double>(payload.size())},
      {"gateway_upstream_bytes_total", static_cast<double>(payload.size())},
      {"gateway_downloads_in_flight", 0},
      {"gateway_downloads_queued", 0},
      {"gateway_packages{status=\"Downloaded\"}", 1},
      {"gateway_packages{status=\"Downloading\"}", 0},
      {"gateway_packages{status=\"Blacklisted\"}", 1},
      {"gateway_stored_bytes", static_cast<double>(payload.size())},
      {"gateway_scrub_checked_total", 0},
      {"gateway_scrub_corrupt_total", 0},
  };
  for (const auto& w : want) EXPECT_EQ(Metric(text, w.sample), w.value) << w.sample << "\n" << text;
  EXPECT_GT(Metric(text, "gateway_disk_free_bytes"), 0) << text;
  EXPECT_GT(Metric(text, "process_resident_memory_bytes"), 0) << text;
  EXPECT_GT(Metric(text, "process_open_fds"), 0) << text;
  EXPECT_GE(Metric(text, "process_cpu_seconds_total"), 0) << text;
  EXPECT_GT(Metric(text, "process_start_time_seconds"), 1.7e9) << text;

  if (HavePromtool()) {
    auto [status, out] = RunWithInput("promtool check metrics", text, root_ / "metrics.txt");
    EXPECT_EQ(status, 0) << out;
  } else {
    std::fprintf(stderr, "promtool is not installed (Debian package prometheus): format check skipped\n");
  }

  // Turned off by the configuration: the path is no longer served.
  WriteConfig(port, "INFO", 3600, R"("metricsEnabled": false,)");
  const std::string reloaded = Command("/reloadConfig");
  EXPECT_EQ(reloaded.substr(reloaded.size() - 8), "RELOADED") << reloaded;
  EXPECT_TRUE(Eventually([&] { return Get(base + "/metrics").status == 501; }));
}

TEST_F(GatewayE2E, CurlResumesAnInterruptedTransferWithARange) {
  HttpTestServer upstream;
  std::string payload;
  for (int i = 0; payload.size() < (16u << 20); ++i) payload += std::to_string(i) + "\n";
  upstream.Handle("/pkg/big.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(200, payload);
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpReply redirect;
  ASSERT_TRUE(Eventually([&] {
    redirect = Get(base + "/download/", PackageHeaders(upstream.URL("/pkg/big.bin"), sum));
    return redirect.status == 302;
  })) << redirect.body;
  const std::string url = base + HeaderValue(redirect.headers, "Location");
  const fs::path out = root_ / "received.bin";
  const std::string curl = "curl -s --noproxy '*' -H 'endpointID: ep-r' -o '" + out.string() + "' ";

  // Cut off after a second at 1 MB/s, then resumed from what arrived.
  const int cut = std::system((curl + "--limit-rate 1M --max-time 1 '" + url + "'").c_str());
  EXPECT_NE(cut, 0);
  const auto partial = static_cast<int64_t>(fs::file_size(out));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, static_cast<int64_t>(payload.size()));
  ASSERT_EQ(std::system((curl + "-C - '" + url + "'").c_str()), 0);
  EXPECT_TRUE(ReadFile(out) == payload) << fs::file_size(out) << " bytes";

  // The endpoint's statistics: the whole file the first reply carried, and
  // the rest the range carried.
  const std::string stats = Command("/statistics");
  const auto total = static_cast<int64_t>(payload.size());
  EXPECT_NE(stats.find("\\\"totalBytesServed\\\":" + std::to_string(2 * total - partial)), std::string::npos)
      << stats;
}

TEST_F(GatewayE2E, TheScrubRemovesAFlippedAndATruncatedPackageAndTheyAreFetchedAgain) {
  HttpTestServer upstream;
  std::map<std::string, std::string> payloads;
  std::map<std::string, std::string> sums;
  for (const std::string name : {"flip", "cut", "keep"}) {
    payloads[name] = std::string(200000, name[0]) + name;
    sums[name] = Sha256Of(payloads[name], root_ / "scratch");
    upstream.Handle("/pkg/" + name + ".bin", [&, name](const gw::testsupport::Request&) {
      return gw::testsupport::Response::Text(200, payloads[name]);
    });
  }
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 3600, R"("scrubIntervalInHours": 0.0003, "scrubMaxMBPerSecond": 1000,)");
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto headers = [&](const std::string& name) {
    return PackageHeaders(upstream.URL("/pkg/" + name + ".bin"), sums[name]);
  };
  auto stored = [&](const std::string& name) {
    return root_ / "download" / "SHA256" / sums[name] / (name + ".bin");
  };
  for (const std::string name : {"flip", "cut", "keep"}) {
    ASSERT_TRUE(Eventually([&] { return Get(base + "/download/", headers(name)).status == 302; })) << name;
  }
  {
    std::fstream f(stored("flip"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('!');
  }
  fs::resize_file(stored("cut"), 5000);

  // A pass runs about every second.
  ASSERT_TRUE(Eventually([&] { return Metric(Get(base + "/metrics").body, "gateway_scrub_corrupt_total") == 2; }))
      << AgentLog();
  EXPECT_FALSE(fs::exists(stored("flip")));
  EXPECT_FALSE(fs::exists(stored("cut")));
  EXPECT_NE(AgentLog().find("ScrubCorruptPackage stored package " + stored("flip").string()), std::string::npos);

  // The records were reset: the next request downloads them again.
  for (const std::string name : {"flip", "cut"}) {
    HttpReply again = Get(base + "/download/", headers(name));
    EXPECT_EQ(again.status, 404) << name;
    EXPECT_EQ(again.body, "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package is being downloaded\"}\n");
    HttpReply redirect;
    ASSERT_TRUE(Eventually([&] {
      redirect = Get(base + "/download/", headers(name));
      return redirect.status == 302;
    })) << name;
    EXPECT_TRUE(Get(base + HeaderValue(redirect.headers, "Location")).body == payloads[name]) << name;
    EXPECT_EQ(Gets(upstream, "/pkg/" + name + ".bin"), 2u) << name;
  }
  // The untouched package is still served, never fetched again.
  HttpReply keep = Get(base + "/download/", headers("keep"));
  ASSERT_EQ(keep.status, 302);
  EXPECT_TRUE(Get(base + HeaderValue(keep.headers, "Location")).body == payloads["keep"]);
  EXPECT_EQ(Gets(upstream, "/pkg/keep.bin"), 1u);
  EXPECT_GE(Metric(Get(base + "/metrics").body, "gateway_scrub_checked_total"), 3);
}

}  // namespace
