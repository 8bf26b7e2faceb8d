// The process-wide components the running program starts.
#include "app/parts.h"
#include "config/config.h"
#include "agent/service_cycle.h"
#include "endpoint_http/server.h"

namespace gw::handler {

ServiceComponents DefaultServiceComponents() {
  ServiceComponents c;
  c.currentConfig = [] { return config::SafeConfig().Get(); };
  c.gatewayDb = [] { return app::GatewayDb(); };
  c.cacheDb = [] { return app::CacheDb(); };
  c.downloadManager = [] { return app::NewDownloadManagerDal(); };
  c.cleanup = [] { return app::NewCleanupDal(); };
  c.runHttpServer = [](const ContextPtr& ctx) { server::GetDal()->StartHTTPServer(ctx); };
  c.serveCount = &app::ServeCounts();
  return c;
}

}  // namespace gw::handler
