// The process-wide components the running program starts.
#include "store/package_table.h"
#include "retention/cleanup.h"
#include "config/config.h"
#include "store/sqlite_store.h"
#include "downloads/download_manager.h"
#include "agent/service_cycle.h"
#include "endpoint_http/server.h"

namespace gw::handler {

ServiceComponents DefaultServiceComponents() {
  ServiceComponents c;
  c.currentConfig = [] { return config::SafeConfig().Get(); };
  c.gatewayDb = [] { return dal::GetGatewayDb(); };
  c.cacheDb = [] { return cache::GetCacheDb(); };
  c.downloadManager = [] { return downloadmanager::GetDownloadManagerDal(); };
  c.cleanup = [] { return cleanup::GetCleanupDal(); };
  // Each generation's server is kept while it winds down, so that its threads
  // have an owner (see ServerGenerations).
  c.runHttpServer = [generations = std::make_shared<server::ServerGenerations>()](const ContextPtr& ctx) {
    generations->Run(server::GetDal(), ctx);
  };
  c.serveCount = &downloadmanager::ServeCountCh();
  return c;
}

}  // namespace gw::handler
