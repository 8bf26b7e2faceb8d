// The process-wide factory: a new manager over the configuration in force,
// the process logger, the process-wide package table and in-flight registry,
// a new purging object and a new downloader with its own connection pool.
#include "cache/cache.h"
#include "config/config.h"
#include "downloadmanager/downloadmanager.h"
#include "lib/downloader/http/http.h"
#include "lib/webClient/webclient.h"
#include "purging/purging.h"

namespace gw::downloadmanager {

namespace {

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

std::shared_ptr<model::DownloadManagerDal> GetDownloadManagerDal() {
  model::ConfigPtr cfg = config::SafeConfig().Get();
  if (!cfg) cfg = std::make_shared<const model::Config>();
  auto log = logger::Get();
  return NewDownloadManager(cfg, log, cache::GetCacheDb(), purging::GetPurgingDal(),
                            downloader::http::GetDownloader(webclient::TLSClient, DownloaderClientConfig()),
                            cache::GetDownloadingCache(log));
}

}  // namespace gw::downloadmanager
