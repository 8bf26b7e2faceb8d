// Package transfers paced by a WAN budget, measured at a real loopback
// package server. The assertions bound rates from above (the budget's
// promise) and only loosely from below, so that a busy machine cannot fail
// them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client/client.h"
#include "net/transfer_budget.h"

namespace gw::http_client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBytesPerMbit = 1e6 / 8;
constexpr std::size_t kMiB = 1024 * 1024;
// Allowance over the cap for the socket buffers that fill before pacing
// shows at the server.
constexpr double kOverCap = 1.05;

// A package server on 127.0.0.1 that answers GET /<n>/<name> with n MiB and
// tells when each body began and ended leaving it. Its send buffer is small
// and fixed, so that what it has sent is what the client took (less a little
// in flight) rather than what the kernel would buffer on its behalf.
class PackageServer {
 public:
  struct Sent {
    Clock::time_point first, last;
    std::size_t bytes = 0;
    double Mbps() const { return bytes / std::chrono::duration<double>(last - first).count() / kBytesPerMbit; }
  };

  PackageServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~PackageServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Sent SentFor(const std::string& path) {
    std::lock_guard lock(mu_);
    return sent_[path];
  }

 private:
  // Waits for `events` on `fd` in slices, giving up when the server stops.
  bool Ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      if (!Ready(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void AcceptLoop() {
    while (Ready(listen_, POLLIN)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    const int sndbuf = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!Ready(fd, POLLIN)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /<n>/<name> HTTP/1.1"
    const std::size_t from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find(' ', from) - from);
    const std::size_t size = std::stoul(path.substr(1)) * kMiB;
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n")) {
      return;
    }
    const std::string piece(64 * 1024, 'p');
    Sent s;
    s.first = Clock::now();
    for (std::size_t sent = 0; sent < size; sent += piece.size()) {
      if (!SendAll(fd, piece)) return;
    }
    s.last = Clock::now();
    s.bytes = size;
    std::lock_guard lock(mu_);
    sent_[path] = s;
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> workers_;  // touched by the accept thread, joined after it
  std::mutex mu_;
  std::map<std::string, Sent> sent_;
};

class Budgeted : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }

  // GETs `url` on the budget in `cls`; `onBytes` sees the running total.
  gw::Result<int64_t> Fetch(const std::string& url, net::TransferClass cls,
                            const std::function<void(int64_t)>& onBytes = nullptr) {
    auto req = NewRequest("GET", url);
    if (!req) return std::unexpected(req.error());
    req->Budget = budget_;
    req->Class = cls;
    auto resp = client_->Do(*req);
    if (!resp) return std::unexpected(resp.error());
    int64_t total = 0;
    auto n = resp->Body->WriteTo([&](std::string_view d) {
      total += static_cast<int64_t>(d.size());
      if (onBytes) onBytes(total);
      return gw::Error();
    });
    resp->Body->Close();
    return n;
  }

  ClientConfig Config(int64_t stallSeconds) {
    ClientConfig c;
    c.DialTimeoutSecond = 5;
    c.StallTimeoutSecond = stallSeconds;
    return c;
  }

  PackageServer server_;
  std::shared_ptr<net::TransferBudget> budget_ = std::make_shared<net::TransferBudget>(net::BudgetLimits{.maxMbps = 40});
  std::shared_ptr<Client> client_ = Basic(Config(5), false);
};

TEST_F(Budgeted, OneTransferKeepsToTheCap) {
  auto n = Fetch(server_.URL("/20/a"), net::TransferClass::kEndpoint);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, static_cast<int64_t>(20 * kMiB));
  const auto sent = server_.SentFor("/20/a");
  std::printf("cap 40 Mbit/s, 20 MiB: %.2f Mbit/s at the server over %.2f s\n", sent.Mbps(),
              std::chrono::duration<double>(sent.last - sent.first).count());
  EXPECT_LE(sent.Mbps(), 40 * kOverCap);
  EXPECT_GE(sent.Mbps(), 40 / 4.0);
}

