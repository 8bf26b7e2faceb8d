// The download route against a real server on loopback, with fakes of the
// download manager, the statistics store, the size probe and the free-space
// query: every reply of the route, the redirect, and what starts a download.
#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/executor.h"
#include "base/task_group.h"

#include "net/upstream_policy.h"
#include "testing/endpoint_fixture.h"

namespace gw::endpoint_http::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The host is a loopback literal, which the upstream host test below relies on: it is not on that
// test's list of allowed hosts.
constexpr const char* kURL = "http://127.0.0.1:9/pkgs/tool.zip";
constexpr const char* kMD5 = "0123456789abcdef0123456789abcdef";
// Mixed case on purpose: the digest must reach the download manager exactly as the endpoint sent
// it.
constexpr const char* kSHA256 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The smallest header set that passes validation. forceDownload is absent, which the route takes
// as false.
Headers Valid(std::string type = "MD5", std::string value = kMD5) {
  return {{"url", kURL}, {"checksumType", type}, {"checksumValue", value}, {"endpointID", "ep1"}, {"hostName", "h1"}};
}

// Works on its own copy and compares names exactly, case included. A present header is overwritten
// in place, so an empty value sends the header empty rather than leaving it out; an absent one is
// appended.
Headers With(Headers h, const std::string& name, const std::string& value) {
  for (auto& [k, v] : h) {
    if (k == name) {
      v = value;
      return h;
    }
  }
  h.emplace_back(name, value);
  return h;
}

// Makes the route fail where it names a package by the digest of its URL, which it does for
// checksum type NONE alone.
class FailingChecksum : public checksum::Service {
 public:
  std::expected<std::string, gw::Error> Calculate(std::istream&) const override {
    return std::unexpected(Errorf("read failed"));
  }
  std::pair<bool, gw::Error> Validate(std::istream&, std::string_view) const override { return {false, {}}; }
};

// Computes the expected package name with the real MD5 service. Both the service and its result
// are used unchecked, which holds for an in-memory string.
std::string MD5Of(const std::string& text) {
  std::istringstream in(text);
  return *checksum::GetService("MD5")->Calculate(in);
}

// The route's JSON replies end in a newline and repeat the HTTP status as the code, so one number
// serves both checks.
std::string Body(const std::string& status, int code, const std::string& message) {
  model::PackageStatus s{status, code, message};
  return model::ToJSON(s) + "\n";
}

class DownloadTest : public ServerFixture {
 protected:
  // The server starts once per test and is shared by all rows of a table; Reset puts the fakes
  // back between rows.
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
  }
  // Clears what one row can leave for the next: the lookup answer, the recorded calls, the fake
  // sizes and errors, and the checksum service. Claims in flight are not cleared here; a test that
  // takes one must let it go itself.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    dm->Set("DoesNotExists");
    {
      std::lock_guard<std::mutex> l(dm->mu);
      dm->downloads.clear();
      dm->lookups.clear();
    }
    {
      std::lock_guard<std::mutex> l(reporter->mu);
      reporter->reports.clear();
    }
    size = 1000;
    sizeError.reset();
    // 1ull << 40 is one tebibyte, far more than the 1000-byte package, so the space check passes
    // unless a row lowers it.
    freeBytes = 1ull << 40;
    freeError.reset();
    // Undoes the FailingChecksum that a failDigest row installs on the running server.
    server->ChecksumServiceImpl = checksumService;
  }
};

