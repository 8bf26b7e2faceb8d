#include "app/app.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "agent/error_reports.h"
#include "agent_ipc/http_framing.h"
#include "agent_ipc/log_writer.h"
#include "agent_ipc/pipes.h"
#include "logger/batching.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/json.h"
#include "base/hostname.h"
#include "base/memory.h"
#include "base/redact.h"
#include "checksum/by_name.h"
#include "checksum/checksum_algo.h"
#include "cli/metadata.h"
#include "cli/service_args.h"
#include "downloader/http_downloader.h"
#include "downloads/download_manager.h"
#include "downloads/admission.h"
#include "http/mimesniff.h"
#include "http_client/client.h"
#include "http_client/service.h"
#include "http_client/size_probe.h"
#include "model/transaction.h"
#include "retention/cleanup.h"
#include "retention/purging.h"
#include "scrub/scrub.h"
#include "retention/expiry.h"
#include "retention/reconcile.h"
#include "store/package_table.h"
#include "store/sqlite_store.h"

namespace gw::app {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
constexpr int kConfigIndex = 1;
constexpr int kLogIndex = 2;
// Dial time-out of the agent's logger socket.
constexpr std::chrono::minutes kLoggerDialTimeout(1);

// The downloader's client settings; no configuration key changes them.
http_client::ClientConfig DownloaderClientConfig(const model::Config& cfg) {
  http_client::ClientConfig c;
  c.MinRateKiBps = cfg.MinDownloadRateKiBps > 0 ? cfg.MinDownloadRateKiBps : kDefaultMinDownloadRateKiBps;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 10;
  c.IdleConnTimeoutMinute = 1;
  c.TimeoutMinute = 1;
  c.DialTimeoutSecond = 100;
  c.DialKeepAliveSecond = 100;
  c.TLSHandshakeTimeoutSecond = 100;
  c.ExpectContinueTimeoutSecond = 100;
  c.UseIEProxy = false;
  return c;
}

// The cores this process may run on: its CPU affinity, which taskset, cpusets
// and container limits narrow below the machine's count.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

// The client HTTP service's threads: `ioThreads`, or one I/O thread per core
// the process may run on; the worker pool for deferred replies (each may wait
// up to the admission wait) has as many, never fewer than the engine's default.
endpoint_http::EngineOptions EngineSettings(const model::Config& cfg) {
  endpoint_http::EngineOptions o;
  const unsigned cores = UsableCores();
  o.ioThreads = cfg.IoThreads > 0 ? static_cast<int>(std::min<int64_t>(cfg.IoThreads, 1024)) : static_cast<int>(cores);
  o.workerThreads = std::max(o.workerThreads, o.ioThreads);
  return o;
}

// Delivery of SIGINT to a queue. The handler only writes the signal number to
// a pipe (async-signal-safe); a forwarding task moves it into the queue,
// dropping it when the queue is full. The write end is the one value a
// signal handler can reach, so it is the one process-wide variable left.
std::atomic<int> interruptPipeWrite{-1};

extern "C" void OnInterrupt(int sig) {
  const int saved = errno;
  const int fd = interruptPipeWrite.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// Raises the soft limit of open files to the hard limit (best effort).
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The WAN budget's limits in `cfg`.
net::BudgetLimits BudgetLimitsOf(const model::Config& cfg) {
  return net::BudgetLimits{.maxMbps = cfg.UpstreamMaxMbps, .schedule = cfg.UpstreamSchedule};
}

// Steps run in reverse order of registration when the start-up action
// returns, whichever way it returns.
class EndSteps {
 public:
  ~EndSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

class InterruptDelivery {
 public:
  explicit InterruptDelivery(BlockingQueue<int>& queue) : queue_(queue) {}
  ~InterruptDelivery() { Stop(); }

  gw::Error Start(TaskGroup& tasks) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return gw::Errorf("pipe: %s", std::string(std::strerror(errno)));
    readFd_ = fds[0];
    interruptPipeWrite.store(fds[1]);
    GW_RETURN_IF_ERROR(tasks.Start("interrupt-forwarder", [this](const ContextPtr&) {
      unsigned char b;
      for (;;) {
        const ssize_t n = ::read(readFd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        (void)queue_.TryPush(b);
      }
    }));
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previous_);
    installed_ = true;
    return gw::Error();
  }

  // Restores the earlier disposition of SIGINT, ends the forwarding task (its
  // read sees the closed pipe) and closes the queue.
  void Stop() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    installed_ = false;
    const int w = interruptPipeWrite.exchange(-1);
    if (w >= 0) ::close(w);
    queue_.Close();
  }

  // Closes the read end once the forwarding task has ended.
  void CloseReadEnd() {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
  }

 private:
  BlockingQueue<int>& queue_;
  int readFd_ = -1;
  bool installed_ = false;
  struct sigaction previous_ {};
};

// Reports through the agent channel's reporter.
class AgentErrorReporter : public endpoint_http::ErrorReporter {
 public:
  explicit AgentErrorReporter(agent::GatewayError reporter) : reporter_(std::move(reporter)) {}
  std::pair<std::string, gw::Error> SendError(const std::string& errorMsg, const std::string& transactionID) override {
    auto [response, err] = reporter_.SendError(errorMsg, transactionID);
    if (!response) return {"<nil>", err};
    return {
        Sprintf("&{%v %v %d %s}", response->Headers.map(), response->Body, response->Status, response->TransactionID),
        err};
  }

