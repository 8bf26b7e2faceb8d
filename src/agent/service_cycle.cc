#include "agent/service_cycle.h"

#include <utility>

#include "base/guard.h"
#include "model/transaction.h"

namespace gw::agent {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

class ServiceCycleRunner {
 public:
  ServiceCycleRunner(GatewayServer& gs, ServiceComponents c) : gs_(gs), c_(std::move(c)) {}
  ServiceCycleRunner(const ServiceCycleRunner&) = delete;
  ServiceCycleRunner& operator=(const ServiceCycleRunner&) = delete;

  void startClient(const ContextPtr& root) {
    root_ = root;
    // Once the cycle has ended nobody takes reload signals: closing the queue
    // lets a later reload command give up instead of waiting for ever.
    struct CloseReloads {
      model::ReloadQueue& q;
      ~CloseReloads() { q.Close(); }
    } closeReloads{gs_.ReloadChan};
    auto [child, cancelChild] = Context::WithCancel(root);
    start(child);
    for (;;) {
      // Wait for a reload signal or the root's cancellation, whichever comes first.
      std::optional<model::ReloadSignal> signal;
      while (!signal && !root->IsCancelled()) signal = gs_.ReloadChan.PopFor(c_.pollInterval);
      if (signal) {
        gs_.Logger->Info(kTx, "Config reloaded. Cancel older client context");
        cancelChild();
        gs_.LocalWait.Wait();
        // The root was cancelled while the old set was stopping: the next
        // turn takes the stop path instead of starting a new set.
        if (!joinStart()) continue;
        gs_.Logger->Info(kTx, "Config reloaded. All event watchers stopped.");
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
    if (gw::Error err = infraReady(); !err.ok()) {
      gs_.Logger->Error(kTx, "InfraReadyFailed", "infraReady failed with error: %v", err);
    }
    // The HTTP-service task is counted before start returns, so a reload or
    // shutdown that follows at once waits for it.
    gs_.LocalWait.Add(1);
    if (gw::Error err = perStart_.Start("http-service", [this, child](const ContextPtr&) { startServer(child); }, child);
        !err.ok()) {
      gs_.LocalWait.Done();
      gs_.Logger->Error(kTx, "StartServerFailed", "could not start the HTTP service: %v", err);
    }

    auto dm = c_.downloadManager();
    if (c_.serveTally != nullptr) {
      Spawn(perStart_, [dm, tally = c_.serveTally, child] { dm->UpdatePackageServeCount(*tally, child); },
            "UpdatePackageServeCount", child);
    }
    Spawn(perStart_, [dm] { dm->ResumeDownloads(); }, "ResumeDownloads", child);
    auto cleaner = c_.cleanup();
    Spawn(perStart_, [cleaner, child] { cleaner->CleanStaleDownloads(child); }, "CleanStaleDownloads", child);
    if (c_.runScrub) Spawn(perStart_, [run = c_.runScrub, child] { run(child); }, "Scrub", child);
    if (c_.runExpiry) Spawn(perStart_, [run = c_.runExpiry, child] { run(child); }, "ExpireRecords", child);
    if (c_.runCampaigns) Spawn(perStart_, [run = c_.runCampaigns, child] { run(child); }, "Campaigns", child);
  }

  gw::Error infraReady() {
    gs_.Logger->Info(kTx, "Initialize sqlite database");
    if (gw::Error err = c_.gatewayDb()->Init(); !err.ok()) return gw::Errorf("InitDB fails with Error %v", err);
    gs_.Logger->Info(kTx, "Initialize in-memory database");
    auto cache = c_.cacheDb();
    if (gw::Error err = cache->Init(); !err.ok()) return gw::Errorf("Init fails with Error %v", err);
    if (gw::Error err = cache->ReadFromLocalDB(); !err.ok()) {
      return gw::Errorf("Failed to load database from file with error: %v", err);
    }
    if (c_.tableLoaded) c_.tableLoaded();
    // The synchronisation loop outlives its start: it is replaced only by the
    // loop of a start whose database step succeeded, so a failed reload
    // leaves the table synchronised as before. The old loop ends its pass
    // before the new one begins.
    if (cancelSync_) {
      cancelSync_();
      (void)sync_.Join(std::chrono::milliseconds::max(), root_);
    }
    auto [syncCtx, cancelSync] = Context::WithCancel(root_);
    cancelSync_ = std::move(cancelSync);
    Spawn(sync_, [cache, syncCtx] { cache->WriteToLocalDB(syncCtx); }, "WriteToLocalDB", syncCtx);
    return gw::Error();
  }

  // Waits for the tasks of the previous start, whose context was cancelled;
  // false when the root context was cancelled first.
  bool joinStart() {
    std::vector<std::string> left = perStart_.Join(c_.stopNotice, root_);
    if (!left.empty() && !root_->IsCancelled()) {
      gs_.Logger->Info(kTx, "Config reloaded. Waiting for %v of the older client context to stop", left);
      left = perStart_.Join(std::chrono::milliseconds::max(), root_);
    }
    return left.empty() && !root_->IsCancelled();
  }

  void startServer(const ContextPtr& child) {
    WaitGroupDone done(gs_.LocalWait);
    RunGuarded([&] { c_.runHttpServer(child); },
               [&](const std::string& what, const std::string& trace) {
                 gs_.Logger->Error(kTx, "StartServerFailed", "panic in startServer, Error: %v, stack trace is %s",
                                   what, trace);
               });
  }

  // Runs a background worker as a task of the process's task group, counted
  // in `set`, under `ctx`; a failure that escapes it is logged and ends only
  // that worker.
  void Spawn(TaskSubset& set, std::function<void()> body, const std::string& name, const ContextPtr& ctx) {
    auto log = gs_.Logger;
    gw::Error err = set.Start(
        name,
        [body = std::move(body), name, log](const ContextPtr&) {
          RunGuarded(body, [&](const std::string& what, const std::string& trace) {
            log->Error(kTx, "WorkerFailed", "panic in %s with error: %v, stack trace is %s", name, what, trace);
          });
        },
        ctx);
    if (!err.ok()) log->Error(kTx, "WorkerFailed", "could not start %s: %v", name, err);
  }

  GatewayServer& gs_;
  ServiceComponents c_;
  ContextPtr root_;        // the cycle's root; set once by startClient
  TaskSubset perStart_{gs_.Tasks};  // the tasks of the running start, but the synchronisation loop
  TaskSubset sync_{gs_.Tasks};      // the running synchronisation loop
  CancelFunc cancelSync_;  // ends the running synchronisation loop; null before the first
};

}  // namespace

std::function<void(GatewayServer&, const ContextPtr&)> ServiceCycle(ServiceComponents components) {
  return [components = std::move(components)](GatewayServer& gs, const ContextPtr& root) {
    // Each call copies the components into a temporary runner, which lives until startClient
    // returns after the root is cancelled.
    ServiceCycleRunner(gs, components).startClient(root);
  };
}

}  // namespace gw::agent
