// The package store at 100,000 records (GW_BENCH_RECORDS sets another
// count), against a real SQLite file:
//   BM_SyncHundredChanged   one synchronisation pass after 100 records changed
//                           (target < 20 ms)
//   BM_StartupLoad          what a start does with the file: the store's Init
//                           and loading the table (ReadFromLocalDB)
//   BM_ResidentPerRecord    resident memory added by a table loaded from the
//                           file, per record (target < 1.5 KiB)
// Run: cmake -DGW_BENCHMARKS=ON ... && build/bench/store/gw_store_bench
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "store/package_table.h"
#include "store/sqlite_store.h"
#include "testing/bench_records.h"
#include "testing/temp_dir.h"

namespace gw::bench {
namespace {

// A missing, non-numeric, zero or negative value falls back to 100000, because atoi gives 0 for
// text without leading digits; "5000x" still counts as 5000.
int RecordCount() {
  const char* v = std::getenv("GW_BENCH_RECORDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 100000;
}
const int kRecords = RecordCount();
constexpr int kChanged = 100;

logger::LogPtr QuietLogger() {
  auto [log, err] = logger::Update(logger::Config{.Name = "gw_store_bench", .LogLevel = logger::LogLevel::ERROR,
                                                  .Destination = logger::Destination::DISCARD});
  return log;
}

// The second field of statm counts resident pages, so 512 pages of 4096 bytes give 2097152. If the
// file can't be read, the result is 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A fresh folder with a database file holding `n` realistic package rows.
class DbFile {
 public:
  explicit DbFile(int n) {
    // The members are initialised before this body runs, so the folder and configuration are ready
    // here. The handle is local: each benchmark opens the file through a store of its own.
    auto store = store::NewGatewayDb(cfg_, QuietLogger(), Path());
    ok_ = store->Init().ok() && store->AddAllPackageRecords(gw::testing::RealisticRecords(n), {}).ok();
  }
  bool ok() const { return ok_; }
  std::string Path() const { return dir_.File("gateway_db.db"); }
  model::ConfigPtr Config() const { return cfg_; }

 private:
  gw::testing::TempDir dir_{"store-bench"};
  model::ConfigPtr cfg_ = std::make_shared<model::Config>();
  bool ok_ = false;
};

void BM_ResidentPerRecord(benchmark::State& state) {
  DbFile file(kRecords);
  if (!file.ok()) return state.SkipWithError("could not prepare the database file");
  ::malloc_trim(0);
  for (auto _ : state) {
    // The baseline follows a trim, so free heap left from preparing the file is not counted as
    // already resident and then reused by the table, which would hide its growth.
    const int64_t before = ResidentBytes();
    const auto heapBefore = ::mallinfo2().uordblks;
    auto store = store::NewGatewayDb(file.Config(), QuietLogger(), file.Path());
    auto table = store::NewCacheDb(file.Config(), QuietLogger(), store);
    if (!store->Init().ok() || !table->ReadFromLocalDB().ok()) return state.SkipWithError("load failed");
    ::malloc_trim(0);
    // Load-time scratch memory has been trimmed by now. Growth of 150000000 bytes over 100000
    // records reads as 1500, just under the 1536-byte target.
    state.counters["rss_bytes_per_record"] = static_cast<double>(ResidentBytes() - before) / kRecords;
    state.counters["heap_bytes_per_record"] = static_cast<double>(::mallinfo2().uordblks - heapBefore) / kRecords;
    benchmark::DoNotOptimize(table);
  }
}
// One iteration only: the counters are overwritten rather than averaged, and a second load would
// start from a heap already shaped by the first.
BENCHMARK(BM_ResidentPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartupLoad(benchmark::State& state) {
  DbFile file(kRecords);
  if (!file.ok()) return state.SkipWithError("could not prepare the database file");
  for (auto _ : state) {
    auto store = store::NewGatewayDb(file.Config(), QuietLogger(), file.Path());
    auto table = store::NewCacheDb(file.Config(), QuietLogger(), store);
    if (!store->Init().ok() || !table->ReadFromLocalDB().ok()) return state.SkipWithError("load failed");
    // The count check and the teardown stay off the clock; without the explicit resets, the
    // destructors would run after timing resumes.
    state.PauseTiming();
    if (table->GetAllHostedPackages()->size() != static_cast<std::size_t>(kRecords)) state.SkipWithError("wrong count");
    table.reset();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SyncHundredChanged(benchmark::State& state) {
  DbFile file(kRecords);
  if (!file.ok()) return state.SkipWithError("could not prepare the database file");
  auto store = store::NewGatewayDb(file.Config(), QuietLogger(), file.Path());
  auto table = store::NewCacheDb(file.Config(), QuietLogger(), store);
  // This untimed sync keeps anything still pending after the load out of the first measured round.
  if (!store->Init().ok() || !table->ReadFromLocalDB().ok() || !table->SyncToLocalDB().ok()) {
    return state.SkipWithError("load failed");
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Changed, added and removed records, as serving and downloading make them.
    for (int i = 0; i < kChanged; ++i) {
      // The multipliers scatter the picks over the table: round 1, i = 1 gives 112648 % 100000 =
      // 12648.
      auto p = gw::testing::RealisticRecord((round * 7919 + i * 104729) % kRecords);
      if (i % 10 == 0) {
        // Every tenth record lies past the loaded range, and rounds don't overlap: round 1 uses
        // 100100 to 100190, round 2 starts at 100200.
        p = gw::testing::RealisticRecord(kRecords + round * kChanged + i);
      } else {
        // The round number rises, so a record picked again later gets a different count.
        p.ServeCount = round;
      }
      (void)table->UpdatePackageRecord(p, {});
    }
    state.ResumeTiming();
    if (!table->SyncToLocalDB().ok()) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncHundredChanged)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::bench

BENCHMARK_MAIN();