 private:
  agent::GatewayError reporter_;
};

}  // namespace

App::App() { std::tie(root_, cancelRoot_) = Context::WithCancel(Context::Background()); }

App::~App() = default;

model::ConfigPtr App::CurrentConfig() const {
  model::ConfigPtr cfg = config_.Get();
  return cfg ? cfg : std::make_shared<const model::Config>();
}

gw::Error App::BuildCore() {
  env_ = NewRealEnv();
  const model::ConfigPtr cfg = CurrentConfig();
  gatewayDb_ = store::NewGatewayDb(cfg, log_, std::string(store::cSQLiteGatewayDbName),
                                 [this](const std::string& what) { ReportDamagedDatabase(what); });
  cacheDb_ = store::NewCacheDb(cfg, log_, gatewayDb_);
  inflight_ = std::make_shared<downloads::Registry>(log_);
  registry_ = inflight_->Checksums();
  rebuild_ = std::make_shared<scrub::Rebuild>(scrub::RebuildDeps{
      .downloadPath = cfg->DownloadPath, .log = log_, .table = cacheDb_, .env = env_, .processStart = started_});
  parents_ = std::make_shared<downloads::Parents>(downloads::ParentsDeps{
      // Parents are asked directly, never through the configured proxy.
      .ask = downloads::AskParentOver(http_client::TLS(DownloaderClientConfig(*cfg), /*ignoreProxy=*/true)),
      .log = log_,
      .gatewayName = runtime::Hostname("gateway"),
  });
  campaigns_ = std::make_shared<downloads::Campaigns>(downloads::CampaignsDeps{
      .config = [this] { return CurrentConfig(); },
      .log = log_,
      .store = gatewayDb_,
      .table = cacheDb_,
      .registry = inflight_,
  });
  space_ = std::make_shared<downloader::SpaceLedger>(
      [env = env_](const std::string& path) { return env->FreeDiskSpace(path); });
  auto positive = [](int64_t v, std::size_t otherwise) { return v > 0 ? static_cast<std::size_t>(v) : otherwise; };
  scheduler_ = std::make_shared<downloads::Scheduler>(
      *tasks_, downloads::SchedulerOptions{
                   .downloadWorkers = positive(cfg->MaxConcurrentDownloads, kDefaultConcurrentDownloads),
                   .maxQueued = positive(cfg->MaxQueuedDownloads, kDownloadQueue),
                   .perClient = positive(cfg->MaxDownloadsPerClient, 0),
                   .checkWorkers = kProbeWorkers,
                   .checksPerHost = kProbesPerHost,
               });
  metrics_ = NewMetrics();
  budget_ = std::make_shared<net::TransferBudget>(BudgetLimitsOf(*cfg));
  return scheduler_->Start();
}

