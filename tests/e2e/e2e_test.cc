// End-to-end tests: the real gateway binary with the development agent, a
// package server on loopback and a temporary working directory laid out as in
// production (work/, db/ beside it, download/).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_ipc/pipes.h"
#include "e2e/gateway_fixture.h"
#include "e2e/support.h"
#include "testing/http_test_server.h"

namespace {

using namespace gw::e2e;
using gw::testing::HttpTestServer;


TEST_F(GatewayE2E, PackageIsFetchedOnceServedReportedAndKeptAcrossShutdown) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  upstream.Handle("/pkg/tool.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, payload);
  });
  // The expected checksum is computed from the payload in the test, so the gateway's verification
  // is held against an independent value.
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto headers = PackageHeaders(upstream.URL("/pkg/tool.bin"), sum);
  // The first request does two things: it answers 404 at once and starts the download that
  // UntilStored then waits for.
  HttpReply first = Get(base + "/download/", headers);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package is being downloaded\"}\n");

  const std::string location = UntilStored(port, headers);
  ASSERT_FALSE(location.empty()) << AgentLog();
  const std::string stored = (root_ / "download" / "SHA256" / sum / "tool.bin").string();
  // The Location is the prefix "/file" followed directly by the absolute path of the stored file,
  // laid out as checksum type, checksum and file name.
  EXPECT_EQ(location, "/file" + stored);

  HttpReply file = Get(base + location, {"endpointID: ep-1"});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, payload);
  EXPECT_EQ(HeaderValue(file.headers, "Content-Disposition"), "attachment; filename=tool.bin");
  // Repeated requests while the download ran must not have started a second one.
  EXPECT_EQ(Gets(upstream, "/pkg/tool.bin"), 1u);

  // Statistics: the reply's exact head, the package and the endpoint's row.
  const std::string stats = Command("/statistics");
  // regex_match has to cover the whole reply, so an added, missing or reordered header fails. The
  // 4 that opens the third group of X-Request-Id is the version digit of a random UUID, and since
  // the dot matches no line break, the JSON body must be a single line.
  const std::regex head(
      "HTTP/1\\.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
      "Korvane-Plugin-Broker-Path: /broker/statistics\r\nKorvane-Plugin-Persist-Data: true\r\n"
      "X-Request-Id: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\r\n\r\n\\{.*");
  EXPECT_TRUE(std::regex_match(stats, head)) << stats;
  // The opening brace and bracket are part of the search text, so the package must be the first
  // entry of its list.
  EXPECT_NE(stats.find("\"hostedPackages\":[{\"checksum\":\"" + sum), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"clientStats\":[{\"endpointID\":\"ep-1\""), std::string::npos) << stats;
  // The rows were cleared once the report was delivered.
  const std::string again = Command("/statistics");
  // The whole key is expected to be absent when no endpoint has a row, not merely an empty list.
  EXPECT_EQ(again.find("clientStats"), std::string::npos) << again;

  const std::string purge = Command("/purging");
  // The word is the end of a full HTTP reply, hence the comparison of just the last four
  // characters.
  EXPECT_EQ(purge.substr(purge.size() - 4), "DONE");

  // More hand-outs right before the stop: every serve is in the file the
  // stop writes, none waits for a later pass.
  constexpr int kServes = 25;
  for (int i = 0; i < kServes; ++i) ASSERT_EQ(Get(base + "/download/", headers).status, 302);

  // Shutdown: the reply comes first, then the process ends with status 0.
  const std::string stop = Command("/shutdown");
  EXPECT_EQ(stop.substr(stop.size() - 8), "STOP NOW");
  // The database is opened below, so the process must be gone first; its exit status also shows
  // that the stop was orderly.
  EXPECT_EQ(WaitExit(gateway_), 0);
  // The child has been waited for and its pid may be reused, so the fixture must not keep it as a
  // live process.
  gateway_ = -1;
  // Reads the database with a separate tool after the process ended, so the count is what reached
  // the disk: 25 redirects in the loop and 1 from UntilStored make 26. The sqlite3 shell adds the
  // line break.
  EXPECT_EQ(Shell("sqlite3 " + (root_ / "db" / "gateway_db.db").string() +
                  " 'SELECT serve_count FROM package_details' 2>&1"),
            std::to_string(kServes + 1) + "\n");  // and the hand-out that found it stored

  // The package's record survived (the sync interval never came): a new
  // process serves it at once, without fetching it again.
  StartGateway(port);
  HttpReply after = Get(base + "/download/", headers);
  EXPECT_EQ(after.status, 302) << after.body;
  // Still the single GET from before the restart.
  EXPECT_EQ(Gets(upstream, "/pkg/tool.bin"), 1u);
}

