// A small HTTP/1.1 load generator for the service benchmarks, loopback only.
// Every mode is bounded in requests and in time.
//
//   loadgen fetch --port P --path /x [--conns C] [--repeat K]
//       C connections at once, each GETs the path K times (keep-alive);
//       prints the aggregate MB/s.
//   loadgen download-file --port P [--conns C] --url U --sum S
//       C endpoints at once, each asks /download/ for the package and follows
//       the redirect to /file/; prints the aggregate MB/s of the file bodies.
//   loadgen hits --port P [--conns 64] [--seconds 10] [--packages 10000]
//       keep-alive connections asking /download/ for stored packages
//       (see gateway_bench_server); prints requests/s and latency percentiles.
//   loadgen idle --port P --pid SERVER_PID [--conns 1000] [--samples 200]
//       opens C keep-alive connections (one /health each, then idle),
//       prints the server's resident memory per connection, then times
//       /health on another connection while they stay open.
//   loadgen fill --port P --list FILE [--conns 16] [--limit-s 600] [--plain]
//       FILE holds lines "path url md5"; asks /download/ for every package
//       (url, md5) in passes until each is answered 302, or (--plain) GETs
//       every path once expecting 200 (warms a cache); prints the counts.
//   loadgen herd --port P --conns C (--url U --sum S | --path X)
//       [--poll-ms 100] [--limit-s 300]
//       C endpoints start at once; with --url each asks /download/ every
//       poll-ms until it is redirected, then fetches the file; with --path
//       each GETs the path once. Prints the time until the last one has the
//       whole body.
//   loadgen poll --port P --url U --sum S [--conns 10000] [--addresses 100]
//       [--interval-ms 2000] [--limit-s 120] [--threads 8] [--health-ms 10]
//       C endpoints, each on its own keep-alive connection from one of the
//       loopback addresses 127.0.0.2 and up, ask /download/ for one new
//       package every interval (their first asks spread over one interval)
//       until they are redirected; meanwhile another connection from
//       127.0.0.1 times /health every health-ms. Prints the polls, the time
//       until the last endpoint was redirected, and the /health percentiles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Limits the wait for the head of a reply as a whole; the body has a limit of its own in Read.
constexpr auto kIOTimeout = std::chrono::seconds(30);

// Starts at 2 because argv[1] is the mode. A name without a value after it yields the default.
std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}

// `source` > 0 binds the connection to 127.0.0.<source> first, so that many
// connections spread over several client addresses (the gateway caps the
// connections of one address).
int Connect(int port, int source = 0) {
  // Returns a connected blocking socket that the caller has to close, or -1 on failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source > 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(source));
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back a small request while earlier data is
  // unacknowledged, and that delay would show up in the latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take just part of the string, so the loop goes on from the offset reached. On the
// non-blocking sockets of PollHerd a full send buffer also ends in false, and the caller then
// reconnects.
bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// location stays empty when the reply has no such header; bodyBytes counts the body without the
// head.
struct Reply {
  int status = 0;
  std::string location;
  int64_t bodyBytes = 0;
};

// Reads one reply on a keep-alive connection; the body is counted and dropped.
class Reader {
 public:
  // The descriptor stays the caller's to close. A new connection needs a new Reader, because
  // pending_ may hold bytes of the old one.
  explicit Reader(int fd) : fd_(fd), buf_(1 << 20) {}
  // Returns nothing on a timeout, an error or a close before the reply is whole. The position in
  // the stream is unknown after that, so callers give the connection up.
  std::optional<Reply> Read() {
    auto deadline = Clock::now() + kIOTimeout;
    std::size_t end;
    // A reply can arrive in any number of pieces. Bytes beyond the blank line stay in pending_ and
    // are used as the start of the body.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 302 Found" gives
    // 302.
    r.status = std::atoi(head.c_str() + 9);
    // Without a Content-Length header the reply counts as having no body.
    int64_t length = 0;
    std::size_t pos = 0;
    // The first match is the end of the status line, so the scan begins with the first header. pos
    // is left at the start of a line, and the next search finds that line's end.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::atoll(line.c_str() + 15);
      if (strncasecmp(line.c_str(), "Location:", 9) == 0) r.location = line.substr(line.find_first_not_of(' ', 9));
    }
    // Part of the body may have come with the head: for a length of 1000 and 300 pending bytes,
    // 300 are taken here and 700 are read below. Bytes past the length stay in pending_ for the
    // next reply.
    int64_t have = std::min<int64_t>(length, static_cast<int64_t>(pending_.size()));
    pending_.erase(0, static_cast<std::size_t>(have));
    r.bodyBytes = have;
    while (r.bodyBytes < length) {
      pollfd p{fd_, POLLIN, 0};
      // Each wait has its own 30 s, so a long body may take any time as long as data keeps coming.
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      // Asking for no more than the rest of the body leaves the start of a following reply in the
      // socket for the next Read.
      std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length - r.bodyBytes, buf_.size()));
      ssize_t n = ::recv(fd_, buf_.data(), want, 0);
      if (n <= 0) return std::nullopt;
      r.bodyBytes += n;
    }
    return r;
  }

 private:
  // Adds one recv to pending_. The time left is worked out anew on each call, so a head that
  // trickles in cannot stretch the deadline.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf_.data(), 65536, 0);
    if (n <= 0) return false;
    pending_.append(buf_.data(), static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::vector<char> buf_;
  // Bytes received and not yet used by a reply; kept between calls of Read.
  std::string pending_;
};

