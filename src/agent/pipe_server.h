// The pipe server: the gateway's end of the agent's command link. It listens
// on the agent-to-plugin socket, takes one connection at a time, reads one
// HTTP-framed request from it, picks the command handler by the exact request
// path, sends the handler's reply and closes the connection. Beside its
// accept loop it runs the service-cycle task.
//
// Process, handleRequest and every handler run on the caller's task, one
// connection after another. Cfg may be replaced by another task at any time
// (an atomic reference swap); the listening socket may be closed by the
// service-cycle task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/error_reports.h"
#include "base/context.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "base/error.h"
#include "agent_ipc/handler.h"
#include "agent_ipc/pipes.h"
#include "agent_ipc/protocol.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::handler {

using HandlerPtr = std::unique_ptr<protocol::Handler>;

// How the handler of each command is made; a new handler for every request.
struct HandlerFactories {
  // Given the configuration in force, the logger registered under the process
  // name, the root context's cancel operation, GlobalWait and LocalWait.
  std::function<HandlerPtr(model::ConfigPtr, logger::LogPtr, gw::CancelFunc, WaitGroup&, WaitGroup&)> Shutdown;
  std::function<HandlerPtr(model::ReloadQueue&)> NewReload;
  std::function<HandlerPtr()> NewStatistics;
  std::function<HandlerPtr()> NewPurging;
};

// Stand-in handlers that answer every command with status 200 and no body.
HandlerFactories StandInHandlers();

class GatewayServer {
 public:
  // How long a command connection may take to deliver its request, and to
  // take one reply. A peer that connects and sends nothing gets the error
  // reply after the read time-out; the accept loop then goes on.
  static constexpr std::chrono::seconds kCommandReadTimeout{5};
  static constexpr std::chrono::seconds kCommandWriteTimeout{5};

  // Background work (the service-cycle task and what it starts) runs on
  // `tasks`, which must outlive the server.
  GatewayServer(model::ConfigPtr cfg, logger::LogPtr logger, TaskGroup& tasks, gw::CancelFunc cancel,
                WaitGroup& globalWait,
                WaitGroup& localWait, std::string agentToPluginPipe, std::string pluginToAgentPipe,
                model::ReloadQueue& reloadChan, std::shared_ptr<protocol::ServerFactory> httpServerFactory);
  // Waits for the service-cycle task; cancel the root context first.
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Runs the pipe server until the root context is cancelled and the accept
  // loop has ended (the listening socket was closed). When the listening
  // socket cannot be created, reports it to the agent and ends the process
  // through Exit(0).
  void Process(const ContextPtr& root);
  // Serves one request read from `reader`, writing the reply to `writer`.
  void handleRequest(protocol::ReaderPtr reader, protocol::WriterPtr writer);
  // The handler of the first routing-table row whose configured path equals
  // the request path byte for byte.
  model::Result<HandlerPtr> getRouteHandler(const protocol::Request* request);
  // Turns `response` (a new one when absent) into an error reply and sends it.
  void sendErrorResponse(protocol::ResponseStatus status, std::optional<protocol::Response> response,
                         const gw::Error& err);

  // The listening socket, or nullptr before Process created it.
  namedpipes::ListenerPtr Listener() const;

  // ---- Members -------------------------------------------------------------
  std::unique_ptr<protocol::Server> server;  // of the connection being handled
  std::atomic<model::ConfigPtr> Cfg;         // used for routing; swapped by the service cycle
  logger::LogPtr Logger;
  TaskGroup& Tasks;
  gw::CancelFunc CancelFunc;
  WaitGroup& GlobalWait;
  WaitGroup& LocalWait;
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  model::ReloadQueue& ReloadChan;
  std::shared_ptr<protocol::ServerFactory> HttpServerFactory;

  // ---- Replaceable parts ---------------------------------------------------
  // The body of the service-cycle task, run on its own thread with the root
  // context. Process counts the task in GlobalWait from before it starts until
  // it ends, and catches and logs a failure that escapes it. The default waits
  // for the root context to be cancelled and then closes the listening socket,
  // which ends the accept loop.
  std::function<void(GatewayServer&, const ContextPtr&)> StartClient;
  HandlerFactories Handlers = StandInHandlers();
  // Settings of the listening socket; by default those of the record in force.
  std::function<namedpipes::PipeConfig()> PipeSettings;
  // Makes the reporter for a socket that cannot be created.
  std::function<gatewayerror::GatewayError()> ErrorReporter;
  // Ends the process at once.
  std::function<void(int)> Exit;
  std::chrono::nanoseconds CommandReadTimeout = kCommandReadTimeout;
  std::chrono::nanoseconds CommandWriteTimeout = kCommandWriteTimeout;

 private:
  void serveConnections(const ContextPtr& root);

  mutable std::mutex pMu_;
  namedpipes::ListenerPtr p;  // guarded by pMu_
};

}  // namespace gw::handler
