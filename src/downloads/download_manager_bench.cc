// Concurrency figures of the download manager with the real package table,
// in-flight registry and HTTP downloader against an upstream on loopback:
//   - 1,000 concurrent first requests for one new package start exactly one
//     upstream GET (counter "upstream_gets");
//   - 200 different new packages requested at once all complete (counter
//     "stored").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/task_group.h"
#include "checksum/checksum.h"
#include "downloader/http_downloader.h"
#include "downloads/download_manager.h"
#include "downloads/inflight_registry.h"
#include "retention/purging.h"
#include "store/package_table.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace gw::downloads {
namespace {

namespace fs = std::filesystem;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;

// Gives the expected checksum the way the program computes it, through the checksum service. The
// service reads a stream, so the bytes are wrapped in one first.
std::string MD5Of(const std::string& data) {
  std::istringstream in(data);
  return checksum::GetService(checksum::ChecksumType::kMD5).value()->Calculate(in).value();
}

// Member order matters: the scheduler is built on `tasks`, and the manager keeps references to
// `downloads` and `serveTally`, so those are declared before it and outlive it. `tmp` comes first,
// so the folder is the last thing to go.
struct Rig {
  gw::testing::TempDir tmp{"dm-bench"};
  fs::path root = tmp.Path();
  TaskGroup tasks{nullptr};
  downloads::Scheduler downloads{tasks, {.downloadWorkers = 4, .maxQueued = 64}};  // takes resumed downloads only; none here
  model::ServeTally serveTally;
  std::shared_ptr<model::CacheDb> db;
  std::shared_ptr<model::DownloadManagerDal> manager;

