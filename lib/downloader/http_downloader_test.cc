/*
 * Exercises the HTTP downloader against local test servers, with files under a temporary folder.
 * The fixture clears the proxy variables, serves /pkg.bin and builds configs; a fixture test adds
 * its own handlers, runs Download and compares the Response with what the servers saw and what is
 * on disk. A service copies client_ when it is made, so settings must be changed before Make() is
 * called. The DownloaderDetail tests call the naming functions directly and need no server.
 */
#include "downloader/http_downloader.h"
#include "downloader/naming.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "env/env.h"
#include "testing/fake_env.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace gw::downloader {
namespace {

namespace fs = std::filesystem;
using checksum::ChecksumType;
using gw::testing::HttpTestServer;
using TRequest = gw::testing::Request;
using TResponse = gw::testing::Response;

// 14 bytes long, which is the Size that ChecksumValidation expects after a mismatch.
constexpr std::string_view kBody = "package bytes\n";

// Uses the project's own checksum service, so the expected digests have the hexadecimal form the
// downloader compares with. The type must be a supported one, as both results are dereferenced.
std::string MD5Of(std::string_view s) {
  std::istringstream in{std::string(s)};
  return *(*checksum::GetService(ChecksumType::kMD5))->Calculate(in);
}
std::string SHA256Of(std::string_view s) {
  std::istringstream in{std::string(s)};
  return *(*checksum::GetService(ChecksumType::kSHA256))->Calculate(in);
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Downloader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine running the tests would send requests somewhere other than
    // server_.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
    dir_ = tmp_.Path();
    server_.Handle("/pkg.bin", [](const TRequest&) { return TResponse::Text(200, std::string(kBody)); });
    client_.DialTimeoutSecond = 5;
    client_.StallTimeoutSecond = 5;
  }
  // The environment belongs to the whole process. Clearing the variable here also covers a test
  // that returns early from an ASSERT after setting it.
  void TearDown() override {
    unsetenv("http_proxy");
  }

  // Each call builds a new service from client_ as it stands; later changes to client_ do not
  // reach services already made.
  std::shared_ptr<Service> Make(std::shared_ptr<Env> env = NewRealEnv()) {
    return GetDownloader(http_client::TLSClient, client_, std::move(env));
  }

  // Store and staging are siblings in one temporary folder, which keeps them on one file system as
  // the publishing rename requires. FileName stays empty, so the name comes from the response
  // unless a test sets one.
  Config Request(std::string url, ChecksumType type = ChecksumType::kNone, std::string sum = "") {
    Config c;
    c.URL = std::move(url);
    c.DownloadLocation = (dir_ / "store").string();
    c.StagingLocation = (dir_ / ".staging").string();
    c.KeepOriginalName = true;
    c.CheckSumType = type;
    c.CheckSum = std::move(sum);
    c.TransactionID = "tx";
    return c;
  }

  gw::testing::TempDir tmp_{"dl"};
  fs::path dir_;
  HttpTestServer server_;
  http_client::ClientConfig client_;
};

// With KeepOriginalName the response's name is used as it stands. Without it the name is the MD5
// of the final URL plus the extension: "/download.aspx?id=7" with filename "setup.msi" is stored
// as the digest plus ".msi".
TEST_F(Downloader, StoresTheBodyUnderTheNameTheResponseGives) {
  server_.Handle("/download.aspx", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(kBody));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"setup.msi\"");
    return r;
  });
  // The refused name ".." still supplies the extension for the digest name, and that extension is
  // a lone ".", hence the trailing dot in the expected name.
  server_.Handle("/dots", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(kBody));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"..\"");
    return r;
  });
  // The target has a query, which the kept name drops but the digest of the final URL includes.
  server_.Handle("/moved", [](const TRequest&) { return TResponse::Redirect(302, "/pkg.bin?v=2"); });

  const std::string aspx = server_.URL("/download.aspx?id=7");
  const std::string moved = server_.URL("/moved");
  const std::string dots = server_.URL("/dots");
  const struct {
    std::string url;
    bool keepOriginal;
    std::string want;
  } cases[] = {
      {server_.URL("/pkg.bin?token=abc"), true, "pkg.bin"},
      {server_.URL("/pkg.bin?token=abc"), false, MD5Of(server_.URL("/pkg.bin?token=abc")) + ".bin"},
      {aspx, true, "setup.msi"},
      {aspx, false, MD5Of(aspx) + ".msi"},
      // Named after the last URL of the redirect chain.
      {moved, true, "pkg.bin"},
      {moved, false, MD5Of(server_.URL("/pkg.bin?v=2")) + ".bin"},
      // ".." from the response is never a name.
      {dots, true, MD5Of(dots) + "."},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Config conf = Request(c.url, ChecksumType::kMD5, MD5Of(kBody));
    conf.KeepOriginalName = c.keepOriginal;
    Response res = svc->Download(conf);
    ASSERT_TRUE(res.Error.ok()) << res.Error.Text();
    EXPECT_EQ(res.ErrorCode, "");
    // The derived name has to be written back into the caller's conf, where it was empty before
    // the call.
    EXPECT_EQ(conf.FileName, c.want);
    EXPECT_EQ(res.Destination, conf.DownloadLocation + "/" + c.want);
    EXPECT_EQ(ReadFile(res.Destination), kBody);
  }
}

