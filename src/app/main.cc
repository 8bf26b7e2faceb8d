// Process entry and start-up action of the gateway plugin.
//
// The agent starts the plugin with, by position, the configuration file, a log
// file and three local sockets: the one it sends commands on, the one that
// takes error reports, and the one that collects log lines. Start-up creates
// the logger, loads the configuration, moves all further log lines to the
// agent's logger socket and then serves until the root context is cancelled.
// Whenever the action returns, the end-of-action steps registered so far run
// in reverse order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "config/process_values.h"
#include "config/config.h"
#include "cli/app.h"
#include "cli/service_args.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "base/error.h"
#include "agent_ipc/pipes.h"
#include "base/guard.h"
#include "logger/logger.h"
#include "app/parts.h"
#include "agent/pipe_server.h"
#include "agent/service_cycle.h"
#include "agent_ipc/http_framing.h"
#include "agent/commands.h"
#include "model/interfaces.h"

namespace {

constexpr int configIndex = 1;
constexpr int logIndex = 2;
// Dial time-out of the agent's logger socket.
constexpr std::chrono::minutes oneMin(1);

// The end-of-action steps: run in reverse order of registration when the
// action returns, whichever way it returns.
class EndSteps {
 public:
  ~EndSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Delivery of SIGINT to a queue. The handler only writes the signal number to
// a pipe (async-signal-safe); a forwarding thread moves it into the queue,
// dropping it when the queue is full.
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

class InterruptDelivery {
 public:
  explicit InterruptDelivery(std::shared_ptr<gw::BlockingQueue<int>> queue) : queue_(std::move(queue)) {}

  gw::Error Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return gw::Errorf("pipe: %s", std::string(std::strerror(errno)));
    readFd_ = fds[0];
    interruptPipeWrite.store(fds[1]);
    forwarder_ = std::thread([this] {
      unsigned char b;
      for (;;) {
        const ssize_t n = ::read(readFd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        (void)queue_->TryPush(b);
      }
    });
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previous_);
    return gw::Error();
  }

  // Restores the earlier disposition of SIGINT and closes the queue.
  void Stop() {
    ::sigaction(SIGINT, &previous_, nullptr);
    const int w = interruptPipeWrite.exchange(-1);
    if (w >= 0) ::close(w);
    if (forwarder_.joinable()) forwarder_.join();
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
    queue_->Close();
  }

