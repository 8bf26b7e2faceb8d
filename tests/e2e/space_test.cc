// Disk space and package identity through the real binary: our own disk is
// never a package's fault, room is made by least recent use, a slow or lying
// package server does not fail another download, a failure belongs to the URL
// that failed, and many URLs of one file make one download whose every 302
// leads to the bytes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "e2e/gateway_fixture.h"

namespace gw::e2e {
namespace {

using TResponse = gw::testing::Response;
using TRequest = gw::testing::Request;

class SpaceE2E : public GatewayE2E {
 protected:
  // Whether this host lets us make a mount namespace and mount a tmpfs.
  static bool CanMount() {
    return Shell("unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs /mnt && echo ok' 2>/dev/null") == "ok\n";
  }

  // Starts the gateway in a mount namespace of its own with the download
  // folder on a tmpfs of `megabytes`.
  void StartOnVolume(uint16_t port, int megabytes) {
    const std::string script = "mount --make-rprivate / && mount -t tmpfs -o size=" + std::to_string(megabytes) +
                               "m tmpfs '" + (root_ / "download").string() + "' && exec '" +
                               std::string(GW_PLUGIN_BINARY) + "' cfg.json gw.log cmd.sock errors.sock logger.sock";
    gateway_ = Spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, work_, work_ / "gw-out.txt",
                     work_ / "gw-err.txt");
    ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; })) << ReadFile(work_ / "gw-err.txt");
  }

  std::vector<std::string> Headers(const std::string& url, const std::string& sum, const std::string& endpoint) {
    return {"url: " + url, "checksumType: SHA256", "checksumValue: " + sum, "endpointID: " + endpoint,
            "hostName: laptop-1"};
  }

  std::string Reports() { return ReadFile(work_ / "reports.txt"); }
};

// The default floor (1024 MB) on a 24 MiB volume: the package is refused
// with "NotEnoughDiscSpace" and one report, never blacklisted, and fetched
// once there is room (a floor that fits the volume).
TEST_F(SpaceE2E, OurDiskIsNeverThePackagesFault) {
  if (!CanMount()) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
  const std::string payload = PayloadFor("small-volume", 2 << 20);
  HttpTestServer upstream;
  upstream.Handle("/f/pkg.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  const auto headers = Headers(upstream.URL("/f/pkg.bin"), Sha256Of(payload, root_ / "scratch"), "ep-1");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartOnVolume(port, 24);

  HttpReply first = Get(Base(port) + "/download/", headers);
  EXPECT_EQ(first.status, 500) << first.body;
  EXPECT_NE(first.body.find("\"NotEnoughDiscSpace\""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("gateway does not have enough space to fetch package"), std::string::npos) << first.body;
  const std::string report = "\"errorTrace\":\"NotEnoughDiscSpace : ";
  ASSERT_TRUE(Eventually([&] { return Count(Reports(), report) >= 1; })) << Reports();
  EXPECT_EQ(Count(Reports(), report), 1u) << Reports();
  EXPECT_EQ(Gets(upstream, "/f/pkg.bin"), 0u);
  // Asked again: still our disk, never a blacklisting.
  HttpReply again = Get(Base(port) + "/download/", headers);
  EXPECT_EQ(again.status, 500) << again.body;

  // Room: a floor the volume can keep.
  WriteConfig(port, "INFO", 3600, R"("minFreeDiskSpaceInMB": 4,)");
  const std::string reloaded = Command("/reloadConfig");
  ASSERT_NE(reloaded.find("RELOADED"), std::string::npos) << reloaded;
  ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; }));
  std::string location;
  std::vector<int> statuses;
  ASSERT_TRUE(Eventually([&] {
    HttpReply r = Get(Base(port) + "/download/", headers);
    statuses.push_back(r.status);
    if (r.status == 302) location = HeaderValue(r.headers, "Location");
    return !location.empty();
  })) << AgentLog();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 422), 0);
  HttpReply file = Get(Base(port) + location);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == payload);
  EXPECT_EQ(Gets(upstream, "/f/pkg.bin"), 1u);
}