TEST_F(Budgeted, ConcurrentTransfersShareTheCap) {
  budget_->SetLimits(net::BudgetLimits{.maxMbps = 80});
  auto a = std::async(std::launch::async, [&] { return Fetch(server_.URL("/8/a"), net::TransferClass::kEndpoint); });
  auto b = std::async(std::launch::async, [&] { return Fetch(server_.URL("/8/b"), net::TransferClass::kEndpoint); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  const auto sa = server_.SentFor("/8/a");
  const auto sb = server_.SentFor("/8/b");
  // Both together over the stretch from the first start to the last end.
  const auto first = std::min(sa.first, sb.first);
  const auto last = std::max(sa.last, sb.last);
  const double mbps =
      (sa.bytes + sb.bytes) / std::chrono::duration<double>(last - first).count() / kBytesPerMbit;
  std::printf("cap 80 Mbit/s, two of 8 MiB: %.2f and %.2f Mbit/s, %.2f Mbit/s together\n", sa.Mbps(), sb.Mbps(), mbps);
  EXPECT_LE(mbps, 80 * kOverCap);
  EXPECT_GE(mbps, 80 / 4.0);
}

TEST_F(Budgeted, ALowerCapTakesEffectInFlight) {
  budget_->SetLimits(net::BudgetLimits{.maxMbps = 200});
  Clock::time_point changed{};
  int64_t atChange = 0;
  auto n = Fetch(server_.URL("/4/a"), net::TransferClass::kEndpoint, [&](int64_t total) {
    if (atChange == 0 && total >= static_cast<int64_t>(kMiB)) {
      budget_->SetLimits(net::BudgetLimits{.maxMbps = 16});  // as a reload does
      changed = Clock::now();
      atChange = total;
    }
  });
  ASSERT_TRUE(n) << n.error().Text();
  const double after = (*n - atChange) / std::chrono::duration<double>(Clock::now() - changed).count() / kBytesPerMbit;
  std::printf("cap 200 then 16 Mbit/s: %.2f Mbit/s after the change\n", after);
  EXPECT_LE(after, 16 * kOverCap);
  EXPECT_GE(after, 16 / 4.0);
}

TEST_F(Budgeted, ASinkErrorOnAPieceTheBudgetHeldBackEndsTheTransfer) {
  budget_->SetLimits(net::BudgetLimits{.maxMbps = 8});
  const gw::Error full = gw::Error::New("disk full");
  auto req = NewRequest("GET", server_.URL("/2/a"));
  ASSERT_TRUE(req);
  req->Budget = budget_;
  auto resp = client_->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Text();
  int64_t total = 0;
  int callsAfterFailure = -1;
  auto n = resp->Body->WriteTo([&](std::string_view d) {
    total += static_cast<int64_t>(d.size());
    if (total <= 256 * 1024) return gw::Error();
    ++callsAfterFailure;
    return full;
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), full) << n.error().Text();
  EXPECT_EQ(callsAfterFailure, 0);
}

TEST_F(Budgeted, EndpointTransfersGoFirstAndAHeldTransferIsNotStalled) {
  // With a stall limit of 1 s, the campaign transfer is held back for longer
  // than that while the endpoint transfer takes the whole budget.
  client_ = Basic(Config(1), false);
  budget_->SetLimits(net::BudgetLimits{.maxMbps = 8});
  std::atomic<bool> endpointStarted{false};
  Clock::time_point endpointDone, campaignDone;
  auto endpoint = std::async(std::launch::async, [&] {
    auto r = Fetch(server_.URL("/2/a"), net::TransferClass::kEndpoint, [&](int64_t) { endpointStarted = true; });
    endpointDone = Clock::now();
    return r;
  });
  while (!endpointStarted) std::this_thread::yield();
  auto campaign = Fetch(server_.URL("/1/b"), net::TransferClass::kCampaign);
  campaignDone = Clock::now();
  auto e = endpoint.get();
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(campaign) << campaign.error().Text();
  EXPECT_EQ(*campaign, static_cast<int64_t>(kMiB));
  EXPECT_LT(endpointDone, campaignDone);
}

}  // namespace
}  // namespace gw::http_client
