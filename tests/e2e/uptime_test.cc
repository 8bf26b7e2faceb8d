// The real gateway under the faults, slow peers and floods a LAN produces
// every day: clients that vanish mid-reply, connections that trickle or idle,
// a package server that never answers, hundreds of new packages at once, an
// agent that stops reading its logger socket, and garbage on the command
// socket. Everything on loopback; each test takes a few seconds.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_ipc/pipes.h"
#include "checksum/by_name.h"
#include "e2e/support.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace gw::e2e;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;
using TRequest = gw::testing::Request;
using Clock = std::chrono::steady_clock;

// Gives the digest in the form the tests send as checksumValue. It comes from the project's own
// checksum service, looked up by the same algorithm name that the requests carry in checksumType.
std::string Sha256(const std::string& data) {
  std::istringstream in(data);
  return *gw::checksum::GetService("SHA256")->Calculate(in);
}

// Sends one agent command (a POST to `path`) to the command socket; the raw
// reply, "" without one.
std::string SendCommand(const fs::path& socket, const std::string& path) {
  // A fresh connection is dialled for each command, with 5 s to get through. The Content-Length of
  // 0 tells the other side that the command ends with its head.
  auto conn = gw::agent_ipc::DialPipe(socket.string(), 5s);
  if (!conn) return "";
  if (!(*conn)->Write("POST " + path + " HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n").ok()) return "";
  (*conn)->SetReadDeadline(Clock::now() + 30s);
  std::string reply;
  char buf[4096];
  // The loop ends on a failed read, which includes the 30 s deadline passing, or on a read of zero
  // bytes. Either way the caller gets what has come so far, so a reply cut short looks like any
  // other string and has to be judged by its content.
  while (auto n = (*conn)->Read(std::span<char>(buf, sizeof buf))) {
    if (*n == 0) break;
    reply.append(buf, *n);
  }
  return reply;
}

