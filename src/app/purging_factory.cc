// The process-wide factory: a new purging object over the configuration in
// force, the process logger and the process-wide package table.
#include "store/package_table.h"
#include "config/config.h"
#include "retention/purging.h"

namespace gw::purging {

std::shared_ptr<model::PurgingDal> GetPurgingDal() {
  model::ConfigPtr cfg = config::SafeConfig().Get();
  if (!cfg) cfg = std::make_shared<const model::Config>();
  return NewPurging(std::move(cfg), logger::Get(), cache::GetCacheDb(), gw::NewRealEnv());
}

}  // namespace gw::purging
