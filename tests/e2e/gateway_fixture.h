// The fixture of the end-to-end tests: the real gateway binary with the
// development agent in a temporary working directory laid out as in
// production (work/, db/ beside it, download/), and small HTTP and process
// helpers.
#pragma once

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

namespace gw::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testsupport::HttpTestServer;

inline std::string ReadFile(const fs::path& p) {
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

inline uint16_t FreePort() {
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

inline size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline HttpReply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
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
inline std::size_t Gets(const HttpTestServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.RequestsFor(path)) n += r.method == "GET";
  return n;
}

inline std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::smatch m;
  if (std::regex_search(headers, m, std::regex("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase))) return m[2];
  return "";
}

inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out, const fs::path& err) {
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
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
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

  // `extra`: more members of the configuration object, each followed by a comma.
  void WriteConfig(uint16_t port, const std::string& logLevel = "INFO", int syncSeconds = 3600,
                   const std::string& extra = "") {
    std::ofstream(work_ / "cfg.json") << "{" << extra << R"(
      "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
      "agentPath": {"data": "/data"},
      "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
      "logLevel": ")" << logLevel << R"(", "downloadPath": ")" << (root_ / "download").string() << R"(",
      "hostname": "127.0.0.1", "port": )" << port << R"(, "downloadRetry": )" << retries_ << R"(, "downloadRetryDelayInSeconds": 1,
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
  int retries_ = 3;  // "downloadRetry" of WriteConfig
};

// SHA-256 of "hello gateway\n" repeated 1000 times, computed by the test's own server below.
constexpr const char* kPayloadLine = "hello gateway\n";

inline std::string Payload() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += kPayloadLine;
  return s;
}

inline std::string Sha256Of(const std::string& data, const fs::path& scratch) {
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

}  // namespace gw::e2e
