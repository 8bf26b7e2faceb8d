// The gateway's configuration record, read from one JSON file. A record is
// complete before it is published and never changes afterwards; holders share
// it read-only through ConfigPtr.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "net/cidr.h"
#include "net/transfer_budget.h"
#include "net/upstream_policy.h"
#include "base/redact.h"

namespace gw::model {

// A key of "pluginPath" and the request path its command takes when the file
// leaves the key out ("": none, the command is not routed then).
struct PluginPathKey {
  std::string key;
  std::string defaultPath;
};

// Request paths of the agent commands by their key in "pluginPath"
// ("shutdown", "reloadConfig", "statistics", "purging", ...): the exact path
// by which the agent invokes each. The keys are those of the agent's command
// table (agent/commands.h); the decoder fills every one of them.
struct PluginPath {
  std::map<std::string, std::string, std::less<>> byKey;

  // The path configured for `key`; "" when the record has none.
  const std::string& Of(std::string_view key) const {
    static const std::string kNone;
    const auto it = byKey.find(key);
    return it == byKey.end() ? kNone : it->second;
  }
};
GW_FORMAT_FIELDS(PluginPath, byKey)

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

inline constexpr int64_t kDefaultMaxPackageRecords = 1000000;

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
  // Packages accepted and not yet downloading (waiting for their size probe
  // or for a download worker); a request beyond it is answered 503. Read at
  // start; 0 or below means 10000.
  int64_t MaxQueuedDownloads = 0;           // "maxQueuedDownloads"
  // Downloads of one client that run at once; the client's others wait. Read
  // at start; 0 or below means half of maxConcurrentDownloads, at least 1.
  int64_t MaxDownloadsPerClient = 0;        // "maxDownloadsPerClient"
  // A download that receives fewer than this many KiB/s on average over any
  // 5 minutes is ended and retried; 0 or below means 10.
  int64_t MinDownloadRateKiBps = 0;         // "minDownloadRateKiBps"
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
  // Networks no package is fetched from (checked on the resolved address of
  // every connection); an empty list allows every address.
  std::vector<std::string> DeniedUpstreamNetworks = net::DefaultDeniedUpstreamNetworks();  // "deniedUpstreamNetworks"
  // Host names or ".suffix" patterns packages may be fetched from; empty: any.
  std::vector<std::string> AllowedUpstreamHosts;  // "allowedUpstreamHosts"
  // Minutes after which a blacklisted package is tried again by the next
  // request; 0 keeps it blacklisted until a forced request; below 0 means 60.
  int64_t BlacklistExpiryInMinutes = 60;  // "blacklistExpiryInMinutes"
  // Client networks served (others get 403); empty: every client.
  std::vector<std::string> AllowedClientNetworks;  // "allowedClientNetworks"
  // Host header values served (others get 421); empty: any.
  std::vector<std::string> AllowedHostNames;  // "allowedHostNames"
  // Free space, in MB, that downloads leave on the download folder's file
  // system: a transfer stops before it would go below. Absent: 1024; below 0
  // means 1024; 0 means no floor.
  int64_t MinFreeDiskSpaceInMB = 1024;      // "minFreeDiskSpaceInMB"
  // Connections the client HTTP service keeps open at once; more are closed
  // as soon as they are accepted. 0 or below means 10,000.
  int64_t MaxConnections = 0;               // "maxConnections"
  // Query and fragment parameters whose values are redacted in log lines,
  // error texts and replies (ASCII case ignored).
  // "redactedQueryParameters"
  std::vector<std::string> RedactedQueryParameters = redact::DefaultRedactedQueryParameters();
  // Header names, or patterns with '*', whose values are redacted likewise.
  std::vector<std::string> RedactedHeaders = redact::DefaultRedactedHeaders();  // "redactedHeaders"
  // Records the package table keeps at most: over it, the dead records
  // ("Blacklisted", "DoesNotExists") with the oldest last change are removed
  // first; stored packages are never removed for it. 0 or below means
  // kDefaultMaxPackageRecords.
  int64_t MaxPackageRecords = kDefaultMaxPackageRecords;  // "maxPackageRecords"
  // Client networks (CIDR, or single addresses) that may read the monitoring
  // routes (/metrics, /status, /status.json); others get 403. An empty list
  // lets nobody in.
  std::vector<std::string> AdminNetworks = {"127.0.0.0/8", "::1/128"};  // "adminNetworks"
  // Endpoints whose statistics are kept, in memory and in client_details:
  // beyond it the least recently seen go. Read at process start; 0 or below
  // means 100,000.
  int64_t MaxClientRecords = 100000;        // "maxClientRecords"
  // Gateways asked for a package before its origin, in order: base URLs
  // "http://host:port". Their host and port are exempt from the upstream
  // rules. Empty: every miss goes to the origin.
  std::vector<std::string> ParentGateways;  // "parentGateways"
  // I/O threads of the client HTTP service (each with its own listening
  // socket or share of the accepted connections); 0 or below means one per
  // core. Read when the service starts.
  int64_t IoThreads = 0;                    // "ioThreads"
  // The WAN budget of all package transfers together, Mbit/s (1,000,000
  // bits); 0 means no limit. A reload applies it to transfers in flight.
  double UpstreamMaxMbps = 0;                // "upstreamMaxMbps"
  // Windows of the local week with a limit of their own; the first window
  // containing the current minute replaces UpstreamMaxMbps.
  std::vector<net::BudgetWindow> UpstreamSchedule;  // "upstreamSchedule"
  int64_t OldDownloadsToKeepInDaysInt = 0;  // derived, days
  int64_t MaxAllowedSizeInMBInt = 0;        // derived, megabytes
  net::UpstreamPolicyPtr UpstreamPolicy;     // derived from the two upstream lists; null: no rule
  std::vector<net::Cidr> ClientNetworks;     // derived from AllowedClientNetworks
  // Derived from the two redaction lists; what leaves the process as text
  // goes through it.
  redact::RedactorPtr Redactor = redact::TextOnlyRedactor();
  // Derived from ParentGateways: each base URL without a trailing "/", and
  // its "host:port" as the upstream policy's exemption names it.
  struct Parent {
    std::string base;
    std::string hostPort;
    bool operator==(const Parent&) const = default;
  };
  std::vector<Parent> Parents;
};
GW_FORMAT_FIELDS(Config, PluginPath, AgentPath, BrokerPath, LogLevel, MaxLogFileSizeInMB, OldLogFileToKeep,
                 DownloadPath, Hostname, Port, DownloadRetry, DownloadRetryDelayInSeconds, MaxConcurrentRequests,
                 OldDownloadsToKeepInDays, MaxAllowedSizeInMB, DBSyncTimeInSeconds, PrimaryHeaders,
                 EnableSecDescOnNamedPipe, DefaultChecksumAlgo, MaxConcurrentDownloads, MaxQueuedDownloads,
                 MaxDownloadsPerClient, MinDownloadRateKiBps, TrustedProxies,
                 MetricsEnabled, ScrubIntervalInHours, ScrubMaxMBPerSecond, MaxConnections, IoThreads, DeniedUpstreamNetworks,
                 AllowedUpstreamHosts, BlacklistExpiryInMinutes, AllowedClientNetworks, AllowedHostNames,
                 ParentGateways, OldDownloadsToKeepInDaysInt, MaxAllowedSizeInMBInt,
                 MinFreeDiskSpaceInMB, RedactedQueryParameters, RedactedHeaders, MaxPackageRecords, AdminNetworks,
                 MaxClientRecords, UpstreamMaxMbps, UpstreamSchedule)

using ConfigPtr = std::shared_ptr<const Config>;

// The free space, in bytes, downloads leave on the download folder's file
// system ("minFreeDiskSpaceInMB": below 0 means 1024 MB, 0 none).
inline int64_t FreeSpaceFloorBytes(const Config& cfg) {
  return (cfg.MinFreeDiskSpaceInMB < 0 ? 1024 : cfg.MinFreeDiskSpaceInMB) * 1048576;
}

// The most bytes a package may have under the size limit: its size in whole
// megabytes (rounded down) may not exceed "maxAllowedSizeInMB" (a negative
// limit allows nothing).
inline int64_t MaxPackageBytes(const Config& cfg) {
  return cfg.MaxAllowedSizeInMBInt < 0 ? 0 : (cfg.MaxAllowedSizeInMBInt + 1) * 1048576 - 1;
}

}  // namespace gw::model
