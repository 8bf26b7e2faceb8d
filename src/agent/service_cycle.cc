/*
 * Runs the gateway's services as a repeating cycle on the caller's thread. Each start prepares the
 * databases, then launches the HTTP service and the background workers as tasks under one child
 * context. The loop then polls for a reload signal or the root's cancellation, and both paths
 * cancel the child and wait on LocalWait before going on. Only the HTTP task is counted in
 * LocalWait, while the workers end by watching the same child context.
 */
#include "agent/service_cycle.h"

#include <utility>

#include "base/guard.h"
#include "model/transaction.h"

namespace gw::handler {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

class ServiceCycleRunner {
 public:
  ServiceCycleRunner(GatewayServer& gs, ServiceComponents c) : gs_(gs), c_(std::move(c)) {}

  void startClient(const ContextPtr& root) {
    auto [child, cancelChild] = Context::WithCancel(root);
    start(child);
    for (;;) {
      // Wait for a reload signal or the root's cancellation, whichever comes first.
      std::optional<model::ReloadSignal> signal;
      while (!signal && !root->IsCancelled()) signal = gs_.ReloadChan.PopFor(c_.pollInterval);
      // A signal already taken is handled even if the root was cancelled meanwhile. The next pass
      // then skips the pop, finds signal empty and shuts down.
      if (signal) {
        gs_.Logger->Info(kTx, "Config reloaded. Cancel older client context");
        cancelChild();
        gs_.LocalWait.Wait();
        gs_.Logger->Info(kTx, "Config reloaded. All event watchers stopped.");
        // Stored after the old HTTP task has ended and before start, so the new services read the
        // new configuration from their first step.
        gs_.Cfg.store(c_.currentConfig());
        std::tie(child, cancelChild) = Context::WithCancel(root);
        start(child);
        gs_.Logger->Info(kTx, "Config reloaded. new client context started");
        continue;
      }
      gs_.Logger->Info(kTx, "Main Context has been cancelled.");
      cancelChild();
      gs_.LocalWait.Wait();
      gs_.Logger->Info(kTx, "Main Context has been cancelled. All event watcher stopped. Stop client");
      if (auto p = gs_.Listener()) {
        if (gw::Error err = p->Close(); !err.ok()) {
          gs_.Logger->Error(kTx, "ClosingListnerFailed", "error occured while closing listener: %s", err);
        } else {
          gs_.Logger->Info(kTx, "main Context has been cancelled. Closed server listener from client");
        }
      }
      return;
    }
  }

 private:
  void start(const ContextPtr& child) {
    // A failure here is logged and the start goes on, so the HTTP service runs even without a
    // usable database.
    if (gw::Error err = infraReady(child); !err.ok()) {
      gs_.Logger->Error(kTx, "InfraReadyFailed", "infraReady failed with error: %v", err);
    }
    // The HTTP-service task is counted before start returns, so a reload or
    // shutdown that follows at once waits for it.
    gs_.LocalWait.Add(1);
    // Capturing this is sound because startClient waits on LocalWait before it returns, so the
    // runner outlives this task.
    if (gw::Error err = gs_.Tasks.Start("http-service", [this, child](const ContextPtr&) { startServer(child); }, child);
        !err.ok()) {
      // Takes back the Add above, since no task will do it and the next Wait would block forever.
      gs_.LocalWait.Done();
      gs_.Logger->Error(kTx, "StartServerFailed", "could not start the HTTP service: %v", err);
    }

    auto dm = c_.downloadManager();
    if (c_.serveCount != nullptr) {
      Spawn([dm, queue = c_.serveCount, child] { dm->UpdatePackageServeCount(*queue, child); }, "UpdatePackageServeCount",
            child);
    }
    // Takes no context, so cancelling the child is not passed on to resumed downloads.
    Spawn([dm] { dm->ResumeDownloads(); }, "ResumeDownloads", child);
    auto cleaner = c_.cleanup();
    Spawn([cleaner, child] { cleaner->CleanStaleDownloads(child); }, "CleanStaleDownloads", child);
    if (c_.runScrub) Spawn([run = c_.runScrub, child] { run(child); }, "Scrub", child);
  }

  gw::Error infraReady(const ContextPtr& child) {
    gs_.Logger->Info(kTx, "Initialize sqlite database");
    if (gw::Error err = c_.gatewayDb()->Init(); !err.ok()) return gw::Errorf("InitDB fails with Error %v", err);
    gs_.Logger->Info(kTx, "Initialize in-memory database");
    auto cache = c_.cacheDb();
    if (gw::Error err = cache->Init(); !err.ok()) return gw::Errorf("Init fails with Error %v", err);
    if (gw::Error err = cache->ReadFromLocalDB(); !err.ok()) {
      return gw::Errorf("Failed to load database from file with error: %v", err);
    }
    // Reached only once both databases are ready and the table is loaded; an earlier return leaves
    // this start without a sync loop.
    Spawn([cache, child] { cache->WriteToLocalDB(child); }, "WriteToLocalDB", child);
    return gw::Error();
  }

  void startServer(const ContextPtr& child) {
    WaitGroupDone done(gs_.LocalWait);
    RunGuarded([&] { c_.runHttpServer(child); },
               [&](const std::string& what, const std::string& trace) {
                 gs_.Logger->Error(kTx, "StartServerFailed", "panic in startServer, Error: %v, stack trace is %s",
                                   what, trace);
               });
  }

  // Runs a background worker as a task of the process's task group, under
  // the start's context; a failure that escapes it is logged and ends only
  // that worker.
  void Spawn(std::function<void()> body, const std::string& name, const ContextPtr& child) {
    // Copied so that the worker does not need the runner: workers are not counted in LocalWait and
    // may still be ending when it is destroyed.
    auto log = gs_.Logger;
    gw::Error err = gs_.Tasks.Start(
        name,
        [body = std::move(body), name, log](const ContextPtr&) {
          RunGuarded(body, [&](const std::string& what, const std::string& trace) {
            log->Error(kTx, "WorkerFailed", "panic in %s with error: %v, stack trace is %s", name, what, trace);
          });
        },
        child);
    if (!err.ok()) log->Error(kTx, "WorkerFailed", "could not start %s: %v", name, err);
  }

  GatewayServer& gs_;
  ServiceComponents c_;
};

}  // namespace

std::function<void(GatewayServer&, const ContextPtr&)> ServiceCycle(ServiceComponents components) {
  return [components = std::move(components)](GatewayServer& gs, const ContextPtr& root) {
    // Each call copies the components into a temporary runner, which lives until startClient
    // returns after the root is cancelled.
    ServiceCycleRunner(gs, components).startClient(root);
  };
}

}  // namespace gw::handler
