// Several gateways behind real nginx with the configuration of
// deploy/nginx/gateways.conf: three gateways, one package server, endpoints
// on distinct loopback addresses (127.0.0.2, 127.0.0.3, ...) so that the
// balancer and the gateways see different clients.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace gw::e2e;
using gw::testing::HttpTestServer;

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

constexpr int kPackages = 60;

struct Package {
  std::string name;  // "pkg-7.bin"
  std::string body;
  std::string sha256;
};

class Fleet : public ::testing::Test {
 protected:
  struct Gateway {
    std::string name;  // a, b, c
    fs::path work, download;
    uint16_t port = 0;
    pid_t agent = -1, process = -1;
  };

  void SetUp() override {
    nginx_ = NginxBinary();
    if (nginx_.empty()) {
      GTEST_SKIP() << "nginx is not installed (looked in /usr/sbin, /usr/local/sbin, /usr/bin): the fleet tests "
                      "need it; scripts/install-deps.sh installs Debian's nginx-light";
    }
    root_ = tmp_.Path();
    // nginx's workers drop root; let them reach their own folder.
    ::chmod(root_.c_str(), 0755);
  }

  void TearDown() override {
    End(nginxPid_, SIGTERM);
    for (auto& g : gateways_) {
      End(g.process, SIGKILL);
      End(g.agent, SIGTERM);
    }
    if (HasFailure() && !root_.empty()) {
      std::cerr << "nginx error log:\n" << ReadFile(root_ / "nginx" / "error.log") << "\n";
    }
  }