// Without mirrors there is one request per download. Even 404, which is in the default retryable
// set, is not asked for again.
TEST_F(Downloader, StatusHandlingWithoutMirrors) {
  server_.Handle("/missing", [](const TRequest&) { return TResponse::Text(404, "no"); });
  server_.Handle("/forbidden", [](const TRequest&) { return TResponse::Text(403, "no"); });
  server_.Handle("/broken", [](const TRequest&) { return TResponse::Text(500, "no"); });
  const struct {
    const char* path;
    // 403 is one of the statuses taken as a proxy's own answer, so Send fails the attempt under
    // its own code. 404 and 500 get as far as handleResponse and share the other code.
    std::string_view code;
    const char* error;
  } cases[] = {
      {"/missing", kHandleResponseFailed, "Failed to download. StatusCode 404"},
      {"/broken", kHandleResponseFailed, "Failed to download. StatusCode 500"},
      // A proxy status with no proxy configured ends the download at once.
      {"/forbidden", kWithoutProxyRequestExecutionFailed, "Failed to download. StatusCode 403"},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config conf = Request(server_.URL(c.path));
    conf.DownloadRetryCount = 3;  // only mirrors retry
    Response res = svc->Download(conf);
    EXPECT_EQ(res.ErrorCode, c.code);
    EXPECT_EQ(res.Error.Text(), c.error);
    // The failure came before a file name was derived, and the destination then ends in ".".
    EXPECT_EQ(res.Destination, conf.DownloadLocation + "/.");
    EXPECT_FALSE(res.MirrorFailure);
    EXPECT_EQ(server_.RequestsFor(c.path).size(), 1u);
  }
}

