// Error reports to the agent: one HTTP-framed POST on a new connection to the
// agent's error-report socket, carrying an error message record as JSON and
// addressed by headers to the agent's broker path for errors.
//
// A GatewayError holds only its references (its repeat filter is safe to
// share), so several tasks may report at once. SendError writes no log line;
// callers log a failed report. A report never retries: one that fails is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "agent_ipc/message.h"
#include "logger/logger.h"
#include "model/config.h"

namespace gw::agent {

// The plugin's own path, named in every report.
inline constexpr const char* kPluginPath = "../plugin/gateway/tarnavel-gateway-plugin";

// Holds back repeats of a report: one text (which names the package and the
// error) is sent at most once per kWindow; the first report of it after the
// window carries " (repeated N times)" for the N held back meanwhile.
// Repeats held back for a text that never comes again are not told. Keeps at
// most kMaxTexts texts (by their hash); beyond, the oldest is forgotten.
// Any thread.
class RepeatFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kWindow{1};
  static constexpr std::size_t kMaxTexts = 4096;

  explicit RepeatFilter(Clock now = std::chrono::steady_clock::now);

  // The text to send for a report of `text` now; nullopt when it is held back.
  std::optional<std::string> Admit(const std::string& text);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point sent;
    uint64_t repeats = 0;
  };
  const Clock now_;
  Mutex mu_;
  std::unordered_map<std::size_t, Seen> seen_ GUARDED_BY(mu_);
};

class GatewayError {
 public:
  // `repeats`, when given, holds back repeated reports (shared by the
  // reporters of the process so that it sees every report).
  GatewayError(model::ConfigPtr cfg, logger::LogPtr logger, std::string pluginToAgentPipe,
               std::shared_ptr<RepeatFilter> repeats = nullptr);

  // Reports `errorMsg` under `transactionID` and returns the agent's reply
  // and the error of reading it. Failures before the reply is read are coded:
  //   "NamedPipCreationFailed"  the agent's socket could not be reached
  //   "UnmarshalFailed"         the message could not be serialized
  //   "ErrorNoResponse"         the request could not be written (also when
  //                             the configured agent path is not a valid
  //                             request target, such as an empty one)
  // A report the repeat filter holds back is not sent: no reply, no error.
  std::pair<std::optional<agent_ipc::Response>, gw::Error> SendError(const std::string& errorMsg,
                                                                    const std::string& transactionID) const;

  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  std::string PluginToAgentPipe;
  std::shared_ptr<RepeatFilter> Repeats;  // null: every report is sent
  // A report never waits long on an agent that does not answer: the dial and
  // the reply (the write of the request included) each have a short limit.
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ReplyTimeout = std::chrono::seconds(10);
};

// A reporter with the configuration in force, the logger registered under the
// process name and the agent's error-report socket of the start-up values.

}  // namespace gw::agent
