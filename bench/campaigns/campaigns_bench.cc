// gw_campaigns_bench [packages] [KiB per package]
//
// 1. A campaign of N packages (default 100 of 1024 KiB) sent to one gateway
//    with no endpoint asking: the time from the manifest to "ready": true.
// 2. That gateway as the head office of two branch gateways (parentGateways
//    names it); endpoints ask both branches for every package: the time until
//    both served all, and the GETs the package server saw (N is one per package).
// Real processes on loopback; the package server listens on 127.0.0.2.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "agent_ipc/pipes.h"
#include "e2e/support.h"
#include "testing/temp_dir.h"

namespace gw::e2e {
namespace {

using gw::testing::HttpTestServer;
using gw::testing::Request;
using gw::testing::Response;
using Clock = std::chrono::steady_clock;

// One gateway process with the agent process it works with. The struct does not stop them: Main
// ends both processes at the end.
struct Node {
  fs::path root, work;
  uint16_t port = 0;
  pid_t agent = -1, gateway = -1;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Both parents and denied are pasted into the configuration unquoted, so they must be valid JSON
// arrays; "[]" stands for no parents.
Node Start(const fs::path& root, const std::string& parents, const std::string& denied) {
  Node n;
  n.root = root;
  n.work = root / "work";
  fs::create_directories(n.work);
  fs::create_directories(root / "db");
  fs::create_directories(root / "download");
  // The port is chosen before the configuration is written because the gateway learns it from
  // there.
  n.port = FreePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any process is started in the directory.
  std::ofstream(n.work / "cfg.json") << R"({
    "pluginPath": {"shutdown": "/shutdown"}, "agentPath": {"data": "/data"},
    "brokerPath": {"brokerErrorsPath": "/e", "brokerStatisticsPath": "/s"},
    "logLevel": "ERROR", "downloadPath": ")" << (root / "download").string() << R"(",
    "hostname": "127.0.0.1", "port": )" << n.port << R"(, "downloadRetry": 2, "downloadRetryDelayInSeconds": 1,
    "maxConcurrentRequests": 1000, "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "1000",
    "dBSyncTimeInSeconds": 3600, "primaryHeaders": ["url", "checksumType", "checksumValue"],
    "DefaultChecksumAlgo": "SHA256", "deniedUpstreamNetworks": )" << denied << R"(,
    "parentGateways": )" << parents << "}";
  // The agent is started and waited for before the gateway, which gets the names of the sockets in
  // the same working directory on its command line.
  n.agent = SpawnAgent(n.work);
  AgentReady(n.work);
  n.gateway = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, n.work,
                    n.work / "gw-out.txt", n.work / "gw-err.txt");
  Eventually([&] { return Get(n.Base() + "/health").status == 200; });
  return n;
}

// Sends one POST over the gateway's command socket and returns the raw reply, head included. A
// failed dial or write gives an empty string, which the polling caller treats as "not ready yet".
std::string Command(const Node& n, const std::string& path, const std::string& body) {
  auto conn = gw::agent_ipc::DialPipe((n.work / "cmd.sock").string(), 5s);
  if (!conn) return "";
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  if (!(*conn)->Write(req).ok()) return "";
  (*conn)->SetReadDeadline(Clock::now() + 30s);
  std::string reply;
  char buf[65536];
  // Reads until the other side closes, an error occurs or the 30 s deadline passes, and keeps
  // whatever arrived until then.
  for (;;) {
    auto r = (*conn)->Read(std::span<char>(buf, sizeof(buf)));
    if (!r || *r == 0) break;
    reply.append(buf, *r);
  }
  return reply;
}

