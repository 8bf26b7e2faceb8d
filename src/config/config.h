// Loading, holding and reloading the gateway's configuration file.
//
// The file is one JSON object. Keys match the record's members without regard
// to letter case (an exact match is preferred), unknown keys are ignored, a
// JSON null leaves a member unchanged and content after the first value is
// ignored. A value of the wrong type (a number where text is expected, a
// fraction for an integer, text for a number) or an empty file fails the
// whole load.
//
// Records are complete before they are published and never change
// afterwards, so readers use them without locking.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logger/logger.h"
#include "agent_ipc/pipe_config.h"
#include "model/config.h"

namespace gw::config {

// The holder of the configuration in force: it loads the file, remembers its
// path for reloads and publishes each new record. One per process, owned by
// the composition root and passed to whoever needs the record in force.
// Thread-safe; Get never blocks on a load in progress.
class ConfigHolder {
 public:
  // `commandPaths`: the keys of "pluginPath" that records hold, each with the
  // path its command takes when the file leaves the key out; the composition
  // root passes those of the agent's command table. Other keys of
  // "pluginPath" are ignored.
  explicit ConfigHolder(std::vector<model::PluginPathKey> commandPaths = {});

  // The record in force; nullptr before the first successful load.
  model::ConfigPtr Get() const;
  // Publishes `record`.
  void ReplaceConfig(model::ConfigPtr record);

  // Remembers `path`, reads and decodes the file, computes the derived
  // members, publishes the record and returns the record in force. Failures
  // are logged through `log` ("ReadingConfigFailed") and returned.
  Result<model::ConfigPtr> Load(const std::string& path, const logger::LogPtr& log);
  // The same with the remembered path; on failure the record in force stays.
  Result<model::ConfigPtr> Reload(const logger::LogPtr& log);
  // The remembered path.
  std::string Path() const;

  // Settings of the agent command socket: an owner-only security descriptor
  // when the record in force asks for one.
  agent_ipc::PipeConfig PipeSettings() const;

 private:
  Result<model::ConfigPtr> LoadFrom(const std::string& path, const logger::LogPtr& log);

  const std::vector<model::PluginPathKey> commandPaths_;
  mutable Mutex mu_;
  model::ConfigPtr config_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
};

// Settings of the agent command socket for a record: an owner-only security
// descriptor when it asks for one (a null record asks for nothing).
agent_ipc::PipeConfig PipeSettingsFor(const model::ConfigPtr& record);

// The whole file.
std::expected<std::string, gw::Error> readCfgFile(const std::string& fileName);
// A record decoded from the JSON text, with the network rules and the
// redactor derived; no file, no default download folder, nothing logged.
// Its "pluginPath" holds `commandPaths` (see ConfigHolder).
Result<model::Config> DecodeConfigText(std::string_view text,
                                       const std::vector<model::PluginPathKey>& commandPaths = {});
// A new record from the file (derived members not yet set), its "pluginPath"
// holding `commandPaths` (see ConfigHolder); failures are logged as
// "ReadingConfigFailed".
Result<model::Config> readConfigFromJSON(const std::string& path, const logger::LogPtr& log,
                                         const std::vector<model::PluginPathKey>& commandPaths);
// The default download folder "<working directory>/../plugin/gateway/download"
// (normalised), created with its parents.
std::expected<std::string, gw::Error> InitGateWayDir();
// Sets MaxAllowedSizeInMBInt (default 20000) and OldDownloadsToKeepInDaysInt
// (default 40) from their decimal texts; a text that does not parse, or -1,
// gives the default.
model::Config ParseStrAttributesToInt64(model::Config record);


}  // namespace gw::config
