// Test helpers for the client HTTP service: fakes of the interfaces it calls
// (with fault switches), a raw loopback HTTP client, and a fixture that runs a
// real server on 127.0.0.1 with a temporary download folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checksum/by_name.h"
#include "base/context.h"
#include "base/format.h"
#include "http/mimesniff.h"
#include "logger/logger.h"
#include "endpoint_http/server.h"
#include "checksum/checksum_algo.h"
#include "testing/fakes.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace gw::endpoint_http::testing {

namespace fs = std::filesystem;

// ---- Fakes --------------------------------------------------------------------

using gw::testing::FakeDownloadManager;
using gw::testing::FakeGatewayDb;

class FakeErrorReporter : public ErrorReporter {
 public:
  // Keeps the message and its tx value for Reports and always answers with success.
  std::pair<std::string, gw::Error> SendError(const std::string& errorMsg, const std::string& tx) override {
    std::lock_guard<std::mutex> lock(mu);
    reports.emplace_back(errorMsg, tx);
    return {"&{200}", {}};
  }
  std::vector<std::pair<std::string, std::string>> Reports() {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reports;
};

using CaptureWriter = gw::testing::LogCapture;

// A logger of a name of its own whose lines go to `out`.
inline logger::LogPtr NewCapturedLogger(const std::shared_ptr<CaptureWriter>& out) {
  static std::atomic<int> seq{0};
  return gw::testing::CapturingLogger("server-test-" + std::to_string(seq++), out);
}

// ---- A raw loopback client --------------------------------------------------

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match, ignoring case. The length test is needed because the comparison
  // covers just k.size() characters: without it a header named "Content" would match a search for
  // "Content-Length".
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
  // Counts repeats of a header, so a test can check that it was sent exactly once.
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers)
      n += k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0;
    return n;
  }
};

// A blocking connection that owns its socket. Bytes that arrive beyond the current reply stay in
// pending_, so successive Read calls can take several replies from one kept-alive connection. The
// constructor reports failure through connected(), not by throwing.
class Client {
 public:
  // Connects to 127.0.0.1:port, from `from` when given (another loopback address).
  explicit Client(uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake. A small
    // buffer lets a test play a slow reader whose server side soon cannot send more.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may accept only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error return instead of a SIGPIPE that would
      // end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to `max` bytes within `timeout`; "" on EOF or timeout (eof() tells).
  std::string ReadSome(std::size_t max = 65536, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves eof_ false, which is how callers tell it from a closed connection.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    // Zero means the peer closed in order and a negative value means an error such as a reset;
    // both count as the end of the stream.
    if (n <= 0) {
      eof_ = true;
      return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  bool eof() const { return eof_; }

  // Reads one reply framed by Content-Length (a HEAD reply has no body).
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers headers and body together, so a reply that trickles in cannot extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Reply r;
    // Keeps the line break of the last header, so the loop below finds an end for each line, while
    // the erase of end + 4 also drops the blank line.
    std::string head_block = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    std::size_t pos = head_block.find("\r\n");
    std::string statusLine = head_block.substr(0, pos);
    // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the code is the 3
    // characters from index 9.
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    pos += 2;
    while (pos < head_block.size()) {
      std::size_t eol = head_block.find("\r\n", pos);
      std::string line = head_block.substr(pos, eol - pos);
      pos = eol + 2;
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    // Without this header the length stays 0 and body bytes remain in pending_; chunked bodies are
    // not decoded.
    if (auto cl = r.Header("Content-Length")) length = std::stoull(*cl);
    // A HEAD reply can announce the length of a body it does not send, and waiting for it would
    // run into the deadline.
    if (head) length = 0;
    while (pending_.size() < length) {
      if (!Fill(deadline)) {
        r.body = pending_;
        pending_.clear();
        return r;  // short body: the caller compares sizes
      }
    }
    r.body = pending_.substr(0, length);
    // Removes just this body: with length 5 and 300 bytes pending, 295 are left for the next Read.
    pending_.erase(0, length);
    return r;
  }

  // True when the server closes the connection within `timeout` (after any
  // bytes still pending).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Fill fails on a timeout as well as on a close, so eof_ decides the answer. Data that
      // arrives meanwhile is kept in pending_ and the wait goes on.
      if (!Fill(deadline)) return eof_;
    }
    return eof_;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired. A negative value must
    // not reach poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    std::string more = ReadSome(1 << 20, left);
    if (more.empty()) return false;
    pending_ += more;
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Bytes received but not yet consumed by Read.
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host header and the given extra lines.
inline std::string RequestText(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string s = Sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  return s + "\r\n";
}

// One request on a fresh connection.
inline std::optional<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const char* from = nullptr) {
  Client c(port, from);
  // No value means that connecting, sending or reading the reply headers failed; the caller cannot
  // tell which.
  if (!c.connected() || !c.Send(RequestText(method, target, headers))) return std::nullopt;
  return c.Read(method == "HEAD");
}

// ---- The fixture --------------------------------------------------------------

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpDir = std::make_unique<gw::testing::TempDir>("server-test");
    tmp = tmpDir->String();
    downloadDir = tmp + "/downloads";
    fs::create_directories(downloadDir);
    cfg.Hostname = "127.0.0.1";
    cfg.Port = 0;
    cfg.MaxConcurrentRequests = 1000;
    cfg.MaxAllowedSizeInMBInt = 100;
    cfg.DownloadPath = downloadDir;
    cfg.DefaultChecksumAlgo = "MD5";
    checksumService = checksum::GetService("MD5");
  }