// Shows which outcomes repeat a mirror, which lead to the next mirror and which hand over to the
// request's own URL. All cases end in a successful download, so the hit counts and the mirror
// flags tell them apart.
TEST_F(Downloader, MirrorsRetryThenFallBackToTheRequestURL) {
  HttpTestServer mirror;
  mirror.Handle("/busy", [](const TRequest&) { return TResponse::Text(429, "later"); });
  mirror.Handle("/broken", [](const TRequest&) { return TResponse::Text(500, "no"); });
  mirror.Handle("/good", [](const TRequest&) { return TResponse::Text(200, std::string(kBody)); });
  // The port is taken from a server that is destroyed at the end of the block below, so nothing
  // listens there and a connection is refused.
  uint16_t deadPort;
  {
    HttpTestServer gone;
    deadPort = gone.Port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";

  const struct {
    const char* name;
    std::vector<std::string> mirrors;
    // Expected number of requests per mirror path; a 0 shows that a listed mirror was not asked at
    // all.
    std::vector<std::pair<std::string, std::size_t>> mirrorHits;
    std::size_t ownHits;
    // True when the last mirror tried failed as a request. "/busy" answers 429 three times and
    // still gives false, because a response did arrive.
    bool mirrorFailure;
  } cases[] = {
      {"the last mirror unreachable", {dead}, {}, 1, true},
      {"429 is retried on the mirror", {mirror.URL("/busy")}, {{"/busy", 3}}, 1, false},
      {"500 ends the mirror phase", {mirror.URL("/broken"), mirror.URL("/good")}, {{"/broken", 1}, {"/good", 0}}, 1, false},
      {"an unreachable mirror leads to the next", {dead, mirror.URL("/good")}, {{"/good", 1}}, 0, false},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers serve all the cases, so the counts have to start from zero in each.
    mirror.ClearRequests();
    server_.ClearRequests();
    Config conf = Request(server_.URL("/pkg.bin"), ChecksumType::kMD5, MD5Of(kBody));
    // Three attempts per mirror: "/busy" sees three requests, while "/broken" sees one because 500
    // is not retryable.
    conf.DownloadRetryCount = 3;
    conf.DownloadRetryDelay = std::chrono::milliseconds(20);
    for (const auto& m : c.mirrors) conf.MirrorSites.push_back({m});
    Response res = svc->Download(conf);
    ASSERT_TRUE(res.Error.ok()) << res.Error.Text();
    EXPECT_EQ(res.MirrorFailure, c.mirrorFailure);
    EXPECT_EQ(!res.MirrorFailureError.ok(), c.mirrorFailure);
    if (c.mirrorFailure) {
      EXPECT_TRUE(res.MirrorFailureError.Text().starts_with("ErrClientOffline : "));
    }
    for (const auto& [path, hits] : c.mirrorHits) EXPECT_EQ(mirror.RequestsFor(path).size(), hits) << path;
    // The "url" header is added for mirrors alone; the fallback runs on the copy of conf made
    // before that.
    for (const auto& own : server_.Requests()) EXPECT_FALSE(own.HasHeader("Url"));
    EXPECT_EQ(server_.RequestsFor("/pkg.bin").size(), c.ownHits);
    EXPECT_EQ(ReadFile(conf.DownloadLocation + "/pkg.bin"), kBody);
  }
  // Mirrors are told what is wanted; the request's own address is not.
  auto asked = mirror.RequestsFor("/good");
  // These are the requests of the last case, since the mirror's record is cleared at the start of
  // each.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].Header("Url"), server_.URL("/pkg.bin"));
  // HTTP header names ignore case, so this is the "checksumType" that Download sets.
  EXPECT_EQ(asked[0].Header("Checksumtype"), "MD5");
  EXPECT_EQ(asked[0].Header("Checksumvalue"), MD5Of(kBody));
}

TEST_F(Downloader, RedirectsCarryTheDownloadsOwnHeaders) {
  // A second server differs from server_ in its port, and that is enough to make it another
  // origin.
  HttpTestServer other;
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server_.HandleAll([&](const TRequest& r) {
    if (!r.path.starts_with("/hop/")) return TResponse::Text(404, "");
    // "/hop/" is five characters long, so "/hop/9" yields 9.
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return TResponse::Text(200, std::string(kBody));
    return TResponse::Redirect(302, "/hop/" + std::to_string(n - 1));
  });
  other.Handle("/cross", [&](const TRequest&) { return TResponse::Redirect(302, server_.URL("/hop/0")); });

  auto svc = Make();
  // Nine redirects, from /hop/9 down to /hop/0, stay within the client's limit and make ten
  // requests, which are all checked for the headers below.
  Config nine = Request(server_.URL("/hop/9"));
  nine.Header = {{"x-tenant", "blue"}, {"Authorization", "Bearer t"}};
  Response ok = svc->Download(nine);
  ASSERT_TRUE(ok.Error.ok()) << ok.Error.Text();
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.Header("X-Tenant"), "blue") << r.target;
    EXPECT_EQ(r.Header("Authorization"), "Bearer t") << r.target;  // same origin all along
  }

  // One hop more than above: the tenth redirect is the one that gets refused.
  Config ten = Request(server_.URL("/hop/10"));
  Response refused = svc->Download(ten);
  EXPECT_EQ(refused.ErrorCode, kRequestExecutionFailed);
  EXPECT_NE(refused.Error.Text().find("stopped after 10 redirects"), std::string::npos) << refused.Error.Text();

  // Across origins only the cross-origin set follows, also on a later hop
  // back to the first origin.
  other.Handle("/back", [&](const TRequest&) { return TResponse::Redirect(302, server_.URL("/bounce")); });
  // Makes "/back" a round trip: other, then server_, then other again. The last hop is on the
  // first URL's origin, yet it must get the narrowed headers, because the redirect policy looks at
  // the whole chain and not just at the next address.
  server_.Handle("/bounce", [&](const TRequest&) { return TResponse::Redirect(302, other.URL("/final")); });
  other.Handle("/final", [](const TRequest&) { return TResponse::Text(200, std::string(kBody)); });
  // The nine-redirect download already asked for /hop/0, which would spoil the count of one
  // expected for it below.
  server_.ClearRequests();
  for (const char* start : {"/cross", "/back"}) {
    SCOPED_TRACE(start);
    other.ClearRequests();
    Config cross = Request(other.URL(start));
    cross.FileName = "cross.bin";
    // User-Agent and Accept are in both sets and must arrive at the end of the chain. X-Tenant and
    // Authorization are in Header alone and must not leave the first origin.
    cross.Header = {{"X-Tenant", "red"}, {"Authorization", "Bearer t"}, {"User-Agent", "ua/2"}, {"Accept", "*/*"}};
    cross.CrossOriginHeader = {{"User-Agent", "ua/2"}, {"Accept", "*/*"}};
    ASSERT_TRUE(svc->Download(cross).Error.ok());
    // The first request goes to the URL's own origin and therefore carries the full Header.
    auto first = other.RequestsFor(start);
    ASSERT_EQ(first.size(), 1u);
    for (const char* name : {"X-Tenant", "Authorization", "User-Agent", "Accept"}) {
      EXPECT_TRUE(first[0].HasHeader(name)) << name;
    }
    // The end of each chain: "/cross" finishes on server_ at /hop/0, "/back" on other at /final.
    std::vector<TRequest> later = std::string(start) == "/cross" ? server_.RequestsFor("/hop/0")
                                                                  : other.RequestsFor("/final");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].Header("User-Agent"), "ua/2");
    EXPECT_EQ(later[0].Header("Accept"), "*/*");
    EXPECT_FALSE(later[0].HasHeader("X-Tenant"));
    EXPECT_FALSE(later[0].HasHeader("Authorization"));
  }
}