TEST_F(DownloadTest, ReplySummary) {
  // The limit compares whole mebibytes. 101 * 1048576 = 105906176 bytes counts as 101 and is over
  // the maximum of 100; one byte less counts as 100 and passes, as the row for it shows.
  const int64_t kMiB = 1 << 20;
  const std::string tooLargeText = Sprintf(
      "endpointID ep1 downloading url %s from gateway - download package size is 101MB, MaxAllowed size is 100MB",
      kURL);
  const std::string noSpaceText = Sprintf(
      "endpointID ep1 downloading url %s from gateway - gateway does not have enough space to fetch package, disc "
      "space free 999 bytes, package size 1000 bytes",
      kURL);
  // The defaults describe a plain miss: package unknown, 1000 bytes long, plenty of space, nothing
  // in flight. A row sets just what differs, and expects no download and no report unless it says
  // so.
  const struct {
    const char* name;
    Headers headers;
    std::string lookup = "DoesNotExists";
    // Separate from lookup because a forced request looks past the manager's answer; the claim is
    // what still holds it back.
    bool inFlight = false;               // registered in flight by an earlier request
    // An unknown size does not stop a download; the same goes for unknown free space.
    std::optional<int64_t> size = 1000;  // nullopt: the probe fails
    // Takes precedence over size. Unlike an ordinary probe failure, a policy refusal ends the
    // request with 403.
    bool refused = false;                // the probe is refused by the upstream policy
    std::optional<uint64_t> free = 1ull << 40;
    bool failDigest = false;
    // No default here: a row must state it, since it is compared with both the status line and the
    // code in the body.
    int status;
    std::string word;
    std::string message;
    int downloads = 0;
    // Of the rows, just the too-large and no-space refusals are reported to the statistics side;
    // invalid requests and policy refusals are not.
    int reports = 0;
  } cases[] = {
      {.name = "forceDownload not a boolean",
       .headers = With(Valid(), "forceDownload", "yes"),
       .status = 400,
       .word = "InvalidForceDownload",
       .message = "Failed to convert forceDownload flag to boolean with error: parsing \"yes\": invalid syntax"},
      {.name = "unsupported checksum type",
       .headers = Valid("CRC32", "abc"),
       .status = 412,
       .word = "DoesNotExists",
       .message = "checksum validation failed for checksumType: CRC32 checksumValue abc with error: unsupported "
                  "checksum type: CRC32"},
      {.name = "url missing",
       .headers = With(Valid(), "url", ""),
       .status = 412,
       .word = "DoesNotExists",
       .message = "invalid parameter passed in request header url:  endpointID: ep1 hostName: h1 "},
      {.name = "hostName missing",
       .headers = With(Valid(), "hostName", ""),
       .status = 412,
       .word = "DoesNotExists",
       .message = Sprintf("invalid parameter passed in request header url: %s endpointID: ep1 hostName:  ", kURL)},
      {.name = "endpointID with a blank is taken as missing",
       .headers = With(Valid(), "endpointID", "ep 1"),
       .status = 412,
       .word = "DoesNotExists",
       .message = Sprintf("invalid parameter passed in request header url: %s endpointID:  hostName: h1 ", kURL)},
      {.name = "endpointID of 256 bytes is taken as missing",
       .headers = With(Valid(), "endpointID", std::string(256, 'e')),
       .status = 412,
       .word = "DoesNotExists",
       .message = Sprintf("invalid parameter passed in request header url: %s endpointID:  hostName: h1 ", kURL)},
      {.name = "hostName beyond ASCII is taken as missing",
       .headers = With(Valid(), "hostName", "h\xc3\xa9"),
       .status = 412,
       .word = "DoesNotExists",
       .message = Sprintf("invalid parameter passed in request header url: %s endpointID: ep1 hostName:  ", kURL)},
      {.name = "endpointID of 255 visible bytes is taken",
       .headers = With(Valid(), "endpointID", std::string(255, '~')),
       .status = 404,
       .word = "DoesNotExists",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "url over 8 KiB",
       .headers = With(Valid(), "url", "http://packages.example/" + std::string(8192, 'u')),
       .status = 412,
       .word = "DoesNotExists",
       .message = "invalid parameter passed in request header url: longer than 8192 bytes"},
      {.name = "refused by the upstream policy",
       .headers = Valid(),
       .refused = true,
       .status = 403,
       .word = "Forbidden",
       .message = "package server refused: address 127.0.0.1 lies in 127.0.0.0/8 of deniedUpstreamNetworks"},
      {.name = "algorithm without value",
       .headers = Valid("SHA256", ""),
       .status = 412,
       .word = "DoesNotExists",
       .message = "invalid parameter passed in request header for checksumType SHA256 checksumValue: "},
      {.name = "value that is a path",
       .headers = Valid("SHA1", "../../../../etc"),
       .status = 412,
       .word = "DoesNotExists",
       .message = "invalid parameter passed in request header for checksumType SHA1 checksumValue: ../../../../etc"},
      {.name = "value of the wrong length",
       .headers = Valid("md5", kSHA256),
       .status = 412,
       .word = "DoesNotExists",
       .message =
           Sprintf("invalid parameter passed in request header for checksumType MD5 checksumValue: %s", kSHA256)},
      {.name = "URL digest fails",
       .headers = Valid("NONE", ""),
       .failDigest = true,
       .status = 500,
       .word = "DoesNotExists",
       .message = "something went wrong"},
      {.name = "in flight",
       .headers = Valid(),
       .lookup = "Downloading",
       .status = 404,
       .word = "Downloading",
       .message = "package is being downloaded"},
      {.name = "blacklisted",
       .headers = Valid(),
       .lookup = "Blacklisted",
       .status = 422,
       .word = "Blacklisted",
       .message = "package is black listed"},
      {.name = "other status",
       .headers = Valid(),
       .lookup = "Weird",
       .status = 500,
       .word = "DoesNotExists",
       .message = "something went wrong"},
      {.name = "too large",
       .headers = Valid(),
       .size = 101 * kMiB,
       .status = 500,
       .word = "DownloadSizeTooLarge",
       .message = tooLargeText,
       .reports = 1},
      {.name = "just under the next mebibyte passes",
       .headers = Valid(),
       .size = 101 * kMiB - 1,
       .status = 404,
       .word = "DoesNotExists",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "not enough space",
       .headers = Valid(),
       .free = 999,
       .status = 500,
       .word = "NotEnoughDiscSpace",
       .message = noSpaceText,
       .reports = 1},
      {.name = "download started",
       .headers = Valid("sha256", kSHA256),
       .status = 404,
       .word = "DoesNotExists",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "size unknown still starts",
       .headers = Valid(),
       .size = std::nullopt,
       .status = 404,
       .word = "DoesNotExists",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "free space unknown still starts",
       .headers = Valid(),
       .free = std::nullopt,
       .status = 404,
       .word = "DoesNotExists",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "forced blacklisted, not in flight",
       .headers = With(Valid(), "forceDownload", "TRUE"),
       .lookup = "Blacklisted",
       .status = 404,
       .word = "Blacklisted",
       .message = "package is being downloaded",
       .downloads = 1},
      {.name = "forced while in flight",
       .headers = With(Valid(), "forceDownload", "1"),
       .lookup = "Downloading",
       .inFlight = true,
       .status = 404,
       .word = "Downloading",
       .message = "package is being downloaded"},
      {.name = "forceDownload false",
       .headers = With(Valid(), "forceDownload", "False"),
       .lookup = "Blacklisted",
       .status = 422,
       .word = "Blacklisted",
       .message = "package is black listed"},
  };
  // The order matters: Reset first, then the row's settings, then the claim, then the request. A
  // setting made before Reset would be lost.
  for (const auto& c : cases) {
    Reset();
    dm->Set(c.lookup, "");
    {
      // The fakes are called from the server's threads, so their values change under the lock.
      std::lock_guard<std::mutex> lock(mu);
      if (c.refused) {
        // The wrapped ErrUpstreamRefused is what sets this error apart from the plain one below:
        // the route answers 403 with this text instead of going on with an unknown size.
        sizeError = Error::Wrap("address 127.0.0.1 lies in 127.0.0.0/8 of deniedUpstreamNetworks",
                                net::ErrUpstreamRefused());
      } else if (c.size) {
        size = *c.size;
      } else {
        sizeError = Errorf("Could not determine download size");
      }
      if (c.free) {
        freeBytes = *c.free;
      } else {
        freeError = Errorf("no such file or directory");
      }
    }
    if (c.failDigest) server->ChecksumServiceImpl = std::make_shared<FailingChecksum>();
    // The claim uses the same type, checksum and URL as Valid(), so the request meets it as a
    // download already under way. It must live until the reply is in; a null claim means the row
    // has none.
    auto claim = c.inFlight ? inflight->TryClaim({"MD5", kMD5, kURL}, downloads::Source::kEndpoint) : nullptr;
    auto r = Fetch(port, "GET", "/download/", c.headers);
    claim.reset();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), "application/json") << c.name;
    // The whole body is compared, so wording, field order and the final newline are all fixed by
    // this table.
    EXPECT_EQ(r->body, Body(c.word, c.status, c.message)) << c.name;
    EXPECT_EQ(static_cast<int>(dm->Downloads().size()), c.downloads) << c.name;
    auto reports = reporter->Reports();
    EXPECT_EQ(static_cast<int>(reports.size()), c.reports) << c.name;
    if (!reports.empty()) {
      // The same refusal goes out in two forms: the report joins word and message with a spaced
      // colon, the log line with a single blank. The log must hold it exactly once.
      EXPECT_EQ(reports[0].first, c.word + " : " + c.message) << c.name;
      EXPECT_EQ(reports[0].second, "GATEWAY-PLUGIN") << c.name;
      EXPECT_EQ(logs->Count(c.word + " " + c.message), 1) << c.name;
    }
  }
}

