#include "retention/cleanup.h"
#include "model/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/redact.h"
#include "base/format.h"
#include "base/guard.h"

namespace gw::retention {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

// The retry budget of one download: attempts times the pause between them.
std::chrono::seconds RetryBudget(const model::Config& cfg) {
  // Five attempts with a delay of 60 seconds give 300 seconds.
  return std::chrono::seconds(cfg.DownloadRetry * cfg.DownloadRetryDelayInSeconds);
}

}  // namespace

// The lower bound keeps a small or zero retry setting from turning the loop into a busy one.
std::chrono::seconds Cleanup::PassPeriod(const model::Config& cfg) { return std::max(RetryBudget(cfg), kMinPassPeriod); }

std::chrono::seconds Cleanup::StaleAge(const model::Config& cfg) {
  // A budget of 300 seconds gives 270, unless the minimum is larger. A budget under 30 seconds
  // makes the difference negative, and the minimum then takes over.
  return std::max(RetryBudget(cfg) - std::chrono::seconds(30), kMinStaleAge);
}

Cleanup::Cleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
                 std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<model::DownloadingCache> registry,
                 std::shared_ptr<Env> env)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      cacheDb_(std::move(cacheDb)),
      purging_(std::move(purging)),
      registry_(std::move(registry)),
      env_(std::move(env)) {}

void Cleanup::CleanStaleDownloads(const ContextPtr& ctx) {
  std::string line = gw::Sprintf("%v\n", *cfg_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // Every pause waits on the context, so a stop ends it at once.
  const ContextPtr& waitOn = ctx ? ctx : Context::Background();
  // Computed once, before the loop, so each round waits equally long.
  const auto pause = PassPeriod(*cfg_);
  for (;;) {
    // Waiting comes before the work, so the first pass runs one full period after the start.
    if (waitOn->IsCancelled() || waitOn->WaitFor(pause)) return;
    if (gw::Error err = cleanStaleDownloads(); !err.ok()) {
      log_->Error(kTx, "CleanupDownloadingFailed", "failed to delete freezed downloading package with  error: %s", err);
    }
  }
}

gw::Error Cleanup::cleanStaleDownloads() {
  gw::Error result;
  // If the pass panics, `result` keeps its initial success value; the handler's log line is then
  // the only sign, and the caller goes on to the next round.
  RunGuarded([&] { result = pass(); },
             [&](const std::string& what, const std::string& stack) {
               log_->Error(kTx, "cleanupDownloadingFailed",
                           "panic recovered in cleanupDownloading with error: %v, stack trace:  %s \n", what, stack);
             });
  return result;
}

gw::Error Cleanup::pass() {
  const Time now = env_->Now();
  const Time expiry = now.Add(-StaleAge(*cfg_));
  log_->Info(kTx, "currentTime %v downloadExpirationTime %v", now, expiry);

  auto stale = cacheDb_->GetStaleDownloadingPackages(expiry);
  if (!stale) return gw::Errorf("failed to get stale downloading packages from DB with error: %s", stale.error());

  // A download whose task is still registered is in flight, however long it
  // has been running; removing its files would break a live transfer.
  std::vector<model::PackageDetails> packages;
  packages.reserve(stale->size());
  for (auto& p : *stale) {
    if (registry_ && registry_->HasUrl(p.Checksum, p.RequestedURL)) continue;
    packages.push_back(std::move(p));
  }

  {
    // The records keep their headers whole; the log line does not.
    std::vector<model::PackageDetails> shown = packages;
    for (auto& p : shown) p.Headers = cfg_->Redactor->HeadersJSON(p.Headers);
    log_->Info(kTx, "deleting stale downloading packages %+v", shown);
  }
  if (packages.empty()) {
    log_->Info(kTx, "no stale downloading packages found");
    return gw::Error();
  }
  for (auto& p : packages) {
    if (gw::Error err = purging_->DeletePackage(p); !err.ok()) {
      log_->Error(kTx, "FailedToDeletePackage", "failed to delete filepackage with error %s", err);
    }
  }
  return gw::Error();
}

std::shared_ptr<Cleanup> NewCleanup(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<model::CacheDb> cacheDb,
                                    std::shared_ptr<model::PurgingDal> purging,
                                    std::shared_ptr<model::DownloadingCache> registry, std::shared_ptr<Env> env) {
  return std::make_shared<Cleanup>(std::move(cfg), std::move(log), std::move(cacheDb), std::move(purging),
                                   std::move(registry), std::move(env));
}

}  // namespace gw::retention