 private:
  std::shared_ptr<gw::BlockingQueue<int>> queue_;
  std::thread forwarder_;
  int readFd_ = -1;
  struct sigaction previous_ {};
};

void LogPanic(const std::string& where, const std::string& what, const std::string& stack) {
  gw::logger::Get()->Error(gw::app::ServiceName, "PanicRecovered", "panic in %s: %s\n%s", where, what, stack);
}

// Writes the package table to SQLite once more, waiting a few seconds at most.
void FinalSync(const gw::logger::LogPtr& log) {
  auto done = std::make_shared<gw::BlockingQueue<gw::Error>>(1);
  std::thread([done] {
    gw::Error err;
    gw::RunGuarded([&] { err = gw::app::CacheDb()->SyncToLocalDB(); },
                   [&](const std::string& what, const std::string&) { err = gw::Error::New(what); });
    done->Push(err);
  }).detach();
  auto result = done->PopFor(std::chrono::seconds(5));
  if (!result) {
    log->Error(gw::app::ServiceName, "FinalSyncFailed", "final write of the package table did not finish in time");
  } else if (*result) {
    log->Error(gw::app::ServiceName, "FinalSyncFailed", "final write of the package table failed with error: %v",
               *result);
  }
}

// The start-up action. The frame's argument list is not used: the process
// argument list is read directly (position 0 = program path).
gw::Error executeMain(const std::vector<std::string>& /*frameArgs*/) {
  using gw::app::ServiceName;
  EndSteps endSteps;

  // 1. Wait groups and the root context; last end step: cancel, then wait.
  auto globalWait = std::make_shared<gw::WaitGroup>();
  auto localWait = std::make_shared<gw::WaitGroup>();
  auto [rootCtx, rootCancel] = gw::Context::WithCancel(gw::Context::Background());
  endSteps.Register([rootCancel, globalWait] {
    rootCancel();
    globalWait->Wait();
  });

  // 2. The process logger, writing to its default file next to the executable.
  gw::logger::Config logCfg;
  logCfg.MaxSize = 1;
  logCfg.MaxAge = 10;
  logCfg.MaxBackups = 0;
  logCfg.ServiceName = ServiceName;
  logCfg.LogLevel = gw::logger::LogLevel::INFO;
  auto [created, createErr] = gw::logger::Create(logCfg);
  if (createErr) {
    return gw::Error::Coded("LoggerInitFailed", gw::Sprintf("error in initializing logger %+v", createErr), createErr);
  }
  gw::logger::LogPtr log = created;

  // 3. Interrupts to a queue; the interrupt task cancels the root context.
  auto interrupts = std::make_shared<gw::BlockingQueue<int>>(1);
  auto delivery = std::make_shared<InterruptDelivery>(interrupts);
  if (gw::Error err = delivery->Start(); err) return err;
  auto interruptTask = std::make_shared<std::thread>([interrupts, rootCancel] {
    gw::RunGuarded(
        [&] {
          if (interrupts->Pop()) rootCancel();
        },
        [](const std::string& what, const std::string& stack) { LogPanic("interrupt task", what, stack); });
  });
  endSteps.Register([delivery, interruptTask] {
    delivery->Stop();
    interruptTask->join();
  });

  // 4-6. Arguments: all five values only when all five are given.
  gw::clar::serviceInit& serviceInit = gw::clar::ServiceInit();
  const std::vector<std::string>& args = gw::app::ProcessArgs();
  if (args.size() > 5) {
    gw::app::ConfigFile = args[1];
    gw::app::LogFile = args[2];
    gw::app::AgentToPluginPipe = args[3];
    gw::app::PluginToAgentPipe = args[4];
    gw::app::LoggerPipe = args[5];
  }
  serviceInit.SetupOsArgs(gw::app::ConfigFile, gw::app::LogFile, args, configIndex, logIndex);

  // 7. The configuration; without it the process ends at once with status 1.
  auto cfg = gw::config::LoadConfig(serviceInit.GetConfigPath());
  if (!cfg) {
    log->Error(ServiceName, "ConfigLoadFailed", "failed to load config with error: %v", cfg.error());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  const gw::model::ConfigPtr config = *cfg;

  // 8. The logger takes the configured limits and level.
  gw::logger::Config updated = logCfg;
  updated.MaxSize = static_cast<int>(std::clamp<int64_t>(config->MaxLogFileSizeInMB, INT32_MIN, INT32_MAX));
  updated.MaxAge = static_cast<int>(std::clamp<int64_t>(config->OldLogFileToKeep, INT32_MIN, INT32_MAX));
  updated.LogLevel = gw::logger::ParseLevelName(config->LogLevel);
  auto [updatedLog, updateErr] = gw::logger::Update(updated);
  if (updateErr) {
    return gw::Error::Coded("FailedToUpdateLoggerCfg",
                            gw::Sprintf("logger config update failed with error: %v", updateErr), updateErr);
  }
  log = updatedLog;

  // 9.
  log->Info(ServiceName, "Configuration MaxAllowedSizeInMB: %d, OldDownloadsToKeepInDays : %d",
            config->MaxAllowedSizeInMBInt, config->OldDownloadsToKeepInDaysInt);

  // 10. The agent's logger socket; a failed dial ends the action unchanged.
  auto conn = gw::namedpipes::DialPipe(gw::app::LoggerPipe, oneMin);
  if (!conn) return conn.error();
  std::shared_ptr<gw::namedpipes::Conn> loggerConn = *conn;

  // 11. Closing the logger connection at the end.
  endSteps.Register([loggerConn, log] {
    if (gw::Error err = loggerConn->Close(); err) {
      log->Error(gw::app::ServiceName, "FailedToClosePipe", "error occurred while closing pipe: %s with error: %s",
                 gw::app::LoggerPipe, err);
    }
  });

  // 12. From here on every line goes to the agent.
  log->SetWriter(loggerConn);

  // 13.
  auto reloadChan = std::make_shared<gw::model::ReloadQueue>(1);

  // 14. The pipe server with the real command handlers and service cycle.
  gw::handler::GatewayServer server(config, log, rootCancel, *globalWait, *localWait, gw::app::AgentToPluginPipe,
                                    gw::app::PluginToAgentPipe, *reloadChan,
                                    std::make_shared<gw::protocol::http::ServerHTTPFactory>());
  server.StartClient = gw::handler::ServiceCycle(gw::handler::DefaultServiceComponents());
  server.Handlers.Shutdown = [](gw::model::ConfigPtr cfg, gw::logger::LogPtr logger, gw::CancelFunc cancel,
                                gw::WaitGroup& global, gw::WaitGroup& local) -> gw::handler::HandlerPtr {
    return std::make_unique<gw::listeners::Shutdown>(std::move(cfg), std::move(logger), std::move(cancel), global,
                                                     local);
  };
  server.Handlers.NewReload = [](gw::model::ReloadQueue& q) -> gw::handler::HandlerPtr {
    return gw::listeners::NewReload(q);
  };
  server.Handlers.NewStatistics = []() -> gw::handler::HandlerPtr { return gw::listeners::NewStatistics(); };
  server.Handlers.NewPurging = []() -> gw::handler::HandlerPtr { return gw::listeners::NewPurging(); };

  // 15. Serve until the root context is cancelled and the accept loop ended.
  server.Process(rootCtx);

  // The services have stopped: write the package table once more, so that
  // packages stored since the last synchronisation keep their records.
  FinalSync(log);

  // 16.
  return gw::Error();
}

}  // namespace

int main(int argc, char** argv) {
  gw::app::SetProcessArgs(argc, argv);
  if (gw::Error err = gw::app::Create(executeMain); err) {
    gw::logger::Get()->Error(gw::app::ServiceName, "AppInitFailed", "error in initializing app with error %v", err);
  }
  // Downloads still in flight end with the process; leave without running
  // static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(0);
}
