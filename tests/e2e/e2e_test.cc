// End-to-end tests: the real gateway binary with the development agent, a
// package server on loopback and a temporary working directory laid out as in
// production (work/, db/ beside it, download/).
#include "gateway_fixture.h"

namespace {

using namespace gw::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testsupport::HttpTestServer;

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

}  // namespace
