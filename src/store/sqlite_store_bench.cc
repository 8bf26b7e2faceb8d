// A whole snapshot write of 100,000 package records to an SQLite file.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "testing/bench_records.h"
#include "testing/temp_dir.h"
#include "store/sqlite_store.h"

namespace gw::store {
namespace {

void BM_AddAllPackageRecords(benchmark::State& state) {
  const gw::testing::TempDir dir("dal-bench");
  auto [log, err] = logger::Update(logger::Config{.Name = "gw_dal_bench", .LogLevel = logger::LogLevel::ERROR,
                                                  .Destination = logger::Destination::DISCARD});
  auto store = NewGatewayDb(std::make_shared<model::Config>(), log, dir.File("gateway_db.db"));
  // In ascending FileLocation order, as the package table hands them over.
  auto records = testing::RealisticRecords(static_cast<int>(state.range(0)));
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.FileLocation < b.FileLocation; });
  if (!store->Init().ok() || !store->AddAllPackageRecords(records, {}).ok()) {
    state.SkipWithError("could not prepare the database file");
    return;
  }
  // Every pass replaces a full snapshot, as the synchronisation does.
  for (auto _ : state) {
    if (!store->AddAllPackageRecords(records, {}).ok()) state.SkipWithError("AddAllPackageRecords failed");
  }
}
BENCHMARK(BM_AddAllPackageRecords)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::store

BENCHMARK_MAIN();