TEST_F(GatewayE2E, AnEndpointThatGoesAwayMidTransferOnlyEndsItsOwnConnection) {
  HttpTestServer upstream;
  // 32 MiB is far more than the socket buffers set up here will take, so the gateway still has
  // bytes to send when a reader leaves.
  const std::string payload(32 << 20, 'p');
  upstream.Handle("/pkg/big.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, payload);
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto headers = PackageHeaders(upstream.URL("/pkg/big.bin"), sum);
  const std::string location = UntilStored(port, headers);
  ASSERT_FALSE(location.empty()) << AgentLog();

  // Readers that take the head and a little of the body, then go away while
  // the gateway is still sending.
  for (int i = 0; i < 5; ++i) {
    // A raw socket is used because the test has to decide how much is read and in which way the
    // connection ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The small receive buffer is set before connecting, because the window scale is agreed in the
    // handshake. It makes the gateway's sending stall early.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + location + " HTTP/1.1\r\nHost: x\r\nendpointID: ep-1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[8192];
    // Receiving something proves the reply has begun, so the close below hits a running transfer.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    // Gives the gateway time to fill the buffers and wait for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Rounds 0, 2 and 4 end with a reset and rounds 1 and 3 with an ordinary close. A linger time
    // of zero makes close drop the connection with an RST.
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
  // Lets the gateway run into the closed connections before it is asked for another transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Still up, and a whole transfer is byte-exact.
  HttpReply file = Get(base + location, {"endpointID: ep-2"});
  EXPECT_EQ(file.status, 200) << AgentLog();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two 32 MiB strings.
  EXPECT_TRUE(file.body == payload) << "got " << file.body.size() << " bytes";
}

TEST_F(GatewayE2E, ReloadMovesThePortAndLevelAndABrokenFileKeepsTheOldConfiguration) {
  const uint16_t oldPort = FreePort();
  WriteConfig(oldPort, "INFO");
  StartGateway(oldPort);
  // Establishes that no debug lines exist at the INFO level; without it the later search could
  // succeed on older output.
  EXPECT_EQ(AgentLog().find("DEBUG "), std::string::npos);

  const uint16_t newPort = FreePort();
  WriteConfig(newPort, "DEBUG");
  const std::string reply = Command("/reloadConfig");
  EXPECT_EQ(reply.substr(reply.size() - 8), "RELOADED") << reply;
  // Polled, because the new listener need not be ready at the moment the reload is answered.
  EXPECT_TRUE(Eventually([&] { return Get(Health(newPort)).status == 200; })) << AgentLog();
  // Status 0 stands for no HTTP reply at all, so the old listener must be closed and not merely
  // answer with an error.
  EXPECT_EQ(Get(Health(oldPort)).status, 0) << "the old port still answers";
  EXPECT_TRUE(Eventually([&] { return AgentLog().find(" DEBUG  ") != std::string::npos; }));

  // Opening the stream truncates the file, so the broken text replaces the valid configuration
  // completely.
  std::ofstream(work_ / "cfg.json") << "{ not json";
  const std::string broken = Command("/reloadConfig");
  // rfind with position 0 tests for a prefix: it can match at the start and nowhere else.
  EXPECT_EQ(broken.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << broken;
  EXPECT_NE(broken.find("Korvane-Plugin-Broker-Path: /broker/errors\r\n"), std::string::npos) << broken;
  // The port from the last valid file still answers, so the failed reload left the running
  // services in place.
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
  // Atomic because the server's handler reads it while the test's thread changes it.
  std::atomic<bool> stall{true};
  upstream.Handle("/pkg/slow.bin", [&](const gw::testing::Request&) {
    auto r = gw::testing::Response::Text(200, payload);
    // The transfer hangs after 100 bytes, which keeps the download open until the shutdown
    // arrives.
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
  // Waits until the package server has seen the GET; an earlier shutdown could find the download
  // still queued.
  ASSERT_TRUE(Eventually([&] { return Gets(upstream, "/pkg/slow.bin") == 1; }));

  const std::string stop = Command("/shutdown");
  EXPECT_EQ(stop.substr(stop.size() - 8), "STOP NOW");
  // Exiting with 0 here shows that the stalled transfer neither blocks the stop nor turns it into
  // a failure.
  EXPECT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;

  // The next start resumes the interrupted download by itself; requests in
  // between only see "Downloading".
  stall = false;
  std::this_thread::sleep_for(1100ms);  // the record must be older than the start's second
  StartGateway(port);
  // No download request has been sent since the restart, so the second GET must come from the
  // start itself. The bound is open upwards because the number of attempts is not what is tested.
  EXPECT_TRUE(Eventually([&] { return Gets(upstream, "/pkg/slow.bin") >= 2; })) << AgentLog();
  // Declared outside the lambda so that the last reply is still there for the failure message.
  HttpReply served;
  EXPECT_TRUE(Eventually([&] {
    served = Get(base + "/download/", headers);
    return served.status == 302;
  })) << served.body;
}

// ---- Operators: metrics, ranges, scrub ------------------------------------------

// The value of one sample line of a /metrics text ("name{labels}"), or -1.
double Metric(const std::string& text, const std::string& sample) {
  // The line break in front ties the match to the start of a line, so a sample name that ends
  // another name is not found by mistake; the space behind it demands the complete name.
  const std::string key = "\n" + sample + " ";
  // The text gets a line break in front too, or a sample on its first line would be missed.
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  // The position counts the added line break, which the original text lacks, hence the minus one.
  // For the text "a 5" and the sample "a" the key has 3 characters and is found at 0, so the
  // number is read from index 2.
  return std::stod(text.substr(at + key.size() - 1));
}

// Runs a shell command with `input` on its standard input; its exit status
// and output (both streams).
std::pair<int, std::string> RunWithInput(const std::string& cmd, const std::string& input, const fs::path& scratch) {
  // The temporary stream is closed at the end of the statement, so the command reads a complete
  // file.
  std::ofstream(scratch, std::ios::binary) << input;
  // The path is put in single quotes for the shell, so it must not contain one itself. Both output
  // streams arrive in the pipe.
  FILE* p = ::popen((cmd + " < '" + scratch.string() + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // A pipe that could not be opened is recorded as -1, which WIFEXITED does not take for a normal
  // exit, so the caller gets -1 as well.
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The shell's "command -v" succeeds exactly when the name can be run, which makes the format check
// optional.
bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST_F(GatewayE2E, MetricsCountAScriptedSequenceExactlyAndPassPromtool) {
  HttpTestServer upstream;
  const std::string payload = Payload();
  upstream.Handle("/pkg/tool.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, payload);
  });
  upstream.Handle("/pkg/gone.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(404, "");
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  // The content is never compared with this value, because the server answers 404; it just needs
  // the 64 hex digits of a SHA-256.
  const std::string goneSum(64, 'b');
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto metrics = [&] { return Get(base + "/metrics").body; };
  auto until = [&](const std::string& sample, double want) {
    // Exact comparison is fine for doubles here, since the counts and byte totals are small whole
    // numbers that a double holds exactly. Every poll fetches the metrics afresh.
    return Eventually([&] { return Metric(metrics(), sample) == want; });
  };
  const auto tool = PackageHeaders(upstream.URL("/pkg/tool.bin"), sum);
  const auto gone = PackageHeaders(upstream.URL("/pkg/gone.bin"), goneSum);

  // A miss, the download it starts, three hits, one transfer, a blacklisted package.
  EXPECT_EQ(Get(base + "/download/", tool).status, 404);
  // Waits on the metrics and not on repeated download requests, which would add to the very
  // counters checked below.
  ASSERT_TRUE(until("gateway_downloads_total{outcome=\"stored\"}", 1)) << metrics();
  std::string location;
  for (int i = 0; i < 3; ++i) {
    HttpReply hit = Get(base + "/download/", tool);
    EXPECT_EQ(hit.status, 302);
    location = HeaderValue(hit.headers, "Location");
  }
  EXPECT_EQ(Get(base + location, {"endpointID: ep-1"}).body, payload);
  EXPECT_EQ(Get(base + "/download/", gone).status, 404);
  // The package must be blacklisted before the next request, or that one would be counted under
  // another result.
  ASSERT_TRUE(until("gateway_downloads_total{outcome=\"blacklisted\"}", 1)) << metrics();
  // The sixth and last download request; its 422 comes from the blacklist, without a new attempt.
  EXPECT_EQ(Get(base + "/download/", gone).status, 422);
  // The transfer's bytes are added once it has ended.
  ASSERT_TRUE(until("gateway_served_bytes_total", static_cast<double>(payload.size()))) << metrics();

  const HttpReply reply = Get(base + "/metrics");
  EXPECT_EQ(HeaderValue(reply.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply.body;
  // The expected values follow from the script above. Six download requests split into 3 hits, 2
  // misses and 1 blacklisted, or by code into three 302, two 404 and one 422, and the duration
  // histogram counts the same six. Both byte counters equal one payload, as it was fetched once
  // and served once and the 404 reply of the other package has an empty body. The zero rows matter
  // too: Metric returns -1 for a missing sample, so those series must be present.
  const struct {
    const char* sample;
    double value;
  } want[] = {
      {"gateway_download_requests_total{result=\"hit\"}", 3},
      {"gateway_download_requests_total{result=\"miss\"}", 2},
      {"gateway_download_requests_total{result=\"downloading\"}", 0},
      {"gateway_download_requests_total{result=\"blacklisted\"}", 1},
      {"gateway_download_requests_total{result=\"refused\"}", 0},
      {"gateway_download_requests_total{result=\"invalid\"}", 0},
      {"gateway_requests_total{route=\"download\",code=\"404\"}", 2},
      {"gateway_requests_total{route=\"download\",code=\"302\"}", 3},
      {"gateway_requests_total{route=\"download\",code=\"422\"}", 1},
      {"gateway_requests_total{route=\"file\",code=\"200\"}", 1},
      {"gateway_request_duration_seconds_count{route=\"download\"}", 6},
      {"gateway_request_duration_seconds_count{route=\"file\"}", 1},
      {"gateway_downloads_total{outcome=\"stored\"}", 1},
      {"gateway_downloads_total{outcome=\"checksum_mismatch\"}", 0},
      {"gateway_downloads_total{outcome=\"failed\"}", 3},  // downloadRetry attempts
      {"gateway_downloads_total{outcome=\"blacklisted\"}", 1},
      {"gateway_served_bytes_total", static_cast<double>(payload.size())},
      {"gateway_upstream_bytes_total{source=\"origin\",class=\"endpoint\"}", static_cast<double>(payload.size())},
      {"gateway_downloads_in_flight", 0},
      {"gateway_downloads_queued", 0},
      {"gateway_packages{status=\"Downloaded\"}", 1},
      {"gateway_packages{status=\"Downloading\"}", 0},
      {"gateway_packages{status=\"Blacklisted\"}", 1},
      {"gateway_stored_bytes", static_cast<double>(payload.size())},
      {"gateway_scrub_checked_total", 0},
      {"gateway_scrub_corrupt_total", 0},
  };
  // EXPECT and not ASSERT, so one run reports all samples that differ.
  for (const auto& w : want) EXPECT_EQ(Metric(text, w.sample), w.value) << w.sample << "\n" << text;
  // These values depend on the machine and the moment, so they are checked for plausibility and
  // not for equality.
  EXPECT_GT(Metric(text, "gateway_disk_free_bytes"), 0) << text;
  EXPECT_GT(Metric(text, "process_resident_memory_bytes"), 0) << text;
  EXPECT_GT(Metric(text, "process_open_fds"), 0) << text;
  EXPECT_GE(Metric(text, "process_cpu_seconds_total"), 0) << text;
  // The bound is in seconds since the epoch, so a start time counted from boot would fail.
  EXPECT_GT(Metric(text, "process_start_time_seconds"), 1.7e9) << text;

  if (HavePromtool()) {
    // The text captured above is checked, so the tool sees the same bytes as the comparisons.
    auto [status, out] = RunWithInput("promtool check metrics", text, root_ / "metrics.txt");
    EXPECT_EQ(status, 0) << out;
  } else {
    std::fprintf(stderr, "promtool is not installed (Debian package prometheus): format check skipped\n");
  }

  // Turned off by the configuration: the path is no longer served.
  WriteConfig(port, "INFO", 3600, R"("metricsEnabled": false,)");
  const std::string reloaded = Command("/reloadConfig");
  EXPECT_EQ(reloaded.substr(reloaded.size() - 8), "RELOADED") << reloaded;
  // Polled, since the services may take up the new configuration a little after the reply.
  EXPECT_TRUE(Eventually([&] { return Get(base + "/metrics").status == 501; }));
}

TEST_F(GatewayE2E, CurlResumesAnInterruptedTransferWithARange) {
  HttpTestServer upstream;
  std::string payload;
  // Consecutive numbers make the content differ from place to place, so a range that starts at the
  // wrong offset shows up in the comparison. A single repeated character would hide it. The loop
  // stops at the first length of 16 MiB or more.
  for (int i = 0; payload.size() < (16u << 20); ++i) payload += std::to_string(i) + "\n";
  const auto [port, url] = StartWithStored(upstream, "/pkg/big.bin", payload);
  ASSERT_FALSE(url.empty()) << AgentLog();
  const fs::path out = root_ / "received.bin";
  // Shared start of both curl calls, so they write to the same file under the same endpoint. The
  // quotes keep the shell from expanding the asterisk.
  const std::string curl = "curl -s --noproxy '*' -H 'endpointID: ep-r' -o '" + out.string() + "' ";

  // Cut off after a second at 1 MB/s, then resumed from what arrived.
  const int cut = std::system((curl + "--limit-rate 1M --max-time 1 '" + url + "'").c_str());
  // curl reports the time limit as an error; a zero here would mean the transfer had finished.
  EXPECT_NE(cut, 0);
  const auto partial = static_cast<int64_t>(fs::file_size(out));
  // Something but not everything must have arrived, otherwise the second call would not be a real
  // resume.
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, static_cast<int64_t>(payload.size()));
  // "-C -" makes curl take the size of the existing output file as the offset, request the rest
  // and append it.
  ASSERT_EQ(std::system((curl + "-C - '" + url + "'").c_str()), 0);
  EXPECT_TRUE(ReadFile(out) == payload) << fs::file_size(out) << " bytes";

  // The endpoint's statistics: the whole file the first reply carried, and
  // the rest the range carried.
  const std::string stats = Command("/statistics");
  const auto total = static_cast<int64_t>(payload.size());
  // The first reply counts with the full size although it was cut, and the second with the size
  // minus the part already there: with 16 units in total and 1 received, 16 + 15 = 31. The
  // backslashes in the search text are there because the statistics are JSON text inside a JSON
  // string.
  EXPECT_NE(stats.find("\\\"totalBytesServed\\\":" + std::to_string(2 * total - partial)), std::string::npos)
      << stats;
}

TEST_F(GatewayE2E, TheScrubRemovesAFlippedAndATruncatedPackageAndTheyAreFetchedAgain) {
  HttpTestServer upstream;
  std::map<std::string, std::string> payloads;
  std::map<std::string, std::string> sums;
  // One package for each case: "flip" keeps its length but changes a byte, "cut" loses its end,
  // and "keep" stays untouched as the control.
  for (const std::string name : {"flip", "cut", "keep"}) {
    payloads[name] = std::string(200000, name[0]) + name;
    sums[name] = Sha256Of(payloads[name], root_ / "scratch");
    // The name is copied into the handler because the loop variable is gone when requests come;
    // the maps are shared by reference and outlive the downloads.
    upstream.Handle("/pkg/" + name + ".bin", [&, name](const gw::testing::Request&) {
      return gw::testing::Response::Text(200, payloads[name]);
    });
  }
  const uint16_t port = FreePort();
  // 0.0003 hours are 1.08 seconds, and the high rate limit keeps a pass over three packages of
  // some 200 kB short.
  WriteConfig(port, "INFO", 3600, R"("scrubIntervalInHours": 0.0003, "scrubMaxMBPerSecond": 1000,)");
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto headers = [&](const std::string& name) {
    return PackageHeaders(upstream.URL("/pkg/" + name + ".bin"), sums[name]);
  };
  auto stored = [&](const std::string& name) {
    return root_ / "download" / "SHA256" / sums[name] / (name + ".bin");
  };
  for (const std::string name : {"flip", "cut", "keep"}) {
    // The polling request itself starts the download, and the loop ends with the first redirect.
    ASSERT_TRUE(Eventually([&] { return Get(base + "/download/", headers(name)).status == 302; })) << name;
  }
  {
    // Opened for reading and writing, which keeps the existing content; output mode alone would
    // empty the file.
    std::fstream f(stored("flip"), std::ios::in | std::ios::out | std::ios::binary);
    // Byte 1000 lies within the run of "f" characters, so the exclamation mark is a real change,
    // while the size stays 200004 bytes and only the content gives it away.
    f.seekp(1000);
    f.put('!');
  }
  // Leaves 5000 of the 200003 bytes.
  fs::resize_file(stored("cut"), 5000);

  // A pass runs about every second.
  ASSERT_TRUE(Eventually([&] { return Metric(Get(base + "/metrics").body, "gateway_scrub_corrupt_total") == 2; }))
      << AgentLog();
  // The damaged files must be gone from disk, not merely counted.
  EXPECT_FALSE(fs::exists(stored("flip")));
  EXPECT_FALSE(fs::exists(stored("cut")));
  EXPECT_TRUE(Eventually([&] {
    return AgentLog().find("ScrubCorruptPackage stored package " + stored("flip").string()) != std::string::npos;
  }));

  // The records were reset: the next request downloads them again.
  for (const std::string name : {"flip", "cut"}) {
    // A 404 with the message of a first request shows that the gateway no longer regards the
    // package as stored.
    HttpReply again = Get(base + "/download/", headers(name));
    EXPECT_EQ(again.status, 404) << name;
    EXPECT_EQ(again.body, "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package is being downloaded\"}\n");
    const std::string location = UntilStored(port, headers(name));
    ASSERT_FALSE(location.empty()) << name;
    EXPECT_TRUE(Get(base + location).body == payloads[name]) << name;
    // One GET for the first download and one after the removal.
    EXPECT_EQ(Gets(upstream, "/pkg/" + name + ".bin"), 2u) << name;
  }
  // The untouched package is still served, never fetched again.
  HttpReply keep = Get(base + "/download/", headers("keep"));
  ASSERT_EQ(keep.status, 302);
  EXPECT_TRUE(Get(base + HeaderValue(keep.headers, "Location")).body == payloads["keep"]);
  EXPECT_EQ(Gets(upstream, "/pkg/keep.bin"), 1u);
  // At least one check for each of the three packages; passes go on in the background, so an exact
  // number cannot be expected.
  EXPECT_GE(Metric(Get(base + "/metrics").body, "gateway_scrub_checked_total"), 3);
}

// The networks a download may not reach in the address-policy test: the
// defaults, with 127.0.0.0/8 written as the CIDRs around 127.0.0.2, where the
// one allowed package server listens.
std::string LoopbackBut2() {
  // The /31 covers the addresses ending in 0 and 1 and the /32 the one ending in 3, which leaves
  // the 2 open.
  std::string list = R"(["127.0.0.0/31", "127.0.0.3/32")";
  for (int bits = 30; bits >= 9; --bits) {
    const uint32_t base = (127u << 24) | (1u << (32 - bits));  // the next block after 127.0.0.0/<bits>
    // Writes the four bytes from the highest to the lowest in dotted form, with the quotes and
    // leading comma of a JSON list entry.
    list += ", \"" + std::to_string(base >> 24) + "." + std::to_string((base >> 16) & 255) + "." +
            std::to_string((base >> 8) & 255) + "." + std::to_string(base & 255) + "/" + std::to_string(bits) + "\"";
  }
  return list + R"(, "::1/128", "0.0.0.0/8", "::/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8"])";
}

// Returns a well-formed checksum that differs for each i from 0 to 99, since the last two
// characters are its decimal digits: 17 gives 62 zeros followed by "17". Larger values would leave
// the digits in the tens place.
std::string FakeSum(int i) {
  std::string s(64, '0');
  s[63] = static_cast<char>('0' + i % 10);
  s[62] = static_cast<char>('0' + i / 10);
  return s;
}

TEST_F(GatewayE2E, UpstreamAddressPolicyRefusesEverySpellingOfADeniedAddress) {
  HttpTestServer allowed("127.0.0.2");
  HttpTestServer denied;  // 127.0.0.1
  HttpTestServer denied6("::1");
  const std::string payload = Payload();
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  allowed.Handle("/ok.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, payload);
  });
  // Both denied servers answer everything with 200, so a request that got through would succeed
  // visibly and be recorded.
  denied.HandleAll([](const gw::testing::Request&) { return gw::testing::Response::Text(200, "secret"); });
  denied6.HandleAll([](const gw::testing::Request&) { return gw::testing::Response::Text(200, "secret"); });

  const std::string p = std::to_string(denied.Port());
  // The same loopback address in several notations, beside a link-local one: IPv6, IPv4 mapped
  // into IPv6, the plain 32-bit number (127 × 16,777,216 + 1 = 2,130,706,433), an octal first byte
  // (0177 is 127) and a host name. A check on the text of the URL would miss some of them; the
  // address finally connected to has to be judged.
  std::vector<std::string> refused = {
      "http://127.0.0.1:" + p + "/x",         "http://[::1]:" + std::to_string(denied6.Port()) + "/x",
      "http://[::ffff:127.0.0.1]:" + p + "/x", "http://2130706433:" + p + "/x",
      "http://0177.0.0.1:" + p + "/x",         "http://169.254.169.254:" + p + "/latest/meta-data/",
      "http://localhost:" + p + "/x",
  };
  hostsFile_ = root_ / "hosts";
  std::ofstream(hostsFile_) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 loopback.pkg.test\n";
  // The case with a resolvable name depends on the system. Where it cannot run, it is left out of
  // the list and the path is cleared, so the gateway starts without a hosts file of its own.
  if (CanBindHostsFile(hostsFile_)) {
    refused.push_back("http://loopback.pkg.test:" + p + "/x");
  } else {
    hostsFile_.clear();
    std::cerr << "[  SKIPPED ] the case of a name resolving to loopback: this system allows no private mount "
                 "namespace (unshare -m) for /etc/hosts\n";
  }
  // An allowed package server redirecting to each of them.
  const std::size_t direct = refused.size();
  for (std::size_t i = 0; i < direct; ++i) {
    // A copy for the handler: a reference into the vector would dangle once push_back reallocates
    // it.
    const std::string target = refused[i];
    allowed.Handle("/redirect/" + std::to_string(i), [target](const gw::testing::Request&) {
      return gw::testing::Response::Redirect(302, target);
    });
    refused.push_back(allowed.URL("/redirect/" + std::to_string(i)));
  }

  const uint16_t port = FreePort();
  // The list denies loopback except for the one address the allowed server listens on, so direct
  // requests to that server pass and the redirects it sends are judged by their targets.
  denied_ = LoopbackBut2();
  WriteConfig(port);
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // The index gives every URL a checksum of its own, so no case can be answered from the record
    // of another.
    HttpReply r = Get(base + "/download/", {"url: " + refused[i], "checksumType: SHA256",
                                            "checksumValue: " + FakeSum(static_cast<int>(i)), "endpointID: ep-1",
                                            "hostName: laptop-1", "Metadata: true"});
    EXPECT_EQ(r.status, 403) << refused[i] << " " << r.body;
    EXPECT_NE(r.body.find("\"status\":\"Forbidden\""), std::string::npos) << refused[i] << " " << r.body;
    // The reply must name the setting that caused the refusal, which tells it apart from other 403
    // replies.
    EXPECT_NE(r.body.find("deniedUpstreamNetworks"), std::string::npos) << refused[i] << " " << r.body;
    // Refused at once: nothing stored, nothing blacklisted, the next request is refused the same way.
    EXPECT_EQ(Get(base + "/download/", {"url: " + refused[i], "checksumType: SHA256",
                                        "checksumValue: " + FakeSum(static_cast<int>(i)), "endpointID: ep-1",
                                        "hostName: laptop-1"})
                  .status,
              403)
        << refused[i];
  }

  // A probe that passes and a download redirected to a denied address: the
  // attempts fail like a network error and the package ends blacklisted.
  const std::string sneakySum = FakeSum(90);
  allowed.Handle("/sneaky.bin", [&](const gw::testing::Request& r) {
    // The HEAD is answered normally and the GET redirects to a denied address, so the policy has
    // to be applied again during the download itself.
    if (r.method == "HEAD") return gw::testing::Response::Text(200, "0123456789");
    return gw::testing::Response::Redirect(302, "http://localhost:" + p + "/x");
  });
  const std::vector<std::string> sneaky = {"url: " + allowed.URL("/sneaky.bin"), "checksumType: SHA256",
                                           "checksumValue: " + sneakySum, "endpointID: ep-1", "hostName: laptop-1"};
  // A 404 and not a 403: the probe found nothing to refuse and the package was admitted.
  EXPECT_EQ(Get(base + "/download/", sneaky).status, 404);
  // Takes longer than the other waits, as all attempts have to fail before the package is
  // blacklisted.
  EXPECT_TRUE(Eventually([&] { return Get(base + "/download/", sneaky).status == 422; }, 20s)) << AgentLog();

  // The allowed package server is fetched from.
  const auto ok = PackageHeaders(allowed.URL("/ok.bin"), sum);
  EXPECT_EQ(Get(base + "/download/", ok).status, 404);
  EXPECT_TRUE(Eventually([&] { return Get(base + "/download/", ok).status == 302; })) << AgentLog();
  EXPECT_EQ(Gets(allowed, "/ok.bin"), 1u);

  // Requests and connections are counted separately, because a connection opened and dropped
  // before any request would show in the second count alone. Zero in both means the refusal came
  // before connecting.
  EXPECT_EQ(denied.Requests().size(), 0u);
  EXPECT_EQ(denied6.Requests().size(), 0u);
  EXPECT_EQ(denied.ConnectionCount(), 0);
  EXPECT_EQ(denied6.ConnectionCount(), 0);
}

TEST_F(GatewayE2E, ForwardedHeadersAndSecretsStayWhereTheyBelong) {
  HttpTestServer origin;
  HttpTestServer other;  // another port: another origin
  const std::string payload = Payload();
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  origin.Handle("/pkg/fwd.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Redirect(302, other.URL("/pkg/fwd.bin"));
  });
  other.Handle("/pkg/fwd.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, payload);
  });
  origin.Handle("/pkg/missing.bin", [](const gw::testing::Request&) {
    return gw::testing::Response::Text(404, "no");
  });

  const uint16_t port = FreePort();
  // The DEBUG level makes the logs as detailed as this test can, which gives the search for
  // credentials at the end more to look through.
  WriteConfig(port, "DEBUG");
  StartGateway(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Headers the gateway must keep to itself: its own option, those that concern a single
  // connection, ranges and conditions that would change the reply, and forwarding information.
  // X-Hop is on the list because the Connection header names it, which by the rules of HTTP makes
  // it valid for one hop only.
  const std::vector<std::string> neverForwarded = {
      "forceDownload: false",  "Connection: keep-alive, X-Hop", "X-Hop: 1",          "Keep-Alive: 5",
      "TE: trailers",          "Upgrade: h2c",                  "Range: bytes=0-9",  "If-Match: \"a\"",
      "If-None-Match: \"a\"", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT",
      "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT", "If-Range: \"a\"", "Accept-Encoding: gzip",
      "Expect: 100-continue",  "Forwarded: for=192.0.2.1",      "X-Forwarded-For: 192.0.2.1",
      "X-Forwarded-Host: evil"};
  const std::vector<std::string> safe = {"User-Agent: endpoint-agent/7", "Accept: application/octet-stream",
                                         "Accept-Language: de"};
  const std::vector<std::string> secrets = {"Authorization: Bearer s3cret-auth", "Cookie: session=s3cret-cookie",
                                            "X-Api-Key: s3cret-key"};
  std::vector<std::string> headers = PackageHeaders(origin.URL("/pkg/fwd.bin"), sum);
  // All groups travel in one request, so the result shows how the gateway sorts them and not how
  // it treats one alone.
  for (const auto* list : {&neverForwarded, &safe, &secrets}) headers.insert(headers.end(), list->begin(), list->end());
  headers.push_back("X-Custom: custom-value");

  EXPECT_EQ(Get(base + "/download/", headers).status, 404);
  ASSERT_TRUE(Eventually([&] { return Get(base + "/download/", headers).status == 302; })) << AgentLog();

  std::vector<gw::testing::Request> atOrigin, atOther;
  for (const auto& r : origin.RequestsFor("/pkg/fwd.bin")) {
    // Probes are left out; the checks below concern the download's own request.
    if (r.method == "GET") atOrigin.push_back(r);
  }
  for (const auto& r : other.RequestsFor("/pkg/fwd.bin")) {
    if (r.method == "GET") atOther.push_back(r);
  }
  // The indexing with [0] below needs these to be ASSERTs, and a single GET at each server shows
  // that the redirect was followed once.
  ASSERT_EQ(atOrigin.size(), 1u);
  ASSERT_EQ(atOther.size(), 1u);
  for (const auto& line : neverForwarded) {
    // The list holds whole header lines, so the name is the part before the colon.
    const std::string name = line.substr(0, line.find(':'));
    // The client's own connection management, and the identity encoding it asks for.
    if (name == "Connection" || name == "Keep-Alive" || name == "Accept-Encoding") continue;
    EXPECT_FALSE(atOrigin[0].HasHeader(name)) << name;
  }
  // The headers that describe the package and the endpoint to the gateway are checked at both
  // servers, together with X-Hop.
  for (const char* own : {"url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload", "X-Hop"}) {
    EXPECT_FALSE(atOrigin[0].HasHeader(own)) << own;
    EXPECT_FALSE(atOther[0].HasHeader(own)) << own;
  }
  // The endpoint asked for gzip, but the stored bytes must match the checksum, so the gateway asks
  // for the unencoded content.
  EXPECT_EQ(atOrigin[0].Header("Accept-Encoding").value_or(""), "identity");
  EXPECT_EQ(atOrigin[0].Header("X-Custom").value_or(""), "custom-value");
  // The origin named in the URL does receive the credentials, since the download may depend on
  // them; the point is that the redirect target does not.
  EXPECT_EQ(atOrigin[0].Header("Authorization").value_or(""), "Bearer s3cret-auth");
  EXPECT_EQ(atOrigin[0].Header("Cookie").value_or(""), "session=s3cret-cookie");
  EXPECT_EQ(atOrigin[0].Header("X-Api-Key").value_or(""), "s3cret-key");
  // After the change of origin only the three safe headers of the endpoint remain.
  for (const auto& h : atOther[0].headers) {
    // Header names are case-insensitive, so they are brought to one spelling before the
    // comparison.
    const std::string name = gw::http::CanonicalHeaderKey(h.first);
    // A list of permitted names instead of forbidden ones, so a header nobody thought of fails
    // too. Host and Accept-Encoding belong to the gateway's own request.
    EXPECT_TRUE(name == "User-Agent" || name == "Accept" || name == "Accept-Language" || name == "Host" ||
                name == "Accept-Encoding")
        << name << ": " << h.second;
  }
  EXPECT_EQ(atOther[0].Header("Accept-Language").value_or(""), "de");
  EXPECT_EQ(atOther[0].Header("User-Agent").value_or(""), "endpoint-agent/7");

  // A failing download whose URL carries credentials (a password with
  // separators in it, a signature in the query), for error lines and the
  // blacklisted record of the statistics reply.
  std::string withUser = origin.URL("/pkg/missing.bin") + "?X-Amz-Signature=s3cret-sig&id=1";
  // Inserted right behind the seven characters of the scheme, where user and password belong. The
  // semicolon, the comma and the further text up to the @ test that the whole password is removed
  // and not just its first part.
  withUser.insert(std::string("http://").size(), "user:s3cret-pw;a,b@");
  std::vector<std::string> failing = PackageHeaders(withUser, FakeSum(7));
  // The credential headers are sent with the failing request too, so its error lines could contain
  // them as well.
  failing.insert(failing.end(), secrets.begin(), secrets.end());
  EXPECT_EQ(Get(base + "/download/", failing).status, 404);
  // Waits for the blacklisting, after which the failed attempts have been logged and the record
  // exists for the statistics.
  EXPECT_TRUE(Eventually([&] { return Get(base + "/download/", failing).status == 422; }, 20s)) << AgentLog();
  // Redaction must apply to what is written down, not to the request: the server still gets the
  // real value.
  EXPECT_EQ(origin.RequestsFor("/pkg/missing.bin").back().Header("X-Api-Key").value_or(""), "s3cret-key");

  const std::string stats = Command("/statistics");
  EXPECT_NE(stats.find("hostedPackages"), std::string::npos) << stats;
  // Finding the replacement text proves that the URL was reported; otherwise the searches below
  // could pass just because nothing was written.
  EXPECT_NE(stats.find("[redacted]"), std::string::npos) << stats;
  // The process's log files lie beside the binary.
  std::string logs;
  for (const auto& e : fs::directory_iterator(fs::path(GW_PLUGIN_BINARY).parent_path())) {
    // The extension filter skips the binary and whatever else lies in the folder.
    if (e.is_regular_file() && e.path().extension() == ".log") logs += ReadFile(e.path());
  }
  const std::string agentLog = AgentLog();
  const std::string reports = ReadFile(work_ / "reports.txt");
  EXPECT_NE(agentLog.find("[redacted]"), std::string::npos);
  // The five values stand for the places a credential can sit: three headers, the password in the
  // URL and the signature in its query. Each is searched for in the agent's log, the process's log
  // files, the reports and the statistics reply.
  for (const char* secret : {"s3cret-auth", "s3cret-cookie", "s3cret-key", "s3cret-pw", "s3cret-sig"}) {
    EXPECT_EQ(agentLog.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(reports.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stats.find(secret), std::string::npos) << secret;
  }
}

// The endpoint's byte total in a statistics reply; -1 when it has no row.
int64_t ReportedBytes(const std::string& reply, const std::string& endpoint) {
  std::smatch m;
  // The statistics field is JSON text inside a JSON string, so its quotes come with a backslash,
  // which the expression has to escape once more. The endpoint goes in as part of the pattern and
  // must not contain special characters. The captured digits are the byte total.
  const std::regex row("\"endpointID\":\"" + endpoint + "\",\"statistics\":\"\\{\\\\\"totalBytesServed\\\\\":(\\d+)");
  // The -1 keeps an endpoint without a row apart from one whose total is 0.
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
  const auto [port, file] = StartWithStored(upstream, "/pkg/tool.bin", payload);
  ASSERT_FALSE(file.empty()) << AgentLog();
  // Returns whether the transfer ended with 200, so that callers can assert on it or add it up.
  auto serve = [&](const std::string& endpoint) { return Get(file, {"endpointID: " + endpoint}).status == 200; };

  // Before the first report: ep-1 asked (no bytes) and got three files, ep-2
  // got 40 files over 8 connections at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve("ep-1"));
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread makes five transfers under the same endpoint name, so the updates of one row
    // compete with each other. 8 × 5 gives 40.
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) served += serve("ep-2");
    });
  }
  // Joined before the report is requested, so that every transfer has ended on the client's side.
  for (auto& c : clients) c.join();
  // Confirms the 40 successes first, so a wrong total below points to the counting and not to a
  // failed transfer.
  ASSERT_EQ(served.load(), 40);
  const std::string first = Command("/statistics");
  EXPECT_EQ(ReportedBytes(first, "ep-1"), 3 * size) << first;
  EXPECT_EQ(ReportedBytes(first, "ep-2"), 40 * size) << first;

  // After it: only what came since.
  ASSERT_TRUE(serve("ep-1"));
  const std::string second = Command("/statistics");
  // One payload and not four: the three from the first report must not come back.
  EXPECT_EQ(ReportedBytes(second, "ep-1"), size) << second;
  // An endpoint without new transfers has no row at all.
  EXPECT_EQ(ReportedBytes(second, "ep-2"), -1) << second;

  // A crash: what was counted more than a second before it survives; what
  // came just before it may be lost, but is never counted twice.
  ASSERT_TRUE(serve("ep-1"));
  // Well over the one second a crash may cost, so this transfer has to survive.
  std::this_thread::sleep_for(2500ms);
  // Directly followed by the kill, so this count may or may not have been saved.
  ASSERT_TRUE(serve("ep-3"));
  End(gateway_, SIGKILL);
  StartGateway(port);
  const std::string third = Command("/statistics");
  // A total of twice the size would mean that the transfer already reported had been restored from
  // the disk.
  EXPECT_EQ(ReportedBytes(third, "ep-1"), size) << third;
  const int64_t lastSecond = ReportedBytes(third, "ep-3");
  // Both outcomes are allowed, none or exactly one payload; a partial or doubled total is not.
  EXPECT_TRUE(lastSecond == -1 || lastSecond == size) << third;
  EXPECT_EQ(ReportedBytes(third, "ep-2"), -1) << third;
}

}  // namespace
