// Start-up of the real binary: exit statuses, the default log file, the
// command line, and the hand-over of log lines to the agent's logger socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default log file is named after the program and lies next to it.
    binary_ = dir_ / "tarnavel-gateway-plugin";
    fs::create_symlink(GW_PLUGIN_BINARY, binary_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the binary in the test folder; its standard output goes to a pipe.
  void Start(const std::vector<std::string>& args) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      std::vector<std::string> all{binary_.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
  }

  // Waits for the process (at most `limit`) and returns its exit status, or
  // -1 when it did not end in time; collects its standard output.
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof(buf))) > 0) output_.append(buf, static_cast<std::size_t>(n));
    ::close(stdout_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  std::string LogFile() const {
    std::ifstream in(dir_ / "tarnavel-gateway-plugin.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A listening Unix socket at `path` (the agent's logger socket).
  static int ListenUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }

  // Reads from `fd` until end of stream or `limit`; true at end of stream.
  static bool ReadToEnd(int fd, std::string& out, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n == 0) return true;
      if (n < 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  void WriteConfig(const std::string& name) {
    std::ofstream(dir_ / name) << R"({"logLevel": "debug", "maxAllowedSizeInMB": "300", "hostname": "127.0.0.1", "dBSyncTimeInSeconds": 60, "downloadRetry": 3, "downloadRetryDelayInSeconds": 60, "downloadPath": ")"
                               << (dir_ / "downloads").string() << "\"}";
  }

  gw::testing::TempDir tmp_{"startup"};
  const fs::path dir_ = tmp_.Path();
  fs::path binary_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
};

TEST_F(StartupTest, MissingConfigEndsWithStatusOne) {
  EXPECT_EQ(Run({}), 1);
  const std::string log = LogFile();
  const std::regex lines(
      R"(ERROR  ReadingConfigFailed reading configuration from JSON \(gateway_agent_plugin_cfg\.json\) failed: .*\n)"
      R"(.* GATEWAY-PLUGIN GATEWAY-PLUGIN app\.cc:\d+: ERROR  ConfigLoadFailed failed to load config with error: .*\n$)");
  EXPECT_TRUE(std::regex_search(log, lines)) << log;

  // With five arguments an empty configuration path fails the same way.
  fs::remove(dir_ / "tarnavel-gateway-plugin.log");
  EXPECT_EQ(Run({"", "x.log", "a", "b", "c"}), 1);
  EXPECT_NE(LogFile().find("ReadingConfigFailed reading configuration from JSON () failed"), std::string::npos);
}

TEST_F(StartupTest, NoLoggerListenerEndsWithAppInitFailed) {
  WriteConfig("gateway_agent_plugin_cfg.json");
  EXPECT_EQ(Run({}), 0);
  const std::string log = LogFile();
  const auto info = log.find("INFO   Configuration MaxAllowedSizeInMB: 300, OldDownloadsToKeepInDays : 40\n");
  const auto failed = log.find("ERROR  AppInitFailed error in initializing app with error ");
  EXPECT_NE(info, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(info, failed);
  // The logger was still at INFO while the configuration was read.
  EXPECT_EQ(log.find("DEBUG "), std::string::npos) << log;
}

TEST_F(StartupTest, CommandLine) {
  EXPECT_EQ(Run({"Version"}), 0);
  const std::regex version(
      R"re(^\{"name":"tarnavel-gateway-plugin\.exe","file_version":"1\.0\.302\.0","product_version":"1\.0\.302",)re"
      R"re("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2022-11-26T14:00:44Z",)re"
      R"re("running_since":"[0-9T:.+\-]+(Z|[+-]\d\d:\d\d)"\}$)re");
  EXPECT_TRUE(std::regex_match(output_, version)) << output_;

  output_.clear();
  EXPECT_EQ(Run({"-v"}), 0);
  EXPECT_EQ(output_, "tarnavel-gateway-plugin.exe version 1.0.302\n");

  output_.clear();
  EXPECT_EQ(Run({"-x"}), 0);
  EXPECT_EQ(output_.rfind("Incorrect Usage.", 0), 0u) << output_;
  EXPECT_NE(LogFile().find("ERROR  AppInitFailed error in initializing app with error "), std::string::npos);
  // Neither the version nor the flag error loaded a configuration.
  EXPECT_EQ(LogFile().find("ConfigLoadFailed"), std::string::npos);
}

TEST_F(StartupTest, LogsToAgentSocketAndStopsOnInterrupt) {
  WriteConfig("cfg.json");
  const std::string sock = (dir_ / "l.sock").string();
  const int lfd = ListenUnix(sock);
  ASSERT_GE(lfd, 0);

  Start({"cfg.json", "x.log", "cmd.sock", "err.sock", sock});
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the plugin never dialled the logger socket";
  const int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // Read until the start-up line arrives.
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd cp{conn, POLLIN, 0};
    if (::poll(&cp, 1, 100) != 1) continue;
    char buf[1024];
    const ssize_t n = ::read(conn, buf, sizeof(buf));
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(received.find(" GATEWAY-PLUGIN GATEWAY-PLUGIN pipe_server.cc:"), std::string::npos) << received;
  EXPECT_NE(received.find("INFO   starting gateway server pipe"), std::string::npos) << received;
  // The lines before the hand-over went to the default file.
  EXPECT_NE(LogFile().find("Configuration MaxAllowedSizeInMB: 300"), std::string::npos);

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);
  // The logger connection was closed at the end: the rest of the lines, then
  // end of stream.
  char buf[4096];
  ssize_t n = 0;
  for (int i = 0; i < 1000; ++i) {
    n = ::read(conn, buf, sizeof(buf));
    if (n <= 0) break;
  }
  EXPECT_EQ(n, 0);
  ::close(conn);
  ::close(lfd);
}

// A command socket that cannot be created ends the process through the
// orderly stop, not at once: the final step of the package table runs (the
// table was never loaded, so the SQLite file stays as it is), the logger
// connection is closed after the last line, and the status is 0.
TEST_F(StartupTest, UncreatableCommandSocketEndsThroughTheOrderlyStop) {
  WriteConfig("cfg.json");
  const std::string sock = (dir_ / "l.sock").string();
  const int lfd = ListenUnix(sock);
  ASSERT_GE(lfd, 0);
  Start({"cfg.json", "x.log", (dir_ / "missing" / "cmd.sock").string(), "err.sock", sock});
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the plugin never dialled the logger socket";
  const int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string received;
  EXPECT_TRUE(ReadToEnd(conn, received)) << received;
  EXPECT_EQ(Wait(), 0);
  ::close(conn);
  ::close(lfd);

  const char* order[] = {"ERROR  NamedPipCreationFailed error while creating pipe listen unix ",
                         "ERROR  FailedToSendErrorToAC failed to send error to AC: ",
                         "INFO   package table was not loaded; the SQLite file is left as it is"};
  std::size_t pos = 0;
  for (const char* line : order) {
    const std::size_t at = received.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << received;
    pos = at;
  }
  EXPECT_EQ(received.find("StopTimedOut"), std::string::npos) << received;
}

}  // namespace
