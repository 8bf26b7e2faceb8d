/*
 * Builds the objects the running program shares and the ones made anew over them. The shared ones
 * are function-local statics: the first call creates them, concurrent first calls wait for it, and
 * later calls get the same object. They are never freed, so threads still running at exit do not
 * lose them. Each function fetches what it depends on, so callers need no set-up order among them.
 */
#include "app/parts.h"

#include <mutex>

#include "base/executor.h"
#include "base/task_group.h"
#include "config/config.h"
#include "downloader/http_downloader.h"
#include "downloads/download_manager.h"
#include "downloads/inflight_registry.h"
#include "env/env.h"
#include "http_client/webclient.h"
#include "logger/logger.h"
#include "retention/cleanup.h"
#include "retention/purging.h"
#include "store/package_table.h"
#include "store/sqlite_store.h"

namespace gw::app {

namespace {

model::ConfigPtr CurrentConfig() {
  model::ConfigPtr cfg = config::SafeConfig().Get();
  if (!cfg) cfg = std::make_shared<const model::Config>();
  return cfg;
}

const std::shared_ptr<Env>& ProcessEnv() {
  static const auto* env = new std::shared_ptr<Env>(NewRealEnv());
  return *env;
}

// The owner of the download workers. Never destroyed: the process ends with
// _Exit while downloads may still run.
struct DownloadWorkers {
  // Declared before the executor, which is constructed from it; members are initialised in
  // declaration order.
  TaskGroup tasks{nullptr};
  BoundedExecutor executor{tasks, "download", 4, 1024};
};

DownloadWorkers& Workers() {
  static DownloadWorkers* workers = [] {
    auto* w = new DownloadWorkers();
    // A failed start is logged and the object is still kept, so later calls return it without
    // another attempt.
    if (Error err = w->executor.Start(); !err.ok()) {
      logger::Get()->Error("GATEWAY-PLUGIN", "DownloadWorkersFailed", "download workers did not start: %v", err);
    }
    return w;
  }();
  return *workers;
}

// The downloader's client settings; no configuration key changes them.
webclient::ClientConfig DownloaderClientConfig() {
  webclient::ClientConfig c;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 10;
  c.IdleConnTimeoutMinute = 1;
  c.TimeoutMinute = 1;
  c.DialTimeoutSecond = 100;
  c.DialKeepAliveSecond = 100;
  c.TLSHandshakeTimeoutSecond = 100;
  c.ExpectContinueTimeoutSecond = 100;
  c.UseIEProxy = false;
  return c;
}

}  // namespace

std::shared_ptr<model::GatewayDb> GatewayDb() {
  // Takes the configuration in force at the first call; one loaded afterwards does not rebuild the
  // store.
  static const auto* db = new std::shared_ptr<model::GatewayDb>(
      dal::NewGatewayDb(config::SafeConfig().Get(), logger::Get(), std::string(dal::cSQLiteGatewayDbName)));
  return *db;
}

std::shared_ptr<model::CacheDb> CacheDb() {
  static const auto* db =
      new std::shared_ptr<model::CacheDb>(cache::NewCacheDb(config::SafeConfig().Get(), logger::Get(), GatewayDb()));
  return *db;
}

std::shared_ptr<model::DownloadingCache> DownloadingCache() {
  static const auto* registry = new std::shared_ptr<model::DownloadingCache>(cache::NewDownloadingCache(logger::Get()));
  return *registry;
}

BlockingQueue<std::string>& ServeCounts() {
  static auto* queue = new BlockingQueue<std::string>(1000);
  return *queue;
}

std::shared_ptr<model::PurgingDal> NewPurgingDal() {
  return purging::NewPurging(CurrentConfig(), logger::Get(), CacheDb(), ProcessEnv());
}

std::shared_ptr<model::CleanupDal> NewCleanupDal() {
  // The purging object is new, but the table and registry are the process-wide ones, so cleanup
  // and the download managers work on the same records.
  return cleanup::NewCleanup(CurrentConfig(), logger::Get(), CacheDb(), NewPurgingDal(), DownloadingCache(),
                             ProcessEnv());
}

std::shared_ptr<model::DownloadManagerDal> NewDownloadManagerDal() {
  // Every manager gets the same executor and the stop context of the group behind it, so a further
  // manager adds no workers.
  DownloadWorkers& workers = Workers();
  return downloadmanager::NewDownloadManager({
      .cfg = CurrentConfig(),
      .log = logger::Get(),
      .cacheDb = CacheDb(),
      .purging = NewPurgingDal(),
      .downloader = downloader::http::GetDownloader(webclient::TLSClient, DownloaderClientConfig()),
      .registry = DownloadingCache(),
      .env = ProcessEnv(),
      .downloads = workers.executor,
      .serveCounts = ServeCounts(),
      .stop = workers.tasks.StopContext(),
  });
}

}  // namespace gw::app