std::shared_ptr<logger::Writer> App::AgentLogOutput(std::shared_ptr<agent_ipc::Conn> conn) {
  // The count of dropped lines goes through the same logger once the agent
  // reads again. The logger is the process's registered one, which outlives
  // every writer it is given.
  std::weak_ptr<logger::Log> log = log_;
  auto direct = std::make_shared<agent_ipc::AgentLogWriter>(
      std::move(conn), agent_ipc::AgentLogWriter::kWriteTimeout, [log](uint64_t dropped) {
        if (auto l = log.lock()) {
          l->Warn(kTx, "%d log lines were dropped while the agent's logger socket did not take them", dropped);
        }
      });
  auto batched = logger::NewBatchingWriter(logger::NopCloser(std::move(direct)));
  // The output this one replaces (a reload dials the socket anew) sends
  // straight through from now on: one flusher thread at a time.
  CloseAgentLogOutputs();
  gw::MutexLock lock(agentOutputsMu_);
  agentOutputs_.push_back(batched);
  return batched;
}

void App::CloseAgentLogOutputs() {
  std::vector<std::shared_ptr<logger::Writer>> outputs;
  {
    gw::MutexLock lock(agentOutputsMu_);
    outputs.swap(agentOutputs_);
  }
  for (auto& out : outputs) (void)out->Close();
}

std::shared_ptr<metrics::Registry> App::NewMetrics() {
  metrics::Sources s;
  // The registry of packages in flight: downloading, and admitted and
  // waiting (for a probe or a download worker).
  s.downloadsInFlight = [registry = inflight_] {
    return std::optional<int64_t>(static_cast<int64_t>(registry->Count(downloads::Stage::kDownloading)));
  };
  s.downloadsQueued = [registry = inflight_] {
    return std::optional<int64_t>(static_cast<int64_t>(registry->Count(downloads::Stage::kQueued)));
  };
  // The in-memory table's gauges: no SQLite, no record copied, no wait for a writer.
  s.packages = [table = cacheDb_]() -> std::optional<metrics::PackageCounts> {
    auto counts = table->Counts();
    if (!counts) return std::nullopt;
    metrics::PackageCounts c;
    c.byStatus = {{std::string(model::kDownloaded), counts->downloaded},
                  {std::string(model::kDownloading), counts->downloading},
                  {std::string(model::kBlacklisted), counts->blacklisted}};
    c.storedBytes = counts->storedBytes;
    return c;
  };
  s.diskFreeBytes = [this]() -> std::optional<uint64_t> {
    auto free = env_->FreeDiskSpace(CurrentConfig()->DownloadPath);
    if (!free) return std::nullopt;
    return *free;
  };
  s.diskFloorBytes = [this]() -> std::optional<uint64_t> {
    return static_cast<uint64_t>(model::FreeSpaceFloorBytes(*CurrentConfig()));
  };
  metricsSources_ = s;
  return std::make_shared<metrics::Registry>(std::move(s));
}

void App::RunScrub(const ContextPtr& ctx) {
  scrub::Scrubber scrubber(scrub::ScrubDeps{
      .cfg = CurrentConfig(),
      .log = log_,
      .cacheDb = cacheDb_,
      .registry = registry_,
      .env = env_,
      .metrics = metrics_,
      // Beside the database, outside the download folder.
      .statePath = (std::filesystem::path(std::string(store::cSQLiteGatewayDbName)).parent_path() / "scrub.state")
                       .string(),
  });
  scrubber.Run(ctx);
}

void App::RunExpiry(const ContextPtr& ctx) {
  retention::RunExpiry(*CurrentConfig(), *cacheDb_, *env_, log_, ctx);
}

void App::ReportDamagedDatabase(const std::string& what) {
  gw::Error err = tasks_->Start("database-report", [this, what](const ContextPtr&) {
    agent::GatewayError reporter(CurrentConfig(), log_, values_.PluginToAgentPipe);
    if (auto [reply, sent] = reporter.SendError(what, std::string(kTx)); !sent.ok()) {
      log_->Error(kTx, "ErrorReportFailed", "could not report the damaged database to the agent: %v", sent);
    }
  });
  if (!err.ok()) log_->Error(kTx, "ErrorReportFailed", "could not report the damaged database to the agent: %v", err);
}

