// Parent gateways against real processes on loopback: a head-office gateway
// and branch gateways whose parentGateways name it, and the fall-back to the
// origin when the parent is down or sends the wrong bytes. The package server
// listens on 127.0.0.2; the branches deny 127.0.0.1, so only the exemption of
// their configured parent lets them reach it.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/support.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace gw::e2e {
namespace {

using gw::testing::HttpTestServer;
using gw::testing::Request;
using gw::testing::Response;

// One gateway with its own working folder, database, download folder and agent.
struct Node {
  fs::path root, work;
  uint16_t port = 0;
  pid_t agent = -1, gateway = -1;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class ParentsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Node& n : nodes_) {
      End(n.gateway, SIGKILL);
      End(n.agent, SIGTERM);
    }
  }

  // Starts a gateway whose parentGateways are `parents` and whose denied
  // networks are `denied` (JSON list).
  Node& Start(const std::string& name, const std::vector<std::string>& parents, const std::string& denied) {
    Node& n = nodes_.emplace_back();
    n.root = tmp_.Path() / name;
    n.work = n.root / "work";
    fs::create_directories(n.work);
    fs::create_directories(n.root / "db");
    fs::create_directories(n.root / "download");
    n.port = FreePort();
    std::string list = "[";
    for (std::size_t i = 0; i < parents.size(); ++i) list += (i ? ", \"" : "\"") + parents[i] + "\"";
    list += "]";
    std::ofstream(n.work / "cfg.json") << R"({
      "pluginPath": {"shutdown": "/shutdown"}, "agentPath": {"data": "/data"},
      "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
      "logLevel": "INFO", "downloadPath": ")" << (n.root / "download").string() << R"(",
      "hostname": "127.0.0.1", "port": )" << n.port << R"(, "downloadRetry": 2, "downloadRetryDelayInSeconds": 1,
      "maxConcurrentRequests": 100, "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "100",
      "dBSyncTimeInSeconds": 3600, "primaryHeaders": ["url", "checksumType", "checksumValue"],
      "DefaultChecksumAlgo": "SHA256", "deniedUpstreamNetworks": )" << denied << R"(,
      "parentGateways": )" << list << "}";
    n.agent = SpawnAgent(n.work);
    EXPECT_TRUE(AgentReady(n.work));
    n.gateway = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, n.work,
                      n.work / "gw-out.txt", n.work / "gw-err.txt");
    EXPECT_TRUE(Eventually([&] { return Get(n.Base() + "/health").status == 200; })) << Log(n);
    return n;
  }

  static std::string Log(const Node& n) { return ReadFile(n.work / "agent-log.txt"); }

  static std::vector<std::string> Headers(const std::string& url, const std::string& sum) {
    return {"url: " + url, "checksumType: SHA256", "checksumValue: " + sum, "endpointID: ep-1", "hostName: laptop-1"};
  }

  // Asks `n` for the package until it redirects, then fetches the file.
  static std::string Fetch(const Node& n, const std::string& url, const std::string& sum) {
    std::string location;
    Eventually(
        [&] {
          HttpReply r = Get(n.Base() + "/download/", Headers(url, sum));
          if (r.status == 302) location = HeaderValue(r.headers, "Location");
          return !location.empty();
        },
        30s);
    if (location.empty()) return "";
    return Get(n.Base() + location).body;
  }

  std::string Sum(const std::string& payload) { return Sha256Of(payload, tmp_.Path() / "scratch"); }

  // The branches refuse 127.0.0.1 (where the gateways listen) but not the
  // package server's 127.0.0.2.
  const std::string branchDenied_ = R"(["127.0.0.1/32", "::1/128"])";
  const std::string headDenied_ = R"(["::1/128"])";
  gw::testing::TempDir tmp_{"e2e-parents"};
  std::vector<Node> nodes_;
};

bool CanBind127002() {
  static const bool ok = [] {
    try {
      HttpTestServer probe("127.0.0.2");
      return probe.Port() != 0;
    } catch (...) {
      return false;
    }
  }();
  return ok;
}

