// The agent's commands (shutdown, reloadConfig, statistics, purging and
// prefetch) and
// the one table of them, Commands(), which the configuration's "pluginPath"
// keys, the pipe server's routing and the composition root all come from.
// A new handler is made for every request; all of them run on the pipe
// server's task, one request at a time.
//
// A new command is a row in Commands() and its handler here; a dependency
// no handler had before is a member of CommandDeps, which the composition
// root fills.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_ipc/handler.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "model/transaction.h"

namespace gw::agent {

using agent_ipc::Request;
using agent_ipc::Response;
using HandleResult = Result<std::optional<Response>>;

using model::ReloadQueue;

// Builds a command reply: status 200, body `outBytes`, "Content-Type"
// "text/json", "Korvane-Plugin-Broker-Path" and "Korvane-Plugin-Persist-Data"
// when not empty, "X-Request-Id" and TransactionID = `transactionID`.
Response CreateResponseBody(std::string outBytes, const std::string& brokerPath, const std::string& hdrPersistData,
                            const std::string& transactionID);

// Process-level operations the handlers call, replaceable in tests.
struct Environment {
  // Re-reads and publishes the configuration file.
  std::function<std::expected<model::ConfigPtr, gw::Error>()> reloadConfig;
  // Reconfigures the logger registered under the configuration's name.
  std::function<std::pair<logger::LogPtr, gw::Error>(const logger::Config&)> updateLogger;
  // Dials the agent's logger socket.
  std::function<std::expected<std::shared_ptr<logger::Writer>, gw::Error>(const std::string& path,
                                                                          std::chrono::nanoseconds timeout)>
      dialLogger;
  std::string loggerPipe;
  std::string serviceName = std::string(model::kServiceTransaction);
  // Makes a new transaction id.
  std::function<std::expected<std::string, gw::Error>()> newTransactionID;
};


class Shutdown final : public agent_ipc::Handler, public agent_ipc::PostHandleHook {
 public:
  Shutdown(model::ConfigPtr cfg, logger::LogPtr logger, CancelFunc stop, WaitGroup& wg, WaitGroup& localwg,
           const Environment& env);
  HandleResult Handle(const Request& request) override;
  // Nothing: the orderly stop (final table write, joining every task) runs
  // in start-up once the accept loop has ended.
  gw::Error PostRouteHook(const Request& request, const Response& response) override;

 private:
  model::ConfigPtr cfg;
  logger::LogPtr logger;
  CancelFunc stop;
  WaitGroup& wg;
  WaitGroup& localwg;
  Environment env_;
};

class Reload final : public agent_ipc::Handler {
 public:
  Reload(ReloadQueue& reloadCh, logger::LogPtr logger, model::ConfigPtr cfg,
         const Environment& env);
  HandleResult Handle(const Request& request) override;

 private:
  gw::Error reload();

  ReloadQueue& reloadCh;
  logger::LogPtr logger;
  model::ConfigPtr Cfg;
  Environment env_;
};

class Statistics final : public agent_ipc::Handler, public agent_ipc::PostHandleHook {
 public:
  Statistics(logger::LogPtr logger, std::shared_ptr<model::CacheDb> cache, model::ConfigPtr cfg,
             std::shared_ptr<model::PurgingDal> purging, std::shared_ptr<model::GatewayDb> db,
             const Environment& env);
  HandleResult Handle(const Request& request) override;
  // Once the report was delivered, clears the client statistics it covered;
  // what was counted after its read stays for the next report.
  gw::Error PostRouteHook(const Request& request, const Response& response) override;

 private:
  logger::LogPtr logger;
  std::shared_ptr<model::CacheDb> GatewayDbFactoryImpl;
  model::ConfigPtr Cfg;
  std::shared_ptr<model::PurgingDal> PurgingFactoryImpl;
  std::shared_ptr<model::GatewayDb> DBHandle;
  Environment env_;
  std::vector<model::ClientDetails> reported_;  // the client rows of the reply Handle built
};

class Purging final : public agent_ipc::Handler {
 public:
  Purging(logger::LogPtr logger, std::shared_ptr<model::GatewayDb> db, model::ConfigPtr cfg,
          std::shared_ptr<model::PurgingDal> purging);
  HandleResult Handle(const Request& request) override;

 private:
  logger::LogPtr logger;
  std::shared_ptr<model::GatewayDb> GatewayDbFactoryImpl;
  std::shared_ptr<model::PurgingDal> PurgingFactoryImpl;
  model::ConfigPtr Cfg;
};

// The prefetch campaigns: the request's body goes to the campaigns, which
// decide; the reply carries their status and JSON body ("text/json").
class Prefetch final : public agent_ipc::Handler {
 public:
  Prefetch(logger::LogPtr logger, std::shared_ptr<model::CampaignDesk> campaigns);
  HandleResult Handle(const Request& request) override;

 private:
  logger::LogPtr logger;
  std::shared_ptr<model::CampaignDesk> campaigns;
};

// ---- The command table ------------------------------------------------------

using HandlerPtr = std::unique_ptr<agent_ipc::Handler>;

// What the handlers are made from.
struct CommandDeps {
  // Set by the pipe server for each request.
  model::ConfigPtr routingConfig;  // the pipe server's Cfg when the request arrived
  logger::LogPtr logger;           // the logger registered under the process name
  CancelFunc cancelRoot;           // cancels the root context
  WaitGroup* globalWait = nullptr;
  WaitGroup* localWait = nullptr;
  ReloadQueue* reloadQueue = nullptr;
  // Set once by the composition root.
  std::function<model::ConfigPtr()> configInForce;  // the holder's record, never null
  std::shared_ptr<model::CacheDb> packageTable;
  std::shared_ptr<model::GatewayDb> store;
  std::function<std::shared_ptr<model::PurgingDal>()> newPurging;  // made anew with the record in force
  std::shared_ptr<model::CampaignDesk> campaigns;                  // the prefetch campaigns; null: none
  Environment env;
};

// One command: its key in "pluginPath" (also its name), the request path it
// takes when the configuration leaves the key out ("": it is not routed
// then), and how its handler is made.
struct Command {
  std::string pathKey;
  std::string defaultPath;
  std::function<HandlerPtr(const CommandDeps&)> make;
};

// The agent's commands in routing order: a request goes to the first row
// whose configured path equals its path byte for byte.
std::vector<Command> Commands();

// The "pluginPath" keys of `commands` with their defaults, for the
// configuration holder.
std::vector<model::PluginPathKey> PathKeys(const std::vector<Command>& commands);

}  // namespace gw::agent
