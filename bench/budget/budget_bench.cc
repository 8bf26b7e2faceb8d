// Accuracy of the WAN budget: greedy transfers from a loopback package server
// through the outbound client under a cap, the rate in each 10 s window
// measured at the client (bytes handed over) and at the server (bytes its
// sockets took), against the cap.
//
// Usage: gw_budget_bench [windows per case (3)] [case number from 1 (all)]
// Cases: caps of 8, 40 and 200 Mbit/s with 1 and 4 endpoint transfers, and
// 40 Mbit/s with one endpoint and one campaign transfer (the split).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client/client.h"
#include "net/transfer_budget.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both the spacing of the readings and the run time of a case come from this value: three windows
// run for 30 s, so all seven cases take about three and a half minutes.
constexpr auto kWindow = std::chrono::seconds(10);

// Answers every request with an endless body, counting what its sockets took.
class EndlessServer {
 public:
  // The address is zeroed, so the port passed to bind is 0 and the kernel picks a free one.
  // getsockname then reads it back into the same struct, which is why the three calls must run in
  // this order.
  EndlessServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last because AcceptLoop uses listen_ at once.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // stop_ has to be set first, since the loops in Ready end on it. The accept thread is joined
  // before the workers because it is the one that appends to workers_; after that the vector no
  // longer changes.
  ~EndlessServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }
  std::int64_t Sent() const { return sent_.load(); }

 private:
  // Waits in slices of 100 ms so that a change of stop_ is noticed even on a silent socket. A true
  // result can also mean an error or a hang-up, which the caller's next accept4, recv or send then
  // reports.
  bool Ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void AcceptLoop() {
    while (Ready(listen_, POLLIN)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        char buf[4096];
        // One successful recv stands for the whole request; its bytes are not looked at.
        if (Ready(fd, POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) {
          // The length is 2^40 bytes. At 200 Mbit/s, or 25 MB/s, that would take about 12 hours,
          // so the body does not end within a normal run and the client has to stop it.
          const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1099511627776\r\n\r\n";
          (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          const std::string piece(64 * 1024, 'e');
          while (Ready(fd, POLLOUT)) {
            const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            // Once the client has closed its end, send fails here and the worker finishes.
            // MSG_NOSIGNAL makes that an error return instead of a SIGPIPE that would end the
            // process.
            if (n <= 0) break;
            // Counts what the kernel accepted, which runs ahead of what the client has read by
            // whatever sits in the socket buffers.
            sent_ += n;
          }
        }
        ::close(fd);
      });
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  std::thread accept_;
  std::vector<std::thread> workers_;
};

struct Case {
  double mbps;
  int endpoints;
  int campaigns;
};

void Run(const Case& c, int windows) {
  EndlessServer server;
  // One budget is shared by all transfers of the case, so the cap is set against their sum and not
  // against each transfer.
  auto budget = std::make_shared<gw::net::TransferBudget>(gw::net::BudgetLimits{.maxMbps = c.mbps});
  gw::http_client::ClientConfig config;
  config.DialTimeoutSecond = 5;
  config.StallTimeoutSecond = 30;
  auto client = gw::http_client::Basic(config, true);
  const auto end = Clock::now() + kWindow * windows;
  // One counter per transfer. Indexes below c.endpoints belong to endpoint transfers and the rest
  // to campaign transfers; total() and the choice of Class rely on this order.
  std::vector<std::atomic<std::int64_t>> received(static_cast<std::size_t>(c.endpoints + c.campaigns));
  std::vector<std::thread> transfers;
  for (int i = 0; i < c.endpoints + c.campaigns; ++i) {
    transfers.emplace_back([&, i] {
      auto req = gw::http_client::NewRequest("GET", server.URL());
      req->Budget = budget;
      req->Class = i < c.endpoints ? gw::net::TransferClass::kEndpoint : gw::net::TransferClass::kCampaign;
      auto resp = client->Do(*req);
      if (!resp) return;
      (void)resp->Body->WriteTo([&](std::string_view d) {
        received[static_cast<std::size_t>(i)] += static_cast<std::int64_t>(d.size());
        // Returning an error is how the endless body gets stopped: the deadline is checked after
        // each piece handed over, and the piece has been counted by then.
        return Clock::now() < end ? gw::Error() : gw::Error::New("done");
      });
      resp->Body->Close();
    });
  }
  // Sums the half-open range [from, to), so total(0, c.endpoints) leaves the campaign transfers
  // out.
  auto total = [&](int from, int to) {
    std::int64_t sum = 0;
    for (int i = from; i < to; ++i) sum += received[static_cast<std::size_t>(i)].load();
    return sum;
  };
  // Converts Mbit/s to bytes per second: 40 gives 40 * 1e6 / 8 = 5,000,000.
  const double cap = c.mbps * 1e6 / 8;
  std::int64_t lastClient = 0, lastServer = 0, lastEndpoint = 0;
  auto windowStart = Clock::now();
  for (int w = 0; w < windows; ++w) {
    std::this_thread::sleep_until(windowStart + kWindow);
    const auto now = Clock::now();
    // The rate is divided by the measured length of the window, not by the nominal 10 s, so a late
    // wake-up does not inflate it.
    const double secs = std::chrono::duration<double>(now - windowStart).count();
    const std::int64_t client = total(0, c.endpoints + c.campaigns), sent = server.Sent();
    const std::int64_t endpoint = total(0, c.endpoints);
    std::printf("cap %6.1f Mbit/s  %d endpoint + %d campaign  window %d: client %.3f of the cap, server %.3f",
                c.mbps, c.endpoints, c.campaigns, w + 1, (client - lastClient) / secs / cap,
                (sent - lastServer) / secs / cap);
    if (c.campaigns > 0) std::printf(", endpoint share %.3f", double(endpoint - lastEndpoint) / (client - lastClient));
    std::printf("\n");
    std::fflush(stdout);
    // The counters run for the whole case, so the next window needs these readings to form its
    // difference.
    lastClient = client;
    lastServer = sent;
    lastEndpoint = endpoint;
    windowStart = now;
  }
  // The threads use the client, the counters and the server by reference, so they must end before
  // those locals are destroyed.
  for (auto& t : transfers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int windows = argc > 1 ? std::atoi(argv[1]) : 3;
  const Case cases[] = {{8, 1, 0}, {8, 4, 0}, {40, 1, 0}, {40, 4, 0}, {200, 1, 0}, {200, 4, 0}, {40, 1, 1}};
  // 0, the default, runs all cases; 7 runs the last one, the split between one endpoint and one
  // campaign transfer.
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    if (only == 0 || only == i + 1) Run(cases[i], windows);
  }
  return 0;
}