// extra has to consist of whole header lines that each end in \r\n, because the blank line closing
// the head is added right after it.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The endpoint number makes the requests look like different machines: 7 gives ep7 and host7.
std::string DownloadHeaders(const std::string& url, const std::string& sum, int endpoint) {
  return "url: " + url + "\r\nchecksumType: MD5\r\nchecksumValue: " + sum + "\r\nendpointID: ep" +
         std::to_string(endpoint) + "\r\nhostName: host" + std::to_string(endpoint) + "\r\n";
}

// Sorts the caller's vector in place, so its order in time is lost. The index is rounded down: for
// 200 samples and p = 0.99, 0.99 * 199 = 197.01 picks v[197]. An empty vector gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Returns -1 when the process does not exist or its status has no such line.
long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Fetch(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const std::string path = Arg(argc, argv, "--path", "/");
  const int conns = std::atoi(Arg(argc, argv, "--conns", "1").c_str());
  const int repeat = std::atoi(Arg(argc, argv, "--repeat", "1").c_str());
  std::atomic<int64_t> bytes{0};
  std::atomic<int> failures{0};
  // The clock starts before the connections are opened, so connecting is part of the measured
  // time.
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      Reader reader(fd);
      for (int i = 0; i < repeat; ++i) {
        auto r = SendAll(fd, Get(path)) ? reader.Read() : std::nullopt;
        // The first failure ends the connection, so each thread adds at most one to failures; the
        // bytes of its earlier repeats stay in the total.
        if (!r || r->status != 200) {
          ++failures;
          break;
        }
        bytes += r->bodyBytes;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // MBps is in units of 1,000,000 bytes, not MiB.
  std::printf("fetch bytes=%lld seconds=%.3f MBps=%.1f failures=%d\n", static_cast<long long>(bytes.load()), secs,
              static_cast<double>(bytes.load()) / secs / 1e6, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// Each endpoint asks once and does not poll, so the package has to be stored already: any answer
// but 302 counts as a failure. Both requests go over the same connection and the same Reader.
int DownloadFile(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "100").c_str());
  const std::string url = Arg(argc, argv, "--url", "");
  const std::string sum = Arg(argc, argv, "--sum", "");
  std::atomic<int64_t> bytes{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      Reader reader(fd);
      auto redirect = SendAll(fd, Get("/download/", DownloadHeaders(url, sum, c))) ? reader.Read() : std::nullopt;
      if (!redirect || redirect->status != 302) {
        ++failures;
      } else {
        // The Location value goes into the request line as it came, so it has to be a path and not
        // a full URL.
        auto file = SendAll(fd, Get(redirect->location, "endpointID: ep" + std::to_string(c) + "\r\n")) ? reader.Read()
                                                                                                        : std::nullopt;
        if (!file || file->status != 200) {
          ++failures;
        } else {
          bytes += file->bodyBytes;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("download-file bytes=%lld seconds=%.3f MBps=%.1f failures=%d\n", static_cast<long long>(bytes.load()),
              secs, static_cast<double>(bytes.load()) / secs / 1e6, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// Runs a closed loop: each connection sends its next request once the last reply is whole, so
// there are at most conns requests under way and the rate follows from the latency.
int Hits(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "64").c_str());
  const double seconds = std::atof(Arg(argc, argv, "--seconds", "10").c_str());
  const int packages = std::atoi(Arg(argc, argv, "--packages", "10000").c_str());
  const int64_t maxRequests = 5'000'000;
  std::atomic<int64_t> issued{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<double> latencies;  // milliseconds, guarded by mu
  auto start = Clock::now();
  auto stopAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      Reader reader(fd);
      std::vector<double> mine;
      // Each connection gets its own start value, so the connections ask for different packages
      // while a second run repeats the same sequences. The unsigned arithmetic wraps around by
      // design.
      unsigned seed = static_cast<unsigned>(c) * 2654435761u + 1;
      // The time is checked first, so an expired thread does not take a number from the shared
      // count that caps the whole run.
      while (Clock::now() < stopAt && issued.fetch_add(1) < maxRequests) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder picks a package in [0, packages).
        int i = static_cast<int>((seed >> 8) % static_cast<unsigned>(packages));
        char sum[40];
        // Number and name must match what gateway_bench_server stores: 255 becomes 30 zeros and
        // ff, with pkg255.bin in the URL. --packages must not exceed the number stored there.
        std::snprintf(sum, sizeof sum, "%032x", i);
        std::string url = "http://127.0.0.1:9/pkgs/pkg" + std::to_string(i) + ".bin";
        auto t0 = Clock::now();
        auto r = SendAll(fd, Get("/download/", DownloadHeaders(url, sum, c))) ? reader.Read() : std::nullopt;
        if (!r || r->status != 302) {
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
      // Each thread collects its own samples and merges them once at the end, so the lock does not
      // disturb the measurement.
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t n = latencies.size();
  // All threads are joined by now, so latencies is read and sorted without the lock.
  double p50 = Percentile(latencies, 0.50);
  double p99 = Percentile(latencies, 0.99);
  std::printf("hits requests=%zu seconds=%.2f rps=%.0f p50_ms=%.2f p99_ms=%.2f failures=%d\n", n, secs,
              static_cast<double>(n) / secs, p50, p99, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// Works on one thread: the idle connections are opened one after another and kept, and the
// server's memory is read from /proc before and after. The server therefore has to run on the same
// machine.
int Idle(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int pid = std::atoi(Arg(argc, argv, "--pid", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "1000").c_str());
  const int samples = std::atoi(Arg(argc, argv, "--samples", "200").c_str());

  // Warm the server (threads, pools) before the first reading.
  {
    int fd = Connect(port);
    Reader r(fd);
    for (int i = 0; i < 20 && SendAll(fd, Get("/health")) && r.Read(); ++i) {
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The reading comes after the warm-up, so memory the server took for its first requests is not
  // charged to the idle connections.
  long before = RssKiB(pid);
  std::vector<int> open;
  int failures = 0;
  for (int c = 0; c < conns; ++c) {
    int fd = Connect(port, 2 + c % 100);  // 100 client addresses, well under the per-address cap
    if (fd < 0) {
      ++failures;
      continue;
    }
    // The Reader and its 1 MiB buffer go away after the one reply; just the descriptor is kept.
    Reader r(fd);
    auto reply = SendAll(fd, Get("/health")) ? r.Read() : std::nullopt;
    if (!reply || reply->status != 200) ++failures;
    // A connection whose request failed is kept too, so it is closed below and counts in conns;
    // one that could not be opened does not.
    open.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = RssKiB(pid);

  // This connection binds no source address, unlike the idle ones, whose addresses start at
  // 127.0.0.2.
  int fd = Connect(port);
  Reader reader(fd);
  std::vector<double> lat;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    auto r = SendAll(fd, Get("/health")) ? reader.Read() : std::nullopt;
    if (!r || r->status != 200) {
      ++failures;
      // One failed request ends the sampling; the figures then rest on the samples taken so far.
      break;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  long still = 0;
  for (int o : open) {
    pollfd p{o, POLLIN, 0};
    // With a timeout of 0, poll returns 0 when nothing has happened on the socket. A connection
    // the server has closed is readable, as end of file, so it does not count.
    still += ::poll(&p, 1, 0) == 0;  // nothing to read: still open and idle
    ::close(o);
  }
  double maxLat = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  double p50 = Percentile(lat, 0.5);
  double p99 = Percentile(lat, 0.99);
  // Memory per connection is the growth spread over the open connections: 20,000 KiB before and
  // 30,000 KiB after with 1000 connections gives 10,240 bytes.
  std::printf(
      "idle conns=%zu still_open=%ld rss_before_kib=%ld rss_after_kib=%ld per_conn_bytes=%.0f health_p50_ms=%.3f "
      "health_p99_ms=%.3f health_max_ms=%.3f failures=%d\n",
      open.size(), still, before, after,
      open.empty() ? 0.0 : static_cast<double>(after - before) * 1024.0 / static_cast<double>(open.size()), p50, p99,
      maxLat, failures);
  return failures == 0 ? 0 : 1;
}

struct Entry {
  std::string path, url, sum;
};

// Fields are split at white space, so none may contain a blank. Reading stops at the first
// incomplete entry, and a file that cannot be opened gives an empty list.
std::vector<Entry> ReadList(const std::string& file) {
  std::vector<Entry> v;
  std::ifstream in(file);
  Entry e;
  while (in >> e.path >> e.url >> e.sum) v.push_back(e);
  return v;
}

// Works in passes over the list. Within a pass the threads share out the entries by a counter;
// between passes all threads are joined, so done and left are examined by one thread.
int Fill(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "16").c_str());
  const double limit = std::atof(Arg(argc, argv, "--limit-s", "600").c_str());
  bool plain = false;
  for (int i = 2; i < argc; ++i) plain = plain || std::string(argv[i]) == "--plain";
  const std::vector<Entry> list = ReadList(Arg(argc, argv, "--list", ""));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  // A char per entry and not vector<bool>, which packs bits together: this way threads can write
  // different entries at the same time without a lock.
  std::vector<char> done(list.size(), 0);
  std::size_t left = list.size();
  int passes = 0;
  while (left > 0 && Clock::now() < deadline) {
    ++passes;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        int fd = -1;
        std::optional<Reader> reader;
        // fetch_add gives each index to one thread, so an entry is asked for at most once per
        // pass.
        for (std::size_t i; (i = next.fetch_add(1)) < list.size() && Clock::now() < deadline;) {
          if (done[i]) continue;
          // Connecting waits until the thread has an entry to ask for, so a late pass with few
          // entries left opens few connections.
          if (fd < 0) {
            fd = Connect(port);
            if (fd < 0) return;
            reader.emplace(fd);
          }
          const Entry& e = list[i];
          std::string req = plain ? Get(e.path) : Get("/download/", DownloadHeaders(e.url, e.sum, c));
          auto r = SendAll(fd, req) ? reader->Read() : std::nullopt;
          // The entry stays undone and comes up again in the next pass, if there is one. The
          // thread goes on with another entry on a new connection.
          if (!r) {
            ::close(fd);
            fd = -1;
            continue;
          }
          // Any other status leaves the entry open; in the /download/ case that includes a package
          // that is not stored yet.
          if (r->status == (plain ? 200 : 302)) done[i] = 1;
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    left = static_cast<std::size_t>(std::count(done.begin(), done.end(), 0));
    // The pause between passes gives the server time to finish downloads before it is asked again.
    if (left > 0 && !plain) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Plain mode makes a single pass: a path that did not answer 200 stays counted as left, and
    // the exit status is 1.
    if (plain) break;
  }
  std::printf("fill entries=%zu done=%zu passes=%d\n", list.size(), list.size() - left, passes);
  return left == 0 ? 0 : 1;
}

// All connections are opened first and held at a gate, so that the requests start together and
// connecting is not part of the time.
int Herd(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "200").c_str());
  const std::string url = Arg(argc, argv, "--url", "");
  const std::string sum = Arg(argc, argv, "--sum", "");
  const std::string path = Arg(argc, argv, "--path", "");
  const auto poll = std::chrono::milliseconds(std::atoi(Arg(argc, argv, "--poll-ms", "100").c_str()));
  const double limit = std::atof(Arg(argc, argv, "--limit-s", "300").c_str());
  std::atomic<int64_t> bytes{0};
  // ready counts the threads that have reached the gate, finished those that got the whole body.
  std::atomic<int> failures{0}, finished{0}, ready{0};
  std::atomic<bool> go{false};
  // start and deadline are plain variables written by the main thread before it sets go. The
  // threads read the deadline after they have seen go, and that order is what makes the sharing
  // valid.
  Clock::time_point start;
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      // Raised after a failed connect too; otherwise the main thread would wait for this one
      // without end.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (fd < 0) {
        ++failures;
        return;
      }
      std::optional<Reader> reader(std::in_place, fd);
      std::string target = path;
      // With --path the target is set already and the loop is skipped; with --url it runs until a
      // redirect supplies the target or the time is up.
      while (target.empty() && Clock::now() < deadline) {
        auto r = SendAll(fd, Get("/download/", DownloadHeaders(url, sum, c))) ? reader->Read() : std::nullopt;
        if (!r) {  // the server closed the connection: ask again on a new one
          ::close(fd);
          fd = Connect(port);
          if (fd < 0) break;
          reader.emplace(fd);
          // After a reconnect the request goes out again at once, without the pause between polls.
          continue;
        }
        if (r->status == 302) {
          target = r->location;
        } else {
          std::this_thread::sleep_for(poll);
        }
      }
      // An empty target means the deadline passed, or the reconnect failed, before a redirect
      // came. Both end as a failure below.
      auto r = !target.empty() && fd >= 0 && SendAll(fd, Get(target, "endpointID: ep" + std::to_string(c) + "\r\n"))
                   ? reader->Read()
                   : std::nullopt;
      if (!r || r->status != 200) {
        ++failures;
      } else {
        bytes += r->bodyBytes;
        ++finished;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  // Opens the gate; start and deadline must be set before this store.
  go = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("herd conns=%d finished=%d bytes=%lld seconds=%.3f failures=%d\n", conns, finished.load(),
              static_cast<long long>(bytes.load()), secs, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// One endpoint of `poll`: a non-blocking keep-alive connection that asks
// /download/ every interval until it is redirected.
struct Poller {
  // Becomes -1 when a reconnect fails; the clean-up loop then has nothing to close.
  int fd = -1;
  int endpoint = 0;
  bool waiting = false;  // a request is out, its reply not yet whole
  // Also set when the endpoint is given up, so it means "finished" to the loops; the shared
  // redirected counter holds the real redirects.
  bool redirected = false;
  // When the next request is due; it is not sent while a reply is outstanding.
  Clock::time_point next;
  // Bytes received and not yet taken out as a whole reply.
  std::string in;
};

// The length of the first whole reply in `in` (head and body), 0 while it is
// not whole; `status` is set to its status code.
std::size_t WholeReply(const std::string& in, int& status) {
  // With the blank line at offset 96 and a length of 20 the reply has 96 + 4 + 20 = 120 bytes: 110
  // bytes in hand give 0, 150 give 120, and the caller removes those.
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  status = std::atoi(in.c_str() + 9);
  int64_t length = 0;
  // pos stands on the line break before a header, so the name starts at pos + 2 and the value at
  // pos + 17, after the 15 characters of "Content-Length:". The loop ends at the break that begins
  // the blank line.
  for (std::size_t pos = in.find("\r\n"); pos < end; pos = in.find("\r\n", pos + 2)) {
    if (strncasecmp(in.c_str() + pos + 2, "Content-Length:", 15) == 0) length = std::atoll(in.c_str() + pos + 17);
  }
  std::size_t total = end + 4 + static_cast<std::size_t>(length);
  return in.size() >= total ? total : 0;
}

// The endpoints are divided among a few threads, each with an epoll set of its own, so thousands
// of connections need no thread each. The main thread meanwhile times /health until the last of
// them is done.
int PollHerd(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  const int conns = std::atoi(Arg(argc, argv, "--conns", "10000").c_str());
  const int addresses = std::max(1, std::min(200, std::atoi(Arg(argc, argv, "--addresses", "100").c_str())));
  const std::string url = Arg(argc, argv, "--url", "");
  const std::string sum = Arg(argc, argv, "--sum", "");
  const auto interval = std::chrono::milliseconds(std::atoi(Arg(argc, argv, "--interval-ms", "2000").c_str()));
  const double limit = std::atof(Arg(argc, argv, "--limit-s", "120").c_str());
  const int nthreads = std::max(1, std::atoi(Arg(argc, argv, "--threads", "8").c_str()));
  const auto healthEvery = std::chrono::milliseconds(std::atoi(Arg(argc, argv, "--health-ms", "10").c_str()));

  // Every connection is open before the first poll.
  std::vector<std::vector<Poller>> groups(static_cast<std::size_t>(nthreads));
  int failures = 0;
  for (int c = 0; c < conns; ++c) {
    // The connect itself is blocking; the socket is switched to non-blocking once it is open.
    int fd = Connect(port, 2 + c % addresses);
    if (fd < 0) {
      ++failures;
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Poller p;
    p.fd = fd;
    p.endpoint = c;
    groups[static_cast<std::size_t>(c % nthreads)].push_back(std::move(p));
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  std::atomic<int64_t> polls{0}, replies{0}, reconnects{0};
  // running tells the /health loop when the last polling thread has finished.
  std::atomic<int> errors{0}, redirected{0}, running{nthreads};
  std::atomic<int64_t> lastRedirectNs{0};
  std::vector<std::thread> threads;
  for (auto& group : groups) {
    threads.emplace_back([&, &group = group] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      const auto n = static_cast<int64_t>(group.size());
      for (int64_t i = 0; i < n; ++i) {
        Poller& p = group[static_cast<std::size_t>(i)];
        // With an interval of 2000 ms and 1250 endpoints in the group, endpoint 625 first asks
        // after 1000 ms. Without the spread all of them would ask in the same instant.
        p.next = start + interval * i / std::max<int64_t>(n, 1);  // the first asks spread over one interval
        epoll_event ev{EPOLLIN, {.ptr = &p}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
      }
      // Endpoints still to be redirected; those given up are taken off too, so the loop can end
      // before the deadline.
      int left = static_cast<int>(n);
      std::vector<epoll_event> events(512);
      char buf[65536];
      // Replaces the connection of one endpoint. The unfinished input and the outstanding request
      // belong to the old one and are dropped, and next is set to now so that the question is
      // asked again without waiting for the interval.
      auto reconnect = [&](Poller& p) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
        ::close(p.fd);
        ++reconnects;
        p.in.clear();
        p.waiting = false;
        // Uses the same source address as the first connection of this endpoint.
        p.fd = Connect(port, 2 + p.endpoint % addresses);
        if (p.fd < 0) {
          ++errors;
          p.redirected = true;  // given up
          --left;
          return;
        }
        ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{EPOLLIN, {.ptr = &p}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
        p.next = Clock::now();
      };
      while (left > 0 && Clock::now() < deadline) {
        // Waits 5 ms at most, because the loop also has to send the requests that fall due while
        // no reply comes in.
        int got = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
        for (int e = 0; e < got; ++e) {
          Poller& p = *static_cast<Poller*>(events[static_cast<std::size_t>(e)].data.ptr);
          // The connection of a finished endpoint stays in the epoll set until the end, so events
          // for it can still arrive.
          if (p.redirected) continue;
          // One read per event is enough: epoll is level-triggered here, so bytes left in the
          // socket are reported again by the next wait.
          ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
          if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            reconnect(p);  // the server closed the connection: ask again on a new one
            continue;
          }
          p.in.append(buf, static_cast<std::size_t>(r));
          int status = 0;
          // What has arrived may hold a part of a reply or more than one, so whole replies are
          // taken out until none is left; a part stays in p.in for the next read.
          for (std::size_t whole; (whole = WholeReply(p.in, status)) > 0;) {
            p.in.erase(0, whole);
            p.waiting = false;
            ++replies;
            if (status == 302) {
              p.redirected = true;
              --left;
              ++redirected;
              const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
              // Raises the shared value to the latest time over all threads. A failed exchange
              // reloads prev, and the loop ends as soon as another thread has stored a time at
              // least as late.
              for (int64_t prev = lastRedirectNs.load(); prev < at && !lastRedirectNs.compare_exchange_weak(prev, at);) {
              }
            } else if (status != 404 && status != 429) {  // 404: still being downloaded
              // 404 and 429 are expected while the package is on its way and are not counted. Any
              // other status is an error, but the endpoint keeps asking.
              ++errors;
            }
          }
        }
        const auto now = Clock::now();
        for (Poller& p : group) {
          if (p.redirected || p.waiting || p.next > now) continue;
          p.next += interval;
          // Skips polls that were missed instead of sending them in a burst: due at 1000 ms with
          // an interval of 2000 and now at 3500, next becomes 3000, which is past, and is moved to
          // 5500.
          if (p.next < now) p.next = now + interval;
          if (!SendAll(p.fd, Get("/download/", DownloadHeaders(url, sum, p.endpoint)))) {
            reconnect(p);
            continue;
          }
          p.waiting = true;
          ++polls;
        }
      }
      for (Poller& p : group) {
        if (p.fd >= 0) ::close(p.fd);
      }
      ::close(ep);
      // Comes last, after the sockets are closed, so /health is timed as long as any group is at
      // work.
      --running;
    });
  }

  // /health, timed on a connection of its own while the endpoints poll.
  std::vector<double> lat;
  int healthFailures = 0;
  {
    int fd = Connect(port);
    std::optional<Reader> reader;
    if (fd >= 0) reader.emplace(fd);
    // Ends when all polling threads are done, or early when a new /health connection cannot be
    // opened.
    while (running.load() > 0 && fd >= 0) {
      auto t0 = Clock::now();
      auto r = SendAll(fd, Get("/health")) ? reader->Read() : std::nullopt;
      if (!r || r->status != 200) {
        ++healthFailures;
        ::close(fd);
        fd = Connect(port);
        if (fd >= 0) reader.emplace(fd);
        continue;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Measured from the start of the request: one that took 4 ms is followed by a pause of 6 ms
      // at the default, and one that took longer than the interval by no pause.
      std::this_thread::sleep_until(t0 + healthEvery);
    }
    if (fd >= 0) ::close(fd);
  }
  for (auto& t : threads) t.join();
  failures += errors.load() + healthFailures;
  // Endpoints without a redirect, whether the time ran out, they were given up or they did not
  // connect at the start.
  const int missing = conns - redirected.load();
  double maxLat = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  const std::size_t samples = lat.size();
  double p50 = Percentile(lat, 0.5);
  double p99 = Percentile(lat, 0.99);
  // seconds is the time from the start to the last redirect, not to the end of the run; it is 0
  // when no endpoint was redirected.
  std::printf(
      "poll conns=%d redirected=%d polls=%lld replies=%lld reconnects=%lld seconds=%.3f health_samples=%zu "
      "health_p50_ms=%.3f health_p99_ms=%.3f health_max_ms=%.3f failures=%d\n",
      conns, redirected.load(), static_cast<long long>(polls.load()), static_cast<long long>(replies.load()),
      static_cast<long long>(reconnects.load()), static_cast<double>(lastRedirectNs.load()) / 1e9, samples, p50, p99,
      maxLat, failures + missing);
  return failures + missing == 0 ? 0 : 1;
}

}  // namespace

// Exit status 2 means a wrong command line; the modes themselves return 0 when nothing failed and
// 1 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loadgen fetch|download-file|hits|idle|fill|herd|poll [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "fetch") return Fetch(argc, argv);
  if (mode == "download-file") return DownloadFile(argc, argv);
  if (mode == "hits") return Hits(argc, argv);
  if (mode == "idle") return Idle(argc, argv);
  if (mode == "fill") return Fill(argc, argv);
  if (mode == "herd") return Herd(argc, argv);
  if (mode == "poll") return PollHerd(argc, argv);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