// Eight downloads share one service, each with its own number in X-Who. Redirect headers kept per
// service instead of per request could show up as a foreign number on some /f/N.
TEST_F(Downloader, ConcurrentDownloadsKeepTheirOwnRedirectHeaders) {
  server_.HandleAll([](const TRequest& r) {
    // "/r/3" leads to "/f/3", so the final path tells which download a request belongs to.
    if (r.path.starts_with("/r/")) return TResponse::Redirect(302, "/f/" + r.path.substr(3));
    TResponse ok = TResponse::Text(200, std::string(kBody));
    // Pausing between pieces stretches the answers and gives the transfers a chance to overlap.
    ok.pieceDelay = std::chrono::milliseconds(1);
    return ok;
  });
  auto svc = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      Config conf = Request(server_.URL("/r/" + std::to_string(i)));
      conf.FileName = std::to_string(i);
      conf.Header = {{"X-Who", std::to_string(i)}};
      Response res = svc->Download(conf);
      EXPECT_TRUE(res.Error.ok()) << res.Error.Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    auto seen = server_.RequestsFor("/f/" + std::to_string(i));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("X-Who"), std::to_string(i));
  }
}

// Covers a checksum given in the request, one fetched from the file beside the package, and
// failures at each of these steps. The checksum file's address is the package URL plus "." and the
// type's name, such as /pkg.bin.SHA256.
TEST_F(Downloader, ChecksumValidation) {
  const std::string md5 = MD5Of(kBody), sha = SHA256Of(kBody);
  // The blank and the newline around the digest are deliberate: the MD5 comparison has to accept
  // them.
  server_.Handle("/pkg.bin.MD5", [&](const TRequest&) { return TResponse::Text(200, " " + md5 + "\n"); });
  // The digest itself is right, but the newline stays in the expected text and is enough to fail
  // the SHA256 comparison. The same digest given directly in the request passes.
  server_.Handle("/pkg.bin.SHA256", [&](const TRequest&) { return TResponse::Text(200, sha + "\n"); });
  server_.Handle("/pkg.bin.SHA1", [&](const TRequest&) { return TResponse::Text(404, ""); });
  const struct {
    const char* name;
    ChecksumType type;
    std::string sum;
    std::string_view code;
    std::string error;
  } cases[] = {
      {"NONE takes any file", ChecksumType::kNone, "", "", ""},
      {"MD5 given", ChecksumType::kMD5, md5, "", ""},
      {"MD5 from the checksum file, trimmed", ChecksumType::kMD5, "", "", ""},
      {"SHA256 from the checksum file, not trimmed", ChecksumType::kSHA256, "", kChecksumValidationFailed, "ErrChecksumInvalid"},
      {"SHA256 given", ChecksumType::kSHA256, sha, "", ""},
      {"mismatch", ChecksumType::kSHA256, std::string(64, '0'), kChecksumValidationFailed, "ErrChecksumInvalid"},
      {"MD5 mismatch", ChecksumType::kMD5, std::string(32, '0'), kChecksumValidationFailed, "Checksum validation failed"},
      {"missing checksum file", ChecksumType::kSHA1, "", kHandleResponseFailed, "Failed to download. StatusCode 404"},
      {"unknown type", static_cast<ChecksumType>(9), "x", kChecksumServiceCreationFailed, "ErrUnsupportedChecksumType"},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf = Request(server_.URL("/pkg.bin"), c.type, c.sum);
    Response res = svc->Download(conf);
    EXPECT_EQ(res.ErrorCode, c.code);
    EXPECT_EQ(!res.Error.ok() ? res.Error.Text() : "", c.error);
    // Size is filled for a checksum mismatch alone, with the 14 bytes of kBody; the other failures
    // leave it 0.
    EXPECT_EQ(res.Size, c.code == kChecksumValidationFailed ? static_cast<int64_t>(kBody.size()) : 0);
    if (c.code == kChecksumValidationFailed || c.code.empty()) {
      EXPECT_EQ(res.Destination, conf.DownloadLocation + "/pkg.bin");
    }
  }
  // The checksum file is read, not stored.
  EXPECT_FALSE(fs::exists(dir_ / "store" / "pkg.bin.MD5"));
}

// Failures that occur before any response is accepted. A URL that does not parse fails when the
// request is created; a file: URL does parse and fails when it is sent, as do a refused connection
// and an unknown host.
TEST_F(Downloader, NetworkFailures) {
  uint16_t deadPort;
  {
    HttpTestServer gone;
    deadPort = gone.Port();
  }
  // A redirect to another scheme must end like a file: URL given directly, with the same error
  // code and text.
  server_.Handle("/to-file", [](const TRequest&) { return TResponse::Redirect(302, "file:///etc/hostname"); });
  const struct {
    std::string url;
    std::string_view code;
    // The start of the text tells the kinds apart: the offline error for a refused connection or a
    // failed name lookup, "Get " for an unsupported scheme, "parse " for a malformed URL.
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(deadPort) + "/p", kRequestExecutionFailed, "ErrClientOffline : ",
       "connection refused"},
      // Only the client's own proxy failures count as such, whatever the text.
      {"http://127.0.0.1:" + std::to_string(deadPort) + "/proxyconnect", kRequestExecutionFailed,
       "ErrClientOffline : ", "connection refused"},
      {"http://pkg.gateway-test.invalid/p", kRequestExecutionFailed, "ErrClientOffline : ", "no such host"},
      {"file:///etc/hostname", kRequestExecutionFailed, "Get ", "unsupported protocol scheme \"file\""},
      {server_.URL("/to-file"), kRequestExecutionFailed, "Get ", "unsupported protocol scheme \"file\""},
      {"http://[::1", kRequestCreationFailed, "parse ", ""},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Config conf = Request(c.url);
    Response res = svc->Download(conf);
    EXPECT_EQ(res.ErrorCode, c.code);
    EXPECT_TRUE(res.Error.Text().starts_with(c.prefix)) << res.Error.Text();
    EXPECT_NE(res.Error.Text().find(c.contains), std::string::npos) << res.Error.Text();
    // No response supplied a name, so the destination ends in "." here too.
    EXPECT_EQ(res.Destination, conf.DownloadLocation + "/.");
  }
  EXPECT_FALSE(fs::exists(dir_ / "store"));  // nothing was fetched, nothing stored
}

