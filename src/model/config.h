// The gateway's configuration record, read from one JSON file. A record is
// complete before it is published and never changes afterwards; holders share
// it read-only through ConfigPtr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"

namespace gw::model {

// Request paths of the four agent commands.
struct PluginPath {
  std::string Shutdown;      // "shutdown"
  std::string ReloadConfig;  // "reloadConfig"
  std::string Statistics;    // "statistics"
  std::string Purging;       // "purging"
};
GW_FORMAT_FIELDS(PluginPath, Shutdown, ReloadConfig, Statistics, Purging)

// Request path of error reports sent to the agent.
struct AgentPath {
  std::string Data;  // "data"
};
GW_FORMAT_FIELDS(AgentPath, Data)

// Broker paths named in replies and reports.
struct BrokerPath {
  std::string BrokerErrorsPath;      // "brokerErrorsPath"
  std::string BrokerStatisticsPath;  // "brokerStatisticsPath"
};
GW_FORMAT_FIELDS(BrokerPath, BrokerErrorsPath, BrokerStatisticsPath)

struct Config {
  model::PluginPath PluginPath;          // "pluginPath"
  model::AgentPath AgentPath;            // "agentPath"
  model::BrokerPath BrokerPath;          // "brokerPath"
  std::string LogLevel;                  // "logLevel"
  int64_t MaxLogFileSizeInMB = 0;        // "maxLogFileSizeInMB"
  int64_t OldLogFileToKeep = 0;          // "oldLogFileToKeep"
  std::string DownloadPath;              // "downloadPath"
  std::string Hostname;                  // "hostname"
  int64_t Port = 0;                      // "port"
  int64_t DownloadRetry = 0;             // "downloadRetry"
  int64_t DownloadRetryDelayInSeconds = 0;  // "downloadRetryDelayInSeconds"
  int64_t MaxConcurrentRequests = 0;     // "maxConcurrentRequests"
  std::string OldDownloadsToKeepInDays;  // "oldDownloadsToKeepInDays" (decimal text)
  std::string MaxAllowedSizeInMB;        // "maxAllowedSizeInMB" (decimal text)
  int64_t DBSyncTimeInSeconds = 0;       // "dBSyncTimeInSeconds"
  std::vector<std::string> PrimaryHeaders;  // "primaryHeaders"
  bool EnableSecDescOnNamedPipe = false;    // "enableSecDescOnNamedPipe"
  std::string DefaultChecksumAlgo;          // "DefaultChecksumAlgo"
  // Downloads that run at once; more wait in a bounded queue. Read at start
  // (a reload does not resize the pool); 0 or below means 16.
  int64_t MaxConcurrentDownloads = 0;       // "maxConcurrentDownloads"
  // Networks (CIDR, or single addresses) of the proxies whose
  // "X-Forwarded-For" names the client; empty trusts none.
  std::vector<std::string> TrustedProxies;  // "trustedProxies"
  // Serve "/metrics" on the client HTTP service.
  bool MetricsEnabled = true;               // "metricsEnabled"
  // Each stored package is re-hashed at most once per this many hours
  // (fractions allowed); 0 or below turns the scrub off.
  double ScrubIntervalInHours = 168;        // "scrubIntervalInHours"
  // Read rate limit of the scrub, MB (of 1,048,576 bytes) per second; 0 or below means 50.
  double ScrubMaxMBPerSecond = 50;          // "scrubMaxMBPerSecond"
  int64_t OldDownloadsToKeepInDaysInt = 0;  // derived, days
  int64_t MaxAllowedSizeInMBInt = 0;        // derived, megabytes
};
GW_FORMAT_FIELDS(Config, PluginPath, AgentPath, BrokerPath, LogLevel, MaxLogFileSizeInMB, OldLogFileToKeep,
                 DownloadPath, Hostname, Port, DownloadRetry, DownloadRetryDelayInSeconds, MaxConcurrentRequests,
                 OldDownloadsToKeepInDays, MaxAllowedSizeInMB, DBSyncTimeInSeconds, PrimaryHeaders,
                 EnableSecDescOnNamedPipe, DefaultChecksumAlgo, MaxConcurrentDownloads, TrustedProxies,
                 MetricsEnabled, ScrubIntervalInHours, ScrubMaxMBPerSecond, OldDownloadsToKeepInDaysInt, MaxAllowedSizeInMBInt)

using ConfigPtr = std::shared_ptr<const Config>;

}  // namespace gw::model