TEST_F(DownloadTest, TheUpstreamHostRuleAnswersBeforeAnythingIsSent) {
  // SetUp has already started a server with the fixture's policy. It is stopped and dropped before
  // cfg changes, so that Start brings up one that follows the new policy.
  Stop();
  server.reset();
  // kURL breaks both rules here: its address lies in a denied network and its host is not listed.
  // The reply names allowedUpstreamHosts, which shows that the host rule is applied first.
  cfg.UpstreamPolicy = *net::UpstreamPolicy::Make(net::DefaultDeniedUpstreamNetworks(), {"mirror.example"});
  Start();
  // The probe would answer; the host rule refuses first (kURL names 127.0.0.1).
  const struct {
    std::string url;
    std::string rule;
  } cases[] = {
      {kURL, "allowedUpstreamHosts"},
      {"http://user:pw@evil.example/x.zip", "allowedUpstreamHosts"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", "/download/", With(Valid(), "url", c.url));
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->status, 403) << c.url;
    EXPECT_NE(r->body.find("\"status\":\"Forbidden\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(c.rule), std::string::npos) << r->body;
    // The second URL carries a user name and password; the reply explains the refusal without
    // repeating them.
    EXPECT_EQ(r->body.find("pw@"), std::string::npos) << r->body;
  }
  EXPECT_TRUE(dm->Downloads().empty());
  // One log line for each of the two rows.
  EXPECT_EQ(logs->Count("refused"), 2);
}

TEST_F(DownloadTest, StartedDownloadGetsCanonicalValuesAndAllHeaders) {
  // Valid() has neither header, so both calls append. The lower-case accept is there to see the
  // name made canonical on its way to the manager.
  auto r =
      Fetch(port, "GET", "/download/", With(With(Valid("sha256", kSHA256), "User-Agent", "agent/1"), "accept", "a/b"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 404);
  auto downloads = dm->Downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].url, kURL);
  EXPECT_EQ(downloads[0].checksum, kSHA256);
  // The type is passed on under its canonical name, although the endpoint wrote sha256.
  EXPECT_EQ(downloads[0].type, "SHA256");
  EXPECT_EQ(downloads[0].endpointID, "ep1");
  const auto& h = downloads[0].headers;
  EXPECT_EQ(h.at("User-Agent"), std::vector<std::string>{"agent/1"});
  EXPECT_EQ(h.at("Accept"), std::vector<std::string>{"a/b"});
  // Canonical form capitalises the first letter and lowers the rest, so checksumType becomes
  // Checksumtype. The value is forwarded as sent, unlike the type above.
  EXPECT_EQ(h.at("Checksumtype"), std::vector<std::string>{"sha256"});
  EXPECT_EQ(logs->Count("checksum {order:4 Name:SHA256 value:\"SHA256\"}"), 1);

  // The request time is recorded: a new endpoint's row starts at zero bytes.
  auto stats = db->Stats("ep1");
  ASSERT_TRUE(stats);
  // Asking for a package records the time alone; no bytes have been served by this route.
  EXPECT_EQ(stats->TotalBytesServed, 0);
  EXPECT_FALSE(stats->LastRequestedTimeStampUTC.IsZero());
}

TEST_F(DownloadTest, NoneNamesThePackageByTheURLDigest) {
  // An empty type counts as NONE, and for NONE the checksum value is ignored: all six combinations
  // must give the same package name.
  for (const char* type : {"", "none", "NONE"}) {
    for (const char* value : {"", "whatever"}) {
      Reset();
      auto r = Fetch(port, "GET", "/download/", Valid(type, value));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404) << type << "/" << value;
      // The lookup, and the admission's second look once it holds the package.
      auto lookups = dm->Lookups();
      // The number of lookups is left open, since the route looks once and the admission may look
      // again; what counts is that every one of them used the same key.
      ASSERT_FALSE(lookups.empty());
      for (const auto& lookup : lookups) {
        EXPECT_EQ(lookup.checksum, MD5Of(kURL));
        EXPECT_EQ(lookup.type, "NONE");
      }
    }
  }
}

