// The composition root: the one place that builds every object of the
// process from the configuration and hands each its dependencies. Everything
// the process owns for its whole life (the task group, the package table, the
// SQLite store, the registry of downloads in flight, the download scheduler,
// the serve-count queue, the configuration holder) is a member here and is
// passed down by reference or shared pointer; nothing is reached through a
// process-wide getter.
//
// Run is the start-up action; it is called once, from main's thread, and
// returns after an orderly stop with every task joined.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/error_reports.h"
#include "agent/pipe_server.h"
#include "agent/service_cycle.h"
#include "agent_ipc/pipes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "config/config.h"
#include "config/process_values.h"
#include "downloader/downloader.h"
#include "downloads/campaigns.h"
#include "downloads/parents.h"
#include "downloads/scheduler.h"
#include "endpoint_http/server.h"
#include "env/env.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/interfaces.h"
#include "scrub/rebuild.h"

namespace gw::app {

// Sizes of the download scheduler: `maxConcurrentDownloads` workers (16 when
// not set), `maxQueuedDownloads` packages waiting (kDownloadQueue when not
// set), and a few check workers for the size probes, at most
// kProbesPerHost of them on one package server.
inline constexpr std::size_t kDefaultConcurrentDownloads = 16;
inline constexpr std::size_t kDownloadQueue = 10000;
inline constexpr std::size_t kProbeWorkers = 8;
inline constexpr std::size_t kProbesPerHost = 2;
// A download slower than this on average over 5 minutes is ended and retried
// (`minDownloadRateKiBps` when set).
inline constexpr int64_t kDefaultMinDownloadRateKiBps = 10;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up action with the positional arguments (position 0 = the
  // program path). Returns an error for the command-line frame to log.
  gw::Error Run(const std::vector<std::string>& args);
  // The process exit status after Run: 1 when the configuration could not be
  // loaded at start-up; the status the pipe server ended the process with
  // (GatewayServer::EndProcess); 0 otherwise.
  int ExitStatus() const { return exitStatus_; }

  // How long an orderly stop waits for the tasks still running before it
  // gives up on them and ends the process at once.
  static constexpr std::chrono::seconds kJoinDeadline{10};
  // How long the final write of the package table may take.
  static constexpr std::chrono::seconds kFinalSyncLimit{5};

 private:
  // Objects made anew for each use, with the configuration in force.
  std::shared_ptr<model::PurgingDal> NewPurging();
  std::shared_ptr<model::CleanupDal> NewCleanup();
  std::shared_ptr<model::DownloadManagerDal> NewDownloadManager();
  std::shared_ptr<endpoint_http::HTTPServer> NewHttpServer();
  // The admission of the configuration `cfg`, reporting refusals through `reporter`.
  std::shared_ptr<downloads::Admission> NewAdmission(const model::ConfigPtr& cfg,
                                                     std::shared_ptr<endpoint_http::ErrorReporter> reporter);
  // What the agent's commands are made from (the pipe server adds its own).
  agent::CommandDeps NewCommandDeps();
  agent::ServiceComponents Services();
  // The counters and the readers of what other objects own.
  std::shared_ptr<metrics::Registry> NewMetrics();
  // What /status shows now: counters, the registry of what is in flight and
  // the disk; no copy of the package table's records.
  endpoint_http::StatusView StatusNow(const std::shared_ptr<endpoint_http::HTTPServer>& server);
  // Runs the scrub with the configuration in force until `ctx` is cancelled.
  void RunScrub(const ContextPtr& ctx);
  // Runs the expiry of dead records with the configuration in force until `ctx` is cancelled.
  void RunExpiry(const ContextPtr& ctx);
  // Tells the agent, once, from a task of its own, that the database was set aside.
  void ReportDamagedDatabase(const std::string& what);
  model::ConfigPtr CurrentConfig() const;

  // The logger's output to the agent's logger socket, with its write time-out:
  // lines leave in batches (logger/batching.h) through a flusher thread that
  // CloseAgentLogOutputs joins; the outputs made before it are closed.
  std::shared_ptr<logger::Writer> AgentLogOutput(std::shared_ptr<agent_ipc::Conn> conn);
  // Hands on the lines every agent output still holds and joins its flusher;
  // later lines go to the socket one by one. The sockets stay open.
  void CloseAgentLogOutputs();
  // Builds the process-wide core once the configuration is loaded.
  gw::Error BuildCore();
  // Writes the package table once more, bounded by kFinalSyncLimit; only
  // when this process loaded the table, so that a stop during start-up or
  // after a failed database step never replaces the SQLite snapshot.
  void FinalSync();
  // The table was loaded from the SQLite file: the first time, the download
  // folder is reconciled with it before anything is served.
  void TableLoaded();
  // Stops and joins every task; ends the process at once (with ExitStatus)
  // when some task does not finish within kJoinDeadline, the one _Exit of
  // the process.
  void StopAndJoin();

  int exitStatus_ = 0;
  config::StartupValues values_;
  ContextPtr root_;
  CancelFunc cancelRoot_;
  logger::LogPtr log_;
  // The agent's commands: the pipe server routes to them, the configuration
  // holder reads their "pluginPath" keys.
  const std::vector<agent::Command> commands_ = agent::Commands();
  config::ConfigHolder config_{agent::PathKeys(commands_)};
  std::shared_ptr<Env> env_;
  std::unique_ptr<TaskGroup> tasks_;
  // The admissions' size probes and the downloads, the resumed ones too.
  std::shared_ptr<downloads::Scheduler> scheduler_;
  // The packages in flight, shared by the admissions of every configuration
  // and the resume passes; it owns the per-checksum registry (registry_).
  std::shared_ptr<downloads::Registry> inflight_;
  // The prefetch campaigns: the prefetch command, their submissions (a task
  // of each service start) and the pins purging honours.
  std::shared_ptr<downloads::Campaigns> campaigns_;
  // The parent gateways' handshakes and the parents skipped after a failure.
  std::shared_ptr<downloads::Parents> parents_;
  std::shared_ptr<model::GatewayDb> gatewayDb_;
  std::shared_ptr<model::CacheDb> cacheDb_;
  std::shared_ptr<model::DownloadingCache> registry_;
  std::shared_ptr<metrics::Registry> metrics_;  // the process's counters, read by /metrics
  metrics::Sources metricsSources_;             // what the counters read from the core; the status page too
  std::shared_ptr<downloader::SpaceLedger> space_;
  // Verifies and adopts stored files that no record names; asked by the
  // lookup for files not verified yet.
  std::shared_ptr<scrub::Rebuild> rebuild_;
  // Holds back repeated error reports to the agent, across service starts.
  std::shared_ptr<agent::RepeatFilter> reportRepeats_ = std::make_shared<agent::RepeatFilter>();
  // The WAN budget of every package transfer; a reload updates its limits.
  std::shared_ptr<net::TransferBudget> budget_;
  Time started_;                        // when Run began
  std::atomic<bool> tableLoaded_{false};  // set by TableLoaded, read by FinalSync
  // Serves counted on the hit path, applied by the serve-count worker and
  // once more before the final write of the table.
  model::ServeTally serveTally_;
  WaitGroup globalWait_;
  WaitGroup localWait_;
  model::ReloadQueue reloadChan_{1};
  agent::Environment commandEnv_;
  gw::Mutex agentOutputsMu_;
  std::vector<std::shared_ptr<logger::Writer>> agentOutputs_ GUARDED_BY(agentOutputsMu_);  // not yet closed
  // Stops the delivery of interrupts; set while Run is active.
  std::function<void()> stopInterrupts_;
};

}  // namespace gw::app
