// The registry's text: exact samples for what was counted, cumulative
// histogram buckets, routes by path, and sources that are absent or fail.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace gw::metrics {
namespace {

using namespace std::chrono_literals;

// Matches a whole line, because the newlines on both sides stop a sample ending in "} 2" from
// being satisfied by one ending in "} 20". The first line of a text is therefore found only if the
// caller puts a newline in front of it.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, CountsRenderAsExactSamples) {
  // Every source used here returns a value, so the gauges have fixed numbers to compare. A source
  // reporting 0, as the queue does, must still give a sample.
  Registry m(Sources{
      .downloadsInFlight = [] { return std::optional<std::int64_t>(2); },
      .downloadsQueued = [] { return std::optional<std::int64_t>(0); },
      .packages =
          [] {
            // One source feeds two metrics: the status and count pairs become gateway_packages
            // samples, and 4096 becomes gateway_stored_bytes.
            return std::optional<PackageCounts>(PackageCounts{{{"Downloaded", 3}, {"Blacklisted", 1}}, 4096});
          },
      .diskFreeBytes = [] { return std::optional<std::uint64_t>(123456789); },
      .diskFloorBytes = [] { return std::optional<std::uint64_t>(1073741824); },
  });
  // The three durations fall into different buckets, and each bucket also counts the faster
  // requests: 2ms is first counted at le 0.005, 200ms by le 0.5 and 20s by le 60, giving 1, 2 and
  // 3. The sum is 0.002 + 0.2 + 20 = 20.202 seconds, over all codes of the route.
  m.ObserveRequest(Route::kDownload, 302, 2ms);
  m.ObserveRequest(Route::kDownload, 302, 200ms);
  m.ObserveRequest(Route::kDownload, 404, 20s);
  m.ObserveRequest(Route::kFile, 1000, 1ms);  // out of range: counted as 599
  m.CountDownloadRequest(DownloadResult::kHit);
  m.CountDownloadRequest(DownloadResult::kHit);
  m.CountDownload(DownloadOutcome::kChecksumMismatch);
  m.AddServedBytes(1000);
  m.AddServedBytes(-5);  // ignored
  // Bytes add up per pair of source and class: 70 + 7 gives 77 for endpoint, while the 5 for scrub
  // stay in a sample of their own.
  m.AddUpstreamBytes(metrics::UpstreamSource::kOrigin, net::TransferClass::kEndpoint, 70);
  m.AddUpstreamBytes(metrics::UpstreamSource::kOrigin, net::TransferClass::kEndpoint, 7);
  m.AddUpstreamBytes(metrics::UpstreamSource::kOrigin, net::TransferClass::kScrub, 5);
  m.CountScrubChecked();
  m.CountScrubCorrupt();

  // The added newline lets Has find the very first rendered line too.
  const std::string text = "\n" + m.Render();
  // The expected zeros matter as much as the counts: results, outcomes, byte classes and route
  // histograms are rendered before anything is counted in them.
  const char* lines[] = {
      "# TYPE gateway_requests_total counter",
      "gateway_requests_total{route=\"download\",code=\"302\"} 2",
      "gateway_requests_total{route=\"download\",code=\"404\"} 1",
      "gateway_requests_total{route=\"file\",code=\"599\"} 1",
      "# TYPE gateway_request_duration_seconds histogram",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"0.001\"} 0",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"0.005\"} 1",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"0.5\"} 2",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"10\"} 2",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"60\"} 3",
      "gateway_request_duration_seconds_bucket{route=\"download\",le=\"+Inf\"} 3",
      "gateway_request_duration_seconds_sum{route=\"download\"} 20.202",
      "gateway_request_duration_seconds_count{route=\"download\"} 3",
      "gateway_request_duration_seconds_count{route=\"metrics\"} 0",
      "gateway_download_requests_total{result=\"hit\"} 2",
      "gateway_download_requests_total{result=\"invalid\"} 0",
      "gateway_served_bytes_total 1000",
      "gateway_upstream_bytes_total{source=\"origin\",class=\"endpoint\"} 77",
      "gateway_upstream_bytes_total{source=\"origin\",class=\"campaign\"} 0",
      "gateway_upstream_bytes_total{source=\"origin\",class=\"scrub\"} 5",
      "gateway_upstream_bytes_total{source=\"parent\",class=\"endpoint\"} 0",
      "gateway_downloads_total{outcome=\"checksum_mismatch\"} 1",
      "gateway_downloads_total{outcome=\"stored\"} 0",
      "gateway_downloads_in_flight 2",
      "gateway_downloads_queued 0",
      "gateway_packages{status=\"Downloaded\"} 3",
      "gateway_packages{status=\"Blacklisted\"} 1",
      "gateway_stored_bytes 4096",
      "gateway_disk_free_bytes 123456789",
      "gateway_disk_floor_bytes 1073741824",
      "gateway_scrub_checked_total 1",
      "gateway_scrub_corrupt_total 1",
      "# TYPE process_cpu_seconds_total counter",
      "# TYPE process_resident_memory_bytes gauge",
      "# TYPE process_start_time_seconds gauge",
      "# TYPE process_open_fds gauge",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  // Request counters differ from those zeros: a status code that was never observed gets no
  // sample.
  EXPECT_EQ(text.find("code=\"200\""), std::string::npos);
}

TEST(MetricsTest, AbsentOrFailingSourcesLeaveTheirMetricsOut) {
  // The packages source is set but yields nothing, and the others are left unset, so both ways of
  // having no value are covered.
  Registry m(Sources{.packages = [] { return std::optional<PackageCounts>(); }});
  const std::string text = m.Render();
  for (const char* name :
       {"gateway_downloads_in_flight", "gateway_packages", "gateway_stored_bytes", "gateway_disk_free_bytes"}) {
    // A name followed by a space would also match its "# TYPE" line, so the header must be missing
    // as well as the sample. The brace form below covers labelled samples.
    EXPECT_EQ(text.find(std::string(name) + " "), std::string::npos) << name;
    EXPECT_EQ(text.find(std::string(name) + "{"), std::string::npos) << name;
  }
  // Counters held by the registry need no source and still appear at 0. This also keeps an empty
  // text from passing the test.
  EXPECT_NE(text.find("gateway_served_bytes_total 0\n"), std::string::npos);
}

TEST(MetricsTest, RoutesByPath) {
  // The near misses fix the matching rules: "/metrics" matches only without a trailing slash,
  // while "/file" without one is not a file route.
  const struct {
    const char* path;
    Route route;
  } cases[] = {
      {"/download/", Route::kDownload},
      {"/file/x/SHA256/ab/f", Route::kFile},
      {"/health", Route::kHealth},
      {"/metrics", Route::kMetrics},
      {"/metrics/", Route::kOther},
      {"/file", Route::kOther},
      {"/", Route::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteOf(c.path), c.route) << c.path;
}

}  // namespace
}  // namespace gw::metrics