  void TearDown() override {
    Stop();
    tmpDir.reset();
  }

  // Builds the server from the fakes (after tests adjusted cfg / options).
  void Build() {
    server = std::make_shared<HTTPServer>();
    server->Cfg = std::make_shared<const model::Config>(cfg);
    server->Logger = NewCapturedLogger(logs);
    server->ChecksumServiceImpl = checksumService;
    server->errorDal = reporter;
    server->DBGatewayHandle = db;
    server->PackageTable = table;
    server->Utils.ValidateChecksumAlgo = [](const std::string& n) { return checksum::ValidateChecksumAlgo(n); };
    server->Utils.DownloadSize = [this](const std::string&) -> std::expected<int64_t, gw::Error> {
      std::lock_guard<std::mutex> lock(mu);
      if (sizeError) return std::unexpected(*sizeError);
      return size;
    };
    server->Utils.GetDiskSpaceFreeByPath = [this](const std::string&) -> std::expected<uint64_t, gw::Error> {
      std::lock_guard<std::mutex> lock(mu);
      if (freeError) return std::unexpected(*freeError);
      return freeBytes;
    };
    server->Utils.DetectContentType = [](std::string_view data) { return http::DetectContentType(data); };
    server->Options = options;
    inflight = std::make_shared<downloads::Registry>(server->Logger);
  }

  // The admission over the fakes and the server's probe slots, as the
  // composition root makes it (tests may set `manager`, `sideTask` and
  // `downloadTask` before Start).
  void BuildAdmission() {
    server->PackageAdmission = downloads::NewAdmission(downloads::AdmissionDeps{
        .cfg = server->Cfg,
        .log = server->Logger,
        .registry = inflight,
        .manager = manager ? manager : dm,
        .probe = server->Utils.DownloadSize,
        .freeSpace = server->Utils.GetDiskSpaceFreeByPath,
        .schedule = Schedule(),
        .report = [r = reporter](const std::string& text) { (void)r->SendError(text, "GATEWAY-PLUGIN"); },
        .metrics = server->Metrics,
    });
  }