TEST_F(DownloadTest, DownloadedPackageIsRedirectedWithACleanSafeLocation) {
  // The stored path is tidied and escaped before it becomes a header: a double slash and a "/./"
  // collapse, CR and LF become %0D%0A, a blank %20, and a question mark %3F so that it stays part
  // of the path. A trailing slash is kept.
  const struct {
    const char* method;
    std::string path;
    std::string location;
    bool forced;
  } cases[] = {
      {"GET", "/file//srv/gw/./MD5/" + std::string(kMD5) + "/tool.zip",
       "/file/srv/gw/MD5/" + std::string(kMD5) + "/tool.zip", false},
      {"GET", "/file/srv/gw/MD5/x/a\r\nSet-Cookie: y", "/file/srv/gw/MD5/x/a%0D%0ASet-Cookie:%20y", false},
      {"GET", "/file/srv/gw/MD5/x/pkg?tok=1", "/file/srv/gw/MD5/x/pkg%3Ftok=1", true},
      {"HEAD", "/file/srv/gw/MD5/x/dir/", "/file/srv/gw/MD5/x/dir/", false},
  };
  for (const auto& c : cases) {
    Reset();
    dm->Set("Downloaded", c.path);
    // The forced row shows that forceDownload does not fetch a package again once it is stored; it
    // is redirected like any other hit.
    auto r = Fetch(port, c.method, "/download/", c.forced ? With(Valid(), "forceDownload", "true") : Valid());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 302) << c.path;
    EXPECT_EQ(r->Header("Location"), c.location) << c.path;
    // With the line break escaped, the text after it stays inside Location and does not become a
    // header of its own.
    EXPECT_EQ(r->Count("Set-Cookie"), 0);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    // A HEAD reply has the same status and headers but no body to compare.
    if (std::string_view(c.method) == "GET") {
      EXPECT_EQ(r->body, "<a href=\"" + c.location + "\">Found</a>.\n\n");
    }
    EXPECT_TRUE(dm->Downloads().empty());
  }
}

