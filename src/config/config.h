// Loading, holding and reloading the gateway's configuration file.
//
// The file is one JSON object. Keys match the record's members without regard
// to letter case (an exact match is preferred), unknown keys are ignored, a
// JSON null leaves a member unchanged and content after the first value is
// ignored. A value of the wrong type (a number where text is expected, a
// fraction for an integer, text for a number) or an empty file fails the
// whole load.
//
// The holder SafeConfig() owns the record in force; records are complete
// before they are published and never change afterwards, so readers use them
// without locking. Thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "agent_ipc/pipe_config.h"
#include "model/config.h"

namespace gw::config {

// The process-wide holder of the configuration in force.
class sConfig {
 public:
  // The record in force; nullptr before the first successful load.
  model::ConfigPtr Get() const;
  // Publishes `record`.
  void ReplaceConfig(model::ConfigPtr record);

 private:
  mutable std::mutex mu_;
  model::ConfigPtr config_;  // guarded by mu_
};

sConfig& SafeConfig();

// The configuration file's path, remembered by LoadConfig for ReloadConfig.
// Written once at start-up before any reader runs.
extern std::string SConfigPath;

// Remembers `path`, reads and decodes the file, computes the derived members,
// publishes the record and returns the record in force.
std::expected<model::ConfigPtr, gw::Error> LoadConfig(const std::string& path);
// The same with the remembered path; on failure the record in force stays.
std::expected<model::ConfigPtr, gw::Error> ReloadConfig();

// The whole file.
std::expected<std::string, gw::Error> readCfgFile(const std::string& fileName);
// A new record from the file (derived members not yet set); failures are
// logged as "ReadingConfigFailed".
std::expected<model::Config, gw::Error> readConfigFromJSON(const std::string& path);
// The default download folder "<working directory>/../plugin/gateway/download"
// (normalised), created with its parents.
std::expected<std::string, gw::Error> InitGateWayDir();
// Sets MaxAllowedSizeInMBInt (default 20000) and OldDownloadsToKeepInDaysInt
// (default 40) from their decimal texts; a text that does not parse, or -1,
// gives the default.
model::Config ParseStrAttributesToInt64(model::Config record);

// Settings of the agent command socket: an owner-only security descriptor when
// the published configuration asks for one. Replaceable for tests.
extern std::function<namedpipes::PipeConfig()> NamedPipesSecurityConfig;

}  // namespace gw::config