  // The scheduler's two steps over `sideTask` (the check) and
  // `downloadTask` (the download it gives); either empty runs its step on
  // the calling thread, both empty leave the admission to run inline.
  std::function<gw::Error(downloads::Scheduler::Work)> Schedule() {
    if (!sideTask && !downloadTask) return {};
    return [this](downloads::Scheduler::Work work) -> gw::Error {
      auto check = std::make_shared<downloads::Scheduler::Check>(std::move(work.check));
      std::function<void()> step = [this, check] {
        downloads::Scheduler::Job download = (*check)(Context::Background());
        *check = nullptr;
        if (!download) return;
        std::function<void()> run = [download] { download(Context::Background()); };
        if (downloadTask) {
          (void)downloadTask(std::move(run));
        } else {
          run();
        }
      };
      if (!sideTask) {
        step();
        return gw::Error();
      }
      return sideTask(std::move(step));
    };
  }

  // Starts serving on an ephemeral loopback port.
  void Start() {
    if (!server) Build();
    if (!server->PackageAdmission) BuildAdmission();
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    cancelFn = cancel;
    auto listening = std::make_shared<std::promise<uint16_t>>();
    server->Options.OnListening = [listening](uint16_t p) { listening->set_value(p); };
    runner = std::thread([this] {
      server->StartHTTPServer(ctx);
      returned = true;
    });
    auto f = listening->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port = f.get();
  }

  void Cancel() {
    if (cancelFn) cancelFn();
  }

  // Cancels first, since the join waits for StartHTTPServer to return, and then waits up to 30
  // seconds for the server to stop. A test can call it itself: the call from TearDown then finds
  // no thread to join.
  void Stop() {
    Cancel();
    if (runner.joinable()) runner.join();
    if (server) {
      EXPECT_TRUE(server->WaitStopped(std::chrono::seconds(30)));
    }
  }

  // Stores a package file under the download folder with its "Downloaded"
  // record, as a finished download leaves it.
  std::string WriteFile(const std::string& rel, const std::string& data) {
    fs::path p = fs::path(downloadDir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    Record(p.string(), static_cast<int64_t>(data.size()));
    return p.string();
  }
  // The record of a stored package at `location` with `size` bytes.
  void Record(const std::string& location, int64_t size) {
    model::PackageDetails r;
    r.Checksum = "0123456789abcdef0123456789abcdef";
    r.HashAlgorithm = "MD5";
    r.FileLocation = location;
    r.FileSizeInBytes = size;
    r.DownloadPath = downloadDir;
    r.Status = std::string(model::kDownloaded);
    table->Set(r);
  }

  std::unique_ptr<gw::testing::TempDir> tmpDir;
  std::string tmp;  // tmpDir's path
  std::string downloadDir;
  model::Config cfg;
  ServerOptions options{.engine = {.ioThreads = 2, .workerThreads = 4}};
  std::shared_ptr<FakeDownloadManager> dm = std::make_shared<FakeDownloadManager>();
  std::shared_ptr<model::DownloadManagerDal> manager;  // null: dm
  std::shared_ptr<downloads::Registry> inflight;       // made by Build
  // The scheduler's check workers and its download queue; empty: the job runs on
  // the calling thread.
  std::function<gw::Error(std::function<void()>)> sideTask;
  std::function<gw::Error(std::function<void()>)> downloadTask;
  std::shared_ptr<FakeGatewayDb> db = std::make_shared<FakeGatewayDb>();
  std::shared_ptr<gw::testing::FakeCacheDb> table = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<FakeErrorReporter> reporter = std::make_shared<FakeErrorReporter>();
  std::shared_ptr<const checksum::Service> checksumService;
  std::shared_ptr<CaptureWriter> logs = std::make_shared<CaptureWriter>();

  std::mutex mu;  // guards the size-probe and free-space answers
  int64_t size = 1000;
  std::optional<gw::Error> sizeError;
  // 2 to the power of 40, far above the default size of 1000, so free space is ample unless a test
  // lowers it.
  uint64_t freeBytes = 1ull << 40;
  std::optional<gw::Error> freeError;

  // Null until Build runs; Start and Stop test for that.
  std::shared_ptr<HTTPServer> server;
  ContextPtr ctx;
  CancelFunc cancelFn;
  std::thread runner;
  // Atomic because the runner thread sets it while the test thread reads it.
  std::atomic<bool> returned{false};
  uint16_t port = 0;
};

}  // namespace gw::endpoint_http::testing