// Separates two sources of a proxy. One from the environment is used but has no fallback, while
// one set in ProxySetting is dropped for a second request when it is at fault.
TEST_F(Downloader, ProxyFromTheEnvironmentAndProxyFallback) {
  gw::testing::TestProxy envProxy;
  setenv("http_proxy", envProxy.URL().c_str(), 1);
  auto svc = Make();
  Config viaEnv = Request(server_.URL("/pkg.bin"));
  ASSERT_TRUE(svc->Download(viaEnv).Error.ok());
  // A request sent through an HTTP proxy names the absolute URL in its request line, so this entry
  // shows that the environment's proxy was really used.
  EXPECT_EQ(envProxy.Seen(), std::vector<std::string>{"GET " + server_.URL("/pkg.bin")});

  // The environment's proxy fails and none is configured: no second request.
  envProxy.FailWith(502);
  uint16_t deadPort;
  {
    HttpTestServer gone;
    deadPort = gone.Port();
  }
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(deadPort)).c_str(), 1);
  server_.ClearRequests();
  Config refused = Request(server_.URL("/pkg.bin"));
  Response res = Make()->Download(refused);
  // ProxySetting.IP is empty, so Send stops after the first failure, and the empty request list
  // below confirms that no direct request followed.
  EXPECT_EQ(res.ErrorCode, kWithoutProxyRequestExecutionFailed);
  EXPECT_NE(res.Error.Text().find("proxyconnect"), std::string::npos) << res.Error.Text();
  EXPECT_TRUE(server_.Requests().empty());
  // Needed before the next part: a retry without the configured proxy still obeys the environment,
  // and would run into the dead port set above.
  unsetenv("http_proxy");

  // A configured proxy that answers 407 is bypassed by a proxy-free retry.
  client_.ProxySetting = {.IP = "127.0.0.1", .Port = envProxy.Port(), .Protocol = "http"};
  envProxy.FailWith(407);
  Config fallback = Request(server_.URL("/pkg.bin"));
  Response direct = Make()->Download(fallback);
  ASSERT_TRUE(direct.Error.ok()) << direct.Error.Text();
  // The first entry is the download through the environment at the top, the second the request
  // answered with 407.
  EXPECT_EQ(envProxy.Seen().size(), 2u);
  // server_ was cleared before the refused download, so its one request is the direct retry.
  EXPECT_EQ(server_.RequestsFor("/pkg.bin").size(), 1u);

  // A configured proxy that cannot be reached at all: the same retry.
  client_.ProxySetting.Port = deadPort;
  // Adds a second direct request to server_, hence the count of 2 below.
  Config unreachable = Request(server_.URL("/pkg.bin"));
  ASSERT_TRUE(Make()->Download(unreachable).Error.ok());
  EXPECT_EQ(server_.RequestsFor("/pkg.bin").size(), 2u);
}

// The limit is on silence between pieces of body and not on the whole transfer, so a slow but
// steady download has to get through.
TEST_F(Downloader, StallLimitEndsSilenceNotSlowProgress) {
  server_.Handle("/stalls", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(100000, 's'));
    // Sends 1000 of the 100000 bytes and then goes quiet with the connection open.
    r.stallAfter = 1000;
    return r;
  });
  server_.Handle("/slow", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(12 * 1024, 'w'));
    r.pieceSize = 1024;
    r.pieceDelay = std::chrono::milliseconds(250);  // about 3 s in all, never 1 s silent
    return r;
  });
  // One second lies between the 250 ms gaps of /slow and its total of about 3 s, so a limit on
  // total time would fail that download. It has to be set before Make() copies the settings.
  client_.StallTimeoutSecond = 1;
  auto svc = Make();

  Config stalled = Request(server_.URL("/stalls"));
  auto start = std::chrono::steady_clock::now();
  Response res = svc->Download(stalled);
  // Less than the fixture's usual limit of 5 s, so passing shows that the 1 s setting was in
  // force.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The head had arrived and its status was accepted, so the stall counts as a failure of the body
  // and not of the request.
  EXPECT_EQ(res.ErrorCode, kHandleResponseFailed);
  EXPECT_NE(res.Error.Text().find("timeout"), std::string::npos) << res.Error.Text();
  // Nothing partial stays, under the stored name or in the staging folder.
  EXPECT_FALSE(fs::exists(stalled.DownloadLocation + "/stalls"));
  EXPECT_TRUE(fs::is_empty(stalled.StagingLocation));

  Config slow = Request(server_.URL("/slow"));
  start = std::chrono::steady_clock::now();
  Response ok = svc->Download(slow);
  ASSERT_TRUE(ok.Error.ok()) << ok.Error.Text();
  // More than two seconds means that the transfer outlasted the 1 s limit and was not cut off.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(fs::file_size(slow.DownloadLocation + "/slow"), 12u * 1024);
}

