// Runs the client HTTP service for benchmarks: the real service over the real
// package table, download manager, SQLite statistics store and content
// sniffing, with a download folder holding `--packages` stored packages
// (checksum = the package number as 32 hexadecimal digits, file
// <dir>/MD5/<checksum>/pkg<N>.bin, URL http://127.0.0.1:9/pkgs/pkg<N>.bin) and,
// with --big-size, one more package "big.bin" of that many bytes under the
// checksum ffff...ffff. Prints "listening <port>" and serves until SIGINT or
// SIGTERM. With --no-stats the client statistics go to a store that does
// nothing, to measure what the SQLite writes cost per request.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "checksum/by_name.h"
#include "store/sqlite_store.h"
#include "downloads/download_manager.h"
#include "downloader/http_downloader.h"
#include "base/format.h"
#include "base/time.h"
#include "http/mimesniff.h"
#include "retention/purging.h"
#include "endpoint_http/server.h"
#include "checksum/checksum_algo.h"
#include "env/env.h"
#include "http_client/size_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace gw;

// Statistics that cost nothing: every endpoint already has a row.
class NopGatewayDb : public model::GatewayDb {
 public:
  // The write methods drop their arguments and return a default Error, so a caller goes on as if
  // the row had been stored.
  Error AddAllPackageRecords(const std::vector<model::PackageDetails>&, const model::Transaction&) override {
    return {};
  }
  Error WritePackageChanges(const std::vector<model::PackageDetails>&, const std::vector<std::string>&) override {
    return {};
  }
  Error AddClientStatistics(const model::ClientDetails&) override { return {}; }
  Error DeleteAllClientStats() override { return {}; }
  model::Result<std::vector<model::ClientDetails>> GetAllClientStatistics() override { return {}; }
  Error ClearReportedClientStats(const std::vector<model::ClientDetails>&) override { return {}; }
  void RecordClientStatistics(const std::string&, int64_t, Time) override {}
  Error MergeClientStatistics() override { return {}; }
  // Returns at once and does not wait for the context to end.
  void RunClientStatisticsMerge(const ContextPtr&) override {}
  model::Result<std::vector<model::PackageDetails>> GetAllPackageRecords(const model::Transaction&) override {
    return {};
  }
  // Hands back a row for whatever id is asked, with zero bytes served and a fixed time, so a
  // caller does not meet an endpoint that is new to the store.
  model::Result<model::ClientDetails> GetClientStatistics(const std::string& id) override {
    return model::ClientDetails{id, "{\"totalBytesServed\":0,\"lastRequestedTimeStampUTC\":\"2024-01-01T00:00:00Z\"}"};
  }
  Error Init() override { return {}; }
  Error UpdateClientStatistics(const model::ClientDetails&) override { return {}; }
};