TEST_F(ParentsE2E, TwoBranchesOfAHeadOfficeCauseOneGetPerPackageAtTheOrigin) {
  if (!CanBind127002()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  nodes_.reserve(3);
  HttpTestServer origin("127.0.0.2");
  std::vector<std::pair<std::string, std::string>> packages;  // path, payload
  for (const char* name : {"/one.bin", "/two.bin", "/three.bin"}) {
    std::string payload(50000, name[1]);
    origin.Handle(name, [payload](const Request&) {
      Response r = Response::Text(200, payload);
      r.pieceSize = 10000;
      r.pieceDelay = 20ms;  // long enough for the second branch to find it in flight
      return r;
    });
    packages.emplace_back(name, payload);
  }
  const Node& head = Start("head", {}, headDenied_);
  const Node& branch1 = Start("branch1", {head.Base()}, branchDenied_);
  const Node& branch2 = Start("branch2", {head.Base() + "/"}, branchDenied_);

  // One after the other, and both at once.
  const auto& [p1, body1] = packages[0];
  EXPECT_EQ(Fetch(branch1, origin.URL(p1), Sum(body1)), body1) << Log(branch1) << Log(head);
  EXPECT_EQ(Fetch(branch2, origin.URL(p1), Sum(body1)), body1) << Log(branch2);
  const auto& [p2, body2] = packages[1];
  EXPECT_EQ(Fetch(branch2, origin.URL(p2), Sum(body2)), body2) << Log(branch2);
  EXPECT_EQ(Fetch(branch1, origin.URL(p2), Sum(body2)), body2) << Log(branch1);
  const auto& [p3, body3] = packages[2];
  const std::string sum3 = Sum(body3);
  std::string got1, got2;
  std::thread a([&] { got1 = Fetch(branch1, origin.URL(p3), sum3); });
  std::thread b([&] { got2 = Fetch(branch2, origin.URL(p3), sum3); });
  a.join();
  b.join();
  EXPECT_EQ(got1, body3) << Log(branch1);
  EXPECT_EQ(got2, body3) << Log(branch2);

  for (const auto& [path, payload] : packages) EXPECT_EQ(Gets(origin, path), 1u) << path;
  // The branches' bytes came from their parent, the head office's from the origin.
  auto bytes = [](const Node& n, const std::string& source) -> std::uint64_t {
    const std::string metrics = Get(n.Base() + "/metrics").body;
    const std::string sample = "gateway_upstream_bytes_total{source=\"" + source + "\",class=\"endpoint\"} ";
    const auto at = metrics.find(sample);
    return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + sample.size()));
  };
  EXPECT_EQ(bytes(branch1, "parent"), body1.size() + body2.size() + body3.size());
  EXPECT_EQ(bytes(branch1, "origin"), 0u);
  EXPECT_EQ(bytes(head, "parent"), 0u);
  EXPECT_EQ(bytes(head, "origin"), body1.size() + body2.size() + body3.size());
  // The head office stored them too, and serves them from its cache.
  EXPECT_EQ(Fetch(head, origin.URL(p3), sum3), body3);
  EXPECT_EQ(Gets(origin, p3), 1u);
}

TEST_F(ParentsE2E, ABranchFallsBackToTheOriginWhenItsParentIsDownOrSendsTheWrongBytes) {
  if (!CanBind127002()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  nodes_.reserve(2);
  HttpTestServer origin("127.0.0.2");
  const std::string payload(20000, 'p');
  origin.Handle("/pkg.bin", [&](const Request&) { return Response::Text(200, payload); });
  const std::string payload2(20000, 'q');
  origin.Handle("/pkg2.bin", [&](const Request&) { return Response::Text(200, payload2); });

  // A parent that redirects to its /file/ and sends other bytes.
  HttpTestServer liar;
  liar.Handle("/download/", [](const Request&) { return Response::Redirect(302, "/file/SHA256/x/pkg.bin"); });
  liar.Handle("/file/SHA256/x/pkg.bin", [](const Request&) { return Response::Text(200, std::string(20000, 'z')); });
  const uint16_t down = FreePort();  // nothing listens there

  const Node& branch = Start("branch", {"http://127.0.0.1:" + std::to_string(down), liar.BaseURL()}, branchDenied_);
  EXPECT_EQ(Fetch(branch, origin.URL("/pkg.bin"), Sum(payload)), payload) << Log(branch);
  EXPECT_EQ(Gets(origin, "/pkg.bin"), 1u);
  EXPECT_EQ(liar.RequestsFor("/file/SHA256/x/pkg.bin").size(), 1u);
  // The parent that failed is skipped for a minute: the next package goes to the origin directly.
  EXPECT_EQ(Fetch(branch, origin.URL("/pkg2.bin"), Sum(payload2)), payload2) << Log(branch);
  EXPECT_EQ(liar.RequestsFor("/download/").size(), 1u);
  EXPECT_EQ(Gets(origin, "/pkg2.bin"), 1u);
  // The wrong bytes were never stored.
  for (const auto& e : fs::recursive_directory_iterator(branch.root / "download")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(fs::file_size(e.path()), 20000u);
      EXPECT_NE(ReadFile(e.path()), std::string(20000, 'z')) << e.path();
    }
  }
}

}  // namespace
}  // namespace gw::e2e