std::shared_ptr<model::PurgingDal> App::NewPurging() {
  return retention::NewPurging(CurrentConfig(), log_, cacheDb_, env_, registry_,
                             [campaigns = campaigns_](const std::string& location) {
                               return campaigns && campaigns->IsPinned(location);
                             });
}

std::shared_ptr<model::CleanupDal> App::NewCleanup() {
  return retention::NewCleanup(CurrentConfig(), log_, cacheDb_, NewPurging(), registry_, env_);
}

std::shared_ptr<model::DownloadManagerDal> App::NewDownloadManager() {
  return downloads::NewDownloadManager(downloads::DownloadManagerDeps{
      .cfg = CurrentConfig(),
      .log = log_,
      .cacheDb = cacheDb_,
      .purging = NewPurging(),
      .downloader = downloader::GetDownloader(http_client::TLSClient, DownloaderClientConfig(*CurrentConfig()),
                                                    env_),
      .registry = registry_,
      .inflight = inflight_,
      .env = env_,
      .space = space_,
      .downloads = *scheduler_,
      .serveTally = serveTally_,
      .stop = tasks_->StopContext(),
      .metrics = metrics_,
      .unverified = [rebuild = rebuild_](const std::string& location) { return rebuild->Prioritise(location); },
      .verifyStored =
          [stop = tasks_->StopContext()](const model::PackageFolder& folder, const model::PackageName& name) {
            return scrub::VerifyPackageFile(folder, name, stop);
          },
      .parents = parents_,
      .budget = budget_,
  });
}

std::shared_ptr<endpoint_http::HTTPServer> App::NewHttpServer() {
  auto s = std::make_shared<endpoint_http::HTTPServer>();
  s->Cfg = CurrentConfig();
  s->Options.engine = EngineSettings(*s->Cfg);
  s->Logger = log_;
  s->Uptime.store(Time::Now().UnixNano());
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  s->errorDal =
      std::make_shared<AgentErrorReporter>(
          agent::GatewayError(s->Cfg, log_, values_.PluginToAgentPipe, reportRepeats_));
  s->DBGatewayHandle = gatewayDb_;
  s->Metrics = metrics_;
  s->PackageTable = cacheDb_;
  s->Utils.ValidateChecksumAlgo = [](const std::string& name) { return checksum::ValidateChecksumAlgo(name); };
  s->Utils.DownloadSize = http_client::NewSizeProbe(s->Cfg->UpstreamPolicy);
  s->Utils.GetDiskSpaceFreeByPath = [env = env_](const std::string& path) { return env->FreeDiskSpace(path); };
  s->Utils.DetectContentType = [](std::string_view data) { return http::DetectContentType(data); };
  s->PackageAdmission = NewAdmission(s->Cfg, s->errorDal);
  std::weak_ptr<endpoint_http::HTTPServer> weak = s;
  s->StatusSource = [this, weak] { return StatusNow(weak.lock()); };
  return s;
}

std::shared_ptr<downloads::Admission> App::NewAdmission(const model::ConfigPtr& cfg,
                                                        std::shared_ptr<endpoint_http::ErrorReporter> reporter) {
  return downloads::NewAdmission(downloads::AdmissionDeps{
      .cfg = cfg,
      .log = log_,
      .registry = inflight_,
      .manager = NewDownloadManager(),
      .probe = http_client::NewSizeProbe(cfg->UpstreamPolicy),
      .freeSpace = [env = env_](const std::string& path) { return env->FreeDiskSpace(path); },
      .schedule = [scheduler = scheduler_](downloads::Scheduler::Work work) {
        return scheduler->Submit(std::move(work));
      },
      .storedBytes = [table = cacheDb_] { return table->StoredBytes(); },
      .makeRoom = [purging = NewPurging()](const std::function<bool()>& fits) { return purging->MakeRoom(fits); },
      .report = [reporter = std::move(reporter)](const std::string& text) {
        (void)reporter->SendError(text, std::string(kTx));
      },
      .metrics = metrics_,
  });
}

