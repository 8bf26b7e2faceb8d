// Prefetch campaigns against the real binary: the manifest through the
// development agent, downloads with no endpoint asking, pins against purging,
// and campaigns across a restart.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "e2e/gateway_fixture.h"

namespace gw::e2e {
namespace {

using gw::testing::Request;
using gw::testing::Response;

// Drives campaigns through the agent's command channel. Prefetch posts a JSON body and Parse
// splits the raw HTTP answer into status and JSON; State reuses the same command with nothing but
// a campaign name, which makes it a query. Stored looks at the download folder on disk instead, so
// a test can compare what the gateway reports with what is really there.
class CampaignE2E : public GatewayE2E {
 protected:
  struct Reply {
    // Stays 0 when the answer has no HTTP/1.1 status line, so a comparison with a real status
    // fails.
    int status = 0;
    nlohmann::json body;
  };
  struct Package {
    // The path starts with a slash and is relative to the package server; the sum is the SHA-256
    // of the payload and also names the package's folder on disk.
    std::string path, payload, sum;
  };

  static Reply Parse(const std::string& raw) {
    Reply r;
    // The number starts after the nine characters of the prefix, and atoi stops at the following
    // space: "HTTP/1.1 404 Not Found" gives 404.
    if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) {
      // With exceptions turned off, text that is not JSON yields a discarded value instead of a
      // throw. Without a blank line in the answer the body stays null.
      r.body = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
    }
    return r;
  }
  Reply Prefetch(const std::string& body) { return Parse(Command("/prefetch", body)); }
  // The name is pasted in unescaped, so it must hold no quotes or backslashes.
  Reply State(const std::string& campaign) { return Prefetch(R"({"campaign": ")" + campaign + R"("})"); }

  // Packages /<name>.bin with payloads of their own, served by `upstream`.
  std::vector<Package> Serve(HttpTestServer& upstream, const std::vector<std::string>& names) {
    std::vector<Package> out;
    for (const std::string& name : names) {
      // Ending the payload with the name gives packages of one test different checksums, and so
      // different folders; "a" makes 3001 bytes.
      Package p{"/" + name + ".bin", std::string(3000, 'x') + name, ""};
      p.sum = Sha256Of(p.payload, root_ / "scratch");
      // The handler keeps its own copy of the payload, because p is moved from on the next line
      // and the handler runs long after this loop.
      upstream.Handle(p.path, [payload = p.payload](const Request&) { return Response::Text(200, payload); });
      out.push_back(std::move(p));
    }
    return out;
  }

  static std::string Manifest(const std::string& campaign, HttpTestServer& upstream, const std::vector<Package>& ps) {
    nlohmann::json j;
    j["campaign"] = campaign;
    // Set to an array explicitly, so that an empty package list is written as [] and not as null.
    j["packages"] = nlohmann::json::array();
    for (const Package& p : ps) {
      // The extra header carries the campaign name, which lets a test recognise at the package
      // server that manifest headers were passed along.
      j["packages"].push_back({{"url", upstream.URL(p.path)},
                               {"checksumType", "SHA256"},
                               {"checksumValue", p.sum},
                               {"headers", {{"X-Campaign", campaign}}}});
    }
    return j.dump();
  }

  bool UntilReady(const std::string& campaign, std::chrono::milliseconds limit = 30s) {
    return Eventually(
        [&] {
          // The status is tested first because value() throws on a body that is not a JSON object;
          // the short circuit keeps polling alive through error replies.
          Reply r = State(campaign);
          return r.status == 200 && r.body.value("ready", false);
        },
        limit);
  }

