// The process-wide components the running program starts.
#include "cache/cache.h"
#include "cleanup/cleanup.h"
#include "config/config.h"
#include "dal/gatewaydb.h"
#include "downloadmanager/downloadmanager.h"
#include "handler/service_cycle.h"
#include "server/server.h"

namespace gw::handler {

// The accessors are wrapped in lambdas, so they run when a component is used and not while this
// list is built. serveCount is the exception: its address is taken here, so the object behind it
// must outlive the returned struct.
ServiceComponents DefaultServiceComponents() {
  ServiceComponents c;
  c.currentConfig = [] { return config::SafeConfig().Get(); };
  c.gatewayDb = [] { return dal::GetGatewayDb(); };
  c.cacheDb = [] { return cache::GetCacheDb(); };
  c.downloadManager = [] { return downloadmanager::GetDownloadManagerDal(); };
  c.cleanup = [] { return cleanup::GetCleanupDal(); };
  c.runHttpServer = [](const ContextPtr& ctx) { server::GetDal()->StartHTTPServer(ctx); };
  c.serveCount = &downloadmanager::ServeCountCh();
  return c;
}

}  // namespace gw::handler
