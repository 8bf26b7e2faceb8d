// The end-to-end fixture: a temporary working directory laid out as in
// production (work/, db/ beside it, download/), the development agent, and the
// real gateway binary started on a configuration the test writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_ipc/pipes.h"
#include "e2e/support.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace gw::e2e {

using gw::testing::HttpTestServer;

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "download");
    agent_ = SpawnAgent(work_);
    ASSERT_TRUE(AgentReady(work_));
  }

  void TearDown() override {
    End(gateway_, SIGKILL);
    End(agent_, SIGTERM);
  }

  // `extra`: more members of the configuration object, each followed by a comma.
  void WriteConfig(uint16_t port, const std::string& logLevel = "INFO", int syncSeconds = 3600,
                   const std::string& extra = "") {
    std::ofstream(work_ / "cfg.json") << "{" << extra << R"(
      "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
      "agentPath": {"data": "/data"},
      "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
      "logLevel": ")" << logLevel << R"(", "downloadPath": ")" << (root_ / "download").string() << R"(",
      "hostname": "127.0.0.1", "port": )" << port << R"(, "downloadRetry": )" << retries_ << R"(, "downloadRetryDelayInSeconds": 1,
      "maxConcurrentRequests": 100, "oldDownloadsToKeepInDays": ")" << keepDays_ << R"(", "maxAllowedSizeInMB": ")" << maxAllowedMB_ << R"(",
      "dBSyncTimeInSeconds": )" << syncSeconds << R"(, "primaryHeaders": ["url", "checksumType", "checksumValue"],
      "DefaultChecksumAlgo": "SHA256",
      "deniedUpstreamNetworks": )" << denied_ << "}";
  }

  void StartGateway(uint16_t port) {
    gateway_ = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, work_,
                     work_ / "gw-out.txt", work_ / "gw-err.txt", hostsFile_);
    ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; })) << AgentLog();
  }

  static std::string Health(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }

  // Sends one agent command (with `body`) and returns the raw reply ("" without one).
  std::string Command(const std::string& path, const std::string& body = "") {
    auto conn = gw::agent_ipc::DialPipe((work_ / "cmd.sock").string(), 5s);
    if (!conn) return "";
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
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

  std::string Base(uint16_t port) const { return "http://127.0.0.1:" + std::to_string(port); }

  // Asks for the package until it is stored; the /file/ location, or "".
  std::string UntilStored(uint16_t port, const std::vector<std::string>& headers, std::chrono::milliseconds limit = 15s) {
    std::string location;
    Eventually(
        [&] {
          HttpReply r = Get(Base(port) + "/download/", headers);
          if (r.status == 302) location = HeaderValue(r.headers, "Location");
          return !location.empty();
        },
        limit);
    return location;
  }

  // Serves `payload` (kept by the caller) at `path` of `upstream`, starts the
  // gateway on a new port with the default configuration and waits until it
  // stored the package. The port and the package's full "/file/" URL ("" when
  // it was not stored in time).
  std::pair<uint16_t, std::string> StartWithStored(HttpTestServer& upstream, const std::string& path,
                                                   const std::string& payload) {
    upstream.Handle(path, [&payload](const gw::testing::Request&) {
      return gw::testing::Response::Text(200, payload);
    });
    const std::string sum = Sha256Of(payload, root_ / "scratch");
    const uint16_t port = FreePort();
    WriteConfig(port);
    StartGateway(port);
    const std::string location = UntilStored(port, PackageHeaders(upstream.URL(path), sum));
    return {port, location.empty() ? std::string() : Base(port) + location};
  }

  std::string AgentLog() { return ReadFile(work_ / "agent-log.txt"); }

  gw::testing::TempDir tmp_{"e2e"};
  fs::path root_, work_;
  pid_t agent_ = -1, gateway_ = -1;
  // The JSON list of deniedUpstreamNetworks: the package servers of the tests
  // listen on 127.0.0.1, so it leaves 127.0.0.0/8 out.
  std::string denied_ = R"(["::1/128", "169.254.0.0/16"])";
  fs::path hostsFile_;  // when set, the gateway resolves names through this file
  int retries_ = 3;     // "downloadRetry" of WriteConfig
  std::string keepDays_ = "40";       // "oldDownloadsToKeepInDays" of WriteConfig
  std::string maxAllowedMB_ = "100";  // "maxAllowedSizeInMB" of WriteConfig
};

// SHA-256 of "hello gateway\n" repeated 1000 times, computed by the test's own server below.
constexpr const char* kPayloadLine = "hello gateway\n";

inline std::string Payload() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += kPayloadLine;
  return s;
}

}  // namespace gw::e2e