// A full folder (the size limit) makes room for a new package by removing
// the least recently used one; the recently served package stays and is
// served on.
TEST_F(SpaceE2E, AFullFolderMakesRoomByLeastRecentUse) {
  const std::string a = PayloadFor("a", 1100 * 1024), b = PayloadFor("b", 1100 * 1024),
                    c = PayloadFor("c", 1100 * 1024);
  HttpTestServer upstream;
  upstream.Handle("/f/a.bin", [&](const TRequest&) { return TResponse::Text(200, a); });
  upstream.Handle("/f/b.bin", [&](const TRequest&) { return TResponse::Text(200, b); });
  upstream.Handle("/f/c.bin", [&](const TRequest&) { return TResponse::Text(200, c); });
  const auto ha = Headers(upstream.URL("/f/a.bin"), Sha256Of(a, root_ / "scratch"), "ep-1");
  const auto hb = Headers(upstream.URL("/f/b.bin"), Sha256Of(b, root_ / "scratch"), "ep-1");
  const auto hc = Headers(upstream.URL("/f/c.bin"), Sha256Of(c, root_ / "scratch"), "ep-1");
  maxAllowedMB_ = "2";  // a and b fit (2.1 MiB), a third does not
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  const std::string la = UntilStored(port, ha);
  ASSERT_FALSE(la.empty()) << AgentLog();
  const std::string lb = UntilStored(port, hb);
  ASSERT_FALSE(lb.empty()) << AgentLog();
  // a is served in a later second than b was stored: b is the least recently
  // used package.
  const std::time_t storedAt = std::time(nullptr);
  ASSERT_TRUE(Eventually([&] { return std::time(nullptr) > storedAt; }));
  ASSERT_EQ(Get(Base(port) + "/download/", ha).status, 302);
  const std::string servedLine = "updatePackageServeCount absPath " + la.substr(std::string("/file").size());
  ASSERT_TRUE(Eventually([&] { return Count(AgentLog(), servedLine) >= 2; })) << AgentLog();

  const std::string lc = UntilStored(port, hc);
  ASSERT_FALSE(lc.empty()) << AgentLog();
  // Log lines leave in batches: wait for the purge's line rather than read at once.
  EXPECT_TRUE(Eventually([&] {
    return AgentLog().find("File deleted saved at location: " + lb.substr(std::string("/file").size())) !=
           std::string::npos;
  })) << AgentLog();
  EXPECT_EQ(Get(Base(port) + lb).status, 404);
  HttpReply served = Get(Base(port) + la);
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == a);
  EXPECT_EQ(Get(Base(port) + "/download/", ha).status, 302);
}

// A package server that says 1 KiB to HEAD, then announces nearly all the
// room in its GET and drips its body, does not make another download fail
// for space; and a GET larger than the size limit is never stored, whatever
// HEAD said.
TEST_F(SpaceE2E, ADrippingLyingServerFailsNoOtherDownload) {
  if (!CanMount()) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
  const std::string legit = PayloadFor("legit", 2 << 20);
  HttpTestServer liar, upstream;
  liar.Handle("/f/drip.bin", [&](const TRequest& r) {
    TResponse resp = TResponse::Text(200, r.method == "HEAD" ? std::string() : std::string(1 << 20, 'd'));
    resp.contentLength = r.method == "HEAD" ? 1024 : (24 - 4 - 1) << 20;
    resp.pieceSize = 1100;
    resp.pieceDelay = std::chrono::milliseconds(200);
    return resp;
  });
  // 150 MiB announced to GET, over the size limit of 100 MB.
  liar.Handle("/f/huge.bin", [&](const TRequest& r) {
    TResponse resp = TResponse::Text(200, r.method == "HEAD" ? std::string() : std::string(1 << 20, 'h'));
    resp.contentLength = r.method == "HEAD" ? 1024 : 150 << 20;
    resp.closeConnection = true;
    return resp;
  });
  upstream.Handle("/f/legit.bin", [&](const TRequest&) { return TResponse::Text(200, legit); });
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 3600, R"("minFreeDiskSpaceInMB": 4,)");
  StartOnVolume(port, 24);

  const auto drip = Headers(liar.URL("/f/drip.bin"), Sha256Of("never", root_ / "scratch"), "ep-liar");
  EXPECT_EQ(Get(Base(port) + "/download/", drip).status, 404);
  ASSERT_TRUE(Eventually([&] { return Gets(liar, "/f/drip.bin") >= 1; }));

  const auto legitHeaders = Headers(upstream.URL("/f/legit.bin"), Sha256Of(legit, root_ / "scratch"), "ep-1");
  const std::string location = UntilStored(port, legitHeaders, std::chrono::seconds(30));
  ASSERT_FALSE(location.empty()) << AgentLog();
  HttpReply file = Get(Base(port) + location);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == legit);
  EXPECT_EQ(AgentLog().find("promised to other downloads"), std::string::npos) << AgentLog();

  const auto huge = Headers(liar.URL("/f/huge.bin"), Sha256Of("never either", root_ / "scratch"), "ep-2");
  EXPECT_EQ(Get(Base(port) + "/download/", huge).status, 404);
  ASSERT_TRUE(Eventually([&] { return Get(Base(port) + "/download/", huge).status == 422; }, std::chrono::seconds(30)))
      << AgentLog();
  EXPECT_TRUE(Eventually([&] { return AgentLog().find("larger than the") != std::string::npos; })) << AgentLog();
  liar.Stop();
}

