// Speed and memory of the package table at 100,000 records, and of loading
// the table from an SQLite file of that size.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "testing/bench_records.h"
#include "testing/temp_dir.h"
#include "store/package_table.h"
#include "store/sqlite_store.h"

namespace gw::store {
namespace {

constexpr int kRecords = 100000;

logger::LogPtr QuietLogger() {
  auto [log, err] = logger::Update(logger::Config{.Name = "gw_cache_bench", .LogLevel = logger::LogLevel::ERROR,
                                                  .Destination = logger::Destination::DISCARD});
  return log;
}

std::shared_ptr<model::CacheDb> FilledTable(int n) {
  auto db = NewCacheDb(nullptr, QuietLogger(), nullptr);
  for (int i = 0; i < n; ++i) (void)db->AddPackageRecord(gw::testing::RealisticRecord(i), {});
  return db;
}

const std::shared_ptr<model::CacheDb>& SharedTable() {
  static const auto db = FilledTable(kRecords);
  return db;
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Resident memory added by a table of 100,000 records (records built one at a
// time, as loading does), and the heap bytes in use for it. Runs first, before
// other benchmarks leave freed memory behind for the table to reuse.
void BM_ResidentMemoryPerRecord(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    const auto heapBefore = ::mallinfo2().uordblks;
    auto db = FilledTable(kRecords);
    const int64_t after = ResidentBytes();
    state.counters["rss_bytes_per_record"] = static_cast<double>(after - before) / kRecords;
    state.counters["heap_bytes_per_record"] = static_cast<double>(::mallinfo2().uordblks - heapBefore) / kRecords;
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_ResidentMemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetPackageRecord(benchmark::State& state) {
  const auto& db = SharedTable();
  // range(0) distinct keys, spread over the table, asked for in turn: 4096
  // touches cold memory on almost every call, 64 stands for a hot set.
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(gw::testing::RealisticRecord(static_cast<int>((i * 7919) % kRecords)).FileLocation);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = db->GetPackageRecord(keys[i++ % n], {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetPackageRecord)->Arg(4096)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);

// Latency of single writes measured one by one; with range(0) == 1 another
// thread runs full scans (GetAllHostedPackages) all the while.
void BM_AddUpdateLatency(benchmark::State& state) {
  const bool withScan = state.range(0) == 1;
  auto db = FilledTable(kRecords);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> scans{0};
  std::thread scanner;
  if (withScan) {
    scanner = std::thread([&] {
      while (!stop) {
        auto all = db->GetAllHostedPackages();
        benchmark::DoNotOptimize(all);
        ++scans;
      }
    });
  }
  std::vector<model::PackageDetails> updates;
  for (int i = 0; i < 2048; ++i) {
    auto p = gw::testing::RealisticRecord((i * 104729) % kRecords);
    p.ServeCount = i;
    updates.push_back(p);
  }
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    auto& p = updates[static_cast<std::size_t>(i++) & 2047];
    const auto t0 = std::chrono::steady_clock::now();
    gw::Error err = (i & 1) ? db->UpdatePackageRecord(p, {}) : db->AddPackageRecord(p, {});
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(err);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  stop = true;
  if (scanner.joinable()) scanner.join();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["scans"] = static_cast<double>(scans.load());
}
BENCHMARK(BM_AddUpdateLatency)->Arg(0)->Arg(1)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void BM_ReadFromLocalDB(benchmark::State& state) {
  const gw::testing::TempDir dir("cache-bench");
  auto cfg = std::make_shared<model::Config>();
  auto store = store::NewGatewayDb(cfg, QuietLogger(), dir.File("gateway_db.db"));
  if (!store->Init().ok() || !store->AddAllPackageRecords(gw::testing::RealisticRecords(kRecords), {}).ok()) {
    state.SkipWithError("could not prepare the database file");
    return;
  }
  for (auto _ : state) {
    auto db = NewCacheDb(cfg, QuietLogger(), store);
    if (!db->ReadFromLocalDB().ok()) state.SkipWithError("ReadFromLocalDB failed");
    state.PauseTiming();
    if (db->GetAllHostedPackages()->size() != kRecords) state.SkipWithError("wrong count");
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadFromLocalDB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::store

BENCHMARK_MAIN();