TEST_F(DownloadTest, StatisticsAreCountedWithoutTheStore) {
  // Set before the request, so the time is recorded while the store can neither read nor write.
  // The route logs ErrClientStats when that recording returns an error; the zero count at the end
  // shows that it did not, and the row can still be read.
  db->failReads = true;
  db->failWrites = true;
  auto r = Fetch(port, "GET", "/download/", Valid());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  ASSERT_TRUE(db->Stats("ep1"));
  EXPECT_EQ(db->Stats("ep1")->TotalBytesServed, 0);
  EXPECT_EQ(logs->Count("ErrClientStats"), 0);
}

// A server whose download queue and check workers are in the test's
// hands: jobs are kept (queued, not run) or refused as a full pool would.
class AdmissionTest : public ServerFixture {
 protected:
  // Build comes first because the probe is set on the server object; Start comes last so that no
  // request can meet the server before the queue, the workers and the probe are replaced.
  void SetUp() override {
    ServerFixture::SetUp();
    Build();
    // Reports success without running the job, which leaves the package queued for as long as the
    // test keeps the function.
    downloadTask = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(jobsMu);
      downloadJobs.push_back(std::move(fn));
      return gw::Error();
    };
    sideTask = [this](std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> lock(jobsMu);
        // The kQueueFull code is what leads to the busy answer, 503 with Retry-After. The return
        // comes before the count, so sideJobs holds accepted checks only.
        if (queueFull) return gw::Error::Coded(downloads::Scheduler::kQueueFull, "queue full");
        ++sideJobs;
      }
      std::lock_guard<std::mutex> lock(jobsMu);
      // Each accepted check gets its own thread. It must be joined before the vector goes away,
      // since destroying a joinable std::thread ends the process; JoinSide does that.
      sideThreads.emplace_back(std::move(fn));  // a check worker
      return gw::Error();
    };
    // The gate is copied under jobsMu but waited for outside it. Waiting with the lock held would
    // block the queue functions above and the test itself. A default-made shared_future is not
    // valid and must not be waited on, hence the check.
    server->Utils.DownloadSize = [this](const std::string&) -> std::expected<int64_t, gw::Error> {
      std::shared_future<void> gate;
      {
        std::lock_guard<std::mutex> lock(jobsMu);
        gate = probeGate;
      }
      if (gate.valid()) gate.wait();
      return 1000;
    };
    Start();
  }
  // Joining comes first because a running check can still queue a download. The kept jobs are
  // dropped next, with whatever they hold, while the fixture is still whole.
  void TearDown() override {
    JoinSide();
    {
      std::lock_guard<std::mutex> lock(jobsMu);
      downloadJobs.clear();
    }
    ServerFixture::TearDown();
  }
  // The threads are swapped out under the lock and joined without it: a check takes jobsMu to
  // queue its download, so joining under the lock would deadlock. Calling it again with no threads
  // does nothing.
  void JoinSide() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(jobsMu);
      threads.swap(sideThreads);
    }
    for (auto& t : threads) t.join();
  }

  std::mutex jobsMu;
  bool queueFull = false;                  // guarded by jobsMu
  int sideJobs = 0;                        // guarded by jobsMu
  std::vector<std::function<void()>> downloadJobs;  // guarded by jobsMu
  std::vector<std::thread> sideThreads;    // guarded by jobsMu
  std::shared_future<void> probeGate;      // guarded by jobsMu; when valid, probes wait for it
};

