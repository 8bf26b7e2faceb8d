// Stale-download cleanup: a background loop that finds downloads left in
// status "Downloading" for longer than the whole retry budget (attempts times
// pause, less 30 seconds), removes their files and marks their records
// "DoesNotExists", so the next request starts a fresh download. Downloads
// still registered in the in-flight registry are left alone: they are slow,
// not stale.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::cleanup {

class cleanup final : public model::CleanupDal {
 public:
  cleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
          std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<model::DownloadingCache> registry);

  void CleanStaleDownloads(const ContextPtr& ctx) override;

  // One pass; public so that tests can run a pass without the loop's pause.
  gw::Error cleanStaleDownloads();

 private:
  gw::Error pass();

  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::CacheDb> cacheDb_;
  const std::shared_ptr<model::PurgingDal> purging_;
  const std::shared_ptr<model::DownloadingCache> registry_;
};

std::shared_ptr<cleanup> NewCleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
                                    std::shared_ptr<model::PurgingDal> purging,
                                    std::shared_ptr<model::DownloadingCache> registry);

// A new cleanup object with the current configuration, the process logger, the
// process-wide package table and in-flight registry, and a new purging object.
std::shared_ptr<model::CleanupDal> GetCleanupDal();

}  // namespace gw::cleanup
