// End-to-end tests: the real gateway binary with the development agent, a
// package server on loopback and a temporary working directory laid out as in
// production (work/, db/ beside it, download/).
#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_ipc/pipes.h"
#include "testing/http_test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testsupport::HttpTestServer;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

uint16_t FreePort() {
  // Bind port 0 on loopback, read the port, release it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpReply {
  long status = 0;  // 0: no connection
  std::string headers;
  std::string body;
};

size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

HttpReply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// GET requests the package server received for `path` (the size probe is a HEAD).
std::size_t Gets(const HttpTestServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.RequestsFor(path)) n += r.method == "GET";
  return n;
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::smatch m;
  if (std::regex_search(headers, m, std::regex("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase))) return m[2];
  return "";
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // As an agent may start it: SIGPIPE at its default, whatever this process does.
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` up to `limit`; -1 on time-out (the process is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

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

  void WriteConfig(uint16_t port, const std::string& logLevel = "INFO", int syncSeconds = 3600) {
    std::ofstream(work_ / "cfg.json") << R"({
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

std::string Sha256Of(const std::string& data, const fs::path& scratch) {
  {
    std::ofstream(scratch, std::ios::binary) << data;
  }
  std::string cmd = "sha256sum " + scratch.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (p) {
    (void)!std::fgets(buf, sizeof(buf), p);
    ::pclose(p);
  }
  fs::remove(scratch);
  return std::string(buf).substr(0, 64);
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

// The endpoint's byte total in a statistics reply; -1 when it has no row.
int64_t ReportedBytes(const std::string& reply, const std::string& endpoint) {
  std::smatch m;
  const std::regex row("\"endpointID\":\"" + endpoint + "\",\"statistics\":\"\\{\\\\\"totalBytesServed\\\\\":(\\d+)");
  if (!std::regex_search(reply, m, row)) return -1;
  return std::stoll(m[1]);
}

// Client statistics through the real binary: a report holds what was counted
// up to it and no more, concurrent transfers of one endpoint all count, and a
// kill -9 loses at most what was counted in the last second.
TEST_F(GatewayE2E, StatisticsReportsCountEveryTransferOnceAndACrashLosesAtMostTheLastSecond) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  const auto size = static_cast<int64_t>(payload.size());
  upstream.Handle("/pkg/tool.bin", [&](const gw::testsupport::Request&) {
    return gw::testsupport::Response::Text(200, payload);
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpReply redirect;
  ASSERT_TRUE(Eventually([&] {
    redirect = Get(base + "/download/", PackageHeaders(upstream.URL("/pkg/tool.bin"), sum));
    return redirect.status == 302;
  })) << redirect.body;
  const std::string file = base + HeaderValue(redirect.headers, "Location");
  auto serve = [&](const std::string& endpoint) { return Get(file, {"endpointID: " + endpoint}).status == 200; };

  // Before the first report: ep-1 asked (no bytes) and got three files, ep-2
  // got 40 files over 8 connections at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve("ep-1"));
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) served += serve("ep-2");
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_EQ(served.load(), 40);
  const std::string first = Command("/statistics");
  EXPECT_EQ(ReportedBytes(first, "ep-1"), 3 * size) << first;
  EXPECT_EQ(ReportedBytes(first, "ep-2"), 40 * size) << first;

  // After it: only what came since.
  ASSERT_TRUE(serve("ep-1"));
  const std::string second = Command("/statistics");
  EXPECT_EQ(ReportedBytes(second, "ep-1"), size) << second;
  EXPECT_EQ(ReportedBytes(second, "ep-2"), -1) << second;

  // A crash: what was counted more than a second before it survives; what
  // came just before it may be lost, but is never counted twice.
  ASSERT_TRUE(serve("ep-1"));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(serve("ep-3"));
  ::kill(gateway_, SIGKILL);
  WaitExit(gateway_);
  gateway_ = -1;
  StartGateway(port);
  const std::string third = Command("/statistics");
  EXPECT_EQ(ReportedBytes(third, "ep-1"), size) << third;
  const int64_t lastSecond = ReportedBytes(third, "ep-3");
  EXPECT_TRUE(lastSecond == -1 || lastSecond == size) << third;
  EXPECT_EQ(ReportedBytes(third, "ep-2"), -1) << third;
}

}  // namespace