// A TCP connection to the gateway from a chosen loopback address.
int Connect(uint16_t port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test binary.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the peer has closed `fd` (EOF or reset), without waiting.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A time-out of 0 makes this a plain look at the socket. poll reports a hang-up or an error even
  // though only POLLIN is asked for, so a reset gets past this line too.
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // Bytes that were waiting (n > 0) count as still open, and the recv has taken up to 256 of them
  // off the socket. A reply sent just before the close therefore gives false until it is drained,
  // which is why callers should ask repeatedly.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Takes a copy because it sorts. The index is p times the size, cut to a whole number and held to
// the last element: with 50 samples p 0.5 gives index 25, 0.99 gives 49 (from 49.5), and 1.0 gives
// 50, which is held to 49. So p99 and the maximum are the same sample there.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Samples the thread count of a process until stopped; keeps the peak.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~ThreadSampler() { Stop(); }
  // May be called more than once: a test stops the sampler before it reads the peak, and the
  // destructor calls this again, when the thread is no longer joinable. Without the join the
  // destructor of a running std::thread would terminate the process.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Peak() const { return peak_.load(); }

 private:
  void Run() {
    while (!stop_) {
      // The file is opened anew for each sample, since /proc produces its content when read. Once
      // the process is gone there are no lines to read and the peak stays as it was. A rise
      // shorter than the 10 ms between samples can be missed.
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(in, line)) {
        // "Threads:" is 8 characters long, and atoi skips the blank space before the number. Only
        // this thread writes peak_, so the separate load and store cannot lose an update.
        if (line.rfind("Threads:", 0) == 0) peak_ = std::max(peak_.load(), std::atoi(line.c_str() + 8));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  // Must stay the last member: members are initialised in the order of declaration, and the thread
  // starts at once in Run(), which reads pid_ and stop_ and writes peak_.
  std::thread thread_;
};

// Each test gets its own directories, port and processes. A test calls StartAgent, or sets up the
// two agent sockets itself, before StartGateway; Url() is of use only after StartGateway has
// chosen port_.
class Uptime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of client sockets in this process.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raising the soft limit up to the hard one needs no privilege. Child processes inherit it, so
    // the gateway starts with the raised limit as well unless a test lowers it first.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // tmpfs when there is one: these tests are about sockets and threads, not
    // about how fast the disk commits the statistics.
    root_ = tmp_.Path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "download");
  }

  void TearDown() override {
    // Runs after a failed assertion too. End() skips a pid of -1, so a test that started no agent,
    // or has ended its gateway already, needs no special case. The gateway goes first, while the
    // agent it talks to is still there.
    End(gateway_, SIGKILL);
    End(agent_, SIGTERM);
  }

  void StartAgent() {
    agent_ = SpawnAgent(work_);
    ASSERT_TRUE(AgentReady(work_));
  }

  // `extra`: more members of the configuration object, each followed by a comma.
  void StartGateway(const std::string& logLevel = "INFO", const std::string& extra = "") {
    port_ = FreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the gateway is started and reads it. `extra` goes right after the opening brace,
    // which is why its members must end in a comma.
    std::ofstream(work_ / "cfg.json") << "{" << extra << R"(
      "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
      "agentPath": {"data": "/data"},
      "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
      "logLevel": ")" << logLevel << R"(", "downloadPath": ")" << (root_ / "download").string() << R"(",
      "hostname": "127.0.0.1", "port": )" << port_ << R"(, "downloadRetry": 1, "downloadRetryDelayInSeconds": 1,
      "maxConcurrentRequests": 1000000, "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "100",
      "dBSyncTimeInSeconds": 3600, "primaryHeaders": ["url", "checksumType", "checksumValue"],
      "DefaultChecksumAlgo": "SHA256", "deniedUpstreamNetworks": ["169.254.0.0/16"], "ioThreads": 2})";
    // Two I/O threads whatever the cores: the thread bounds below are fixed figures.
    gateway_ = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, work_,
                     work_ / "gw-out.txt", work_ / "gw-err.txt");
    // The gateway counts as started once /health answers 200. Until it listens, Get() returns
    // status 0 and Eventually() tries again, for up to 15 s.
    ASSERT_TRUE(Eventually([&] { return Get(Url("/health")).status == 200; })) << AgentLog();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string AgentLog() { return ReadFile(work_ / "agent-log.txt"); }
  bool Alive() {
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs. If it has ended, this call reaps it and
    // returns its pid, and later calls return -1, so the answer stays false. The test on gateway_
    // matters because waitpid(-1) would ask about any child, the agent included.
    return gateway_ > 0 && ::waitpid(gateway_, &status, WNOHANG) == 0;
  }

  static std::vector<std::string> PackageHeaders(const std::string& url, const std::string& sha256,
                                                 const std::string& endpoint = "ep-1") {
    return {"url: " + url, "checksumType: SHA256", "checksumValue: " + sha256, "endpointID: " + endpoint,
            "hostName: laptop-1"};
  }

  // Asks for a package until it is stored; its /file/ location.
  std::string Store(const std::string& url, const std::string& sha256) {
    // Lives outside the lambda so that the reply that ended the wait is still there for its
    // Location header. Any status but 302 means asking again, and after 15 s without one the
    // result is "".
    HttpReply r;
    if (!Eventually([&] {
          r = Get(Url("/download/"), PackageHeaders(url, sha256));
          return r.status == 302;
        })) {
      return "";
    }
    return HeaderValue(r.headers, "Location");
  }

  gw::testing::TempDir tmp_{"uptime", "/dev/shm"};
  fs::path root_, work_;
  pid_t agent_ = -1, gateway_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Uptime, ClientsThatGoAwayOnlyEndTheirOwnConnections) {
  HttpTestServer upstream;
  // 8 MiB is far more than the small receive buffer set below can take in, so the gateway still
  // has most of the body to send when the client leaves.
  const std::string payload(8 << 20, 'b');
  upstream.Handle("/pkg/big.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  upstream.Handle("/pkg/slow-probe.bin", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "slow");
    r.headerDelay = 3s;
    return r;
  });
  StartAgent();
  StartGateway();
  const std::string location = Store(upstream.URL("/pkg/big.bin"), Sha256(payload));
  ASSERT_FALSE(location.empty()) << AgentLog();
  // The requests are written out by hand and sent over plain sockets, because Get() reads a reply
  // to its end and gives no way to leave in the middle or to choose between close and reset.
  const std::string fileRequest = "GET " + location + " HTTP/1.1\r\nHost: x\r\nendpointID: ep-1\r\n\r\n";
  std::string slowDownload = "GET /download/ HTTP/1.1\r\nHost: x\r\n";
  for (const auto& h : PackageHeaders(upstream.URL("/pkg/slow-probe.bin"), Sha256("slow"))) slowDownload += h + "\r\n";
  slowDownload += "\r\n";

  enum class After { kSomeBody, kHead, kNothing };
  const struct {
    const char* name;
    std::string request;
    After readUntil;
    bool reset;  // SO_LINGER 0: the close is a reset
  } cases[] = {
      {"reset after part of the body", fileRequest, After::kSomeBody, true},
      {"close after the headers", fileRequest, After::kHead, false},
      {"close right after the request", fileRequest, After::kNothing, false},
      {"aborted HEAD", "HEAD " + location + " HTTP/1.1\r\nHost: x\r\n\r\n", After::kNothing, true},
      {"aborted /download/ while its size probe is slow", slowDownload, After::kNothing, false},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const int fd = Connect(port_);
      ASSERT_GE(fd, 0) << c.name;
      // Set before the request goes out, so that this side's kernel takes in little of the body
      // and the gateway is left with unsent data.
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
      std::string got;
      char buf[4096];
      while (c.readUntil != After::kNothing) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = got.find("\r\n\r\n");
        // The 4 skips the blank line that ends the head, so kSomeBody stops after more than 8192
        // bytes of body. One recv can bring the end of the head and the first body bytes together,
        // so kHead may have read a little body as well.
        if (head != std::string::npos && (c.readUntil == After::kHead || got.size() > head + 4 + 8192)) break;
      }
      if (c.reset) {
        // Linger on with a time of zero makes close() drop what is pending and send a reset
        // instead of the normal end of the connection.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
    }
    // Gives the gateway time to run into the closed connections, so that a crash is reported under
    // the name of the case that caused it.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Alive()) << c.name << "\n" << AgentLog();
  }

  HttpReply file = Get(Url(location), {"endpointID: ep-2"});
  EXPECT_EQ(file.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two strings of 8 MiB.
  EXPECT_TRUE(file.body == payload) << "got " << file.body.size() << " bytes";
  EXPECT_EQ(Get(Url("/health")).status, 200);
}

