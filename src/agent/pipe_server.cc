#include "agent/pipe_server.h"

#include <span>
#include <utility>

#include "config/config.h"
#include "model/transaction.h"
#include "base/backoff.h"
#include "base/exception.h"
#include "base/format.h"
#include "base/guard.h"

namespace gw::agent {

namespace {

// Answers every command with status 200 and no body.
class standInHandler final : public agent_ipc::Handler {
 public:
  Result<std::optional<agent_ipc::Response>> Handle(const agent_ipc::Request&) override { return agent_ipc::Response{}; }
};

// The default service-cycle body: nothing to run yet but the stop of the
// accept loop once the root context is cancelled.
void WaitAndCloseListener(GatewayServer& s, const ContextPtr& root) {
  root->Wait();
  const agent_ipc::ListenerPtr l = s.Listener();
  if (!l) return;
  if (gw::Error err = l->Close(); !err.ok()) {
    s.Logger->Error(model::kServiceTransaction, "ClosingListnerFailed", "error occured while closing listener: %s", err);
  } else {
    s.Logger->Info(model::kServiceTransaction, "main Context has been cancelled. Closed server listener from client");
  }
}

}  // namespace

std::vector<agent::Command> StandInCommands() {
  std::vector<agent::Command> commands = agent::Commands();
  for (auto& c : commands) {
    c.make = [](const agent::CommandDeps&) -> HandlerPtr { return std::make_unique<standInHandler>(); };
  }
  return commands;
}

GatewayServer::GatewayServer(model::ConfigPtr cfg, logger::LogPtr logger, TaskGroup& tasks, gw::CancelFunc cancel,
                             WaitGroup& globalWait, WaitGroup& localWait, std::string agentToPluginPipe,
                             std::string pluginToAgentPipe, model::ReloadQueue& reloadChan,
                             std::shared_ptr<agent_ipc::ServerFactory> httpServerFactory)
    : Cfg(std::move(cfg)),
      Logger(std::move(logger)),
      Tasks(tasks),
      CancelFunc(std::move(cancel)),
      GlobalWait(globalWait),
      LocalWait(localWait),
      AgentToPluginPipe(std::move(agentToPluginPipe)),
      PluginToAgentPipe(std::move(pluginToAgentPipe)),
      ReloadChan(reloadChan),
      HttpServerFactory(std::move(httpServerFactory)),
      StartClient(WaitAndCloseListener),
      PipeSettings([this] { return config::PipeSettingsFor(Cfg.load()); }),
      ErrorReporter([this] { return agent::GatewayError(Cfg.load(), Logger, PluginToAgentPipe); }) {}

// The service-cycle task uses this object, so its count in GlobalWait must be gone before the
// members are.
GatewayServer::~GatewayServer() { GlobalWait.Wait(); }

agent_ipc::ListenerPtr GatewayServer::Listener() const {
  gw::MutexLock lock(pMu_);
  return p;
}

void GatewayServer::EndProcess(int status) {
  {
    gw::MutexLock lock(pMu_);
    if (!exitStatus_) exitStatus_ = status;
  }
  CancelFunc();
}

std::optional<int> GatewayServer::ExitStatus() const {
  gw::MutexLock lock(pMu_);
  return exitStatus_;
}

void GatewayServer::Process(const ContextPtr& root) {
  const std::string_view tx = model::kServiceTransaction;
  Logger->Info(tx, "starting gateway server pipe");

  auto created = agent_ipc::CreatePipe(AgentToPluginPipe, PipeSettings());
  if (!created) {
    const gw::Error& err = created.error();
    Logger->Error(tx, "NamedPipCreationFailed", "error while creating pipe %v:", err);
    auto [reply, reportErr] = ErrorReporter().SendError(err.Text(), std::string(tx));
    if (!reportErr.ok()) Logger->Error(tx, "FailedToSendErrorToAC", "failed to send error to AC: %s", err);
    // Nothing was started yet: the orderly stop has only the final steps of
    // start-up to run.
    EndProcess(0);
    return;
  }
  {
    gw::MutexLock lock(pMu_);
    p = *created;
  }

  std::string failure, stack;
  const bool completed = RunGuarded(
      [&] {
        // The service-cycle task, counted in GlobalWait for its whole life.
        GlobalWait.Add(1);
        gw::Error started = Tasks.Start("service-cycle", [this, root](const ContextPtr&) {
          WaitGroupDone done(GlobalWait);
          RunGuarded([&] { StartClient(*this, root); },
                     [&](const std::string& what, const std::string& trace) {
                       Logger->Error(model::kServiceTransaction, "StartHTTPClientFailed",
                                     "panic in startClient(),Error: %v, stack trace is %s", what, trace);
                     });
        });
        if (!started.ok()) {
          GlobalWait.Done();
          Logger->Error(model::kServiceTransaction, "StartHTTPClientFailed", "could not start the service cycle: %v",
                        started);
          CancelFunc();
          return;
        }
        serveConnections(root);
      },
      [&](const std::string& what, const std::string& trace) {
        failure = what;
        stack = trace;
      });

  // The end step: the listener is closed however the loop ended.
  if (gw::Error err = Listener()->Close(); !err.ok()) {
    Logger->Error(tx, "FailedToClosePipe", "error occured while closing pipe: %s", err);
  } else {
    Logger->Info(tx, "server listener has been closed");
  }
  if (!completed) {
    Logger->Error(tx, "ProcessFailed", "panic in Process() with  error: %v, stack trace is %s", failure, stack);
  }
  // However the loop ended, the root context is cancelled before anything
  // joins the service cycle (the destructor waits for it), so that a failure
  // that unwound the loop ends the process instead of hanging it.
  CancelFunc();
}

void GatewayServer::serveConnections(const ContextPtr& root) {
  const std::string_view tx = model::kServiceTransaction;
  const agent_ipc::ListenerPtr listener = Listener();
  Backoff backoff;
  while (!root->IsCancelled()) {
    auto conn = listener->Accept();
    if (!conn) {
      Logger->Info(tx, "error while accepting request from AC %v:", conn.error());
      // Out of descriptors: pause (woken by a stop) before trying again.
      if (conn.error().Code() == agent_ipc::kErrOutOfDescriptors) (void)root->WaitFor(backoff.Next());
      continue;
    }
    backoff.Reset();
    // A zero-byte read neither consumes nor waits; a connection already at
    // its end has nothing to serve.
    auto probe = (*conn)->Read(std::span<char>());
    if (!probe && probe.error().Is(ErrEOF())) {
      (void)(*conn)->Close();
      continue;
    }
    // Closed however the request ends, also when a failure unwinds the loop.
    struct Closer {
      agent_ipc::ConnPtr c;
      ~Closer() { (void)c->Close(); }
    } closer{*conn};
    (*conn)->SetReadDeadline(agent_ipc::Clock::now() +
                             std::chrono::duration_cast<agent_ipc::Clock::duration>(CommandReadTimeout));
    (*conn)->SetWriteTimeout(CommandWriteTimeout);
    handleRequest(*conn, *conn);
  }
  Logger->Info(tx, "main context has been cancelled. Stop gateway server pipe");
}

void GatewayServer::handleRequest(agent_ipc::ReaderPtr reader, agent_ipc::WriterPtr writer) {
  const std::string_view tx = model::kServiceTransaction;
  server = HttpServerFactory->GetServer(std::move(reader), std::move(writer));

  auto request = server->ReceiveRequest();
  if (!request) {
    if (request.error().Is(ErrEOF())) return;  // closed before the first byte: nothing to serve
    const gw::Error coded = exception::New("ErrGatewayMsgListener", request.error());
    Logger->Info(tx, "handleRequest %v", coded);
    sendErrorResponse(500, std::nullopt, coded);
    return;
  }

  auto handler = getRouteHandler(&*request);
  if (!handler) {
    Logger->Error(tx, "ErrHandleRouteRequest", "Failed to get request handler, Err: %v", handler.error());
    return;
  }
  auto handled = (*handler)->Handle(*request);
  if (!handled) {
    Logger->Error(tx, "ErrHandleRouteRequest", "Failed to process request, Err: %v", handled.error());
    return;
  }
  std::optional<agent_ipc::Response>& response = *handled;
  if (!response) return;  // the handler has nothing to send

  if (gw::Error sendErr = server->SendResponse(*response); !sendErr.ok()) {
    Logger->Error(tx, "ErrHandleRouteRequest", "error while sending response to AC, Err: %v", sendErr);
    return;
  }
  if (auto* hook = dynamic_cast<agent_ipc::PostHandleHook*>(handler->get()); hook != nullptr) {
    if (gw::Error hookErr = hook->PostRouteHook(*request, *response); !hookErr.ok()) {
      Logger->Error(tx, "ErrHandleRouteRequest", "Failed to process post route hook, Err: %v", hookErr);
    }
  }
}

model::Result<HandlerPtr> GatewayServer::getRouteHandler(const agent_ipc::Request* request) {
  if (request == nullptr) return std::unexpected(gw::Errorf("invalid request, req: %v", nullptr));
  const model::ConfigPtr cfg = Cfg.load();
  const std::string& path = request->Path;
  for (const agent::Command& command : Commands) {
    if (!cfg) break;
    const std::string& configured = cfg->PluginPath.Of(command.pathKey);
    if (configured.empty() || path != configured) continue;
    agent::CommandDeps deps = Deps;
    deps.routingConfig = cfg;
    deps.logger = Logger;
    deps.cancelRoot = CancelFunc;
    deps.globalWait = &GlobalWait;
    deps.localWait = &LocalWait;
    deps.reloadQueue = &ReloadChan;
    HandlerPtr h = command.make ? command.make(deps) : nullptr;
    if (!h) return std::unexpected(gw::Errorf("no handler for request path, path: %s", path));
    return h;
  }
  return std::unexpected(gw::Errorf("invalid request path, path: %s", path));
}

void GatewayServer::sendErrorResponse(agent_ipc::ResponseStatus status, std::optional<agent_ipc::Response> response,
                                      const gw::Error& err) {
  agent_ipc::Response resp = response ? std::move(*response) : agent_ipc::Response{};
  resp.SetError(status, err);
  if (gw::Error sendErr = server->SendResponse(resp); !sendErr.ok()) {
    Logger->Error(model::kServiceTransaction, "SendResponseToACFailed", "error while sending response: %v", sendErr);
  }
}

}  // namespace gw::agent