TEST_F(AdmissionTest, AFullQueueAnswers503WithRetryAfterAndStartsNothing) {
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    queueFull = true;
  }
  auto r = Fetch(port, "GET", "/download/", Valid());
  // A refused check starts no thread, so there is nothing to join here unless the refusal failed
  // to work.
  JoinSide();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The value of kRetryAfterSeconds, in the header's unit of seconds.
  EXPECT_EQ(r->Header("Retry-After"), "5");
  EXPECT_EQ(r->body, "{\"status\":\"ServerBusy\",\"code\":503,\"message\":\"gateway is busy, retry later\"}\n");
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    EXPECT_TRUE(downloadJobs.empty());
    EXPECT_EQ(sideJobs, 0);
  }
  // Nothing stays claimed: the package can be admitted once there is room.
  EXPECT_EQ(inflight->Size(), 0u);
  EXPECT_TRUE(dm->Downloads().empty());
}

TEST_F(AdmissionTest, AQueuedPackageAnswersLikeARunningOneUntilItsDownloadEnds) {
  auto first = Fetch(port, "GET", "/download/", Valid());
  // Waits for the check to finish, so the download is surely queued before the next requests are
  // sent.
  JoinSide();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, Body("DoesNotExists", 404, "package is being downloaded"));

  // Queued, not running yet: answered "Downloading", also when forced, and
  // nothing more is queued.
  for (const auto& h : {Valid(), With(Valid(), "forceDownload", "true")}) {
    // The manager's answer has not changed since the first request; the word goes from
    // DoesNotExists to Downloading because the package is now claimed. Forcing does not get past
    // the claim.
    auto again = Fetch(port, "GET", "/download/", h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, Body("Downloading", 404, "package is being downloaded"));
  }
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    // Three requests, one queued download.
    ASSERT_EQ(downloadJobs.size(), 1u);
    // Taken out under the lock but run after it is released, so the job is free to use anything
    // that needs jobsMu.
    job = std::move(downloadJobs.front());
    downloadJobs.clear();
  }
  job();  // the download runs and ends
  EXPECT_EQ(dm->Downloads().size(), 1u);
  // The claim can live as long as the function that carries it, so the in-flight count is read
  // only after the function is destroyed, not merely after it has run.
  job = nullptr;  // the worker lets go of it
  EXPECT_EQ(inflight->Size(), 0u);

  // Ended without storing the package: the next request admits it anew.
  auto after = Fetch(port, "GET", "/download/", Valid());
  // Must come before the lock below, because the check needs jobsMu to queue its job.
  JoinSide();
  ASSERT_TRUE(after);
  std::lock_guard<std::mutex> lock(jobsMu);
  EXPECT_EQ(downloadJobs.size(), 1u);
}

