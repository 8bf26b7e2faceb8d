// The operators' counters: what the client HTTP service answered, what the
// downloads did, how many bytes went out and came in, what the scrub found.
// One Registry per process, made by the composition root and handed to whoever
// counts; it is rendered on `/metrics` in the Prometheus text format 0.0.4.
//
// Counting is lock-free (relaxed atomics) and never blocks. Values that other
// objects own (downloads in flight, the package table, free space) are read
// through `Sources` when the registry is rendered, so a scrape reads no store
// on disk and holds no lock while the reply goes out.
//
// Threads: every member may be called from any thread at any time. Nothing
// throws.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/history.h"
#include "net/transfer_budget.h"

namespace gw::metrics {

// The routes requests are counted by ("route" label).
enum class Route : std::uint8_t { kDownload, kFile, kHealth, kMetrics, kOther };
inline constexpr std::size_t kRouteCount = 5;
std::string_view RouteName(Route r);
// The route a URL path is served by.
Route RouteOf(std::string_view path);

// How `/download/` answered ("result" label).
enum class DownloadResult : std::uint8_t { kHit, kMiss, kDownloading, kBlacklisted, kRefused, kInvalid };
inline constexpr std::size_t kDownloadResultCount = 6;

// How one download attempt ended, or a package blacklisted after its last
// attempt ("outcome" label).
enum class DownloadOutcome : std::uint8_t { kStored, kChecksumMismatch, kFailed, kBlacklisted };
inline constexpr std::size_t kDownloadOutcomeCount = 4;

// Where body bytes from upstream came from ("source" label): a package
// server, or a parent gateway.
enum class UpstreamSource : std::uint8_t { kOrigin, kParent };
inline constexpr std::size_t kUpstreamSourceCount = 2;

// The package table as the scrape sees it.
struct PackageCounts {
  std::vector<std::pair<std::string, std::int64_t>> byStatus;  // status word -> records
  std::int64_t storedBytes = 0;                                // sizes of the stored packages
};

// Readers of values other objects own. Each is called while rendering, on the
// rendering thread, and must return promptly; an empty one (or one returning
// nullopt) leaves its metric out of the reply.
struct Sources {
  std::function<std::optional<std::int64_t>()> downloadsInFlight;
  std::function<std::optional<std::int64_t>()> downloadsQueued;
  std::function<std::optional<PackageCounts>()> packages;
  std::function<std::optional<std::uint64_t>()> diskFreeBytes;
  // The free space the gateway keeps on that file system (the floor).
  std::function<std::optional<std::uint64_t>()> diskFloorBytes;
};

// Upper bounds (seconds) of the request-duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 8> kDurationBuckets = {0.001, 0.005, 0.025, 0.1, 0.5, 2.5, 10, 60};

class Registry {
 public:
  explicit Registry(Sources sources = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One reply of the client HTTP service; `elapsed` from the request's head
  // to the reply's end. A status outside 100..599 is counted as 599.
  void ObserveRequest(Route route, int status, std::chrono::nanoseconds elapsed);
  void CountDownloadRequest(DownloadResult result);
  void CountDownload(DownloadOutcome outcome);
  // Body bytes `/file/` handed to the network.
  void AddServedBytes(std::int64_t n);
  // Body bytes received from upstream, by source and by the class of the
  // transfer ("class" label: endpoint, campaign, scrub).
  void AddUpstreamBytes(UpstreamSource source, net::TransferClass cls, std::int64_t n);
  void CountScrubChecked();
  void CountScrubCorrupt();

  // Readings for tests and logs.
  std::uint64_t Requests(Route route, int status) const;
  std::uint64_t DownloadRequests(DownloadResult result) const;
  std::uint64_t Downloads(DownloadOutcome outcome) const;
  std::uint64_t ServedBytes() const { return served_.load(std::memory_order_relaxed); }
  // Served and fetched bytes per minute over the last hour (fed by
  // AddServedBytes and AddUpstreamBytes), and the latest download failures.
  const MinuteHistory& History() const { return history_; }
  RecentFailures& Failures() { return failures_; }
  const RecentFailures& Failures() const { return failures_; }
  // All sources and classes together.
  std::uint64_t UpstreamBytes() const;
  std::uint64_t UpstreamBytes(UpstreamSource source, net::TransferClass cls) const;
  std::uint64_t ScrubChecked() const { return scrubChecked_.load(std::memory_order_relaxed); }
  std::uint64_t ScrubCorrupt() const { return scrubCorrupt_.load(std::memory_order_relaxed); }

  // Every metric in the text exposition format 0.0.4, process_* included.
  std::string Render() const;

  // The Content-Type of Render's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  using Counter = std::atomic<std::uint64_t>;
  static constexpr int kMinStatus = 100;
  static constexpr std::size_t kStatusCount = 500;  // 100..599

  struct Histogram {
    std::array<Counter, kDurationBuckets.size() + 1> buckets{};  // per bucket, not cumulative; last is +Inf
    Counter count{0};
    Counter sumNanos{0};
  };

  const Sources sources_;
  std::array<std::array<Counter, kStatusCount>, kRouteCount> requests_{};
  std::array<Histogram, kRouteCount> durations_{};
  std::array<Counter, kDownloadResultCount> downloadRequests_{};
  std::array<Counter, kDownloadOutcomeCount> downloads_{};
  Counter served_{0};
  std::array<std::array<Counter, net::kTransferClassCount>, kUpstreamSourceCount> upstream_{};
  Counter scrubChecked_{0};
  Counter scrubCorrupt_{0};
  MinuteHistory history_;
  RecentFailures failures_;
};

}  // namespace gw::metrics
