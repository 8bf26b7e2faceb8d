// The service with its real neighbours: the download manager over the real
// package table, in-flight registry and HTTP downloader, the SQLite client
// statistics store and the size probe, against an upstream on loopback.
#include <sstream>

#include "base/executor.h"
#include "base/task_group.h"
#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "store/sqlite_store.h"
#include "downloads/download_manager.h"
#include "downloader/http_downloader.h"
#include "retention/purging.h"
#include "testing/endpoint_fixture.h"
#include "testing/http_test_server.h"
#include "env/env.h"
#include "http_client/size_probe.h"

namespace gw::endpoint_http::testing {
namespace {

using namespace std::chrono_literals;
using gw::testing::HttpTestServer;
using Upstream = gw::testing::Response;

// The digest comes from the service's own checksum code and is used both as the request's expected
// checksum and as a directory name in the expected path. The result is dereferenced unchecked, so
// a failed calculation is not handled here.
std::string MD5Of(const std::string& data) {
  std::istringstream in(data);
  return *checksum::GetService("MD5")->Calculate(in);
}

// Adds real components to the server that ServerFixture builds. A test registers its upstream
// handlers, calls BuildReal, then Start, and uses JoinTasks whenever it needs the background
// downloads to have ended.
class IntegrationTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    cfg.DownloadRetry = 1;
    // "X-Trace" is not in this list, and the first test expects to see it arrive at the upstream
    // with the download request.
    cfg.PrimaryHeaders = {"url", "checksumType", "checksumValue", "endpointID", "hostName"};
  }
  // The base fixture is torn down first, then the task threads are joined, and the workers are
  // stopped last. An empty result from Join within 20 seconds is the sign that no worker is left.
  void TearDown() override {
    ServerFixture::TearDown();
    JoinTasks();
    workers.RequestStop();
    EXPECT_TRUE(workers.Join(20s).empty());
  }

  // Builds the server with the real size probe, free-space query and SQLite
  // store; `realManager` also brings the real download manager.
  void BuildReal(bool realManager) {
    // Build comes first because the lines below use and replace members of the server it creates.
    Build();
    // This is a copy, so a change to `cfg` after this point does not reach the store, the table or
    // the manager built from it.
    auto config = std::make_shared<const model::Config>(cfg);
    store = store::NewGatewayDb(config, server->Logger, tmp + "/gateway_db.db");
    ASSERT_TRUE(store->Init().ok());
    server->DBGatewayHandle = store;
    server->Utils.DownloadSize = http_client::NewSizeProbe(nullptr);
    server->Utils.GetDiskSpaceFreeByPath = [env = gw::NewRealEnv()](const std::string& p) { return env->FreeDiskSpace(p); };
    // Each download job gets a thread of its own, recorded under the lock so that JoinTasks can
    // find it. The returned default Error reports that the job was accepted.
    downloadTask = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(tasksMu);
      tasks.emplace_back(std::move(fn));
      return gw::Error();
    };
    // Without the real manager the fixture's `dm` stays in use, and it records download calls for
    // the tests to count.
    if (realManager) {
      // The same table goes to the manager, to purging and to the server, so a package the manager
      // stores is visible to the route that looks it up.
      auto table = store::NewCacheDb(config, server->Logger, store);
      ASSERT_TRUE(table->Init().ok());
      http_client::ClientConfig client;
      client.TimeoutMinute = 1;
      client.DialTimeoutSecond = 5;
      auto env = gw::NewRealEnv();
      manager = downloads::NewDownloadManager({
          .cfg = config,
          .log = server->Logger,
          .cacheDb = table,
          .purging = retention::NewPurging(config, server->Logger, table, env),
          .downloader = downloader::GetDownloader(http_client::TLSClient, client, env),
          .registry = downloads::NewDownloadingCache(server->Logger),
          .env = env,
          .downloads = scheduler,
          .serveTally = serveTally,
      });
      server->PackageTable = table;
    }
  }

  // The list is swapped out under the lock and joined outside it. Joining with the lock held would
  // deadlock if a running task started another one through downloadTask. Threads added after the
  // swap are left for the next call, and calling this with an empty list does nothing.
  void JoinTasks() {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(tasksMu);
      running.swap(tasks);
    }
    for (auto& t : running) t.join();
  }

  // Returns -1 when the endpoint has no row, which keeps that case apart from a row with 0 bytes
  // served.
  int64_t Served(const std::string& endpointID) {
    auto row = store->GetClientStatistics(endpointID);
    if (!row) return -1;
    return row->GetStatistics().first.TotalBytesServed;
  }

  HttpTestServer upstream;
  std::shared_ptr<model::GatewayDb> store;
  std::mutex tasksMu;
  std::vector<std::thread> tasks;  // guarded by tasksMu
  model::ServeTally serveTally;
  TaskGroup workers{nullptr};
  // The scheduler is built on `workers`, so it must be declared after it; members are destroyed in
  // reverse order, so it also goes first.
  downloads::Scheduler scheduler{workers, {.downloadWorkers = 2, .maxQueued = 16}};
};

