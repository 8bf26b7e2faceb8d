// The handlers as the running program makes them: the process-wide components,
// the configuration in force and the real process operations.
#include <cstdio>
#include <cstdlib>

#include "config/process_values.h"
#include "app/parts.h"
#include "config/config.h"
#include "agent_ipc/pipes.h"
#include "agent/commands.h"
#include "model/transaction.h"

namespace gw::listeners {

// The environment is built by the first call and every later call returns the same object; C++
// makes that initialisation thread-safe. The pipe and service names are read during that first
// call, so they must be set before it.
const Environment& DefaultEnvironment() {
  static const Environment env = [] {
    Environment e;
    e.reloadConfig = [] { return config::ReloadConfig(); };
    e.updateLogger = [](const logger::Config& c) { return logger::Update(c); };
    e.dialLogger = [](const std::string& path,
                      std::chrono::nanoseconds timeout) -> std::expected<std::shared_ptr<logger::Writer>, gw::Error> {
      auto conn = namedpipes::DialPipe(path, timeout);
      if (!conn) return std::unexpected(conn.error());
      // The connection itself serves as the writer, so log lines go to it with no wrapper in
      // between.
      return std::shared_ptr<logger::Writer>(*conn);
    };
    e.loggerPipe = app::LoggerPipe;
    e.serviceName = app::ServiceName;
    e.newTransactionID = [] { return model::NewTransactionID(); };
    e.exitProcess = [](int status) {
      // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
      // output has to be written out first.
      std::fflush(nullptr);
      std::_Exit(status);
    };
    // The table is looked up when the sync runs, not when the environment is built.
    e.finalSync = [] { return app::CacheDb()->SyncToLocalDB(); };
    return e;
  }();
  return env;
}

// The logger and configuration are fetched anew for each handler made.
std::unique_ptr<Reload> NewReload(ReloadQueue& reloadCh) {
  return std::make_unique<Reload>(reloadCh, logger::Get(), config::SafeConfig().Get());
}

std::unique_ptr<Statistics> NewStatistics() {
  return std::make_unique<Statistics>(logger::Get(), app::CacheDb(), config::SafeConfig().Get(),
                                      app::NewPurgingDal(), app::GatewayDb());
}

std::unique_ptr<Purging> NewPurging() {
  return std::make_unique<Purging>(logger::Get(), app::GatewayDb(), config::SafeConfig().Get(),
                                   app::NewPurgingDal());
}

}  // namespace gw::listeners
