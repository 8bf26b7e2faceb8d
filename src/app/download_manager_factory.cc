// The process-wide factory: a new manager over the configuration in force,
// the process logger, the process-wide package table and in-flight registry,
// a new purging object and a new downloader with its own connection pool.
#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "config/config.h"
#include "downloads/download_manager.h"
#include "downloader/http_downloader.h"
#include "http_client/service.h"
#include "retention/purging.h"

namespace gw::downloadmanager {

namespace {

// The downloader's client settings; no configuration key changes them.
httpclient::ClientConfig DownloaderClientConfig() {
  httpclient::ClientConfig c;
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

std::shared_ptr<model::DownloadManagerDal> GetDownloadManagerDal() {
  model::ConfigPtr cfg = config::SafeConfig().Get();
  if (!cfg) cfg = std::make_shared<const model::Config>();
  auto log = logger::Get();
  return NewDownloadManager(cfg, log, cache::GetCacheDb(), purging::GetPurgingDal(),
                            downloader::http::GetDownloader(httpclient::TLSClient, DownloaderClientConfig()),
                            cache::GetDownloadingCache(log));
}

}  // namespace gw::downloadmanager
