// Error reports to the agent: one HTTP-framed POST on a new connection to the
// agent's error-report socket, carrying an error message record as JSON and
// addressed by headers to the agent's broker path for errors.
//
// A GatewayError holds only its references, so several tasks may report at
// once. SendError writes no log line; callers log a failed report. A report
// never retries: one that fails is lost.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "agent_ipc/message.h"
#include "logger/logger.h"
#include "model/config.h"

namespace gw::gatewayerror {

// The plugin's own path, named in every report.
inline constexpr const char* kPluginPath = "../plugin/gateway/tarnavel-gateway-plugin";

class GatewayError {
 public:
  GatewayError(model::ConfigPtr cfg, logger::LogPtr logger, std::string pluginToAgentPipe);

  // Reports `errorMsg` under `transactionID` and returns the agent's reply
  // and the error of reading it. Failures before the reply is read are coded:
  //   "NamedPipCreationFailed"  the agent's socket could not be reached
  //   "UnmarshalFailed"         the message could not be serialized
  //   "ErrorNoResponse"         the request could not be written (also when
  //                             the configured agent path is not a valid
  //                             request target, such as an empty one)
  std::pair<std::optional<protocol::Response>, gw::Error> SendError(const std::string& errorMsg,
                                                                    const std::string& transactionID) const;

  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  std::string PluginToAgentPipe;
  // A report never waits long on an agent that does not answer: the dial and
  // the reply (the write of the request included) each have a short limit.
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ReplyTimeout = std::chrono::seconds(10);
};

// A reporter with the configuration in force, the logger registered under the
// process name and the agent's error-report socket of the start-up values.

}  // namespace gw::gatewayerror