  // True while the package folder of `sum` holds a file.
  bool Stored(const std::string& sum) {
    std::error_code ec;
    // With the error_code a missing folder gives an end iterator, so the loop is skipped and the
    // answer is false.
    for (const auto& e : fs::directory_iterator(root_ / "download" / "SHA256" / sum, ec)) {
      if (e.is_regular_file()) return true;
    }
    return false;
  }
};

TEST_F(CampaignE2E, ACampaignIsFetchedWithNoEndpointAskingAndThenServedWithoutTheUpstream) {
  HttpTestServer upstream;
  const std::vector<Package> packages = Serve(upstream, {"a", "b", "c"});
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  // The manifest goes through the development agent's command line.
  const fs::path manifest = work_ / "manifest.json";
  // The stream is a temporary, closed at the end of this statement, so the manifest is completely
  // written before the tool is started.
  std::ofstream(manifest) << Manifest("spring", upstream, packages);
  const pid_t tool = Spawn({GW_AGENT_BINARY, "prefetch", "--socket", "cmd.sock", "--path", "/prefetch",
                            manifest.string()},
                           work_, work_ / "tool-out.txt", work_ / "tool-err.txt");
  // The tool must have ended before its output is read, or the reply could be cut short.
  ASSERT_EQ(WaitExit(tool), 0) << ReadFile(work_ / "tool-err.txt");
  const Reply first = Parse(ReadFile(work_ / "tool-out.txt"));
  ASSERT_EQ(first.status, 200) << ReadFile(work_ / "tool-out.txt");
  EXPECT_NE(ReadFile(work_ / "tool-out.txt").find("Content-Type: text/json"), std::string::npos);
  EXPECT_EQ(first.body["campaign"], "spring");
  ASSERT_EQ(first.body["packages"].size(), 3u);

  ASSERT_TRUE(UntilReady("spring")) << State("spring").body.dump() << AgentLog();
  const Reply ready = State("spring");
  // Packages are matched by position, so this also checks that the reply keeps the manifest's
  // order.
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const nlohmann::json& p = ready.body["packages"][i];
    EXPECT_EQ(p["state"], "stored");
    EXPECT_EQ(p["bytes"], packages[i].payload.size());
    EXPECT_EQ(p["size"], packages[i].payload.size());
    EXPECT_EQ(p["checksumValue"], packages[i].sum);
    EXPECT_FALSE(p.contains("error"));
  }
  // The manifest's headers reached the package server with the download.
  for (const Package& p : packages) {
    for (const auto& r : upstream.RequestsFor(p.path)) {
      // Other methods, such as a probing HEAD, are left out of the check.
      if (r.method == "GET") {
        EXPECT_EQ(r.Header("X-Campaign").value_or(""), "spring");
      }
    }
  }

  // Served like any other package, with no further request upstream.
  for (const Package& p : packages) {
    HttpReply r = Get(Base(port) + "/download/", PackageHeaders(upstream.URL(p.path), p.sum));
    ASSERT_EQ(r.status, 302) << p.path;
    HttpReply file = Get(Base(port) + HeaderValue(r.headers, "Location"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, p.payload);
    // The count is still one after a redirect and a file transfer, so the bytes came from the
    // gateway's own store.
    EXPECT_EQ(Gets(upstream, p.path), 1u) << p.path;
  }
}

TEST_F(CampaignE2E, AMalformedManifestIsRefusedAndQueuesNothing) {
  HttpTestServer upstream;
  const std::vector<Package> packages = Serve(upstream, {"ok"});
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  // A complete, valid entry. Several bodies below combine it with one defect, which shows that a
  // single bad entry refuses the whole manifest and not just itself.
  const std::string good = R"({"url": ")" + upstream.URL(packages[0].path) +
                           R"(", "checksumType": "SHA256", "checksumValue": ")" + packages[0].sum + R"("})";
  const std::vector<std::string> bodies = {
      "not json",
      R"(["campaign", "bad"])",
      R"({"packages": [)" + good + "]}",                                          // no name
      R"({"campaign": "bad", "packages": {"url": "http://127.0.0.1/x"}})",       // not a list
      R"({"campaign": "bad", "packages": [)" + good + R"(, {"checksumType": "SHA256", "checksumValue": ")" +
          packages[0].sum + R"("}]})",                                            // no URL
      R"({"campaign": "bad", "packages": [)" + good + R"(, {"url": ")" + upstream.URL("/x") +
          R"(", "checksumType": "SHA256", "checksumValue": "abc"}]})",            // value of the wrong length
      R"({"campaign": "bad", "packages": [{"url": ")" + upstream.URL("/x") +
          R"(", "checksumType": "CRC32", "checksumValue": "abc"}, )" + good + "]}",  // unknown type
      R"({"campaign": "bad", "packages": [{"url": ")" + upstream.URL("/x") +
          R"(", "headers": {"X-A": 5}}]})",                                       // header value not text
      R"({"campaign": "bad", "packages": [)" + good + R"(], "close": "yes"})",   // close not a flag
  };
  for (const std::string& body : bodies) {
    const Reply r = Prefetch(body);
    EXPECT_EQ(r.status, 400) << body;
    // The is_object test guards the lookup behind it: indexing a non-object JSON value by key
    // would throw and hide which body failed.
    EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string() && !r.body["error"].get<std::string>().empty())
        << body << " -> " << r.body.dump();
  }
  // No refused body may leave a campaign behind, and an untouched package server shows that the
  // valid entries beside the bad ones were not queued either.
  EXPECT_EQ(State("bad").status, 404);
  EXPECT_TRUE(upstream.Requests().empty());
}

