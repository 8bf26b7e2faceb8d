// Cost of one log call that the threshold suppresses, and of one line written
// to a log file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "logger/logger.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void BM_SuppressedCall(benchmark::State& state) {
  gw::logger::Config c;
  c.Name = "bench-suppressed";
  c.LogLevel = gw::logger::LogLevel::WARN;
  c.Destination = gw::logger::Destination::DISCARD;
  auto log = gw::logger::Update(c).first;
  const std::string arg = "some argument";
  int i = 0;
  for (auto _ : state) {
    log->Debug("GATEWAY-PLUGIN", "suppressed line %v %d", arg, i++);
  }
}
BENCHMARK(BM_SuppressedCall);

// Everything a written line costs except the system call: threshold, message
// formatting, header assembly and the hand-over to a sink that drops it.
void BM_LineToDiscardSink(benchmark::State& state) {
  gw::logger::Config c;
  c.Name = "bench-discard";
  c.LogLevel = gw::logger::LogLevel::INFO;
  c.Destination = gw::logger::Destination::DISCARD;
  auto log = gw::logger::Update(c).first;
  const std::string url = "http://example.invalid/packages/agent-setup-1.2.3.msi";
  int i = 0;
  for (auto _ : state) {
    log->Info("GATEWAY-PLUGIN", "download of %s finished with status %d after %d retries", url, 200, i++);
  }
}
BENCHMARK(BM_LineToDiscardSink);

void BM_LineToFile(benchmark::State& state) {
  const gw::testing::TempDir tmp("logger-bench");
  const fs::path& dir = tmp.Path();
  gw::logger::Config c;
  c.Name = "bench-file";
  c.FileName = (dir / "bench.log").string();
  c.MaxSize = 1024;  // no rotation inside the measurement
  c.LogLevel = gw::logger::LogLevel::INFO;
  c.Destination = gw::logger::Destination::FILE;
  auto log = gw::logger::Update(c).first;
  const std::string url = "http://example.invalid/packages/agent-setup-1.2.3.msi";
  int i = 0;
  for (auto _ : state) {
    log->Info("GATEWAY-PLUGIN", "download of %s finished with status %d after %d retries", url, 200, i++);
  }
  c.Destination = gw::logger::Destination::DISCARD;
  (void)gw::logger::Update(c);
}
BENCHMARK(BM_LineToFile)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
