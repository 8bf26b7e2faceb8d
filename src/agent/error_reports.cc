/*
 * Sends error reports over a pipe to the agent and holds back texts that repeat too soon.
 * SendError first asks the RepeatFilter, if there is one, then dials, redacts the text, sends one
 * request and reads one reply before the connection is closed. A held-back report comes back with
 * neither a response nor an error, so callers must allow for both being empty. The filter guards
 * its table with a mutex, as one filter can be shared by several senders.
 */
#include "agent/error_reports.h"

#include "base/format.h"
#include "base/redact.h"
#include "base/time.h"
#include "base/json.h"
#include "base/serializer.h"
#include "agent_ipc/error_message.h"
#include "agent_ipc/pipes.h"
#include "agent_ipc/http_framing.h"

namespace gw::agent {

RepeatFilter::RepeatFilter(Clock now) : now_(std::move(now)) {}

// The first text passes and opens a window; equal ones inside it are only counted, and the first
// one after it passes with that count. Five equal texts within kWindow give one text and four
// empty results, and the next one, sent later, ends in " (repeated 4 times)".
std::optional<std::string> RepeatFilter::Admit(const std::string& text) {
  const auto now = now_();
  const std::size_t key = std::hash<std::string>{}(text);
  MutexLock lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxTexts) {
      // Forget the texts whose window is over and that have nothing to tell;
      // failing that, the one sent longest ago.
      std::erase_if(seen_, [&](const auto& e) { return e.second.repeats == 0 && now - e.second.sent >= kWindow; });
      // Still full, so one entry has to go even if it holds an unreported count. Removing the one
      // sent earliest keeps the table at kMaxTexts at most.
      if (seen_.size() >= kMaxTexts) {
        auto oldest = seen_.begin();
        for (auto e = seen_.begin(); e != seen_.end(); ++e) {
          if (e->second.sent < oldest->second.sent) oldest = e;
        }
        seen_.erase(oldest);
      }
    }
    seen_.emplace(key, Seen{.sent = now});
    return text;
  }
  Seen& seen = it->second;
  // Measured from the last text let through, since repeats do not move sent; a text that keeps
  // coming is therefore still let out from time to time.
  if (now - seen.sent < kWindow) {
    ++seen.repeats;
    return std::nullopt;
  }
  std::string out = text;
  if (seen.repeats > 0) out += gw::Sprintf(" (repeated %d times)", seen.repeats);
  seen = Seen{.sent = now};
  return out;
}

GatewayError::GatewayError(model::ConfigPtr cfg, logger::LogPtr logger, std::string pluginToAgentPipe,
                           std::shared_ptr<RepeatFilter> repeats)
    : Cfg(std::move(cfg)),
      Logger(std::move(logger)),
      PluginToAgentPipe(std::move(pluginToAgentPipe)),
      Repeats(std::move(repeats)) {}

std::pair<std::optional<agent_ipc::Response>, gw::Error> GatewayError::SendError(
    const std::string& report, const std::string& transactionID) const {
  std::string errorMsg = report;
  if (Repeats) {
    auto admitted = Repeats->Admit(report);
    if (!admitted) return {std::nullopt, gw::Error()};
    errorMsg = std::move(*admitted);
  }
  auto conn = agent_ipc::DialPipe(PluginToAgentPipe, DialTimeout);
  if (!conn) {
    return {std::nullopt,
            gw::Error::Coded("NamedPipCreationFailed",
                             gw::Sprintf("failed to create pipe %v for transactionID: %s with error: %s:",
                                         PluginToAgentPipe, transactionID, conn.error()),
                             conn.error())};
  }
  // The connection is closed however this report ends.
  struct Closer {
    agent_ipc::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};

  // Without a configuration both paths are empty, and the report is still sent.
  const std::string agentPath = Cfg ? Cfg->AgentPath.Data : std::string();
  const std::string brokerPath = Cfg ? Cfg->BrokerPath.BrokerErrorsPath : std::string();

  agent_ipc::Request req;
  req.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  req.Headers.SetKeyValue("Content-Type", "text/json");
  req.Headers.SetKeyValue("Korvane-Plugin-Path", kPluginPath);
  req.Headers.SetKeyValue("X-Request-Id", transactionID);
  req.Headers.SetKeyValue("Korvane-Tarnavel-Message", "true");
  req.Headers.SetKeyValue("Korvane-Plugin-Broker-Path", brokerPath);
  req.Path = agentPath;

  agent_ipc::Message msg;
  msg.TimestampUTC = gw::Time::Now();
  msg.DCTimestampUTC = gw::Time();
  msg.Source = kPluginPath;
  msg.Type = "Gateway-Plugin-Failure";
  msg.SubType = "Plugin-Failed";
  msg.ErrorCode = "Plugin-Failed";
  // A URL's secrets never leave in a report.
  msg.ErrorTrace = (Cfg ? Cfg->Redactor : redact::TextOnlyRedactor())->Text(errorMsg);
  msg.TransactionID = transactionID;

  // Built only once the trace is redacted, because the same document goes out twice: in the
  // Korvane-Plugin-Task-Body header and as the body.
  const json::Json doc = agent_ipc::ToJSON(msg);
  req.Headers.SetKeyValue("Korvane-Plugin-Task-Body", json::Marshal(doc));
  auto body = json::SerializerJSON().WriteByteStream(doc);
  if (!body) {
    return {std::nullopt,
            gw::Error::Coded("UnmarshalFailed",
                             gw::Sprintf("failed to unmarshal message: %s for transactionID: %s with error: %s:", msg,
                                         transactionID, body.error()),
                             body.error())};
  }
  req.Body = std::move(*body);

  (*conn)->SetWriteTimeout(ReplyTimeout);
  (*conn)->SetReadDeadline(agent_ipc::Clock::now() +
                           std::chrono::duration_cast<agent_ipc::Clock::duration>(ReplyTimeout));
  // Made after closer, so it is destroyed before the connection is closed.
  auto client = agent_ipc::NewClientHTTP(*conn, *conn);
  if (gw::Error err = client->SendRequest(req); !err.ok()) {
    return {std::nullopt,
            gw::Error::Coded("ErrorNoResponse",
                             gw::Sprintf("failed to receive any response from agent-core with error: %s", err), err)};
  }
  // The read deadline was fixed before sending, so time spent in SendRequest shortens the wait for
  // this reply.
  return client->ReceiveResponse();
}

}  // namespace gw::agent