// Type and parameter names ignore case, and a quoted value loses its backslashes. A UTF-8
// filename* is percent-decoded and wins over filename, while one in a charset the parser does not
// take is passed over for the plain one. A repeated parameter, an unclosed quote or a blank inside
// the type makes the whole header unusable.
TEST(DownloaderDetail, ContentDispositionParsing) {
  const struct {
    const char* header;
    std::optional<std::string> filename;  // nullopt: does not parse
  } cases[] = {
      {"attachment; filename=\"setup.msi\"", "setup.msi"},
      {"attachment;filename=plain.zip;", "plain.zip"},
      {"ATTACHMENT; FILENAME=\"a \\\"q\\\".txt\"", "a \"q\".txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt; filename=\"fallback.txt\"", "na\xC3\xAFve.txt"},
      {"attachment; filename*=latin9''x.txt; filename=kept.txt", "kept.txt"},
      {"attachment; filename={app}-1.0.zip", "{app}-1.0.zip"},  // braces are MIME token characters
      {"attachment", ""},
      {"attachment; filename=a; filename=b", std::nullopt},
      {"attachment; filename=\"open", std::nullopt},
      {"bad type; filename=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto params = ParseMediaTypeParams(c.header);
    ASSERT_EQ(params.has_value(), c.filename.has_value());
    if (params) {
      // A bare "attachment" parses but has no filename, and the lookup then yields "".
      EXPECT_EQ((*params)["filename"], *c.filename);
    }
  }
}

// Only the last element of the header's name counts, so "../../etc/cron.d/x.sh" gives "x.sh". An
// empty name falls back to the URL's "get.php". Names such as "/" and "." give the digest of the
// URL even when the original name is to be kept, and "archive.tar.gz" contributes just ".gz" to a
// digest name.
TEST(DownloaderDetail, FileNamesFromResponses) {
  const std::string url = "http://h/dl/get.php?id=1";
  const struct {
    const char* disposition;
    bool keep;
    std::string want;
  } cases[] = {
      {"", true, "get.php"},
      {"", false, MD5Of(url) + ".php"},
      {"attachment; filename=\"../../etc/cron.d/x.sh\"", true, "x.sh"},
      {"attachment; filename=\"/\"", true, MD5Of(url) + ""},
      {"attachment; filename=\".\"", true, MD5Of(url) + "."},
      {"attachment; filename=\"\"", true, "get.php"},
      {"attachment; filename=\"archive.tar.gz\"", false, MD5Of(url) + ".gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileNameFor(url, c.disposition, c.keep), c.want) << c.disposition;
  }
  // A trailing slash is ignored here, unlike in PackageFileName, which uses the digest for the
  // same kind of address.
  EXPECT_EQ(FileNameFor("http://h/dir/", "", true), "dir");
}

// Staged writing: the body never appears under the stored name before it
// validated; a mismatch, a failing transfer or a full disk leave the stored
// file of an earlier download untouched and no staging file behind; a good
// download replaces the stored file in one rename (a reader holding the old
// file keeps reading it).
TEST_F(Downloader, StagedDownloadsPublishOnlyValidatedFiles) {
  const std::string good = std::string(300000, 'g');
  server_.Handle("/good.bin", [&](const TRequest&) { return TResponse::Text(200, good); });
  server_.Handle("/other.bin", [&](const TRequest&) { return TResponse::Text(200, std::string(300000, 'o')); });
  server_.Handle("/cut.bin", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, good);
    // Announces 300010 bytes, sends 300000 and closes, leaving the body ten bytes short.
    r.contentLength = static_cast<int64_t>(good.size()) + 10;  // the peer closes early
    r.closeConnection = true;
    return r;
  });
  server_.Handle("/chunked.bin", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, good);
    // Chunked transfer carries no total length, so limits can act on the received bytes alone.
    r.chunked = true;
    return r;
  });
  const fs::path store = dir_ / "store";
  const fs::path staging = dir_ / ".staging";
  fs::create_directories(store);
  std::ofstream(store / "pkg.bin") << "verified earlier";
  std::ifstream reader(store / "pkg.bin");  // a reader of the stored file

  // The expected digest is that of good, whatever the path, which is what makes /other.bin a
  // mismatch. The fixed name aims every download at the file stored earlier.
  auto fetch = [&](const std::string& path, std::shared_ptr<SpaceLedger> space = nullptr, int64_t floor = 0) {
    Config c = Request(server_.URL(path), ChecksumType::kMD5, MD5Of(good));
    c.FileName = "pkg.bin";
    c.Space = std::move(space);
    c.MinFreeBytes = floor;
    return Make()->Download(c);
  };
  // The ledger is told a fixed amount of free space, so the results do not depend on the real
  // disk.
  auto freeSpace = [](uint64_t bytes) {
    return std::make_shared<SpaceLedger>([bytes](const std::string&) -> gw::Result<uint64_t> { return bytes; });
  };
  const struct {
    std::string name, path;
    std::shared_ptr<SpaceLedger> space;
    // With 400000 bytes free and a floor of 200000 there is room for 200000, too little for the
    // body of 300000.
    int64_t floor;
    std::string code;
  } failures[] = {
      {"checksum mismatch", "/other.bin", nullptr, 0, std::string(kChecksumValidationFailed)},
      {"cut short", "/cut.bin", nullptr, 0, std::string(kHandleResponseFailed)},
      {"announced length above the floor", "/good.bin", freeSpace(400000), 200000, std::string(kHandleResponseFailed)},
      {"promised to others", "/good.bin",
       [&] {
         auto l = freeSpace(1000000);
         // Stands for another transfer: 1000000 free less 800000 promised leaves 200000, again
         // short of 300000, this time with a floor of 0.
         l->Promise(800000);
         return l;
       }(),
       0, std::string(kHandleResponseFailed)},
  };
  for (const auto& f : failures) {
    Response r = fetch(f.path, f.space, f.floor);
    EXPECT_EQ(r.ErrorCode, f.code) << f.name << ": " << r.Error.Text();
    EXPECT_EQ(ReadFile(store / "pkg.bin"), "verified earlier") << f.name;
    EXPECT_TRUE(fs::is_empty(staging)) << f.name;
  }

  // Unknown length: the floor is checked as the bytes arrive. The floor is
  // a fault of our disk, told by identity.
  Response tight = fetch("/chunked.bin", freeSpace(100000), 200000);
  EXPECT_NE(tight.Error.Text().find("not enough free space"), std::string::npos) << tight.Error.Text();
  EXPECT_TRUE(tight.Error.Is(ErrNoSpace()));
  EXPECT_TRUE(tight.Error.Is(ErrLocalStorage()));
  EXPECT_TRUE(fs::is_empty(staging));

  // The size limit holds on the GET's announced length and on the bytes
  // received, whatever a probe said; neither is a fault of our disk.
  for (const char* path : {"/good.bin", "/chunked.bin"}) {
    Config c = Request(server_.URL(path), ChecksumType::kMD5, MD5Of(good));
    c.FileName = "pkg.bin";
    // Far below the 300000 bytes of either body. /good.bin announces its length and /chunked.bin
    // does not, so both ways of reaching the limit are taken; no ledger is set that could fail the
    // download first.
    c.MaxBytes = 1000;
    Response r = Make()->Download(c);
    EXPECT_TRUE(r.Error.Is(ErrTooLarge())) << path << ": " << r.Error.Text();
    EXPECT_FALSE(r.Error.Is(ErrLocalStorage())) << path;
    EXPECT_EQ(ReadFile(store / "pkg.bin"), "verified earlier") << path;
    EXPECT_TRUE(fs::is_empty(staging)) << path;
  }

  // Ample room: 10000000 free less the 300000 of the body stays well above the floor of 200000.
  auto ledger = freeSpace(10000000);
  Response ok = fetch("/good.bin", ledger, 200000);
  ASSERT_TRUE(ok.Error.ok()) << ok.Error.Text();
  EXPECT_EQ(ok.Destination, (store / "pkg.bin").string());
  EXPECT_EQ(ReadFile(store / "pkg.bin"), good);
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(ledger->Promised(), 0);  // what the transfer promised is given back
  std::string old;
  std::getline(reader, old);
  EXPECT_EQ(old, "verified earlier");
}

