/*
 * Carries out the agent's commands and builds the table that says how their handlers are made. A
 * factory in Commands() picks a handler's dependencies out of CommandDeps, Handle does the work,
 * and CreateResponseBody gives the reply its common shape. A failure becomes an error reply, a
 * logged line or, in Statistics, an empty optional that means no reply. Statistics also carries
 * rows from Handle to PostRouteHook, so the hook must run on the same object and after Handle.
 * Reload does not restart the services itself but leaves a signal on a queue.
 */
#include "agent/commands.h"


#include "base/json.h"
#include "base/redact.h"
#include "model/transaction.h"

namespace gw::agent {

namespace {
constexpr std::string_view kTx = model::kServiceTransaction;
// Bounds the wait for the logger socket during a reload; commands run one at a time, so a longer
// wait would hold up those behind it.
constexpr auto kOneMin = std::chrono::minutes(1);
}  // namespace

// Takes the body by value and moves it in, so a caller that moves a large report avoids a copy.
Response CreateResponseBody(std::string outBytes, const std::string& brokerPath, const std::string& hdrPersistData,
                            const std::string& transactionID) {
  Response r;
  r.Status = 200;
  r.Body = std::move(outBytes);
  r.Headers.SetKeyValue("Content-Type", "text/json");
  if (!brokerPath.empty()) r.Headers.SetKeyValue("Korvane-Plugin-Broker-Path", brokerPath);
  if (!hdrPersistData.empty()) r.Headers.SetKeyValue("Korvane-Plugin-Persist-Data", hdrPersistData);
  // Set even when the id is empty, unlike the two plugin headers above.
  r.Headers.SetKeyValue("X-Request-Id", transactionID);
  r.TransactionID = transactionID;
  return r;
}

// ---- shutdown ------------------------------------------------------------------

Shutdown::Shutdown(model::ConfigPtr cfg, logger::LogPtr logger, CancelFunc stop, WaitGroup& wg, WaitGroup& localwg,
                   const Environment& env)
    : cfg(std::move(cfg)), logger(std::move(logger)), stop(std::move(stop)), wg(wg), localwg(localwg), env_(env) {}

HandleResult Shutdown::Handle(const Request& /*request*/) {
  logger->Info(kTx, "Received shutdown call, waiting for graceful shutdown");
  // Counted only while this call runs: the guard on the next line gives the count back on return.
  wg.Add(1);
  WaitGroupDone done(wg);
  if (stop) stop();
  return CreateResponseBody("STOP NOW", "", "", "");
}

gw::Error Shutdown::PostRouteHook(const Request& /*request*/, const Response& /*response*/) {
  // Nothing is left to do here: the root context is cancelled, so the accept
  // loop ends after this reply and start-up runs the orderly stop.
  return gw::Error();
}

// ---- reloadConfig ------------------------------------------------------------------

Reload::Reload(ReloadQueue& reloadCh, logger::LogPtr logger, model::ConfigPtr cfg, const Environment& env)
    : reloadCh(reloadCh), logger(std::move(logger)), Cfg(std::move(cfg)), env_(env) {}

// Runs in a fixed order: read the configuration, update the logger, connect its writer, then
// signal the service cycle. The first failing step returns, so the signal is left only when the
// earlier ones succeeded.
gw::Error Reload::reload() {
  auto cfg = env_.reloadConfig();
  if (!cfg) return cfg.error();
  const model::Config& c = **cfg;

  logger::Config lc;
  lc.MaxSize = static_cast<int>(c.MaxLogFileSizeInMB);
  lc.MaxAge = static_cast<int>(c.OldLogFileToKeep);
  lc.MaxBackups = 0;
  lc.ServiceName = env_.serviceName;
  lc.LogLevel = logger::ParseLevelName(c.LogLevel);
  lc.Redactor = c.Redactor;
  auto [updated, uerr] = env_.updateLogger(lc);
  if (!uerr.ok()) {
    return gw::Error::Coded("FailedToUpdateLoggerCfg", Sprintf("logger newConfig update failed with error: %v", uerr),
                            uerr);
  }

  // Dialled before the new logger is taken over, so a failed dial leaves the handler logging
  // through the one it was given.
  auto conn = env_.dialLogger(env_.loggerPipe, kOneMin);
  if (!conn) {
    return gw::Error::Coded("FailedCreatePipes",
                            Sprintf("failed to create named pipe: %s with error: %s", env_.loggerPipe, conn.error()),
                            conn.error());
  }
  if (updated) {
    updated->SetWriter(*conn);
    logger = updated;
  }
  // Never waits: a full queue already holds a reload that will read the new
  // file, and a closed one means the service cycle has stopped.
  if (!reloadCh.TryPush(model::ReloadSignal{}) && reloadCh.Closed()) {
    return gw::Error::Coded("ServiceCycleStopped", "the services have stopped; the reload is not applied");
  }
  return gw::Error();
}

HandleResult Reload::Handle(const Request& /*request*/) {
  logger->Info(kTx, "received newConfig reload call");
  if (gw::Error err = reload(); !err.ok()) {
    // The agent gets an error reply instead of no answer at all; the
    // configuration published before the failure stays in force.
    logger->Error(kTx, "ErrHandleRouteRequest", "Failed to process request, Err: %v", err);
    // Cfg is the record this handler was made with, not the one reload() has just read, so the
    // error reply goes by the earlier broker path.
    Response r = CreateResponseBody(err.Text(), Cfg ? Cfg->BrokerPath.BrokerErrorsPath : std::string(), "false", "");
    // Must come after CreateResponseBody, which always sets status 200.
    r.SetError(500, err);
    return r;
  }
  logger->Info(kTx, "send response after reload");
  return CreateResponseBody("RELOADED", "", "", "");
}

// ---- statistics ------------------------------------------------------------------

Statistics::Statistics(logger::LogPtr logger, std::shared_ptr<model::CacheDb> cache, model::ConfigPtr cfg,
                       std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<model::GatewayDb> db,
                       const Environment& env)
    : logger(std::move(logger)),
      GatewayDbFactoryImpl(std::move(cache)),
      Cfg(std::move(cfg)),
      PurgingFactoryImpl(std::move(purging)),
      DBHandle(std::move(db)),
      env_(env) {}

// Takes four readings and stops at the first that fails, returning an empty optional inside a
// successful result: no partial report is sent, and reported_ is left untouched.
HandleResult Statistics::Handle(const Request& /*request*/) {
  logger->Info(kTx, "Received statistics call, waiting for statistics");
  auto hosted = GatewayDbFactoryImpl->GetAllHostedPackages();
  if (!hosted) {
    logger->Error(kTx, "FailedToGetAllHostedPAckages", "fialed to get all hosted packages with error: %s ",
                  hosted.error());
    return {};
  }
  auto blacklisted = GatewayDbFactoryImpl->GetAllBlacklistedPackages();
  if (!blacklisted) {
    logger->Error(kTx, "FailedToGetAllBlacklistedPckages", "fialed to get all blacklisted packages with error: %s ",
                  blacklisted.error());
    return {};
  }
  auto sizeMB = PurgingFactoryImpl->DownloadDirSizeInMB();
  if (!sizeMB) {
    logger->Error(kTx, "FailedToGetDownloadFolderSize", "fialed to get download folder size with error: %s ",
                  sizeMB.error());
    return {};
  }
  auto clients = DBHandle->GetAllClientStatistics();
  if (!clients) {
    logger->Error(kTx, "FailedToGetClientStats", "failed to get client stats with error: %s ", clients.error());
    return {};
  }
  model::Statistics stats;
  // The size is read in megabytes and reported in bytes: 3 becomes 3 * 1048576 = 3145728.
  stats.DownloadFolderSizeInBytes = *sizeMB * 1048576;
  stats.HostedPackages = std::move(*hosted);
  stats.BlacklistedPackages = std::move(*blacklisted);
  stats.ClientStats = std::move(*clients);
  // The reply leaves the process: the records' credentials stay in the store.
  const redact::RedactorPtr redactor = Cfg ? Cfg->Redactor : redact::TextOnlyRedactor();
  // Goes through pointers so that the records in stats are changed in place, and must finish
  // before ToJSON turns them into text.
  for (auto* list : {&stats.HostedPackages, &stats.BlacklistedPackages}) {
    for (auto& p : *list) {
      p.Headers = redactor->HeadersJSON(p.Headers);
      p.RequestedURL = redactor->Text(p.RequestedURL);
      p.ErrorMessage = redactor->Text(p.ErrorMessage);
    }
  }
  std::string body = model::ToJSON(stats);
  // Moved only after the JSON is built, which needs these rows too. The log line below counts
  // reported_ for that reason, and PostRouteHook later passes the same rows on to be cleared.
  reported_ = std::move(stats.ClientStats);

  // The service name serves as the id when no generator is set or the generator returns an error.
  std::string tx(env_.serviceName);
  if (env_.newTransactionID) {
    if (auto id = env_.newTransactionID()) tx = *id;
  }
  // The reply can be megabytes: the line names its size, not its text.
  logger->Info(tx, "Package found in DB and reported to DC: %d bytes, %d hosted, %d blacklisted, %d clients",
               body.size(), stats.HostedPackages.size(), stats.BlacklistedPackages.size(), reported_.size());
  logger->Info(tx, "Package hosted : %d : Package Blacklisted : %d : Download folder size in MB : %d",
               stats.HostedPackages.size(), stats.BlacklistedPackages.size(), *sizeMB);
  return CreateResponseBody(std::move(body), Cfg ? Cfg->BrokerPath.BrokerStatisticsPath : std::string(), "true", tx);
}

gw::Error Statistics::PostRouteHook(const Request& /*request*/, const Response& /*response*/) {
  if (gw::Error err = DBHandle->ClearReportedClientStats(reported_); !err.ok()) {
    // Having no rows to delete is a normal outcome, for example after a report without clients, so
    // it is not passed on as an error.
    if (err.Is(model::ErrRecordNotFound())) {
      logger->Debug(kTx, "no client stats found to delete");
      return gw::Error();
    }
    logger->Error(kTx, "FailedToDeleteClientStats", "failed to truncate client stats with error: %s ", err);
    return err;
  }
  logger->Debug(kTx, "successfully truncated client stats table");
  return gw::Error();
}

// ---- purging ------------------------------------------------------------------

Purging::Purging(logger::LogPtr logger, std::shared_ptr<model::GatewayDb> db, model::ConfigPtr cfg,
                 std::shared_ptr<model::PurgingDal> purging)
    : logger(std::move(logger)),
      GatewayDbFactoryImpl(std::move(db)),
      PurgingFactoryImpl(std::move(purging)),
      Cfg(std::move(cfg)) {}

HandleResult Purging::Handle(const Request& /*request*/) {
  logger->Info(kTx, "Received purging call, waiting for purging");
  // A failed clean-up is only logged: the reply is DONE either way, so the caller cannot tell the
  // outcome from it.
  if (gw::Error err = PurgingFactoryImpl->CleanUp(); !err.ok()) {
    logger->Error(kTx, "CleanupFailed", "purging failed with error %s ", err);
  } else {
    logger->Info(kTx, "purging finised successfully!!");
  }
  return CreateResponseBody("DONE", "", "", "");
}

// ---- prefetch ------------------------------------------------------------------

Prefetch::Prefetch(logger::LogPtr logger, std::shared_ptr<model::CampaignDesk> campaigns)
    : logger(std::move(logger)), campaigns(std::move(campaigns)) {}

HandleResult Prefetch::Handle(const Request& request) {
  logger->Info(kTx, "Received prefetch call");
  // A request without a body is passed on as an empty string, leaving the campaigns to judge it.
  // Without a campaigns object the answer is a 503 pair of the same form, so the code below needs
  // no special case.
  auto [status, body] = campaigns ? campaigns->Prefetch(request.Body.value_or(""))
                                  : std::pair<int, std::string>{503, R"({"error":"no prefetch campaigns"})"};
  if (status != 200) logger->Warn(kTx, "prefetch call answered %d: %s", status, body);
  Response r = CreateResponseBody(std::move(body), "", "", "");
  r.Status = status;
  return r;
}

// ---- The command table ------------------------------------------------------

std::vector<Command> Commands() {
  // Only prefetch has a default path; the other four commands are routed just when the
  // configuration names a path for them.
  return {
      {"shutdown", "",
       [](const CommandDeps& d) -> HandlerPtr {
         // Both wait groups are dereferenced here, so they must be set before this factory runs,
         // and they must outlive the handler, which keeps references to them.
         return std::make_unique<Shutdown>(d.routingConfig, d.logger, d.cancelRoot, *d.globalWait, *d.localWait,
                                           d.env);
       }},
      {"reloadConfig", "",
       [](const CommandDeps& d) -> HandlerPtr {
         // The queue pointer must be set for the same reason. configInForce() is called when the
         // handler is made, so the record is the one current at that moment, not when the table
         // was built.
         return std::make_unique<Reload>(*d.reloadQueue, d.logger, d.configInForce(), d.env);
       }},
      {"statistics", "",
       [](const CommandDeps& d) -> HandlerPtr {
         return std::make_unique<Statistics>(d.logger, d.packageTable, d.configInForce(), d.newPurging(), d.store,
                                             d.env);
       }},
      {"purging", "",
       [](const CommandDeps& d) -> HandlerPtr {
         return std::make_unique<Purging>(d.logger, d.store, d.configInForce(), d.newPurging());
       }},
      {"prefetch", "/prefetch",
       [](const CommandDeps& d) -> HandlerPtr { return std::make_unique<Prefetch>(d.logger, d.campaigns); }},
  };
}

std::vector<model::PluginPathKey> PathKeys(const std::vector<Command>& commands) {
  std::vector<model::PluginPathKey> keys;
  keys.reserve(commands.size());
  for (const Command& c : commands) keys.push_back({c.pathKey, c.defaultPath});
  return keys;
}

}  // namespace gw::agent
