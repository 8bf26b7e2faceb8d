// The composition root: the one place that builds every object of the
// process from the configuration and hands each its dependencies. Everything
// the process owns for its whole life (the task group, the package table, the
// SQLite store, the registry of downloads in flight, the download executor,
// the serve-count queue, the configuration holder) is a member here and is
// passed down by reference or shared pointer; nothing is reached through a
// process-wide getter.
//
// Run is the start-up action; it is called once, from main's thread, and
// returns after an orderly stop with every task joined.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/pipe_server.h"
#include "agent/service_cycle.h"
#include "agent_ipc/pipes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "config/config.h"
#include "config/process_values.h"
#include "downloader/downloader.h"
#include "endpoint_http/server.h"
#include "env/env.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/interfaces.h"

namespace gw::app {

// Sizes of the download executor: `maxConcurrentDownloads` workers (16 when
// not set) and a queue of kDownloadQueue behind them.
inline constexpr std::size_t kDefaultConcurrentDownloads = 16;
inline constexpr std::size_t kDownloadQueue = 10000;
// The side pool of size probes and error reports to the agent: a few workers
// and a short queue, so that at most kSideWorkers + kSideQueue requests wait on
// a slow package server or agent; beyond that the download route answers 503.
inline constexpr std::size_t kSideWorkers = 4;
inline constexpr std::size_t kSideQueue = 4;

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
  std::shared_ptr<server::HTTPServer> NewHttpServer();
  // What the agent's commands are made from (the pipe server adds its own).
  listeners::CommandDeps NewCommandDeps();
  handler::ServiceComponents Services();
  // The counters and the readers of what other objects own.
  std::shared_ptr<metrics::Registry> NewMetrics();
  // Runs the scrub with the configuration in force until `ctx` is cancelled.
  void RunScrub(const ContextPtr& ctx);
  model::ConfigPtr CurrentConfig() const;

  // The logger's output to the agent's logger socket, with its write time-out.
  std::shared_ptr<logger::Writer> AgentLogOutput(std::shared_ptr<namedpipes::Conn> conn);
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
  const std::vector<listeners::Command> commands_ = listeners::Commands();
  config::ConfigHolder config_{listeners::PathKeys(commands_)};
  std::shared_ptr<Env> env_;
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<BoundedExecutor> downloads_;
  std::unique_ptr<BoundedExecutor> side_;  // size probes and error reports
  std::shared_ptr<server::QueuedDownloads> queued_ = std::make_shared<server::QueuedDownloads>();
  std::shared_ptr<model::GatewayDb> gatewayDb_;
  std::shared_ptr<model::CacheDb> cacheDb_;
  std::shared_ptr<model::DownloadingCache> registry_;
  std::shared_ptr<metrics::Registry> metrics_;  // the process's counters, read by /metrics
  std::shared_ptr<downloader::SpaceLedger> space_;
  // The WAN budget of every package transfer; a reload updates its limits.
  std::shared_ptr<net::TransferBudget> budget_;
  Time started_;                        // when Run began
  std::atomic<bool> tableLoaded_{false};  // set by TableLoaded, read by FinalSync
  // Serves waiting to be counted: a few pauses of the consumer at a high hit rate.
  BlockingQueue<std::string> serveCounts_{8192};
  WaitGroup globalWait_;
  WaitGroup localWait_;
  model::ReloadQueue reloadChan_{1};
  // Stops the delivery of interrupts; set while Run is active.
  std::function<void()> stopInterrupts_;
};

}  // namespace gw::app