  // Three gateways trusting the balancer's address (127.0.0.1), and nginx in
  // front of them.
  void StartFleet(int maxConcurrentRequests) {
    for (const char* name : {"a", "b", "c"}) {
      Gateway g;
      g.name = name;
      const fs::path home = root_ / name;
      g.work = home / "work";
      g.download = home / "download";
      fs::create_directories(g.work);
      fs::create_directories(home / "db");
      fs::create_directories(g.download);
      g.port = FreePort();
      std::ofstream(g.work / "cfg.json") << R"({
        "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
        "agentPath": {"data": "/data"},
        "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
        "logLevel": "DEBUG", "downloadPath": ")"
                                         << g.download.string() << R"(",
        "hostname": "127.0.0.1", "port": )"
                                         << g.port << R"(, "downloadRetry": 3, "downloadRetryDelayInSeconds": 1,
        "maxConcurrentRequests": )" << maxConcurrentRequests
                                         << R"(, "oldDownloadsToKeepInDays": "40",
        "maxAllowedSizeInMB": "100", "dBSyncTimeInSeconds": 3600,
        "primaryHeaders": ["url", "checksumType", "checksumValue"],
        "DefaultChecksumAlgo": "SHA256", "trustedProxies": ["127.0.0.1"],
        "deniedUpstreamNetworks": ["::1/128", "169.254.0.0/16"]})";
      g.agent = SpawnAgent(g.work);
      gateways_.push_back(g);
    }
    for (auto& g : gateways_) {
      ASSERT_TRUE(AgentReady(g.work));
      g.process = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, g.work,
                        g.work / "gw-out.txt", g.work / "gw-err.txt");
    }
    for (auto& g : gateways_) {
      ASSERT_TRUE(Eventually([&] { return Get(Direct(g, "/health")).status == 200; })) << g.name;
    }

    // The deployed configuration, with this run's ports and paths.
    const fs::path state = root_ / "nginx";
    fs::create_directories(state);
    nginxPort_ = FreePort();
    std::string conf = ReadFile(GW_NGINX_TEMPLATE);
    ASSERT_FALSE(conf.empty()) << GW_NGINX_TEMPLATE;
    conf = ReplaceAll(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(nginxPort_));
    conf = ReplaceAll(conf, "@STATE@", state.string());
    for (const auto& g : gateways_) {
      std::string upper = g.name;
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      conf = ReplaceAll(conf, "@GATEWAY_" + upper + "@", "127.0.0.1:" + std::to_string(g.port));
      conf = ReplaceAll(conf, "@DOWNLOAD_" + upper + "@", g.download.string());
    }
    ASSERT_FALSE(std::regex_search(conf, std::regex("@[A-Z_]+@"))) << "a placeholder was left:\n" << conf;
    std::ofstream(state / "nginx.conf") << conf;
    nginxPid_ = Spawn({nginx_, "-p", state.string(), "-c", (state / "nginx.conf").string(), "-e",
                       (state / "error.log").string(), "-g", "daemon off;"},
                      state, state / "stdout.txt", state / "stderr.txt");
    ASSERT_TRUE(Eventually([&] { return Get(Balancer("/health")).status == 200; }))
        << ReadFile(state / "stderr.txt") << ReadFile(state / "error.log");
  }

  std::string Balancer(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginxPort_) + path;
  }
  static std::string Direct(const Gateway& g, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(g.port) + path;
  }

  void ServePackages() {
    for (int i = 0; i < kPackages; ++i) {
      Package p;
      p.name = "pkg-" + std::to_string(i) + ".bin";
      for (int line = 0; line < 40 + i; ++line)
        p.body += "package " + std::to_string(i) + " line " + std::to_string(line) + "\n";
      p.sha256 = Sha256Of(p.body, root_ / "scratch");
      packages_.push_back(p);
    }
    for (const auto& p : packages_) {
      upstream_.Handle("/pkg/" + p.name, [body = p.body](const gw::testing::Request&) {
        return gw::testing::Response::Text(200, body);
      });
    }
  }

  std::vector<std::string> PackageHeaders(const Package& p, const std::string& endpoint) const {
    return {"url: " + upstream_.URL("/pkg/" + p.name), "checksumType: SHA256", "checksumValue: " + p.sha256,
            "endpointID: " + endpoint, "hostName: host-" + endpoint};
  }

  // One endpoint, at local address `from`, asks for every package through the
  // balancer (all first, so downloads overlap), then waits for each 302,
  // follows it through the balancer and compares the bytes. Returns what went
  // wrong, empty when nothing did.
  std::vector<std::string> EndpointRun(const std::string& endpoint, const std::string& from, int rotate) {
    std::vector<std::string> problems;
    std::vector<const Package*> order;
    for (int i = 0; i < kPackages; ++i) order.push_back(&packages_[(i + rotate) % kPackages]);
    for (const Package* p : order) {
      const auto r = Get(Balancer("/download/"), PackageHeaders(*p, endpoint), from);
      if (r.status != 404 && r.status != 302)
        problems.push_back(p->name + ": first answer " + std::to_string(r.status));
    }
    for (const Package* p : order) {
      HttpReply redirect;
      if (!Eventually([&] {
            redirect = Get(Balancer("/download/"), PackageHeaders(*p, endpoint), from);
            return redirect.status == 302;
          })) {
        problems.push_back(p->name + ": no redirect, last " + std::to_string(redirect.status) + " " + redirect.body);
        continue;
      }
      const std::string location = HeaderValue(redirect.headers, "Location");
      if (location.rfind("/file/", 0) != 0) {
        problems.push_back(p->name + ": Location " + location);
        continue;
      }
      const auto file = Get(Balancer(location), {"endpointID: " + endpoint}, from);
      if (file.status != 200 || file.body != p->body) {
        problems.push_back(p->name + ": file " + std::to_string(file.status) + ", " + std::to_string(file.body.size()) +
                           " bytes");
      }
    }
    return problems;
  }

  // Several endpoints at once; fails the test with every problem seen.
  void RunEndpoints(int count) {
    std::vector<std::vector<std::string>> problems(count);
    std::vector<std::thread> threads;
    for (int e = 0; e < count; ++e) {
      threads.emplace_back([&, e] {
        problems[e] = EndpointRun("ep-" + std::to_string(e + 1), "127.0.0." + std::to_string(e + 2), e * 17);
      });
    }
    for (auto& t : threads) t.join();
    for (int e = 0; e < count; ++e) {
      for (const auto& p : problems[e]) ADD_FAILURE() << "ep-" << e + 1 << " " << p;
    }
  }

  // Package name -> the gateways whose download folder holds it.
  std::map<std::string, std::vector<std::string>> Holdings() const {
    std::map<std::string, std::vector<std::string>> held;
    for (const auto& g : gateways_) {
      for (const auto& entry : fs::recursive_directory_iterator(g.download)) {
        const std::string file = entry.path().filename().string();
        if (entry.is_regular_file() && file.rfind("pkg-", 0) == 0 && file.ends_with(".bin"))
          held[file].push_back(g.name);
      }
    }
    return held;
  }

  std::string nginx_;
  gw::testing::TempDir tmp_{"fleet"};
  fs::path root_;
  HttpTestServer upstream_;
  std::vector<Gateway> gateways_;
  std::vector<Package> packages_;
  uint16_t nginxPort_ = 0;
  pid_t nginxPid_ = -1;
};