int Main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1024;
  gw::testing::TempDir tmp("campaigns-bench");
  HttpTestServer origin("127.0.0.2");
  std::vector<std::pair<std::string, std::string>> packages;  // path, sum
  nlohmann::json manifest;
  manifest["campaign"] = "bench";
  manifest["packages"] = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    // The fill letter repeats after 26 packages, so the index is appended to keep the contents,
    // and with them the checksums, distinct: packages 0 and 26 are both filled with 'a' but end in
    // "0" and "26".
    std::string payload(kib * 1024, static_cast<char>('a' + i % 26));
    payload += std::to_string(i);
    const std::string path = "/p" + std::to_string(i) + ".bin";
    const std::string sum = Sha256Of(payload, tmp.Path() / "scratch");
    // The handler copies the payload because the local string is gone after this round of the
    // loop.
    origin.Handle(path, [payload](const Request&) { return Response::Text(200, payload); });
    packages.emplace_back(path, sum);
    manifest["packages"].push_back({{"url", origin.URL(path)}, {"checksumType", "SHA256"}, {"checksumValue", sum}});
  }

  Node head = Start(tmp.Path() / "head", "[]", R"(["::1/128"])");
  const auto t0 = Clock::now();
  // Posting the full manifest starts the campaign. The later posts to the same path carry just the
  // campaign's name and read its state.
  Command(head, "/prefetch", manifest.dump());
  const bool ready = Eventually(
      [&] {
        const std::string raw = Command(head, "/prefetch", R"({"campaign": "bench"})");
        auto at = raw.find("\r\n\r\n");
        if (at == std::string::npos) return false;
        // Parsing runs with exceptions off, so a broken body becomes a value that is not an
        // object; the check below turns that into another try.
        auto j = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
        return j.is_object() && j.value("ready", false);
      },
      600s);
  const double toReady = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("campaign of %d packages of %zu KiB to ready: %.2f s (%s), origin GETs %zu\n", count, kib, toReady,
              ready ? "ready" : "NOT READY", origin.Requests().size());

  const std::string parents = "[\"" + head.Base() + "\"]";
  Node branch1 = Start(tmp.Path() / "b1", parents, R"(["127.0.0.1/32", "::1/128"])");
  Node branch2 = Start(tmp.Path() / "b2", parents, R"(["127.0.0.1/32", "::1/128"])");
  // The clock starts once both branches have been started and waited for, so their start-up is not
  // part of the figure.
  const auto t1 = Clock::now();
  std::size_t served = 0;
  std::vector<std::thread> askers;
  std::mutex mu;
  for (const Node* branch : {&branch1, &branch2}) {
    for (int w = 0; w < 8; ++w) {
      // branch and w are copied because the loops move on while the threads run; the rest is
      // shared by reference until the join.
      askers.emplace_back([&, branch, w] {
        // Each asker takes every eighth package from its own offset. With 100 packages asker 3
        // takes 3, 11, 19 and so on up to 99, so the eight cover the list once per branch.
        for (std::size_t i = static_cast<std::size_t>(w); i < packages.size(); i += 8) {
          const auto& [path, sum] = packages[i];
          const std::vector<std::string> h = {"url: " + origin.URL(path), "checksumType: SHA256",
                                              "checksumValue: " + sum, "endpointID: bench", "hostName: bench"};
          std::string location;
          Eventually(
              [&] {
                HttpReply r = Get(branch->Base() + "/download/", h);
                // Anything but a redirect leaves location empty, and the same question is asked
                // again for up to 600 s.
                if (r.status == 302) location = HeaderValue(r.headers, "Location");
                return !location.empty();
              },
              600s);
          if (!location.empty() && Get(branch->Base() + location).status == 200) {
            // mu guards served, which all 16 askers raise.
            std::lock_guard<std::mutex> lock(mu);
            ++served;
          }
        }
      });
    }
  }
  for (auto& t : askers) t.join();
  const double branches = std::chrono::duration<double>(Clock::now() - t1).count();
  // Counts the GETs of the package paths alone, summed over the prefetch and both branches, since
  // the package server lives through the whole run.
  std::size_t gets = 0;
  for (const auto& [path, sum] : packages) gets += Gets(origin, path);
  std::printf("two branches of the head office served %zu of %zu: %.2f s; origin GETs across the three gateways: %zu "
              "(packages: %zu)\n",
              served, 2 * packages.size(), branches, gets, packages.size());
  for (Node* n : {&head, &branch1, &branch2}) {
    End(n->gateway, SIGKILL);
    End(n->agent, SIGTERM);
  }
  // The exit status is 0 if the campaign got ready and the package server saw exactly as many GETs
  // as there are packages: 101 GETs for 100 packages give 1.
  return ready && gets == packages.size() ? 0 : 1;
}

}  // namespace
}  // namespace gw::e2e

int main(int argc, char** argv) { return gw::e2e::Main(argc, argv); }