// A transfer reserves a bounded look-ahead, not its announced length: one
// that announces nearly all the room above the floor and then stalls leaves
// the room to another download, and gives its share back when it ends.
TEST_F(Downloader, AStalledTransferReservesOnlyItsLookAhead) {
  constexpr int64_t kMiB = 1 << 20;
  // Leaves 48 MiB of room above the floor for both transfers together.
  constexpr int64_t kFree = 64 * kMiB, kFloor = 16 * kMiB;
  HttpTestServer liarServer;
  liarServer.Handle("/liar.bin", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(4096, 'l'));
    // Announces all of the 48 MiB but 100 KiB. If the whole length were reserved, those 102400
    // bytes would be too few for the 300000 of good.bin.
    r.contentLength = kFree - kFloor - 100 * 1024;
    // After 1024 bytes the transfer hangs with its reservation still held.
    r.stallAfter = 1024;
    return r;
  });
  const std::string good(300000, 'g');
  server_.Handle("/good.bin", [&](const TRequest&) { return TResponse::Text(200, good); });
  // Free space is a constant, so what the second download finds depends on the promises in this
  // shared ledger and not on bytes written.
  auto ledger = std::make_shared<SpaceLedger>([](const std::string&) -> gw::Result<uint64_t> { return kFree; });
  auto fetch = [&](const std::string& url, const std::string& name, const std::string& sum) {
    Config c = Request(url, ChecksumType::kMD5, sum);
    c.FileName = name;
    c.Space = ledger;
    c.MinFreeBytes = kFloor;
    return Make()->Download(c);
  };
  fs::create_directories(dir_ / "store");
  // Written by the thread and read after join(), so it needs no lock.
  Response liar;
  // The digest is of no consequence, because the body does not complete and validation is not
  // reached.
  std::thread t([&] { liar = fetch(liarServer.URL("/liar.bin"), "liar.bin", MD5Of("never")); });
  // One deadline for both loops below, so a transfer that does not start ends in a failed
  // expectation and not in a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (liarServer.RequestsFor("/liar.bin").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The server sees the request before the downloader has handled the response head and made its
  // promise, so the promise is waited for separately.
  while (ledger->Promised() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has to be checked while the liar is still waiting: once the fixture's stall limit of 5 s ends
  // its transfer, the promise is given back.
  EXPECT_EQ(ledger->Promised(), kLookAhead);

  Response ok = fetch(server_.URL("/good.bin"), "good.bin", MD5Of(good));
  EXPECT_TRUE(ok.Error.ok()) << ok.Error.Text();
  EXPECT_EQ(ReadFile(dir_ / "store" / "good.bin"), good);

  // Stopping the server ends the stalled connection, so the thread can finish and be joined.
  liarServer.Stop();
  t.join();
  EXPECT_FALSE(liar.Error.ok());
  EXPECT_EQ(ledger->Promised(), 0);
}