TEST_F(Fleet, EachPackageHasOneHomeAndMovesOnceWhenItsGatewayStops) {
  ServePackages();
  ASSERT_NO_FATAL_FAILURE(StartFleet(1000));
  const auto started = std::chrono::steady_clock::now();

  RunEndpoints(3);
  for (const auto& p : packages_) EXPECT_EQ(Gets(upstream_, "/pkg/" + p.name), 1u) << p.name;
  auto held = Holdings();
  std::map<std::string, int> perGateway;
  for (const auto& [name, where] : held) {
    EXPECT_EQ(where.size(), 1u) << name << " is stored on several gateways";
    perGateway[where.front()]++;
  }
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kPackages));
  // The request log names the endpoint, with the balancer it came through.
  EXPECT_NE(ReadFile(gateways_[0].work / "agent-log.txt").find("address: 127.0.0.2 via 127.0.0.1:"), std::string::npos);
  for (const auto& g : gateways_) {
    // The ring gives each of three gateways about a third; 160 points per
    // gateway keep a share well inside these bounds.
    EXPECT_GE(perGateway[g.name], 6) << g.name;
    EXPECT_LE(perGateway[g.name], 34) << g.name;
  }

  // Gateway b dies. Its packages find a new home on the ring and are fetched
  // there once, however many endpoints ask; the others' stay where they are.
  Gateway& b = gateways_[1];
  End(b.process, SIGKILL);
  std::vector<std::string> fromB;
  for (const auto& [name, where] : held) {
    if (where.front() == "b") fromB.push_back(name);
  }
  RunEndpoints(2);
  const auto after = Holdings();
  for (const auto& p : packages_) {
    const bool moved = std::find(fromB.begin(), fromB.end(), p.name) != fromB.end();
    EXPECT_EQ(Gets(upstream_, "/pkg/" + p.name), moved ? 2u : 1u) << p.name;
    std::vector<std::string> live;
    for (const auto& where : after.at(p.name)) {
      if (where != "b") live.push_back(where);
    }
    EXPECT_EQ(live.size(), 1u) << p.name;
  }
  // The monitoring paths reach each gateway, and the stopped one shows as down.
  EXPECT_EQ(Get(Balancer("/gateways/a/health")).status, 200);
  EXPECT_EQ(Get(Balancer("/gateways/b/health")).status, 502);
  EXPECT_EQ(Get(Balancer("/gateways/c/health")).status, 200);
  std::cerr << "fleet: " << kPackages << " packages, three gateways, one stopped: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

TEST_F(Fleet, EverySignedUrlOfAPackageReachesItsOneHome) {
  ServePackages();
  ASSERT_NO_FATAL_FAILURE(StartFleet(1000));
  // One package, ten endpoints, each with a URL signed for it: the query
  // strings differ, the checksum does not.
  const Package& p = packages_[7];
  constexpr int kEndpoints = 10;
  auto headers = [&](int e) {
    const std::string endpoint = "ep-" + std::to_string(e + 1);
    return std::vector<std::string>{
        "url: " + upstream_.URL("/pkg/" + p.name + "?expires=1767225600&signature=" + std::to_string(e * 7919 + 13) +
                                "&endpoint=" + endpoint),
        "checksumType: SHA256", "checksumValue: " + p.sha256, "endpointID: " + endpoint, "hostName: host-" + endpoint};
  };
  auto from = [](int e) { return "127.0.0." + std::to_string(e + 2); };
  for (int e = 0; e < kEndpoints; ++e) {
    const auto r = Get(Balancer("/download/"), headers(e), from(e));
    EXPECT_TRUE(r.status == 404 || r.status == 302) << e << ": " << r.status << " " << r.body;
  }
  for (int e = 0; e < kEndpoints; ++e) {
    HttpReply redirect;
    ASSERT_TRUE(Eventually([&] {
      redirect = Get(Balancer("/download/"), headers(e), from(e));
      return redirect.status == 302;
    })) << e << ": " << redirect.status << " " << redirect.body;
    const auto file = Get(Balancer(HeaderValue(redirect.headers, "Location")), {"endpointID: ep-" + std::to_string(e + 1)},
                          from(e));
    EXPECT_EQ(file.status, 200) << e;
    EXPECT_TRUE(file.body == p.body) << e;
  }
  EXPECT_EQ(Gets(upstream_, "/pkg/" + p.name), 1u) << "the package was fetched more than once in the fleet";
  const auto held = Holdings();
  ASSERT_EQ(held.count(p.name), 1u);
  EXPECT_EQ(held.at(p.name).size(), 1u) << "the package is stored on several gateways";
}

