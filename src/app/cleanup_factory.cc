// The process-wide factory: a new cleanup object over the configuration in
// force, the process logger, the process-wide package table and in-flight
// registry, and a new purging object.
#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "retention/cleanup.h"
#include "config/config.h"
#include "retention/purging.h"

namespace gw::cleanup {

std::shared_ptr<model::CleanupDal> GetCleanupDal() {
  model::ConfigPtr cfg = config::SafeConfig().Get();
  if (!cfg) cfg = std::make_shared<const model::Config>();
  auto log = logger::Get();
  return NewCleanup(cfg, log, cache::GetCacheDb(), purging::GetPurgingDal(), cache::GetDownloadingCache(log));
}

}  // namespace gw::cleanup