// A URL that serves the wrong bytes under the checksum and file name of a
// real package is blacklisted alone: the right URL is fetched at once, and
// the package is then served through both.
TEST_F(SpaceE2E, AWrongContentUrlDoesNotBlockTheRightOne) {
  const std::string payload = PayloadFor("right", 300 * 1024);
  HttpTestServer upstream;
  upstream.Handle("/bad/pkg.bin", [&](const TRequest&) { return TResponse::Text(200, "wrong bytes"); });
  upstream.Handle("/good/pkg.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const auto bad = Headers(upstream.URL("/bad/pkg.bin"), sum, "ep-bad");
  const auto good = Headers(upstream.URL("/good/pkg.bin"), sum, "ep-good");
  retries_ = 1;
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  EXPECT_EQ(Get(Base(port) + "/download/", bad).status, 404);
  ASSERT_TRUE(Eventually([&] { return Get(Base(port) + "/download/", bad).status == 422; })) << AgentLog();
  HttpReply right = Get(Base(port) + "/download/", good);
  EXPECT_EQ(right.status, 404) << right.body;
  EXPECT_NE(right.body.find("package is being downloaded"), std::string::npos) << right.body;
  const std::string location = UntilStored(port, good);
  ASSERT_FALSE(location.empty()) << AgentLog();
  HttpReply file = Get(Base(port) + location);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == payload);
  EXPECT_EQ(Get(Base(port) + "/download/", bad).status, 302);
}

// A URL that fails while another URL of the same checksum stores the package
// settles when its own task ends: it is answered from its record afresh, never
// "Downloading" with nothing in flight.
TEST_F(SpaceE2E, AFailingUrlsRecordSettlesWhenItsTaskEnds) {
  const std::string payload = PayloadFor("settles", 200 * 1024);
  std::atomic<bool> secondAdmitted{false};
  HttpTestServer upstream;
  // The failing URL answers once the other URL's download is admitted, so
  // both run at once.
  upstream.Handle("/one/a.bin", [&](const TRequest& r) {
    if (r.method != "HEAD") Eventually([&] { return secondAdmitted.load(); }, std::chrono::seconds(20));
    return TResponse::Text(r.method == "HEAD" ? 200 : 500, "no");
  });
  upstream.Handle("/two/b.bin", [&](const TRequest&) { return TResponse::Text(200, payload); });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const auto failing = Headers(upstream.URL("/one/a.bin"), sum, "ep-a");
  const auto working = Headers(upstream.URL("/two/b.bin"), sum, "ep-b");
  retries_ = 1;
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  EXPECT_EQ(Get(Base(port) + "/download/", failing).status, 404);
  ASSERT_TRUE(Eventually([&] { return Gets(upstream, "/one/a.bin") == 1; })) << AgentLog();
  EXPECT_EQ(Get(Base(port) + "/download/", working).status, 404);
  secondAdmitted = true;
  ASSERT_FALSE(UntilStored(port, working).empty()) << AgentLog();
  HttpReply settled;
  ASSERT_TRUE(Eventually([&] {
    settled = Get(Base(port) + "/download/", failing);
    return settled.body.find("\"Downloading\"") == std::string::npos;
  })) << settled.body << AgentLog();
  EXPECT_TRUE(settled.status == 404 || settled.status == 422) << settled.body;
}

// 30 endpoints ask at once through 30 signed URLs of one package: one GET
// reaches the package server, and every 302 any of them hears leads to the
// bytes.
TEST_F(SpaceE2E, ManySignedUrlsOfOnePackageMakeOneDownload) {
  constexpr int kEndpoints = 30;
  const std::string payload = PayloadFor("signed", 4 << 20);
  HttpTestServer upstream;
  upstream.Handle("/pkg/signed.bin", [&](const TRequest& r) {
    TResponse resp = TResponse::Text(200, payload);
    if (r.method != "HEAD") {
      resp.pieceSize = 256 * 1024;
      resp.pieceDelay = std::chrono::milliseconds(20);  // long enough for every endpoint to ask meanwhile
    }
    return resp;
  });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  std::atomic<int> redirects{0}, bad{0};
  std::vector<std::string> failures(kEndpoints);
  std::vector<std::thread> endpoints;
  for (int i = 0; i < kEndpoints; ++i) {
    endpoints.emplace_back([&, i] {
      const auto headers = Headers(upstream.URL("/pkg/signed.bin?sig=" + std::to_string(i)), sum,
                                   "ep-" + std::to_string(i));
      const bool stored = Eventually(
          [&] {
            HttpReply r = Get(Base(port) + "/download/", headers);
            if (r.status != 302) return false;
            ++redirects;
            HttpReply file = Get(Base(port) + HeaderValue(r.headers, "Location"), {"endpointID: ep-" + std::to_string(i)});
            if (file.status != 200 || file.body != payload) {
              ++bad;
              failures[i] = std::to_string(file.status) + " " + file.body.substr(0, 200);
            }
            return true;
          },
          std::chrono::seconds(60));
      if (!stored) failures[i] = "never stored";
    });
  }
  for (auto& t : endpoints) t.join();
  for (int i = 0; i < kEndpoints; ++i) EXPECT_EQ(failures[i], "") << "endpoint " << i;
  EXPECT_EQ(redirects.load(), kEndpoints);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Gets(upstream, "/pkg/signed.bin"), 1u);
}

}  // namespace
}  // namespace gw::e2e
