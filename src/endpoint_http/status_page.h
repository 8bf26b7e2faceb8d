// The operator's status page: what the gateway is doing now, rendered as a
// self-contained HTML page (no script, style, font or image from anywhere
// else; readable without JavaScript, refreshed by a small inline script from
// /status.json every 2 s) and as that JSON.
//
// The renderers are pure: the composition root gathers a StatusView from the
// core (the admission's downloads in flight, the table's gauges, the disk, the
// per-minute counters, campaigns, recent failures) without copying the
// package table, and the route renders it. Text that came from outside (URLs,
// error texts) is redacted by the gatherer and escaped here. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gw::endpoint_http {

struct StatusDownload {
  std::string url;
  std::string checksumType;
  std::string checksumValue;
  std::string state;  // "queued" | "admitting" | "downloading"
  std::int64_t bytes = 0;
  std::optional<std::int64_t> size;
  double bytesPerSecond = 0;
};

struct StatusCampaign {
  std::string campaign;
  bool ready = false;
  std::int64_t stored = 0;
  std::int64_t total = 0;
};

struct StatusFailure {
  std::string url;
  std::string checksumValue;
  std::string error;
  std::int64_t atUnixSeconds = 0;
  std::optional<std::int64_t> retryAtUnixSeconds;
};

struct StatusMinute {
  std::int64_t minute = 0;  // Unix seconds / 60
  std::uint64_t servedBytes = 0;
  std::uint64_t fetchedBytes = 0;
};

struct StatusView {
  std::string version;
  std::int64_t uptimeSeconds = 0;
  std::int64_t nowUnixSeconds = 0;
  struct {
    std::string path;
    std::uint64_t usedBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t floorBytes = 0;
  } disk;
  struct {
    std::int64_t stored = 0;
    std::int64_t storedBytes = 0;
    std::int64_t blacklisted = 0;
  } packages;
  std::vector<StatusDownload> downloads;
  struct {
    std::uint64_t servedBytes = 0;
    std::uint64_t fetchedBytes = 0;
    double hitRatio = 0;  // hits / (hits + misses) of /download/, 0 before the first
  } traffic;
  std::vector<StatusMinute> lastHour;  // oldest first
  std::vector<StatusCampaign> campaigns;
  std::vector<StatusFailure> recentFailures;  // newest first
};

// application/json: {"version", "uptimeSeconds", "disk": {...}, "packages":
// {...}, "downloads": [...], "traffic": {...}, "lastHour": [...],
// "campaigns": [...], "recentFailures": [...]}.
std::string RenderStatusJson(const StatusView& view);

// text/html; charset=utf-8.
std::string RenderStatusHtml(const StatusView& view);

// A byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string HumanBytes(double bytes);

}  // namespace gw::endpoint_http
