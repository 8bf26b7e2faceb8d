// The size purge that follows every stored package, at 100,000 stored
// packages of 1 MiB in the package table: within the limit it reads the
// table's running total and touches neither the folder nor the records; over
// it, one pass lists the candidates once and removes until the packages fit.
#include <benchmark/benchmark.h>

#include "retention/purging.h"
#include "store/package_table.h"
#include "testing/bench_records.h"
#include "testing/fake_env.h"
#include "testing/temp_dir.h"

namespace gw::retention {
namespace {

constexpr int kRecords = 100000;

logger::LogPtr QuietLogger() {
  auto [log, err] = logger::Update(logger::Config{.Name = "gw_purging_bench", .LogLevel = logger::LogLevel::ERROR,
                                                  .Destination = logger::Destination::DISCARD});
  return log;
}

std::shared_ptr<model::CacheDb> FilledTable() {
  auto db = store::NewCacheDb(nullptr, QuietLogger(), nullptr);
  for (int i = 0; i < kRecords; ++i) (void)db->AddPackageRecord(gw::testing::RealisticRecord(i), {});
  return db;
}

void BM_ForceCleanUpWithinTheLimit(benchmark::State& state) {
  static const auto db = FilledTable();
  auto cfg = std::make_shared<model::Config>();
  cfg->DownloadPath = "/var/lib/gateway/download";
  cfg->MaxAllowedSizeInMBInt = kRecords + 1;  // every package of 1 MiB fits
  auto env = std::make_shared<gw::testing::FakeEnv>();
  int64_t walks = 0;
  env->dirSizeInMB = [&](const std::string&) -> Result<int64_t> {
    ++walks;
    return 0;
  };
  auto purging = NewPurging(cfg, QuietLogger(), db, env);
  for (auto _ : state) purging->ForceCleanUp();
  state.counters["folder_walks"] = static_cast<double>(walks);
}
BENCHMARK(BM_ForceCleanUpWithinTheLimit);

}  // namespace
}  // namespace gw::retention

BENCHMARK_MAIN();