TEST_F(CampaignE2E, CampaignPackagesSurviveAPurgeUntilTheCampaignIsClosed) {
  keepDays_ = "0";  // a purge by age takes every package not asked for in this second
  HttpTestServer upstream;
  const std::vector<Package> packages = Serve(upstream, {"endpoint", "pinned"});
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  // This package is stored through the endpoint route and the other through a campaign, so the pin
  // is the difference the purge below must respect.
  ASSERT_FALSE(UntilStored(port, PackageHeaders(upstream.URL(packages[0].path), packages[0].sum)).empty());
  ASSERT_EQ(Prefetch(Manifest("kept", upstream, {packages[1]})).status, 200);
  ASSERT_TRUE(UntilReady("kept")) << AgentLog();

  // The purge is repeated in every poll, since one that runs within the second of the package's
  // last request may still spare it.
  ASSERT_TRUE(Eventually([&] {
    Command("/purging");
    return !Stored(packages[0].sum);
  })) << AgentLog();
  // By now the pinned package has been through the same purges that removed the other one.
  EXPECT_TRUE(Stored(packages[1].sum));
  EXPECT_EQ(State("kept").body["packages"][0]["state"], "stored");

  const Reply closed = Prefetch(R"({"campaign": "kept", "close": true})");
  ASSERT_EQ(closed.status, 200);
  // The closing reply still describes the campaign; from the next query on the name is unknown and
  // answers 404.
  EXPECT_EQ(closed.body["ready"], true);
  EXPECT_EQ(State("kept").status, 404);
  EXPECT_TRUE(Eventually([&] {
    Command("/purging");
    return !Stored(packages[1].sum);
  })) << AgentLog();
}

TEST_F(CampaignE2E, AnOpenCampaignSurvivesARestartAndItsUnfinishedPackageIsSubmittedAgain) {
  HttpTestServer upstream;
  std::vector<Package> packages = Serve(upstream, {"slow"});
  // The first transfer stalls; the gateway is killed in its middle.
  std::atomic<bool> stall{true};
  // Registers a new handler on the path Serve has set up. The payload is copied, while stall is
  // shared by reference so the test can switch it off later.
  upstream.Handle(packages[0].path, [&, payload = packages[0].payload](const Request&) {
    Response r = Response::Text(200, payload);
    // The payload of "slow" is 3004 bytes, so stopping after 100 leaves the transfer clearly
    // unfinished.
    if (stall.load()) r.stallAfter = 100;
    return r;
  });
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  ASSERT_EQ(Prefetch(Manifest("restart", upstream, packages)).status, 200);
  // The GET must have arrived before the state is read and the process killed, otherwise the
  // package might still be queued.
  ASSERT_TRUE(Eventually([&] { return Gets(upstream, packages[0].path) == 1; }));
  EXPECT_EQ(State("restart").body["packages"][0]["state"], "downloading");
  // SIGKILL cannot be handled, so the restart has to work from what was already saved while the
  // gateway ran.
  End(gateway_, SIGKILL);

  stall = false;
  StartGateway(port);
  ASSERT_TRUE(UntilReady("restart")) << State("restart").body.dump() << AgentLog();
  // One stalled GET before the kill and one complete GET after the restart.
  EXPECT_EQ(Gets(upstream, packages[0].path), 2u);
  HttpReply r = Get(Base(port) + "/download/", PackageHeaders(upstream.URL(packages[0].path), packages[0].sum));
  EXPECT_EQ(r.status, 302);
}