TEST_F(AdmissionTest, ASlowProbeDoesNotHoldTheRequest) {
  // The size probe takes far longer than the route waits: the endpoint hears
  // "being downloaded" at once and the admission finishes on its own.
  std::promise<void> release;
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    probeGate = release.get_future().share();
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = Fetch(port, "GET", "/download/", Valid());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Body("DoesNotExists", 404, "package is being downloaded"));
  // A generous bound for slow machines; without the limit on the wait, the request would hang
  // until the gate opens, which happens further down.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    // Still empty after the reply, so the answer came from the route's own timeout and not from a
    // finished admission.
    EXPECT_TRUE(downloadJobs.empty());
  }
  // Has to come before JoinSide, which would otherwise wait forever for a probe that waits for
  // this. The download is then queued although its endpoint was answered long ago.
  release.set_value();
  JoinSide();
  std::lock_guard<std::mutex> lock(jobsMu);
  EXPECT_EQ(downloadJobs.size(), 1u);
}

// Hits answer on the I/O thread; a miss's size probe runs on an admission
// worker while its reply waits without a thread. With one I/O thread and one
// engine worker, probes that hang must not hold up hits or /health on other
// connections; the reply comes from the admission's callback once the probe
// returns; an endpoint that goes away meanwhile costs nothing but its own
// connection; a probe that throws is answered and logged.
class DeferredMissTest : public ServerFixture {
 protected:
  // The server goes first so that nothing new is submitted; then the workers are told to stop. An
  // empty result from Join means that no task was still running after 20 seconds.
  void TearDown() override {
    ServerFixture::TearDown();
    tasks.RequestStop();
    EXPECT_TRUE(tasks.Join(20s).empty());
  }
  // Waits (bounded) until the fake manager has seen `n` downloads.
  bool WaitDownloads(std::size_t n) {
    std::unique_lock<std::mutex> lock(dm->mu);
    return dm->cv.wait_for(lock, 20s, [&] { return dm->downloads.size() >= n; });
  }

  // Declared before side, which keeps using it; members are destroyed in reverse order, so the
  // group outlives the executor.
  TaskGroup tasks{nullptr};
  // Large enough to have the three hanging probes of the first test running at the same time.
  BoundedExecutor side{tasks, "side", 4, 4};
};

