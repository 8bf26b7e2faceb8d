// Stale-download cleanup: a background loop that finds downloads left in
// status "Downloading" for longer than the whole retry budget (attempts times
// pause, less 30 seconds, and never less than kMinStaleAge), removes their files and marks their records
// "DoesNotExists", so the next request starts a fresh download. Downloads
// still registered in the in-flight registry are left alone: they are slow,
// not stale.
#pragma once

#include <chrono>
#include <memory>

#include "env/env.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::retention {

class Cleanup final : public model::CleanupDal {
 public:
  // `cfg` and `log` must not be null; `registry` may be (no download counts
  // as in flight). The clock is `env`'s; files go through `purging`.
  Cleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
          std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<model::DownloadingCache> registry,
          std::shared_ptr<Env> env);

  // The loop's pause between passes: the retry budget, at least kMinPassPeriod
  // (a budget of zero or below would otherwise run passes back to back).
  static constexpr std::chrono::seconds kMinPassPeriod{60};
  // A download counts as stale only after this long, whatever the budget.
  static constexpr std::chrono::seconds kMinStaleAge{600};
  static std::chrono::seconds PassPeriod(const model::Config& cfg);
  static std::chrono::seconds StaleAge(const model::Config& cfg);

  void CleanStaleDownloads(const ContextPtr& ctx) override;

  // One pass; public so that tests can run a pass without the loop's pause.
  gw::Error cleanStaleDownloads();

 private:
  gw::Error pass();

  // Set once by the constructor; the objects behind them are thread-safe.
  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<model::CacheDb> cacheDb_;
  const std::shared_ptr<model::PurgingDal> purging_;
  const std::shared_ptr<model::DownloadingCache> registry_;
  const std::shared_ptr<Env> env_;
};

std::shared_ptr<Cleanup> NewCleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
                                    std::shared_ptr<model::PurgingDal> purging,
                                    std::shared_ptr<model::DownloadingCache> registry, std::shared_ptr<Env> env);

}  // namespace gw::retention