// The loop stops one short of the end so that argv[i + 1] exists. A name given last without a
// value therefore yields the default, and the first of two equal names wins.
std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}
bool Flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// Builds the table entry alone; the caller has to put the file at FileLocation. Both timestamps
// are the time of this start, also for files left from an earlier one.
gw::model::PackageDetails Record(const std::string& root, const std::string& sum, const std::string& name,
                                   int64_t size) {
  gw::model::PackageDetails p;
  p.Checksum = sum;
  p.HashAlgorithm = "MD5";
  // The hits mode of loadgen builds the same URL from the package number, so the two must change
  // together.
  p.RequestedURL = "http://127.0.0.1:9/pkgs/" + name;
  p.Filename = name;
  p.FileSizeInBytes = size;
  p.FileLocation = root + "/MD5/" + sum + "/" + name;
  p.DownloadTimeStampUTC = Time::Now();
  p.LastAccessedTimeStampUTC = Time::Now();
  p.Status = "Downloaded";
  p.DownloadPath = root;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // The path is made absolute because it ends up in the package records and in the configuration,
  // where it should not depend on the working directory.
  const std::string dir = fs::absolute(Arg(argc, argv, "--dir", "/tmp/gw-bench")).string();
  const int port = std::atoi(Arg(argc, argv, "--port", "18080").c_str());
  const int packages = std::atoi(Arg(argc, argv, "--packages", "10000").c_str());
  // Read as 64 bits, since sizes of 2 GiB and more do not fit an int.
  const int64_t bigSize = std::atoll(Arg(argc, argv, "--big-size", "0").c_str());
  const int rate = std::atoi(Arg(argc, argv, "--rate", "1000000").c_str());
  const bool noStats = Flag(argc, argv, "--no-stats");
  const std::string root = dir + "/downloads";
  // This also creates dir itself, which has to exist before the log file and the database are
  // opened in it.
  fs::create_directories(root);

  model::Config cfg;
  cfg.Hostname = "127.0.0.1";
  cfg.Port = port;
  cfg.MaxConcurrentRequests = rate;
  cfg.DownloadPath = root;
  cfg.DownloadRetry = 1;
  cfg.MaxAllowedSizeInMBInt = 20000;
  cfg.DefaultChecksumAlgo = "MD5";
  cfg.PrimaryHeaders = {"url", "checksumType", "checksumValue", "endpointID", "hostName"};
  // The shared configuration is a copy: a change to cfg below this line would not reach the
  // components.
  auto config = std::make_shared<const model::Config>(cfg);

  logger::Config lc;
  lc.Name = "gateway-bench";
  lc.ServiceName = "GATEWAY-PLUGIN";
  lc.LogLevel = logger::LogLevel::INFO;
  lc.Destination = logger::Destination::FILE;
  lc.FileName = dir + "/gateway.log";
  auto [log, lerr] = logger::Update(lc);

  auto store = store::NewGatewayDb(config, log, dir + "/gateway_db.db");
  // The store is initialised before the table, which is built on top of it and gets it as an
  // argument.
  if (Error e = store->Init(); !e.ok()) {
    std::fprintf(stderr, "store: %s\n", e.Text().c_str());
    return 1;
  }
  auto table = store::NewCacheDb(config, log, store);
  if (Error e = table->Init(); !e.ok()) {
    std::fprintf(stderr, "table: %s\n", e.Text().c_str());
    return 1;
  }
  for (int i = 0; i < packages; ++i) {
    // The checksum is the package number and not a digest of the contents: 255 becomes 30 zeros
    // followed by ff. The hits mode of loadgen uses the same format to ask for it.
    std::string sum = Sprintf("%032x", i);
    std::string name = Sprintf("pkg%d.bin", i);
    auto rec = Record(root, sum, name, 1024);
    // Files that exist are kept, so a second start with the same --dir writes just the missing
    // ones; the record is added either way.
    if (!fs::exists(rec.FileLocation)) {
      fs::create_directories(fs::path(rec.FileLocation).parent_path());
      std::ofstream(rec.FileLocation, std::ios::binary) << std::string(1024, static_cast<char>('a' + i % 26));
    }
    (void)table->AddPackageRecord(rec, {});
  }
  if (bigSize > 0) {
    auto rec = Record(root, std::string(32, 'f'), "big.bin", bigSize);
    // A file of another size is written anew, so --big-size can change between starts on one
    // folder. Opening the stream truncates the old file.
    if (!fs::exists(rec.FileLocation) || static_cast<int64_t>(fs::file_size(rec.FileLocation)) != bigSize) {
      fs::create_directories(fs::path(rec.FileLocation).parent_path());
      std::ofstream out(rec.FileLocation, std::ios::binary);
      std::string chunk(1 << 20, 'x');
      // Writes pieces of 1 MiB and cuts the last one to what is left: 2.5 MiB go out as 1, 1 and
      // 0.5 MiB. left then drops below zero, which ends the loop.
      for (int64_t left = bigSize; left > 0; left -= static_cast<int64_t>(chunk.size())) {
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(left, chunk.size())));
      }
    }
    (void)table->AddPackageRecord(rec, {});
  }

  http_client::ClientConfig client;
  client.TimeoutMinute = 1;
  client.DialTimeoutSecond = 5;
  TaskGroup workers(nullptr);
  // The schedule callback given to the admission below holds a reference to this object, so it has
  // to live until the server has stopped.
  downloads::Scheduler scheduler(workers, downloads::SchedulerOptions{.downloadWorkers = 16, .maxQueued = 10000});
  (void)scheduler.Start();
  // The counter thread uses this by reference until it is joined at the end of main.
  model::ServeTally serveTally;
  auto env = gw::NewRealEnv();
  // The manager and the admission get the same registry, so both work from one record of the
  // downloads under way.
  auto inflight = std::make_shared<downloads::Registry>(log);
  auto manager = downloads::NewDownloadManager({.cfg = config,
                                                .log = log,
                                                .cacheDb = table,
                                                .purging = retention::NewPurging(config, log, table, env),
                                                .downloader = downloader::GetDownloader(http_client::TLSClient, client, env),
                                                .registry = inflight->Checksums(),
                                                .inflight = inflight,
                                                .env = env,
                                                .downloads = scheduler,
                                                .serveTally = serveTally,
                                                .stop = workers.StopContext()});

  // All members are filled in before StartHTTPServer is called, which is where the server begins
  // to use them for requests.
  auto server = std::make_shared<endpoint_http::HTTPServer>();
  server->Cfg = config;
  server->Logger = log;
  server->ChecksumServiceImpl = checksum::GetService("MD5");
  // Just the server's own statistics handle is swapped. The package table keeps the SQLite store
  // in both cases, so a comparison of the two runs isolates the client statistics.
  server->DBGatewayHandle = noStats ? std::shared_ptr<model::GatewayDb>(std::make_shared<NopGatewayDb>()) : store;
  server->Utils.ValidateChecksumAlgo = [](const std::string& n) { return checksum::ValidateChecksumAlgo(n); };
  // Must be set before PackageAdmission is built, because the admission copies this probe, and the
  // free-space function below, out of Utils.
  server->Utils.DownloadSize = http_client::NewSizeProbe(nullptr);
  server->Utils.GetDiskSpaceFreeByPath = [env = gw::NewRealEnv()](const std::string& p) { return env->FreeDiskSpace(p); };
  server->Utils.DetectContentType = [](std::string_view d) { return http::DetectContentType(d); };
  server->PackageAdmission = downloads::NewAdmission(downloads::AdmissionDeps{
      .cfg = config,
      .log = log,
      .registry = inflight,
      .manager = manager,
      .probe = server->Utils.DownloadSize,
      .freeSpace = server->Utils.GetDiskSpaceFreeByPath,
      .schedule = [&scheduler](downloads::Scheduler::Work work) { return scheduler.Submit(std::move(work)); },
  });
  server->Options.OnListening = [](uint16_t p) {
    std::printf("listening %u\n", p);
    // stdout is buffered when it is not a terminal; without the flush a script waiting for this
    // line would not see it.
    std::fflush(stdout);
  };

  // Signals end the service through its context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait needs the signals blocked in the thread that calls it, and the thread started below
  // inherits this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Takes one signal, cancels the context and ends. This replaces a signal handler, in which few
  // functions may be called.
  std::thread signals([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  });
  std::thread counter([manager, &serveTally, ctx = ctx] { manager->UpdatePackageServeCount(serveTally, ctx); });

  server->StartHTTPServer(ctx);
  // StartHTTPServer may also return without a signal. Cancelling here ends the context in that
  // case too, so that the counter thread is told to stop before it is joined.
  cancel();
  server->WaitStopped(std::chrono::seconds(60));
  counter.join();
  if (signals.joinable()) {
    // When no signal came, the thread still sits in sigwait; this SIGTERM, sent to that thread,
    // wakes it so that the join returns.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  }
  return 0;
}
