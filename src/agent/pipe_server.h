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
#include <vector>

#include "agent/commands.h"
#include "agent/error_reports.h"
#include "base/context.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "base/error.h"
#include "base/mutex.h"
#include "agent_ipc/handler.h"
#include "agent_ipc/pipes.h"
#include "agent_ipc/protocol.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::agent {

using HandlerPtr = std::unique_ptr<agent_ipc::Handler>;

// The agent's commands (agent::Commands) with stand-in handlers that
// answer every request with status 200 and no body.
std::vector<agent::Command> StandInCommands();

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
                model::ReloadQueue& reloadChan, std::shared_ptr<agent_ipc::ServerFactory> httpServerFactory);
  // Waits for the service-cycle task; cancel the root context first.
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Runs the pipe server until the root context is cancelled and the accept
  // loop has ended (the listening socket was closed). When the listening
  // socket cannot be created, reports it to the agent and ends the process
  // through the orderly stop with status 0 (EndProcess), returning at once.
  void Process(const ContextPtr& root);
  // Ends the process through the orderly stop: records `status` as the exit
  // status (the first one recorded stays) and cancels the root context.
  // Start-up returns the status once every task has been joined. Any thread.
  void EndProcess(int status);
  // The status recorded by EndProcess; none when nothing ended the process
  // that way (a shutdown command or an interrupt ends it with status 0).
  std::optional<int> ExitStatus() const;
  // Serves one request read from `reader`, writing the reply to `writer`.
  void handleRequest(agent_ipc::ReaderPtr reader, agent_ipc::WriterPtr writer);
  // A new handler of the first row of Commands whose configured path (the
  // `Cfg` in force, by the row's "pluginPath" key) equals the request path
  // byte for byte; an empty configured path never matches.
  model::Result<HandlerPtr> getRouteHandler(const agent_ipc::Request* request);
  // Turns `response` (a new one when absent) into an error reply and sends it.
  void sendErrorResponse(agent_ipc::ResponseStatus status, std::optional<agent_ipc::Response> response,
                         const gw::Error& err);

  // The listening socket, or nullptr before Process created it.
  agent_ipc::ListenerPtr Listener() const;

  // ---- Members -------------------------------------------------------------
  std::unique_ptr<agent_ipc::Server> server;  // of the connection being handled
  std::atomic<model::ConfigPtr> Cfg;         // used for routing; swapped by the service cycle
  logger::LogPtr Logger;
  TaskGroup& Tasks;
  gw::CancelFunc CancelFunc;
  WaitGroup& GlobalWait;
  WaitGroup& LocalWait;
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  model::ReloadQueue& ReloadChan;
  std::shared_ptr<agent_ipc::ServerFactory> HttpServerFactory;

  // ---- Replaceable parts ---------------------------------------------------
  // The body of the service-cycle task, run on its own thread with the root
  // context. Process counts the task in GlobalWait from before it starts until
  // it ends, and catches and logs a failure that escapes it. The default waits
  // for the root context to be cancelled and then closes the listening socket,
  // which ends the accept loop.
  std::function<void(GatewayServer&, const ContextPtr&)> StartClient;
  // The commands routed to, in routing order; the composition root sets
  // agent::Commands().
  std::vector<agent::Command> Commands = StandInCommands();
  // What the handlers are made from: the composition root's members; the
  // pipe server sets its own (routing configuration, logger, cancel, wait
  // groups, reload queue) for each request.
  agent::CommandDeps Deps;
  // Settings of the listening socket; by default those of the record in force.
  std::function<agent_ipc::PipeConfig()> PipeSettings;
  // Makes the reporter for a socket that cannot be created.
  std::function<agent::GatewayError()> ErrorReporter;
  std::chrono::nanoseconds CommandReadTimeout = kCommandReadTimeout;
  std::chrono::nanoseconds CommandWriteTimeout = kCommandWriteTimeout;

 private:
  void serveConnections(const ContextPtr& root);

  mutable gw::Mutex pMu_;
  agent_ipc::ListenerPtr p GUARDED_BY(pMu_);
  std::optional<int> exitStatus_ GUARDED_BY(pMu_);
};

}  // namespace gw::agent
