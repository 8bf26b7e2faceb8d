// The service cycle: starts the gateway's services in a fixed order under a
// child context of the root, restarts them with the configuration in force
// when the reloadConfig command signals the reload queue, and stops them for
// good when the root context is cancelled, closing the command socket last.
//
// A reload cancels the tasks the previous start began (the HTTP service, the
// serve-count worker, the resume pass, the stale-download cleaner, the
// scrub, the expiry of dead records and the campaigns' submissions) and waits until every one of
// them has ended before the next start begins, so exactly one set runs at a time (two scrubs never
// share their state file, two cleaners never walk the same records). The
// synchronisation loop is replaced, stopped and waited for in the same way,
// only by a start whose database step succeeded. When the root context is
// cancelled meanwhile, the reload gives up waiting and the cycle stops: the
// process's task group joins what is left, with its deadline.
// Downloads in flight are not stopped; they finish on their own tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pipe_server.h"
#include "base/queue.h"
#include "model/interfaces.h"

namespace gw::agent {

// The components a start uses; the composition root provides them.
struct ServiceComponents {
  std::function<model::ConfigPtr()> currentConfig;
  std::function<std::shared_ptr<model::GatewayDb>()> gatewayDb;
  std::function<std::shared_ptr<model::CacheDb>()> cacheDb;
  std::function<std::shared_ptr<model::DownloadManagerDal>()> downloadManager;
  std::function<std::shared_ptr<model::CleanupDal>()> cleanup;
  // Builds the client HTTP service from the configuration in force and runs it
  // until `ctx` is cancelled.
  std::function<void(const ContextPtr& ctx)> runHttpServer;
  // The serve tally the serve-count worker applies; null: no worker.
  model::ServeTally* serveTally = nullptr;
  // The background scrub of stored packages with the configuration in force;
  // blocks until `ctx` is cancelled. Empty: no scrub.
  std::function<void(const ContextPtr& ctx)> runScrub;
  // The expiry of dead package records with the configuration in force;
  // blocks until `ctx` is cancelled. Empty: no expiry.
  std::function<void(const ContextPtr& ctx)> runExpiry;
  // Submits the prefetch campaigns' packages with the configuration in
  // force; blocks until `ctx` is cancelled. Empty: no campaigns.
  std::function<void(const ContextPtr& ctx)> runCampaigns;
  // Called once the package table was loaded from the SQLite file, before
  // the start serves anything (null: nothing to do).
  std::function<void()> tableLoaded;
  // How often the cycle looks at the root context while waiting for a reload.
  std::chrono::milliseconds pollInterval{100};
  // How long a reload waits for the previous start's tasks before it logs
  // which of them it is still waiting for.
  std::chrono::milliseconds stopNotice{5000};
};

// The service-cycle task body, for GatewayServer::StartClient.
std::function<void(GatewayServer&, const ContextPtr&)> ServiceCycle(ServiceComponents components);

}  // namespace gw::agent