namespace {

// The product version of this build, from its version record.
const std::string& ProductVersion() {
  static const std::string version = [] {
    auto parsed = json::ParseFirst(cli::VersionInfo);
    const nlohmann::json j = parsed ? *parsed : nlohmann::json();
    if (j.is_object() && j.contains("StringFileInfo") && j["StringFileInfo"].contains("ProductVersion") &&
        j["StringFileInfo"]["ProductVersion"].is_string()) {
      return j["StringFileInfo"]["ProductVersion"].get<std::string>();
    }
    return std::string("unknown");
  }();
  return version;
}

}  // namespace

endpoint_http::StatusView App::StatusNow(const std::shared_ptr<endpoint_http::HTTPServer>& server) {
  endpoint_http::StatusView v;
  const model::ConfigPtr cfg = CurrentConfig();
  const Time now = env_->Now();
  v.version = ProductVersion();
  v.nowUnixSeconds = now.UnixSeconds();
  if (server) {
    const int64_t up = server->Uptime.load();
    if (up > 0) v.uptimeSeconds = std::max<int64_t>(0, (now.UnixNano() - up) / 1'000'000'000);
  }
  v.disk.path = cfg->DownloadPath;
  if (auto free = env_->FreeDiskSpace(cfg->DownloadPath)) v.disk.freeBytes = *free;
  v.disk.floorBytes = static_cast<uint64_t>(std::max<int64_t>(cfg->MinFreeDiskSpaceInMB, 0)) * 1048576;
  if (auto counts = metricsSources_.packages ? metricsSources_.packages() : std::nullopt) {
    for (const auto& [status, n] : counts->byStatus) {
      if (status == model::kDownloaded) v.packages.stored = n;
      if (status == model::kBlacklisted) v.packages.blacklisted = n;
    }
    v.packages.storedBytes = counts->storedBytes;
    v.disk.usedBytes = static_cast<uint64_t>(std::max<int64_t>(counts->storedBytes, 0));
  }
  for (downloads::InFlight& d : inflight_->Snapshot()) {
    v.downloads.push_back(endpoint_http::StatusDownload{
        .url = cfg->Redactor->Text(d.key.url),
        .checksumType = std::move(d.key.checksumType),
        .checksumValue = std::move(d.key.checksumValue),
        .state = downloads::StageName(d.stage),
        .bytes = d.bytes,
        .size = d.size,
        .bytesPerSecond = d.bytesPerSecond,
    });
  }
  if (campaigns_) {
    for (downloads::CampaignSummary& c : campaigns_->Summaries()) {
      v.campaigns.push_back(
          endpoint_http::StatusCampaign{.campaign = std::move(c.campaign), .ready = c.ready, .stored = c.stored, .total = c.total});
    }
  }
  if (metrics_) {
    v.traffic.servedBytes = metrics_->ServedBytes();
    v.traffic.fetchedBytes = metrics_->UpstreamBytes();
    const double hits = static_cast<double>(metrics_->DownloadRequests(metrics::DownloadResult::kHit));
    const double misses = static_cast<double>(metrics_->DownloadRequests(metrics::DownloadResult::kMiss));
    if (hits + misses > 0) v.traffic.hitRatio = hits / (hits + misses);
    for (const metrics::MinuteSample& m : metrics_->History().LastHour(now.UnixSeconds())) {
      v.lastHour.push_back({.minute = m.minute, .servedBytes = m.servedBytes, .fetchedBytes = m.fetchedBytes});
    }
    for (const metrics::Failure& f : metrics_->Failures().List()) {
      v.recentFailures.push_back(endpoint_http::StatusFailure{
          .url = cfg->Redactor->Text(f.url),
          .checksumValue = f.checksumValue,
          .error = cfg->Redactor->Text(f.error),
          .atUnixSeconds = f.atUnixSeconds,
          .retryAtUnixSeconds = f.retryAtUnixSeconds,
      });
    }
  }
  return v;
}

agent::ServiceComponents App::Services() {
  agent::ServiceComponents c;
  c.currentConfig = [this] { return config_.Get(); };
  c.gatewayDb = [this] { return gatewayDb_; };
  c.cacheDb = [this] { return cacheDb_; };
  c.downloadManager = [this] { return NewDownloadManager(); };
  c.cleanup = [this] { return NewCleanup(); };
  c.runHttpServer = [this](const ContextPtr& ctx) {
    auto server = NewHttpServer();
    server->StartHTTPServer(ctx);
    // No longer accepting: replies in progress finish on the server's own
    // threads within its grace period, without holding up the next start.
    // This task keeps the server until then and joins it; when the process
    // stops first, it cuts the remaining connections.
    gw::Error err = tasks_->Start("http-wind-down", [server](const ContextPtr& stop) {
      while (!server->WaitStopped(std::chrono::milliseconds(100))) {
        if (stop->IsCancelled()) server->CloseAll();
      }
    });
    if (!err.ok()) server->CloseAll();  // the destructor then waits for the closed connections
  };
  c.serveTally = &serveTally_;
  c.runScrub = [this](const ContextPtr& ctx) { RunScrub(ctx); };
  c.runExpiry = [this](const ContextPtr& ctx) { RunExpiry(ctx); };
  c.runCampaigns = [this](const ContextPtr& ctx) {
    const model::ConfigPtr cfg = CurrentConfig();
    campaigns_->Run(ctx, NewAdmission(cfg, std::make_shared<AgentErrorReporter>(agent::GatewayError(
                                                cfg, log_, values_.PluginToAgentPipe))));
  };
  c.tableLoaded = [this] { TableLoaded(); };
  return c;
}

agent::CommandDeps App::NewCommandDeps() {
  agent::CommandDeps d;
  d.configInForce = [this] { return CurrentConfig(); };
  d.packageTable = cacheDb_;
  d.store = gatewayDb_;
  d.newPurging = [this] { return NewPurging(); };
  d.campaigns = campaigns_;
  d.env.reloadConfig = [this] {
    auto cfg = config_.Reload(log_);
    // Transfers in flight keep to the new limits from their next piece on.
    if (cfg && budget_) budget_->SetLimits(BudgetLimitsOf(**cfg));
    return cfg;
  };
  d.env.updateLogger = [](const logger::Config& c) { return logger::Update(c); };
  d.env.dialLogger = [this](const std::string& path,
                            std::chrono::nanoseconds timeout) -> Result<std::shared_ptr<logger::Writer>> {
    auto conn = agent_ipc::DialPipe(path, timeout);
    if (!conn) return std::unexpected(conn.error());
    return AgentLogOutput(*conn);
  };
  d.env.loggerPipe = values_.LoggerPipe;
  d.env.newTransactionID = [] { return model::NewTransactionID(); };
  return d;
}

void App::TableLoaded() {
  // The rows read from the file are garbage now; without this the heap keeps
  // about as much again as the table itself.
  ReleaseFreeMemory();
  if (tableLoaded_.exchange(true)) return;
  // Staging leftovers go before anything is served; the walk of the package
  // folders takes seconds for a large cache and runs beside the service.
  const model::ConfigPtr cfg = CurrentConfig();
  const int64_t staging = retention::RemoveStagingLeftovers(*cfg, *env_, log_, started_);
  // Files that no record names are verified and adopted (one task per
  // device, at disk speed); until the walk is over, any such file on disk
  // counts as waiting, so no request fetches it again meanwhile.
  rebuild_->BeginWalk();
  gw::Error err = tasks_->Start("reconcile", [this, cfg, staging](const ContextPtr& stop) {
    (void)retention::ReconcileStored(*cfg, *cacheDb_, *env_, log_, started_, staging, stop,
                                     [this](const model::PackageName& name, const struct stat& st) {
                                       rebuild_->Add(name, st);
                                     });
    rebuild_->EndWalk();
    ReleaseFreeMemory();
    const std::vector<dev_t> devices = rebuild_->Devices();
    for (std::size_t i = 1; i < devices.size(); ++i) {
      gw::Error started = tasks_->Start(
          "rebuild", [rebuild = rebuild_, dev = devices[i]](const ContextPtr& ctx) { rebuild->Run(dev, ctx); });
      if (!started.ok()) log_->Error(kTx, "RebuildFailed", "failed to start the rebuild with error: %v", started);
    }
    if (!devices.empty()) rebuild_->Run(devices[0], stop);
  });
  if (!err.ok()) {
    rebuild_->EndWalk();
    log_->Error(kTx, "ReconcileFailed", "failed to start the reconciliation with error: %v", err);
  }
}

void App::FinalSync() {
  if (!cacheDb_) return;
  if (!tableLoaded_.load()) {
    log_->Info(kTx, "package table was not loaded; the SQLite file is left as it is");
    return;
  }
  auto done = std::make_shared<std::promise<gw::Error>>();
  std::future<gw::Error> result = done->get_future();
  gw::Error started = tasks_->Start("final-sync", [tally = &serveTally_, log = log_, table = cacheDb_, done](const ContextPtr&) {
    gw::Error err;
    RunGuarded(
        [&] {
          // The serves tallied after the serve-count worker's last batch
          // (replies that finished while the services stopped) are in the
          // file too.
          downloads::ApplyServes(*tally, *table, *log);
          err = table->SyncToLocalDB();
        },
        [&](const std::string& what, const std::string&) { err = gw::Error::New(what); });
    done->set_value(err);
  });
  if (!started.ok()) {
    log_->Error(kTx, "FinalSyncFailed", "final write of the package table failed with error: %v", started);
  } else if (result.wait_for(kFinalSyncLimit) != std::future_status::ready) {
    log_->Error(kTx, "FinalSyncFailed", "final write of the package table did not finish in time");
  } else if (gw::Error err = result.get(); !err.ok()) {
    log_->Error(kTx, "FinalSyncFailed", "final write of the package table failed with error: %v", err);
  }
}

void App::StopAndJoin() {
  // The interrupt tasks end once the signal pipe and their queue are closed.
  if (stopInterrupts_) stopInterrupts_();
  cancelRoot_();
  tasks_->RequestStop();
  const std::vector<std::string> left = tasks_->Join(kJoinDeadline);
  if (left.empty()) return;
  // The last resort: a task that ignores its stop would keep the process
  // for ever.
  log_->Error(kTx, "StopTimedOut", "tasks still running %v after %v; ending the process", left,
              FormatDuration(kJoinDeadline));
  std::fflush(nullptr);
  std::_Exit(exitStatus_);
}

gw::Error App::Run(const std::vector<std::string>& args) {
  // A peer that goes away mid-reply (an endpoint that reboots, a cancelled
  // install) must only end its own connection: writes to it fail with EPIPE
  // instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  started_ = Time::Now();
  // Every connection and download needs descriptors: take all the system
  // allows this process.
  RaiseOpenFileLimit();

  // The process logger, writing to its default file next to the executable.
  logger::Config logCfg;
  logCfg.MaxSize = 1;
  logCfg.MaxAge = 10;
  logCfg.MaxBackups = 0;
  logCfg.ServiceName = std::string(kTx);
  logCfg.LogLevel = logger::LogLevel::INFO;
  auto [created, createErr] = logger::Create(logCfg);
  if (!createErr.ok()) {
    return gw::Error::Coded("LoggerInitFailed", Sprintf("error in initializing logger %+v", createErr), createErr);
  }
  log_ = created;

  // The task group has a stop of its own: the root context ends the services,
  // the group's stop (after the final table write) ends everything else.
  tasks_ = std::make_unique<TaskGroup>(Context::WithCancel(Context::Background()).first, [log = log_](const std::string& task, const std::string& what,
                                                          const std::string& stack) {
    log->Error(kTx, "PanicRecovered", "panic in %s: %s\n%s", task, what, stack);
  });
  // Interrupts to a queue; the interrupt task cancels the root context.
  BlockingQueue<int> interrupts(1);
  InterruptDelivery delivery(interrupts);
  stopInterrupts_ = [&delivery] { delivery.Stop(); };

  // Whichever way this action ends, every task is stopped and joined (the
  // steps registered later run first), then the interrupt pipe is closed.
  EndSteps endSteps;
  endSteps.Register([&delivery, this] {
    StopAndJoin();
    stopInterrupts_ = nullptr;
    delivery.CloseReadEnd();
  });
  GW_RETURN_IF_ERROR(delivery.Start(*tasks_));
  GW_RETURN_IF_ERROR(tasks_->Start("interrupt", [&interrupts, cancel = cancelRoot_](const ContextPtr&) {
    if (interrupts.Pop()) cancel();
  }));

  // Arguments: all five values only when all five are given.
  values_ = config::StartupValuesFromArgs(args);
  cli::ServiceArgs serviceArgs;
  serviceArgs.SetupOsArgs(values_.ConfigFile, values_.LogFile, args, kConfigIndex, kLogIndex);

  // The configuration; without it the process ends with status 1.
  auto cfg = config_.Load(serviceArgs.GetConfigPath(), log_);
  if (!cfg) {
    log_->Error(kTx, "ConfigLoadFailed", "failed to load config with error: %v", cfg.error());
    exitStatus_ = 1;
    return gw::Error();
  }
  const model::ConfigPtr config = *cfg;

  // The logger takes the configured limits and level.
  logger::Config updated = logCfg;
  updated.MaxSize = static_cast<int>(std::clamp<int64_t>(config->MaxLogFileSizeInMB, INT32_MIN, INT32_MAX));
  updated.MaxAge = static_cast<int>(std::clamp<int64_t>(config->OldLogFileToKeep, INT32_MIN, INT32_MAX));
  updated.LogLevel = logger::ParseLevelName(config->LogLevel);
  updated.Redactor = config->Redactor;
  auto [updatedLog, updateErr] = logger::Update(updated);
  if (!updateErr.ok()) {
    return gw::Error::Coded("FailedToUpdateLoggerCfg", Sprintf("logger config update failed with error: %v", updateErr),
                            updateErr);
  }
  log_ = updatedLog;

  log_->Info(kTx, "Configuration MaxAllowedSizeInMB: %d, OldDownloadsToKeepInDays : %d",
             config->MaxAllowedSizeInMBInt, config->OldDownloadsToKeepInDaysInt);

  // The agent's logger socket; a failed dial ends the action unchanged.
  auto conn = agent_ipc::DialPipe(values_.LoggerPipe, kLoggerDialTimeout);
  if (!conn) return conn.error();
  std::shared_ptr<agent_ipc::Conn> loggerConn = *conn;
  // Closed after every task has been joined, so that their last lines still
  // reach the agent.
  endSteps.Register([this, loggerConn, path = values_.LoggerPipe] {
    StopAndJoin();
    CloseAgentLogOutputs();
    if (gw::Error err = loggerConn->Close(); !err.ok()) {
      log_->Error(kTx, "FailedToClosePipe", "error occurred while closing pipe: %s with error: %s", path, err);
    }
  });

  // From here on every line goes to the agent.
  log_->SetWriter(AgentLogOutput(loggerConn));

  GW_RETURN_IF_ERROR(BuildCore());
  // Client statistics reach SQLite once a second, and once more at the stop.
  GW_RETURN_IF_ERROR(tasks_->Start("client-statistics-merge", [db = gatewayDb_](const ContextPtr& stop) {
    db->RunClientStatisticsMerge(stop);
  }));

  // The pipe server with the real command handlers and service cycle; it
  // serves until the root context is cancelled and the accept loop ended.
  {
    agent::GatewayServer server(config, log_, *tasks_, cancelRoot_, globalWait_, localWait_,
                                  values_.AgentToPluginPipe, values_.PluginToAgentPipe, reloadChan_,
                                  // The prefetch command carries its manifest in the body.
                                  std::make_shared<agent_ipc::ServerHTTPFactory>(
                                      agent_ipc::ServerOptions{.readBody = true}));
    server.PipeSettings = [this] { return config_.PipeSettings(); };
    server.StartClient = agent::ServiceCycle(Services());
    server.Commands = commands_;
    server.Deps = NewCommandDeps();
    server.Process(root_);
    cancelRoot_();
    // A failure that ended the pipe server through the orderly stop chose the
    // status the process ends with.
    if (const std::optional<int> status = server.ExitStatus()) exitStatus_ = *status;
  }

  // The services have stopped: write the package table once more, so that
  // packages stored since the last synchronisation keep their records.
  FinalSync();
  return gw::Error();
}

}  // namespace gw::app