// 1,000 endpoints fetch one stored package through the balancer at once.
// Every connection from nginx to the gateway has nginx's address: none may be
// refused for being over a per-client cap.
TEST_F(Fleet, AThousandConcurrentFileTransfersThroughTheBalancerAreByteExact) {
  // 1,000 transfers need about 2,000 descriptors here, and nginx's workers
  // (which inherit the limit) as many.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 4096) GTEST_SKIP() << "open-file limit below 4,096";

  Package big;
  big.name = "pkg-big.bin";
  big.body.reserve(256 * 1024);
  for (int i = 0; big.body.size() < 256 * 1024; ++i) big.body += "block " + std::to_string(i) + " of the big package\n";
  big.body.resize(256 * 1024);
  big.sha256 = Sha256Of(big.body, root_ / "scratch");
  upstream_.Handle("/pkg/" + big.name, [body = big.body](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, body);
  });
  ASSERT_NO_FATAL_FAILURE(StartFleet(100000));
  HttpReply redirect;
  ASSERT_TRUE(Eventually([&] {
    redirect = Get(Balancer("/download/"), PackageHeaders(big, "ep-0"), "127.0.0.2");
    return redirect.status == 302;
  })) << redirect.status << " " << redirect.body;
  const std::string url = Balancer(HeaderValue(redirect.headers, "Location"));

  constexpr int kTransfers = 1000;
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    long status = 0;
  };
  std::vector<Transfer> transfers(kTransfers);
  CURLM* multi = curl_multi_init();
  for (int i = 0; i < kTransfers; ++i) {
    Transfer& t = transfers[i];
    t.easy = curl_easy_init();
    t.headers = curl_slist_append(nullptr, ("endpointID: ep-" + std::to_string(i)).c_str());
    t.body.reserve(big.body.size());
    curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    // Fifty endpoint addresses, twenty transfers each.
    const std::string from = "host!127.0.0." + std::to_string(2 + i % 50);
    curl_easy_setopt(t.easy, CURLOPT_INTERFACE, from.c_str());
    curl_multi_add_handle(multi, t.easy);
  }
  const auto start = std::chrono::steady_clock::now();
  int running = 0;
  do {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  } while (running > 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::map<long, int> byStatus;
  int exact = 0;
  for (auto& t : transfers) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    byStatus[t.status]++;
    exact += t.status == 200 && t.body == big.body;
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
  }
  curl_multi_cleanup(multi);
  std::string statuses;
  for (const auto& [status, n] : byStatus) statuses += " " + std::to_string(status) + ":" + std::to_string(n);
  EXPECT_EQ(exact, kTransfers) << "answers by status:" << statuses;
  std::cerr << "fleet: " << kTransfers << " concurrent 256 KiB transfers through nginx in " << took << " s\n";
}

// Requests from `from` (through `url`) until `n` were sent; returns how many
// the rate limiter let through and the seconds the burst took.
std::pair<int, double> Burst(const std::string& url, const std::string& from, int n,
                             const std::vector<std::string>& headers, bool forge) {
  const auto start = std::chrono::steady_clock::now();
  int allowed = 0;
  for (int i = 0; i < n; ++i) {
    auto h = headers;
    if (forge) h.push_back("X-Forwarded-For: 198.51.100." + std::to_string(i + 1));
    const auto r = Get(url, h, from);
    EXPECT_NE(r.status, 0) << "no answer";
    allowed += r.status != 429;
  }
  return {allowed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

TEST_F(Fleet, RateLimitsFollowTheEndpointBehindTheBalancerAndForgedHeadersAreIgnored) {
  // One request per second: a bucket holds one token, refilled each second.
  ASSERT_NO_FATAL_FAILURE(StartFleet(1));
  // The same package header, so every request meets the same gateway.
  const std::vector<std::string> sameGateway = {"url: http://packages.example/one.msi"};
  const int n = 6;
  // Within a burst, one token plus one per second elapsed at most; a forged
  // address would earn a fresh bucket, and a token, for every request.
  auto bound = [](double seconds) { return 1 + static_cast<int>(seconds); };

  const auto [first, firstTook] = Burst(Balancer("/download/"), "127.0.0.2", n, sameGateway, false);
  EXPECT_GE(first, 1);
  EXPECT_LE(first, bound(firstTook));
  // A second endpoint behind the same balancer, on the same gateway, has a
  // bucket of its own.
  EXPECT_NE(Get(Balancer("/download/"), sameGateway, "127.0.0.3").status, 429);

  // An endpoint forging X-Forwarded-For through the balancer: nginx appends
  // the real address, which the gateway takes.
  const auto [forgedThrough, forgedThroughTook] = Burst(Balancer("/download/"), "127.0.0.4", n, sameGateway, true);
  EXPECT_LE(forgedThrough, bound(forgedThroughTook));
  // The same forgery sent straight to a gateway by a peer it does not trust.
  const auto [forgedDirect, forgedDirectTook] =
      Burst(Direct(gateways_[0], "/download/"), "127.0.0.5", n, sameGateway, true);
  EXPECT_LE(forgedDirect, bound(forgedDirectTook));
}

}  // namespace