// Follows one package through three stages: the first request starts the download and gets a 404,
// the second is redirected to the stored file, and parallel fetches of that file are added up in
// the endpoint's statistics.
TEST_F(IntegrationTest, NewPackageIsDownloadedThenRedirectedThenServedAndCounted) {
  // The explicit length 4 fixes the size of the prefix, so the body is 4 + 200000 = 200004 bytes.
  std::string data = std::string("PK\x03\x04", 4) + std::string(200000, 'z');
  upstream.Handle("/pkgs/tool.zip", [&](const gw::testing::Request&) { return Upstream::Text(200, data); });
  BuildReal(true);
  Start();
  const std::string sum = MD5Of(data);
  const std::vector<std::pair<std::string, std::string>> headers = {{"url", upstream.URL("/pkgs/tool.zip")},
                                                                    {"checksumType", "md5"},
                                                                    {"checksumValue", sum},
                                                                    {"endpointID", "ep1"},
                                                                    {"hostName", "h1"},
                                                                    {"X-Trace", "t-1"}};

  auto first = Fetch(port, "GET", "/download/", headers);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->body, "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package is being downloaded\"}\n");
  EXPECT_EQ(Served("ep1"), 0);  // the request time made the row
  JoinTasks();                  // the download itself

  // The same request is only conclusive after JoinTasks: while the download ran, it could still be
  // answered with the 404 above.
  auto second = Fetch(port, "GET", "/download/", headers);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 302) << second->body;
  const std::string location = *second->Header("Location");
  // The request said "md5", but the stored path uses "MD5", so the type is normalised on the way.
  // The file keeps the last part of its URL as its name.
  EXPECT_EQ(location, "/file" + downloadDir + "/MD5/" + sum + "/tool.zip");
  ASSERT_EQ(upstream.RequestsFor("/pkgs/tool.zip").size(), 2u);  // the size probe and the download
  EXPECT_EQ(upstream.RequestsFor("/pkgs/tool.zip")[0].method, "HEAD");
  EXPECT_EQ(upstream.RequestsFor("/pkgs/tool.zip")[1].Header("X-Trace"), "t-1");

  // Several fetches of one endpoint at once: every byte is counted.
  constexpr int kFetches = 4;
  std::vector<std::thread> threads;
  // The counter is atomic because all fetch threads add to it. A thread adds 1 only if the status,
  // the complete body and the content type are all right.
  std::atomic<int> whole{0};
  for (int i = 0; i < kFetches; ++i) {
    threads.emplace_back([&] {
      auto r = Fetch(port, "GET", location, {{"endpointID", "ep1"}});
      whole += r && r->status == 200 && r->body == data && r->Header("Content-Type") == "application/zip";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), kFetches);
  // Four fetches of 200004 bytes must give exactly 800016; an update lost between parallel replies
  // would lower the sum.
  EXPECT_EQ(Served("ep1"), kFetches * static_cast<int64_t>(data.size()));
}

// Uses the real size probe with the fixture's recording manager. An unknown size or a failed probe
// does not block a download, while a known size over the limit does.
TEST_F(IntegrationTest, SizeProbeDecidesWithARealUpstream) {
  upstream.Handle("/nolength", [](const gw::testing::Request&) {
    Upstream r = Upstream::Text(200, "");
    r.contentLength = -1;
    return r;
  });
  upstream.Handle("/big", [](const gw::testing::Request&) {
    Upstream r = Upstream::Text(200, "");
    // Only the announced length is large: 101 MB, one above the limit of 100 MB, with an empty
    // body. The refusal must therefore come from the header.
    r.contentLength = int64_t{101} << 20;
    return r;
  });
  upstream.Handle("/small", [](const gw::testing::Request&) { return Upstream::Text(200, std::string(5000, 'a')); });
  BuildReal(false);
  Start();
  // "/gone" has no handler above, so the probe meets a 404 from the upstream. That row must still
  // lead to one download.
  const struct {
    const char* path;
    int status;
    const char* word;
    int downloads;
    int reports;
    const char* logged;
  } cases[] = {
      {"/nolength", 404, "DoesNotExists", 1, 0,
       "Download size could not be determined, but will attempt download: Could not determine download size"},
      {"/gone", 404, "DoesNotExists", 1, 0,
       "Download size could not be determined, but will attempt download: Status 404 Not Found"},
      {"/big", 500, "DownloadSizeTooLarge", 0, 1, "download package size is 101MB, MaxAllowed size is 100MB"},
      {"/small", 404, "DoesNotExists", 1, 0, "Download size amounts to 5000 bytes for url"},
  };
  for (const auto& c : cases) {
    // The recorders keep their entries from earlier rows, so each row compares the growth. The log
    // count below is not a difference, so every row needs a log text that no other row produces.
    std::size_t downloadsBefore = dm->Downloads().size();
    std::size_t reportsBefore = reporter->Reports().size();
    auto r =
        Fetch(port, "GET", "/download/", {{"url", upstream.URL(c.path)}, {"endpointID", "ep2"}, {"hostName", "h2"}});
    // The download call is made on a task thread and must have ended before it is counted.
    JoinTasks();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(Sprintf("\"status\":\"%s\"", c.word)), std::string::npos) << c.path << r->body;
    EXPECT_EQ(dm->Downloads().size() - downloadsBefore, static_cast<std::size_t>(c.downloads)) << c.path;
    EXPECT_EQ(reporter->Reports().size() - reportsBefore, static_cast<std::size_t>(c.reports)) << c.path;
    EXPECT_EQ(logs->Count(c.logged), 1) << c.path;
  }
  EXPECT_GE(logs->Count("Disc Space Free amounts to "), 1);
}

}  // namespace
}  // namespace gw::endpoint_http::testing
