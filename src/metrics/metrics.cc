/*
 * Counts what callers report in arrays of atomics and writes them out as text on Render. The
 * counting methods that take an enum check it before using it as an index, and byte counts also go
 * to the per-minute history. Render builds the reply in one string: Family writes a metric's
 * header, then Sample its lines. Values not counted here are read at that moment, through the
 * Sources callbacks or ReadProcess, and a missing one drops its metric.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace gw::metrics {
namespace {

// The position is the enum value, so these arrays must follow the order of their enums. One name
// too few would still compile and leave an empty label value.
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {"download", "file", "health", "metrics", "other"};
constexpr std::array<std::string_view, kDownloadResultCount> kResultNames = {"hit",         "miss",    "downloading",
                                                                             "blacklisted", "refused", "invalid"};
constexpr std::array<std::string_view, kDownloadOutcomeCount> kOutcomeNames = {"stored", "checksum_mismatch", "failed",
                                                                               "blacklisted"};
constexpr std::array<std::string_view, kUpstreamSourceCount> kSourceNames = {"origin", "parent"};

void AppendNumber(std::string& out, double v) {
  // to_chars gives the shortest text that reads back as the same double, whatever the locale:
  // 0.025 becomes "0.025". That takes at most 24 characters, so 64 are ample.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) {
    out += "NaN";
    return;
  }
  out.append(buf, end);
}

// Integers have their own overloads because a double is exact only up to 2^53. They must stand
// before Sample, whose template finds overloads for built-in types only among those declared above
// it.
void AppendNumber(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void AppendNumber(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Starts a metric; its samples must follow before the next Family call. The help text goes out
// unescaped, so it must hold no line break or backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample line; `labels` is the text between the braces, already escaped.
template <class V>
void Sample(std::string& out, std::string_view name, std::string_view labels, V value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

// A label value in the exposition format's escaping.
std::string Escaped(std::string_view v) {
  // Backslash, quote and line break are the only characters the format escapes in a label value; a
  // raw quote or line break would end the value or the line early.
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += Escaped(value);
  out += '"';
  return out;
}

// The process's own readings from /proc; absent ones are left out.
struct ProcessReadings {
  std::optional<double> cpuSeconds;
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> virtualBytes;
  std::optional<double> startTime;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;
};

ProcessReadings ReadProcess() {
  ProcessReadings p;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may itself hold blanks and ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23.
    if (f.size() > 20) {
      try {
        // Both fields count clock ticks: 150 + 50 at 100 ticks per second gives 2.0 seconds.
        // Values set before a later field fails to parse are kept.
        p.cpuSeconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(ticks);
        p.virtualBytes = std::stoull(f[20]);
        std::ifstream boot("/proc/stat");
        for (std::string line; std::getline(boot, line);) {
          // starttime counts ticks since boot, so the boot time is added: btime 1700000000 and 250
          // ticks at 100 per second give 1700000002.5. Without a btime line the start time stays
          // empty.
          if (line.rfind("btime ", 0) == 0) {
            p.startTime = static_cast<double>(std::stoull(line.substr(6))) +
                          static_cast<double>(std::stoull(f[19])) / static_cast<double>(ticks);
            break;
          }
        }
      } catch (const std::exception&) {
        // A field that does not parse is left out.
      }
    }
  }
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // statm counts pages: 2000 resident pages of 4096 bytes are 8192000 bytes. The first field is
  // read only to reach the second.
  if (page > 0 && (statm >> size >> resident)) p.residentBytes = resident * static_cast<std::uint64_t>(page);
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.openFds = n - 1;  // less the descriptor of the listing itself
  }
  rlimit lim{};
  // This is the soft limit, the one that makes opening a file fail. When it is unlimited there is
  // no number to report, so the metric is left out.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) p.maxFds = lim.rlim_cur;
  return p;
}

}  // namespace

std::string_view RouteName(Route r) { return kRouteNames[static_cast<std::size_t>(r)]; }

// The two prefixes include the closing slash and the other paths must match whole, so "/download"
// and "/health/" are both kOther. So is a path that still carries its query, such as
// "/metrics?x=1".
Route RouteOf(std::string_view path) {
  if (path.starts_with("/download/")) return Route::kDownload;
  if (path.starts_with("/file/")) return Route::kFile;
  if (path == "/health") return Route::kHealth;
  if (path == "/metrics") return Route::kMetrics;
  return Route::kOther;
}

// The sources are fixed from here on, so concurrent renders read them without a lock; the
// callbacks themselves may then run on several threads at once.
Registry::Registry(Sources sources) : sources_(std::move(sources)) {}

void Registry::ObserveRequest(Route route, int status, std::chrono::nanoseconds elapsed) {
  const auto r = static_cast<std::size_t>(route);
  if (r >= kRouteCount) return;
  // Keeps the index below within 0..499 and still counts the reply: status 0 lands in slot 499,
  // together with real 599s.
  if (status < kMinStatus || status >= kMinStatus + static_cast<int>(kStatusCount)) status = 599;
  requests_[r][static_cast<std::size_t>(status - kMinStatus)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Bounds are inclusive, so this finds the first one not below the duration: 0.025 s gives bucket
  // 2, 0.03 s gives 3, and 70 s passes all eight bounds and gives 8, the +Inf bucket.
  std::size_t b = 0;
  while (b < kDurationBuckets.size() && seconds > kDurationBuckets[b]) ++b;
  Histogram& h = durations_[r];
  h.buckets[b].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing, since cast to unsigned it would wrap to a huge sum. The
  // request is still counted, in the first bucket.
  h.sumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                       std::memory_order_relaxed);
  h.count.fetch_add(1, std::memory_order_relaxed);
}

void Registry::CountDownloadRequest(DownloadResult result) {
  const auto i = static_cast<std::size_t>(result);
  if (i < kDownloadResultCount) downloadRequests_[i].fetch_add(1, std::memory_order_relaxed);
}

void Registry::CountDownload(DownloadOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  if (i < kDownloadOutcomeCount) downloads_[i].fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Wall-clock time, as the history is keyed by Unix minutes. After the clock is set back, a sample
// whose bucket already holds a later minute is dropped there, while the running total keeps it.
std::int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Registry::AddServedBytes(std::int64_t n) {
  // A negative count would become a huge one when cast to unsigned, and a counter must not go
  // down.
  if (n <= 0) return;
  served_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  history_.AddServed(UnixSecondsNow(), static_cast<std::uint64_t>(n));
}

void Registry::AddUpstreamBytes(UpstreamSource source, net::TransferClass cls, std::int64_t n) {
  const auto s = static_cast<std::size_t>(source);
  const auto c = static_cast<std::size_t>(cls);
  if (n > 0 && s < kUpstreamSourceCount && c < net::kTransferClassCount) {
    upstream_[s][c].fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    history_.AddFetched(UnixSecondsNow(), static_cast<std::uint64_t>(n));
  }
}

std::uint64_t Registry::UpstreamBytes(UpstreamSource source, net::TransferClass cls) const {
  const auto s = static_cast<std::size_t>(source);
  const auto c = static_cast<std::size_t>(cls);
  return s < kUpstreamSourceCount && c < net::kTransferClassCount ? upstream_[s][c].load(std::memory_order_relaxed)
                                                                  : 0;
}

std::uint64_t Registry::UpstreamBytes() const {
  std::uint64_t sum = 0;
  for (const auto& bySource : upstream_) {
    for (const Counter& c : bySource) sum += c.load(std::memory_order_relaxed);
  }
  return sum;
}

void Registry::CountScrubChecked() { scrubChecked_.fetch_add(1, std::memory_order_relaxed); }
void Registry::CountScrubCorrupt() { scrubCorrupt_.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Registry::Requests(Route route, int status) const {
  const auto r = static_cast<std::size_t>(route);
  // Does not map the status as ObserveRequest does: a reply counted with status 0 is found under
  // 599, while asking for 0 returns 0.
  if (r >= kRouteCount || status < kMinStatus || status >= kMinStatus + static_cast<int>(kStatusCount)) return 0;
  return requests_[r][static_cast<std::size_t>(status - kMinStatus)].load(std::memory_order_relaxed);
}

std::uint64_t Registry::DownloadRequests(DownloadResult result) const {
  const auto i = static_cast<std::size_t>(result);
  return i < kDownloadResultCount ? downloadRequests_[i].load(std::memory_order_relaxed) : 0;
}

std::uint64_t Registry::Downloads(DownloadOutcome outcome) const {
  const auto i = static_cast<std::size_t>(outcome);
  return i < kDownloadOutcomeCount ? downloads_[i].load(std::memory_order_relaxed) : 0;
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(8192);

  Family(out, "gateway_requests_total", "counter", "Replies of the client HTTP service by route and status code.");
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    for (std::size_t s = 0; s < kStatusCount; ++s) {
      const std::uint64_t v = requests_[r][s].load(std::memory_order_relaxed);
      // Only pairs that have occurred are written; otherwise each scrape would carry 5 * 500 =
      // 2500 lines for this metric.
      if (v == 0) continue;
      Sample(out, "gateway_requests_total",
             Label("route", kRouteNames[r]) + "," + Label("code", std::to_string(kMinStatus + static_cast<int>(s))), v);
    }
  }

  Family(out, "gateway_request_duration_seconds", "histogram",
         "Time from a request's head to the end of its reply, by route.");
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    const Histogram& h = durations_[r];
    // The count is the sum of the buckets as read, so the reply stays
    // consistent while observations land.
    std::uint64_t cumulative = 0;
    const std::string route = Label("route", kRouteNames[r]);
    for (std::size_t b = 0; b < h.buckets.size(); ++b) {
      // The format wants each bucket to include the ones below it: stored counts 3, 0, 2 go out as
      // 3, 3, 5. The +Inf line therefore equals the count line.
      cumulative += h.buckets[b].load(std::memory_order_relaxed);
      std::string le;
      if (b < kDurationBuckets.size()) {
        AppendNumber(le, kDurationBuckets[b]);
      } else {
        le = "+Inf";
      }
      Sample(out, "gateway_request_duration_seconds_bucket", route + "," + Label("le", le), cumulative);
    }
    // Nanoseconds become seconds here. The sum is read apart from the buckets, so it may cover
    // slightly different requests than the count.
    Sample(out, "gateway_request_duration_seconds_sum", route,
           static_cast<double>(h.sumNanos.load(std::memory_order_relaxed)) / 1e9);
    Sample(out, "gateway_request_duration_seconds_count", route, cumulative);
  }

  Family(out, "gateway_download_requests_total", "counter", "Answers of /download/ by result.");
  // Zeros are written here, unlike for requests, so each result has its series from the first
  // scrape on.
  for (std::size_t i = 0; i < kDownloadResultCount; ++i) {
    Sample(out, "gateway_download_requests_total", Label("result", kResultNames[i]),
           downloadRequests_[i].load(std::memory_order_relaxed));
  }

  Family(out, "gateway_served_bytes_total", "counter", "Body bytes /file/ sent to endpoints.");
  Sample(out, "gateway_served_bytes_total", "", ServedBytes());
  Family(out, "gateway_upstream_bytes_total", "counter", "Body bytes received from upstream, by source and class.");
  for (std::size_t src = 0; src < kUpstreamSourceCount; ++src) {
    for (std::size_t c = 0; c < net::kTransferClassCount; ++c) {
      const auto cls = static_cast<net::TransferClass>(c);
      Sample(out, "gateway_upstream_bytes_total",
             Label("source", kSourceNames[src]) + "," + Label("class", net::TransferClassName(cls)),
             UpstreamBytes(static_cast<UpstreamSource>(src), cls));
    }
  }

  Family(out, "gateway_downloads_total", "counter",
         "Download attempts by how they ended, and packages blacklisted after their last attempt.");
  for (std::size_t i = 0; i < kDownloadOutcomeCount; ++i) {
    Sample(out, "gateway_downloads_total", Label("outcome", kOutcomeNames[i]),
           downloads_[i].load(std::memory_order_relaxed));
  }

  // The function is tested first because calling an empty std::function throws. A nullopt drops
  // the header too, so a zero in the reply is a real reading.
  if (auto v = sources_.downloadsInFlight ? sources_.downloadsInFlight() : std::nullopt) {
    Family(out, "gateway_downloads_in_flight", "gauge", "Packages downloading now.");
    Sample(out, "gateway_downloads_in_flight", "", *v);
  }
  if (auto v = sources_.downloadsQueued ? sources_.downloadsQueued() : std::nullopt) {
    Family(out, "gateway_downloads_queued", "gauge", "Packages admitted and waiting for their size probe or a download worker.");
    Sample(out, "gateway_downloads_queued", "", *v);
  }
  // One call feeds both metrics, so the counts and the byte total come from the same answer. A
  // status absent from byStatus gets no line.
  if (auto p = sources_.packages ? sources_.packages() : std::nullopt) {
    Family(out, "gateway_packages", "gauge", "Packages in the package table by status.");
    for (const auto& [status, n] : p->byStatus) Sample(out, "gateway_packages", Label("status", status), n);
    Family(out, "gateway_stored_bytes", "gauge", "Bytes of the stored packages.");
    Sample(out, "gateway_stored_bytes", "", p->storedBytes);
  }
  if (auto v = sources_.diskFreeBytes ? sources_.diskFreeBytes() : std::nullopt) {
    Family(out, "gateway_disk_free_bytes", "gauge", "Free bytes on the file system of the download folder.");
    Sample(out, "gateway_disk_free_bytes", "", *v);
  }
  if (auto v = sources_.diskFloorBytes ? sources_.diskFloorBytes() : std::nullopt) {
    Family(out, "gateway_disk_floor_bytes", "gauge", "Free bytes the gateway keeps on that file system.");
    Sample(out, "gateway_disk_floor_bytes", "", *v);
  }

  Family(out, "gateway_scrub_checked_total", "counter", "Stored packages the scrub has checked.");
  Sample(out, "gateway_scrub_checked_total", "", ScrubChecked());
  Family(out, "gateway_scrub_corrupt_total", "counter", "Stored packages the scrub found damaged and removed.");
  Sample(out, "gateway_scrub_corrupt_total", "", ScrubCorrupt());

  // Read anew on each render, so every scrape pays for the /proc reads. The process_ names are the
  // ones Prometheus client libraries commonly use; renaming them would break dashboards built on
  // those.
  const ProcessReadings p = ReadProcess();
  if (p.cpuSeconds) {
    Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    Sample(out, "process_cpu_seconds_total", "", *p.cpuSeconds);
  }
  if (p.residentBytes) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", "", *p.residentBytes);
  }
  if (p.virtualBytes) {
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    Sample(out, "process_virtual_memory_bytes", "", *p.virtualBytes);
  }
  if (p.startTime) {
    Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", "", *p.startTime);
  }
  if (p.openFds) {
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", "", *p.openFds);
  }
  if (p.maxFds) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    Sample(out, "process_max_fds", "", *p.maxFds);
  }
  return out;
}

}  // namespace gw::metrics