  Rig() {
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = root.string();
    cfg->DownloadRetry = 1;
    // Far above what a run stores: 200 packages of about 64 KiB come to some 12.5 MiB a round, so
    // the size purge has no reason to remove a package before it is checked.
    cfg->MaxAllowedSizeInMBInt = 20000;
    auto [log, err] = logger::Update(logger::Config{.Name = "downloadmanager-bench",
                                                    .LogLevel = logger::LogLevel::ERROR,
                                                    .Destination = logger::Destination::DISCARD});
    db = store::NewCacheDb(cfg, log, nullptr);
    (void)db->Init();
    http_client::ClientConfig client;
    client.MaxIdleConns = 100;
    client.MaxIdleConnsPerHost = 10;
    client.TimeoutMinute = 1;
    client.DialTimeoutSecond = 10;
    auto env = gw::NewRealEnv();
    // Dependencies not named here stay null or empty, which the struct permits: no free-space
    // floor, no metrics, no parent gateways, no WAN budget and no stop context.
    manager = NewDownloadManager({.cfg = cfg,
                                  .log = log,
                                  .cacheDb = db,
                                  .purging = retention::NewPurging(cfg, log, db, env),
                                  .downloader = downloader::GetDownloader(http_client::TLSClient, client, env),
                                  .registry = downloads::NewDownloadingCache(log),
                                  .env = env,
                                  .downloads = downloads,
                                  .serveTally = serveTally});
  }
  ~Rig() {
    // The manager goes first, while the scheduler and tally it refers to still exist; then the
    // tasks are stopped and given up to 30 seconds to end before the members are destroyed.
    manager.reset();
    tasks.RequestStop();
    (void)tasks.Join(std::chrono::seconds(30));
  }
};

// Runs `n` calls of `fn(i)` on `n` threads released together.
template <class Fn>
void AllAtOnce(int n, Fn fn) {
  // The count is `n`, not `n + 1`: the calling thread only starts and joins, and the last worker
  // to arrive releases the others.
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  // Joining here keeps the by-reference captures of `start` and `fn` valid, and lets callers read
  // results without further locking.
  for (auto& t : threads) t.join();
}

void BM_ThousandFirstRequestsForOnePackage(benchmark::State& state) {
  Rig rig;
  HttpTestServer server;
  const std::string body(256 * 1024, 'p');
  const std::string sum = MD5Of(body);
  server.HandleAll([&](const gw::testing::Request&) {
    auto r = TResponse::Text(200, body);
    r.headerDelay = std::chrono::milliseconds(50);  // keeps the download in flight while requests arrive
    return r;
  });
  int round = 0;
  size_t gets = 0;
  for (auto _ : state) {
    // The body and checksum are the same each round, so the file name must differ to give a new
    // location: MD5/<sum>/0.bin, then MD5/<sum>/1.bin.
    const std::string path = "/one/" + std::to_string(round++) + ".bin";
    const std::string url = server.URL(path);
    AllAtOnce(1000, [&](int i) {
      // As the download route does: a known package or one in flight is not fetched again.
      if (rig.manager->IsFileExists(url, sum, "MD5", "ep").second != "DoesNotExists") return;
      // The two lookups and Download are not one atomic step, so several threads can pass both
      // before a download is registered. The single GET then depends on Download itself turning
      // duplicates away.
      if (rig.manager->IsExistsInCache(sum, url)) return;
      rig.manager->Download(url, sum, "MD5", "ep-" + std::to_string(i), {});
    });
    // Download runs on its caller's thread, so after the join no request of this round is
    // outstanding and the count is final. The counter reports the last round's value.
    gets = server.RequestsFor(path).size();
    if (gets != 1) state.SkipWithError("more than one upstream GET");
    auto stored = rig.manager->IsFileExists(url, sum, "MD5", "ep");
    if (stored.second != "Downloaded") state.SkipWithError("package not stored");
    fs::remove_all(rig.root / "MD5");
  }
  state.counters["upstream_gets"] = static_cast<double>(gets);
}
// Wall-clock time is used because the work happens on other threads, which the main thread's CPU
// time would not show.
BENCHMARK(BM_ThousandFirstRequestsForOnePackage)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TwoHundredNewPackagesAtOnce(benchmark::State& state) {
  Rig rig;
  HttpTestServer server;
  // Each body ends in its own path, so each package has its own checksum. This must match the
  // input of MD5Of below byte for byte: "/many/0/7.bin" gives 65536 + 13 = 65549 bytes.
  server.HandleAll(
      [](const gw::testing::Request& r) { return TResponse::Text(200, std::string(64 * 1024, 'a') + r.path); });
  std::vector<std::string> sums;
  int round = 0;
  int stored = 0;
  for (auto _ : state) {
    // Building and hashing 200 bodies is kept out of the measured time; only the concurrent
    // downloads, with starting and joining their threads, are timed.
    state.PauseTiming();
    std::vector<std::string> paths, urls;
    sums.clear();
    for (int i = 0; i < 200; ++i) {
      paths.push_back("/many/" + std::to_string(round) + "/" + std::to_string(i) + ".bin");
      urls.push_back(server.URL(paths.back()));
      sums.push_back(MD5Of(std::string(64 * 1024, 'a') + paths.back()));
    }
    ++round;
    state.ResumeTiming();
    AllAtOnce(200, [&](int i) { rig.manager->Download(urls[i], sums[i], "MD5", "ep", {}); });
    state.PauseTiming();
    // Reset each round, so the check against 200 and the reported counter concern one round, not a
    // running total.
    stored = 0;
    for (int i = 0; i < 200; ++i) {
      if (rig.manager->IsFileExists(urls[i], sums[i], "MD5", "ep").second == "Downloaded") ++stored;
    }
    if (stored != 200) state.SkipWithError("not every package was stored");
    fs::remove_all(rig.root / "MD5");
    // The timer must be running again when the loop comes round, since the library pauses it
    // itself after the last iteration.
    state.ResumeTiming();
  }
  state.counters["stored"] = stored;
}
BENCHMARK(BM_TwoHundredNewPackagesAtOnce)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::downloads

BENCHMARK_MAIN();