TEST_F(Uptime, HealthAnswersWhileSlowHeadsAndIdleConnectionsHoldTheirSockets) {
  StartAgent();
  // Started with a low soft limit of open files, the gateway takes every
  // descriptor it may have.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The lowered limit is in force only while the gateway is started and inherits it. This process
  // needs its own limit back for the 500 sockets it opens below.
  const rlimit mine = lim;
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  StartGateway();
  ::setrlimit(RLIMIT_NOFILE, &mine);
  {
    std::ifstream limits("/proc/" + std::to_string(gateway_) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) != 0) continue;
      // "Max open files" is 14 characters long, and the soft and the hard limit follow in that
      // order. They are equal only if the gateway raised its own soft limit, or if the hard limit
      // was no more than 1024 to begin with.
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, hard) << line;
    }
  }
  ThreadSampler threads(gateway_);
  // 300 request heads sent a byte a second (from three addresses, so that no
  // one address reaches the per-client cap) and 200 idle keep-alive
  // connections that were served once.
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> slow, idle;
  const char* slowFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(port_, slowFrom[i % 3]);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const auto slowStart = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(port_, "127.0.0.5");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head));
    char buf[1024];
    // Waiting for the reply makes sure that the connection has been served and is now idle, not
    // still queued for its first answer.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    idle.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    // Stops one byte short of the end, so no head is ever complete. The head has 33 bytes, so the
    // 32 rounds last about 32 s, well past the read time-out the test waits for.
    for (std::size_t pos = 0; dripping && pos < head.size() - 1; ++pos) {
      // MSG_DONTWAIT keeps one full socket from delaying the others, and the result is ignored
      // because the gateway is expected to close these connections while the bytes still drip.
      for (int fd : slow) (void)::send(fd, head.data() + pos, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The second is slept in ten slices so that the join below returns within about 100 ms of
      // dripping turning false.
      for (int i = 0; i < 10 && dripping; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    HttpReply r = Get(Url("/health"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    latencies.push_back(ms);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_LT(ms, 1000.0) << i;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("/health under 300 slow heads + 200 idle connections: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0));

  // The read time-out (5 s for a whole request head) closes every slow head.
  std::size_t closed = 0;
  // The 9 s count from the last slow connection, which leaves 4 s beyond the time-out. The count
  // starts from zero in each pass, as a closed socket keeps reporting its end for as long as this
  // side holds it open.
  while (Clock::now() - slowStart < 9s) {
    closed = 0;
    for (int fd : slow) closed += PeerClosed(fd) ? 1 : 0;
    if (closed == slow.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  dripping = false;
  // Joined before the descriptors are closed below: the thread sends to them, and a closed number
  // could be given to another socket.
  drip.join();
  EXPECT_EQ(closed, slow.size());
  threads.Stop();
  std::printf("peak gateway threads: %d\n", threads.Peak());
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(Alive());
}

TEST_F(Uptime, ABlackHoleUpstreamHoldsNeitherHealthNorStoredFiles) {
  // Accepts connections and never answers.
  const int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept(). The kernel completes the handshakes for up to the backlog on its own,
  // so the gateway connects and sends its request but gets no answer.
  ASSERT_EQ(::listen(hole, 1024), 0);
  socklen_t len = sizeof a;
  ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string holeBase = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  HttpTestServer upstream;
  const std::string payload(256 << 10, 's');
  upstream.Handle("/pkg/stored.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  StartAgent();
  StartGateway();
  const std::string location = Store(upstream.URL("/pkg/stored.bin"), Sha256(payload));
  ASSERT_FALSE(location.empty()) << AgentLog();

  struct Answer {
    long status = 0;
    std::string retryAfter;
    double ms = 0;
  };
  // Sized in advance, so each thread writes its own element without a lock, and the elements are
  // read only after the join.
  std::vector<Answer> answers(40);
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      const std::string name = "p" + std::to_string(i);
      const auto start = Clock::now();
      HttpReply r = Get(Url("/download/"), PackageHeaders(holeBase + "/pkg/" + name + ".bin", Sha256(name), "ep-" + name));
      answers[i] = {r.status, HeaderValue(r.headers, "Retry-After"),
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    });
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 10; ++i) {
    for (const std::string& path : {std::string("/health"), location}) {
      const auto start = Clock::now();
      HttpReply r = Get(Url(path), {"endpointID: ep-9"});
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_LT(Clock::now() - start, 1s) << path;
    }
  }
  for (auto& t : clients) t.join();
  // The probes that hang wait in the queue: every request hears "being
  // downloaded" once the route's wait is over, none is turned away.
  for (const auto& ans : answers) {
    // 404 is the gateway's answer for a package that is not stored yet, not a failure here. A
    // Retry-After header would mean the request had been turned away.
    EXPECT_EQ(ans.status, 404);
    EXPECT_EQ(ans.retryAfter, "");
    EXPECT_LT(ans.ms, 3000.0);
  }
  EXPECT_TRUE(Alive());
  ::close(hole);
}

TEST_F(Uptime, FourHundredNewPackagesAreAllStoredWithABoundedThreadCount) {
  constexpr int kPackages = 400;
  // The content follows from the index alone, so the checksums, the package server and the final
  // comparison agree without 400 stored payloads.
  auto payloadOf = [](int i) {
    std::string s;
    for (int k = 0; k < 64; ++k) s += "package " + std::to_string(i) + " line " + std::to_string(k) + "\n";
    return s;
  };
  std::vector<std::string> sums;
  for (int i = 0; i < kPackages; ++i) sums.push_back(Sha256(payloadOf(i)));
  HttpTestServer upstream;
  upstream.HandleAll([&](const TRequest& r) {
    // Skipping the 5 characters of "/pkg/" leaves, for example, "17.bin", and atoi stops at the
    // dot and gives 17.
    const int i = std::atoi(r.path.c_str() + 5);  // "/pkg/<i>.bin"
    TResponse resp = TResponse::Text(200, payloadOf(i));
    resp.headerDelay = 20ms;  // a slow package server
    return resp;
  });
  StartAgent();
  StartGateway();
  ThreadSampler threads(gateway_);

  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  const auto deadline = Clock::now() + 90s;
  for (int i = 0; i < kPackages; ++i) {
    clients.emplace_back([&, i] {
      // Two client addresses, each under the per-client connection cap.
      const char* from = i % 2 == 0 ? "127.0.0.2" : "127.0.0.3";
      const auto headers = PackageHeaders(upstream.URL("/pkg/" + std::to_string(i) + ".bin"), sums[i]);
      while (Clock::now() < deadline) {
        HttpReply r = Get(Url("/download/"), headers, from);
        if (r.status == 302) {
          HttpReply file = Get(Url(HeaderValue(r.headers, "Location")), {"endpointID: ep-1"}, from);
          // A client stops at its first 302 whether or not the file is right, so a wrong or failed
          // file shows as a served count below 400.
          if (file.status == 200 && file.body == payloadOf(i)) ++served;
          return;
        }
        std::this_thread::sleep_for(r.status == 503 ? 300ms : 150ms);
      }
    });
  }
  for (auto& t : clients) t.join();
  threads.Stop();
  std::printf("peak gateway threads with %d new packages: %d\n", kPackages, threads.Peak());
  EXPECT_EQ(served.load(), kPackages) << AgentLog().substr(0, 4000);
  // Far below the 400 packages and 400 clients, so a thread for each download or each connection
  // would break it.
  EXPECT_LE(threads.Peak(), 64);
  EXPECT_TRUE(Alive());
}

TEST_F(Uptime, ABurstOfNewPackagesIsAllAcceptedAndAllStored) {
  constexpr int kClients = 20;
  constexpr int kPerClient = 50;
  constexpr int kPackages = kClients * kPerClient;
  auto payloadOf = [](int i) { return "tiny package " + std::to_string(i) + "\n"; };
  std::vector<std::string> sums;
  for (int i = 0; i < kPackages; ++i) sums.push_back(Sha256(payloadOf(i)));
  HttpTestServer upstream;
  upstream.HandleAll([&](const TRequest& r) {
    return TResponse::Text(200, payloadOf(std::atoi(r.path.c_str() + 5)));  // "/pkg/<i>.bin"
  });
  StartAgent();
  StartGateway();
  auto headersOf = [&](int i) { return PackageHeaders(upstream.URL("/pkg/" + std::to_string(i) + ".bin"), sums[i]); };

  // Every client asks for its fifty new packages at once with the others:
  // each first request is accepted ("being downloaded"), none is turned away.
  std::vector<long> first(kPackages, 0);
  std::vector<std::string> firstBody(kPackages);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = "127.0.0." + std::to_string(10 + c);
      for (int k = 0; k < kPerClient; ++k) {
        // Gives each client its own run of fifty numbers: client 3 has 150 to 199, and its k = 7
        // is package 157. No two threads touch the same element of the result vectors.
        const int i = c * kPerClient + k;
        HttpReply r = Get(Url("/download/"), headersOf(i), from);
        first[i] = r.status;
        firstBody[i] = r.body;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The joined threads are removed so that the second wave can use the same vector and join only
  // its own.
  clients.clear();
  for (int i = 0; i < kPackages; ++i) {
    ASSERT_EQ(first[i], 404) << i << ": " << firstBody[i];
    ASSERT_NE(firstBody[i].find("package is being downloaded"), std::string::npos) << i << ": " << firstBody[i];
  }

  // And every one of them is stored.
  std::atomic<int> stored{0};
  const auto deadline = Clock::now() + 120s;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = "127.0.0." + std::to_string(10 + c);
      for (int k = 0; k < kPerClient; ++k) {
        const int i = c * kPerClient + k;
        while (Clock::now() < deadline) {
          HttpReply r = Get(Url("/download/"), headersOf(i), from);
          if (r.status == 302) {
            ++stored;
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(stored.load(), kPackages) << AgentLog().substr(0, 4000);
  EXPECT_TRUE(Alive());
}

TEST_F(Uptime, OneClientsSlowDownloadsDoNotHoldUpAnotherClientsPackage) {
  // Two download workers: one client runs at most one download at once.
  const std::vector<std::string> slowPayloads = {std::string(120 << 10, '1'), std::string(120 << 10, '2')};
  const std::string quickPayload = "quick package\n";
  HttpTestServer upstream;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the handler runs long after this loop has ended; the
    // payloads are captured by reference and outlive the server.
    upstream.Handle("/drip/" + std::to_string(i) + ".bin", [&, i](const TRequest&) {
      TResponse resp = TResponse::Text(200, slowPayloads[i]);
      resp.pieceSize = 1 << 10;  // 1 KiB every half second: a minute in all
      resp.pieceDelay = 500ms;
      return resp;
    });
  }
  upstream.Handle("/pkg/quick.bin", [&](const TRequest&) { return TResponse::Text(200, quickPayload); });
  StartAgent();
  StartGateway("INFO", R"("maxConcurrentDownloads": 2,)");

  // Asking again with the same headers is also how the state is read: the first call starts the
  // download, a later one reports on it.
  auto slow = [&](int i) {
    return Get(Url("/download/"),
               PackageHeaders(upstream.URL("/drip/" + std::to_string(i) + ".bin"), Sha256(slowPayloads[i]), "ep-slow"),
               "127.0.0.2");
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(slow(i).status, 404);
  // One of its downloads runs, the other waits for its turn.
  std::string metrics;
  // The newlines on both sides make this a match of a whole line, so that a value of 1 is not
  // found in 10.
  auto metric = [&](const std::string& line) { return metrics.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(Eventually([&] {
    metrics = Get(Url("/metrics")).body;
    return metric("gateway_downloads_in_flight 1") && metric("gateway_downloads_queued 1");
  })) << metrics;

  // Another client's package is stored within seconds, on the other worker.
  const auto quick = PackageHeaders(upstream.URL("/pkg/quick.bin"), Sha256(quickPayload), "ep-quick");
  ASSERT_EQ(Get(Url("/download/"), quick, "127.0.0.3").status, 404);
  // The slow downloads need about a minute, so a success within 15 s shows that the quick package
  // did not wait for either of them.
  EXPECT_TRUE(Eventually([&] { return Get(Url("/download/"), quick, "127.0.0.3").status == 302; }, 15s));
  // The slow ones are still on their way.
  for (int i = 0; i < 2; ++i) {
    HttpReply r = slow(i);
    EXPECT_EQ(r.status, 404) << i;
    EXPECT_NE(r.body.find("Downloading"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(Alive());
}

TEST_F(Uptime, AStalledAgentLoggerSocketHoldsNoRequest) {
  // The agent's sockets accept and never read (nor answer a report).
  auto logger = gw::agent_ipc::CreatePipe((work_ / "logger.sock").string(), {});
  // These two sockets take the place of the agent's, so StartAgent is not called, and they must
  // exist before the gateway starts.
  auto errors = gw::agent_ipc::CreatePipe((work_ / "errors.sock").string(), {});
  ASSERT_TRUE(logger && errors);
  gw::agent_ipc::ConnPtr logConn;
  std::mutex connMu;
  // Accept blocks until the gateway connects, hence the thread. The connection is kept in logConn
  // so that it stays open while nobody reads it.
  std::thread acceptLog([&] {
    auto c = (*logger)->Accept();
    std::lock_guard<std::mutex> lock(connMu);
    if (c) logConn = *c;
  });
  std::vector<gw::agent_ipc::ConnPtr> reports;
  std::thread acceptReports([&] {
    while (auto c = (*errors)->Accept()) reports.push_back(*c);
  });

  HttpTestServer upstream;
  const std::string payload(64 << 10, 'l');
  upstream.Handle("/pkg/logged.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  StartGateway("TRACE");
  const std::string location = Store(upstream.URL("/pkg/logged.bin"), Sha256(payload));
  ASSERT_FALSE(location.empty());

  // Every request logs several lines; the lines leave in batches, of which
  // the socket holds several hundred KB: 1,500 requests (about 1.2 MB of
  // lines) overfill it.
  const auto start = Clock::now();
  for (int i = 0; i < 1500; ++i) {
    HttpReply hit = Get(Url("/download/"), PackageHeaders(upstream.URL("/pkg/logged.bin"), Sha256(payload)));
    ASSERT_EQ(hit.status, 302) << i;
    HttpReply file = Get(Url(location), {"endpointID: ep-1"});
    ASSERT_EQ(file.status, 200) << i;
  }
  // At a second per line this would take many minutes.
  EXPECT_LT(Clock::now() - start, 30s);

  // The agent reads again: the count of dropped lines arrives.
  acceptLog.join();
  // The join above returns once the gateway's connection has been accepted. The pointer is empty
  // if Accept failed, which the assertion below catches.
  gw::agent_ipc::ConnPtr conn;
  {
    std::lock_guard<std::mutex> lock(connMu);
    conn = logConn;
  }
  ASSERT_TRUE(conn);
  std::string seen;
  conn->SetReadDeadline(Clock::now() + 100ms);
  // Each try makes a request, which gives the gateway a reason to log, and then reads until
  // nothing comes for the 100 ms deadline. Reading frees room in the socket, and `seen` grows over
  // all tries, so a message split between two reads is still found.
  const bool reported = Eventually([&] {
    (void)Get(Url("/health"));
    char buf[65536];
    conn->SetReadDeadline(Clock::now() + 100ms);
    while (auto n = conn->Read(std::span<char>(buf, sizeof buf))) {
      if (*n == 0) break;
      seen.append(buf, *n);
    }
    return seen.find("log lines were dropped while the agent's logger socket did not take them") != std::string::npos;
  });
  EXPECT_TRUE(reported) << seen.size() << " bytes read";
  EXPECT_TRUE(Alive());
  // Ending the gateway here sets gateway_ to -1, so TearDown leaves it alone. Closing the
  // listeners afterwards makes the pending Accept fail, which ends the report loop and lets the
  // join return.
  End(gateway_, SIGKILL);
  (void)(*errors)->Close();
  (void)(*logger)->Close();
  acceptReports.join();
}

TEST_F(Uptime, GarbageOnTheCommandSocketLeavesTheCommandsWorking) {
  StartAgent();
  StartGateway();
  // A fixed seed, so that a failing message number can be reproduced by running the test again.
  std::mt19937 rng(1234);
  const std::vector<std::string> bases = {
      "POST /statistics HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n",
      "POST /purging HTTP/1.1\r\nHost: \r\nContent-Type: text/json\r\nContent-Length: 13\r\n\r\n{\"a\":[1,2,3]}",
      "POST /statistics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  auto mutate = [&](int i) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string m;
    // The 2000 messages fall evenly on the five kinds, 400 each. As 5 and the 3 bases share no
    // factor, each kind that uses a base meets all three of them.
    switch (i % 5) {
      case 0: {  // random bytes
        m.resize(std::uniform_int_distribution<std::size_t>(0, 3000)(rng));
        for (char& c : m) c = static_cast<char>(byte(rng));
        break;
      }
      case 1: {  // a valid message with a few bytes changed
        m = bases[i % bases.size()];
        for (int k = 0; k < 4; ++k) m[std::uniform_int_distribution<std::size_t>(0, m.size() - 1)(rng)] = static_cast<char>(byte(rng));
        break;
      }
      case 2:  // cut short
        m = bases[i % bases.size()];
        // The new length may be anything from 0 to the full size, so an empty message and an uncut
        // one both occur.
        m.resize(std::uniform_int_distribution<std::size_t>(0, m.size())(rng));
        break;
      case 3:  // a huge announced body that never comes
        m = "POST /statistics HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc";
        break;
      default: {  // thousands of headers, or an endless line
        m = "POST /statistics HTTP/1.1\r\n";
        const int n = std::uniform_int_distribution<int>(100, 3000)(rng);
        // Of the numbers that end up here, odd ones such as 9 give separate headers and even ones
        // such as 4 a single line of up to 150,000 characters. Neither ends with a blank line, so
        // the head stays unfinished.
        for (int k = 0; k < n; ++k) m += (i % 2 ? "X-" + std::to_string(k) + ": v\r\n" : std::string(50, 'a'));
        break;
      }
    }
    return m;
  };
  for (int i = 0; i < 2000; ++i) {
    // Each message has a connection of its own, closed without reading a reply. Dialling again
    // each time also checks that the socket still takes connections after the previous message.
    auto conn = gw::agent_ipc::DialPipe((work_ / "cmd.sock").string(), 5s);
    ASSERT_TRUE(conn) << i << " " << conn.error().Text();
    (void)(*conn)->Write(mutate(i));
    (void)(*conn)->Close();
  }
  ASSERT_TRUE(Alive()) << AgentLog().substr(0, 2000);
  const std::string stats = SendCommand(work_ / "cmd.sock", "/statistics");
  // rfind with position 0 can match only at the start, so this checks that the reply begins with
  // the status line.
  EXPECT_EQ(stats.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stats;
  EXPECT_EQ(Get(Url("/health")).status, 200);
}

}  // namespace