TEST_F(CampaignE2E, AnEndpointsPackageOvertakesTheQueuedPackagesOfARunningCampaign) {
  HttpTestServer upstream;
  std::vector<Package> campaign = Serve(upstream, {"c1", "c2", "c3"});
  const std::vector<Package> asked = Serve(upstream, {"endpoint"});
  // The campaign's transfers drip, and hold the one download worker until
  // the endpoint's package waits in the queue.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (const Package& p : campaign) {
    upstream.Handle(p.path, [&, payload = p.payload](const Request& req) {
      // A request with another method is answered without waiting, so just the downloads are held.
      if (req.method == "GET") {
        std::unique_lock<std::mutex> lock(mu);
        // The limit lets the handler return even if the test fails before setting release.
        cv.wait_for(lock, 20s, [&] { return release; });
      }
      Response r = Response::Text(200, payload);
      // A payload such as that of "c1" has 3002 bytes, which makes six pieces, five of 512 and one
      // of 442.
      r.pieceSize = 512;
      r.pieceDelay = 5ms;
      return r;
    });
  }
  // Lists the paths of the GETs, leaving out other methods that would disturb the positions
  // compared below.
  auto gets = [&] {
    std::vector<std::string> out;
    for (const Request& r : upstream.Requests()) {
      if (r.method == "GET") out.push_back(r.path);
    }
    return out;
  };
  const uint16_t port = FreePort();
  // A single worker makes the order of the GETs show the order of the queue.
  WriteConfig(port, "INFO", 3600, R"("maxConcurrentDownloads": 1,)");
  StartGateway(port);
  ASSERT_EQ(Prefetch(Manifest("slow", upstream, campaign)).status, 200);
  ASSERT_TRUE(Eventually([&] { return gets().size() == 1; })) << AgentLog();

  // Admitted while the campaign's first package holds the worker: the reply
  // comes once the package is queued for its download.
  const auto headers = PackageHeaders(upstream.URL(asked[0].path), asked[0].sum);
  HttpReply first = Get(Base(port) + "/download/", headers);
  EXPECT_NE(first.status, 302);
  {
    // Changing the flag under the mutex prevents a lost wake-up between a handler's check of it
    // and its going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();

  EXPECT_FALSE(UntilStored(port, headers).empty()) << AgentLog();
  // Taken once the endpoint's package is stored, so its GET must be in the list.
  const std::vector<std::string> order = gets();
  ASSERT_GE(order.size(), 2u);
  EXPECT_NE(order[0], asked[0].path);
  // Next after the transfer that ran, ahead of the campaign's queued packages.
  EXPECT_EQ(order[1], asked[0].path);
  ASSERT_TRUE(UntilReady("slow", 15s)) << State("slow").body.dump() << AgentLog();
  // The status page shows the campaign.
  const std::string status = Get(Base(port) + "/status.json").body;
  const nlohmann::json page = nlohmann::json::parse(status, nullptr, false);
  ASSERT_TRUE(page.contains("campaigns")) << status;
  // The whole array is compared, so an extra campaign or an extra field in this entry would fail
  // as well.
  EXPECT_EQ(page["campaigns"],
            nlohmann::json::parse(R"([{"campaign": "slow", "ready": true, "stored": 3, "total": 3}])"))
      << status;
}

}  // namespace
}  // namespace gw::e2e
