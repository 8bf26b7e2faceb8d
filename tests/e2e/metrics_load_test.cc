// End-to-end test of "/metrics" under load with a large table: while eight
// connections scrape it in a loop over 100,000 stored records, "/health" on
// another connection keeps its p99 under 50 ms.
//
// The bound is the fixed goal, not a multiple of an unloaded p99: "/health"
// alone answers in well under a millisecond, so any multiple of it would be a
// few milliseconds and swing with the scheduler of a shared machine, while a
// render that holds the I/O threads for the length of a scrape of 100,000
// records shows up as tens to hundreds of milliseconds on every scrape.
#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/gateway_fixture.h"

namespace {

using namespace gw::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

// One keep-alive connection: GETs on a reused curl handle.
class Conn {
 public:
  Conn() : c_(curl_easy_init()) {
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
  }
  ~Conn() { curl_easy_cleanup(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status (0 without a reply); the body stays in body().
  long Get(const std::string& url) {
    body_.clear();
    long status = 0;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  CURL* c_;
  std::string body_;
};

class MetricsLoadE2E : public GatewayE2E {
 protected:
  fs::path Db() const { return root_ / "db" / "gateway_db.db"; }

  // Copies the one stored record into `total` records in all (another
  // checksum, name and file each), their files hard links to copies of the
  // stored file (a file takes at most 65,000 links).
  void Seed(int total) {
    const std::string sum0 = Shell("sqlite3 " + Db().string() + " 'SELECT checksum FROM package_details'");
    ASSERT_EQ(sum0.size(), 65u) << sum0;
    const std::string sum = sum0.substr(0, 64);
    const std::string name = Shell("sqlite3 " + Db().string() + " 'SELECT filename FROM package_details'");
    ASSERT_FALSE(name.empty());
    const std::string name0 = name.substr(0, name.size() - 1);
    auto swap = [&](const std::string& col) {
      return "replace(replace(" + col + ", '" + sum + "', printf('%064x', n)), '" + name0 + "', 's' || n || '.bin')";
    };
    const std::string sql =
        "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(total - 1) +
        ") INSERT INTO package_details (checksum, hash_algorithm, requested_url, filename, file_size_in_bytes, "
        "file_location, download_time_stamp_utc, last_accessed_time_stamp_utc, status, download_retry_count, "
        "serve_count, deleted, error_code, http_status, error_message, headers, download_path) SELECT " +
        swap("checksum") + ", hash_algorithm, " + swap("requested_url") + ", " + swap("filename") +
        ", file_size_in_bytes, " + swap("file_location") +
        ", download_time_stamp_utc, last_accessed_time_stamp_utc, status, download_retry_count, serve_count, deleted, "
        "error_code, http_status, error_message, " + swap("headers") +
        ", download_path FROM package_details, seq WHERE checksum = '" + sum + "';";
    ASSERT_EQ(Shell("sqlite3 " + Db().string() + " \"" + sql + "\" 2>&1"), "");
    ASSERT_EQ(Shell("sqlite3 " + Db().string() + " 'SELECT count(*) FROM package_details'"),
              std::to_string(total) + "\n");

    const std::string first = Shell("sqlite3 " + Db().string() + " \"SELECT file_location FROM package_details "
                                    "WHERE checksum = '" + sum + "'\"");
    const fs::path stored = first.substr(0, first.size() - 1);
    ASSERT_TRUE(fs::exists(stored)) << stored;
    std::istringstream locations(Shell("sqlite3 " + Db().string() + " \"SELECT file_location FROM package_details "
                                       "WHERE checksum <> '" + sum + "'\""));
    fs::path source;
    int made = 0;
    for (std::string line; std::getline(locations, line); ++made) {
      if (made % 50'000 == 0) {
        source = root_ / ("seed-" + std::to_string(made));
        fs::copy_file(stored, source);
      }
      const fs::path to = line;
      fs::create_directories(to.parent_path());
      fs::create_hard_link(source, to);
    }
    ASSERT_EQ(made, total - 1);
  }
};

TEST_F(MetricsLoadE2E, ScrapesOfALargeTableLeaveHealthFast) {
  constexpr int kRecords = 100'000;
  constexpr int kScrapers = 8;
  constexpr int kMaxScrapesEach = 20'000;
  constexpr int kHealthSamples = 200;
  constexpr auto kBound = 50ms;

  HttpTestServer upstream;
  const std::string payload = Payload();
  const auto [port0, location] = StartWithStored(upstream, "/p/seed.bin", payload);
  ASSERT_FALSE(location.empty()) << AgentLog();
  ASSERT_NE(Command("/shutdown").find("STOP NOW"), std::string::npos);
  ASSERT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;
  Seed(kRecords);
  if (HasFatalFailure()) return;

  const uint16_t port = FreePort();
  WriteConfig(port, "ERROR");
  // Requests per second: the fixture's 100 would refuse most of the load.
  {
    std::string cfg = ReadFile(work_ / "cfg.json");
    const std::string limit = "\"maxConcurrentRequests\": 100,";
    ASSERT_NE(cfg.find(limit), std::string::npos);
    cfg.replace(cfg.find(limit), limit.size(), "\"maxConcurrentRequests\": 1000000,");
    std::ofstream(work_ / "cfg.json") << cfg;
  }
  StartGateway(port);
  const std::string metrics = Base(port) + "/metrics";
  const std::string health = Health(port);
  {
    Conn probe;
    ASSERT_EQ(probe.Get(metrics), 200);
    ASSERT_FALSE(probe.body().empty());
    // The table was loaded whole.
    EXPECT_NE(probe.body().find("gateway_packages{status=\"Downloaded\"} " + std::to_string(kRecords) + "\n"),
              std::string::npos)
        << probe.body();
  }

  // The scrapers run until the samples are taken (at most kMaxScrapesEach
  // each, and two minutes); the samples start once every scraper has been
  // answered once.
  std::atomic<bool> sampled{false};
  std::atomic<int> started{0}, scrapes{0}, failed{0};
  std::vector<std::jthread> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&] {
      Conn conn;
      const auto deadline = Clock::now() + 120s;
      for (int n = 0; n < kMaxScrapesEach && !sampled.load() && Clock::now() < deadline; ++n) {
        if (conn.Get(metrics) != 200) ++failed;
        ++scrapes;
        if (n == 0) ++started;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kScrapers; }, 120s));

  Conn conn;
  std::vector<double> ms;
  int healthFailed = 0;
  for (int i = 0; i < kHealthSamples; ++i) {
    const auto t0 = Clock::now();
    if (conn.Get(health) != 200) ++healthFailed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const int scrapesDone = scrapes.load();
  sampled = true;
  scrapers.clear();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(healthFailed, 0);
  // The scrapers were still at it when the last sample was taken.
  EXPECT_LT(scrapesDone, kScrapers * kMaxScrapesEach);
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[static_cast<std::size_t>(0.99 * (ms.size() - 1))];
  const double bound = std::chrono::duration<double, std::milli>(kBound).count();
  EXPECT_LT(p99, bound)
      << "/health p99 " << p99 << " ms, max " << ms.back() << " ms, " << scrapesDone << " scrapes";
}

}  // namespace