// A failing file call fails the download with "HandleResponseFailed" and
// leaves no staging file: before the rename the stored file of an earlier
// download stays as it was; a rename whose folder cannot be synced is undone.
TEST_F(Downloader, FileFaultsFailTheDownloadAndLeaveNoStagingFile) {
  using Call = gw::testing::FakeEnv::Call;
  const fs::path store = dir_ / "store";
  const struct {
    Call call;
    // False for kSyncDir alone: by then the rename has replaced the earlier file, and undoing it
    // removes the new one without bringing the earlier one back.
    bool earlierFileStays;
  } cases[] = {
      {Call::kCreateDirs, true}, {Call::kNewWritableFile, true}, {Call::kAppend, true}, {Call::kSync, true},
      {Call::kClose, true},      {Call::kRenameFile, true},      {Call::kSyncDir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    fs::create_directories(store);
    // Written anew for each case, so none depends on what the one before it left in the store.
    std::ofstream(store / "pkg.bin", std::ios::trunc) << "verified earlier";
    // A new environment per case keeps the injected faults from adding up.
    auto env = std::make_shared<gw::testing::FakeEnv>();
    env->SetFault(c.call, true);
    Config conf = Request(server_.URL("/pkg.bin"), ChecksumType::kMD5, MD5Of(kBody));
    conf.FileName = "pkg.bin";
    Response res = Make(env)->Download(conf);
    // Publishing happens in validate, yet a failed rename or folder sync carries the same code as
    // a fault during the transfer.
    EXPECT_EQ(res.ErrorCode, kHandleResponseFailed);
    // The text is compared whole, so none of these paths may add words of its own to the
    // environment's error.
    EXPECT_EQ(res.Error.Text(), "injected fault");
    EXPECT_TRUE(res.Error.Is(ErrLocalStorage()));
    if (c.earlierFileStays) {
      EXPECT_EQ(ReadFile(store / "pkg.bin"), "verified earlier");
    } else {
      EXPECT_FALSE(fs::exists(store / "pkg.bin"));
    }
    // A kCreateDirs fault strikes before the staging folder exists, so a missing folder is as good
    // as an empty one.
    EXPECT_TRUE(!fs::exists(dir_ / ".staging") || fs::is_empty(dir_ / ".staging"));
  }
}

// One name per package address: the last path element without query and
// fragment, as written; the URL digest where there is none to use.
TEST(DownloaderDetail, PackageFileNames) {
  // Taken over the whole URL, trailing slash included, because the path has no last element to
  // use.
  const std::string digest = MD5Of("http://h/dir/");
  const struct {
    // A slash inside the query does not split the path, and "%2F" stays undecoded and so does not
    // either. The control character is joined to "c" by concatenation, because "\x01c" in one
    // literal would be read as a single hexadecimal escape.
    std::string url, want;
  } cases[] = {
      {"http://h/a/tool.msi", "tool.msi"},
      {"http://h/a/tool.msi?x=1/2#f", "tool.msi"},
      {"http://h/a/tool.msi#frag?x", "tool.msi"},
      {"http://h/a/with space.msi", "with space.msi"},
      {"http://h/a/pct%20name.msi", "pct%20name.msi"},
      {"http://h/a/enc%2F..%2Fx", "enc%2F..%2Fx"},
      {"http://h/dir/", digest},
      {"http://h", MD5Of("http://h")},
      {"http://h/a/..", MD5Of("http://h/a/..")},
      {"http://h/a/.", MD5Of("http://h/a/.")},
      {"http://h/a/" + std::string(300, 'n'), MD5Of("http://h/a/" + std::string(300, 'n'))},
      {std::string("http://h/a/b") + '\x01' + "c", MD5Of(std::string("http://h/a/b") + '\x01' + "c")},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageFileName(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace gw::downloader