TEST_F(DeferredMissTest, StuckOrFailingProbeHoldsUpNoHit) {
  // With a single I/O thread and a single worker, a miss that occupied either one would stall the
  // hit and the health request below.
  options.engine.ioThreads = 1;
  options.engine.workerThreads = 1;
  // Rules out the timeout answer: a reply to a miss can come from the admission alone.
  options.admissionWait = std::chrono::hours(1);  // only the admission answers
  Build();
  ASSERT_TRUE(side.Start().ok());
  // Adapts the plain function to the executor's signature; the task's context is not used.
  // Submit's result is passed back, so a refusal would reach the admission.
  sideTask = [this](std::function<void()> fn) {
    return side.Submit([fn = std::move(fn)](const ContextPtr&) { fn(); });
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the workers count while the test thread polls.
  std::atomic<int> probes{0};
  server->Utils.DownloadSize = [&](const std::string& url) -> std::expected<int64_t, gw::Error> {
    ++probes;
    // Tested before the wait, so this package fails at once whatever the state of the gate.
    if (url.ends_with("/throws.zip")) throw std::runtime_error("probe exploded");
    released.wait();
    return 1000;
  };
  Start();

  // Three packages wait in their probes (one for an endpoint that goes away),
  // more than the engine has workers.
  std::vector<std::unique_ptr<Client>> misses;
  // These requests and the one below share a checksum and differ in URL. The URL is part of the
  // package key, so none is taken for another and each gets its own probe.
  for (const char* name : {"a.zip", "b.zip"}) {
    misses.push_back(std::make_unique<Client>(port));
    // Sent without reading the reply, which keeps the connection open and waiting while the test
    // goes on.
    ASSERT_TRUE(misses.back()->Send(
        RequestText("GET", "/download/", With(Valid(), "url", std::string("http://127.0.0.1:9/") + name))));
  }
  {
    Client gone(port);
    ASSERT_TRUE(gone.Send(RequestText("GET", "/download/", Valid())));
    // Waits inside the block, because leaving it closes the connection: the request must have
    // reached its probe before its endpoint goes away. 2000 rounds of 10 ms allow about 20
    // seconds.
    for (int i = 0; i < 2000 && probes.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(probes.load(), 3);

  // The probes hang; other connections are served meanwhile.
  dm->Set("Downloaded", downloadDir + "/MD5/" + kMD5 + "/tool.zip");
  // The same package as the departed endpoint's, whose probe still hangs. A stored package is
  // redirected even so, since the lookup comes before any admission.
  auto hit = Fetch(port, "GET", "/download/", Valid());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 302);
  auto health = Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Nothing has arrived within 100 ms: the misses are really waiting and have not been answered
  // early.
  EXPECT_FALSE(misses[0]->Read(false, 100ms));

  release.set_value();
  for (auto& miss : misses) {
    auto answered = miss->Read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, Body("DoesNotExists", 404, "package is being downloaded"));
  }
  // The third download belongs to the endpoint that left; its admission ran to the end like the
  // others.
  EXPECT_TRUE(WaitDownloads(3));

  // A probe that throws: the request is answered, the panic is logged, the
  // package is not left in flight, the server goes on.
  dm->Set("DoesNotExists");
  auto failing = Fetch(port, "GET", "/download/", With(Valid(), "url", "http://127.0.0.1:9/throws.zip"));
  ASSERT_TRUE(failing);
  // The exception becomes an error answer, which renderAnswer turns into this general 500; the
  // details go to the log alone.
  EXPECT_EQ(failing->body, Body("DoesNotExists", 500, "something went wrong"));
  EXPECT_EQ(logs->Count("panic in admission of http://127.0.0.1:9/throws.zip: probe exploded"), 1);
  // Covers the three earlier packages as well: neither a finished nor a failed admission keeps its
  // claim.
  EXPECT_EQ(inflight->Size(), 0u);
  auto after = Fetch(port, "GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(DeferredMissTest, AStopWhileAnAdmissionIsPendingDropsTheReplyCleanly) {
  options.admissionWait = std::chrono::hours(1);
  // Kept short so that Stop gives up on the pending reply soon, although the reply itself could
  // wait an hour.
  options.engine.shutdownGrace = 100ms;
  Build();
  ASSERT_TRUE(side.Start().ok());
  sideTask = [this](std::function<void()> fn) {
    return side.Submit([fn = std::move(fn)](const ContextPtr&) { fn(); });
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  server->Utils.DownloadSize = [&](const std::string&) -> std::expected<int64_t, gw::Error> {
    ++probes;
    released.wait();
    return 1000;
  };
  Start();
  Client pending(port);
  ASSERT_TRUE(pending.Send(RequestText("GET", "/download/", Valid())));
  // Stopping before the probe has begun would test something else, so the test first makes sure
  // that the admission is under way.
  for (int i = 0; i < 2000 && probes.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(probes.load(), 1);

  // The service stops and goes away while the probe still runs: the
  // connection is cut, and the admission, finishing later, completes a reply
  // that no longer exists.
  Stop();
  // The admission's callback still carries a pointer to this server, but uses it just inside the
  // fill it hands to Complete. With the connection gone that fill must be dropped and not run, or
  // it would touch a destroyed object.
  server.reset();
  EXPECT_TRUE(pending.WaitClosed());
  release.set_value();
  EXPECT_TRUE(WaitDownloads(1));  // the admission itself went on
  // The manager can see the download a moment before the claim is let go, so the count is polled
  // with a deadline and checked afterwards.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (inflight->Size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(inflight->Size(), 0u);
}

}  // namespace
}  // namespace gw::endpoint_http::testing
