/*
 * Runs the outbound client against in-process loopback servers and checks what a caller sees:
 * streamed bodies, redirect decisions, error texts, stall limits, cancellation, outgoing headers
 * and the upstream policy. A typical test registers handlers on an HttpTestServer, builds a client
 * with Basic from the Fast config, sends through Do, then reads the body and asks the server what
 * it received. The two tests of ProgressMeter and TransferRules open no connection and pass in
 * made-up time points instead. Tests with real delays choose their numbers so that the expected
 * cause and a competing one end at clearly different times.
 */
#include "http_client/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <stdlib.h>

#include <string>

#include "http_client/progress.h"
#include "testing/http_test_server.h"

namespace gw::http_client {
namespace {

using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;
using TRequest = gw::testing::Request;

// Every test here speaks to loopback servers directly.
class HttpClient : public ::testing::Test {
 protected:
  // The clients are built with ignoreProxy false, and a config without a configured proxy still
  // follows the one the environment names. A variable left over from the machine running the tests
  // would therefore divert loopback requests. It would also skip the address check in Exchange,
  // which is installed only for direct connections. The variables are removed for the whole
  // process and not put back.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
};

// Limits short enough that a hang ends a test within seconds. Tests that need a stall copy this
// config and lower StallTimeoutSecond to 1.
ClientConfig Fast() {
  ClientConfig c;
  c.DialTimeoutSecond = 5;
  c.StallTimeoutSecond = 5;
  return c;
}

// Reads until Read returns 0. A failed read is recorded as a test failure and the bytes so far are
// returned, so the caller's comparison still runs; EXPECT is used because ASSERT cannot return
// from a function with a result. Read copies at most the 7000 bytes asked for, so the
// 3,145,745-byte body takes at least 450 calls and crosses many piece boundaries.
std::string ReadAll(Body& b) {
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = b.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(HttpClient, StreamsBodyThroughReadAndWriteTo) {
  HttpTestServer server;
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // past the pause threshold
  server.Handle("/big", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, big);
    // The odd capitals matter: OnHeader files each name under its canonical form, and the lookup
    // of X-Custom-Name below relies on that.
    r.headers.emplace_back("x-custom-NAME", "v");
    return r;
  });
  server.Handle("/chunked", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, big);
    // A chunked answer announces no length, which is why this path expects a ContentLength of -1
    // while /big expects the exact size.
    r.chunked = true;
    return r;
  });
  auto client = Basic(Fast(), false);
  for (const char* path : {"/big", "/chunked"}) {
    SCOPED_TRACE(path);
    auto resp = client->Do(*NewRequest("GET", server.URL(path)));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Status, "200 OK");
    EXPECT_EQ(resp->Request.URL, server.URL(path));
    EXPECT_EQ(resp->ContentLength, std::string(path) == "/big" ? static_cast<int64_t>(big.size()) : -1);
    EXPECT_EQ(ReadAll(*resp->Body), big);
  }
  auto resp = client->Do(*NewRequest("GET", server.URL("/big")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->GetHeader("X-Custom-Name"), "v");
  std::size_t got = 0;
  // With a sink set, OnWrite passes pieces straight on instead of buffering them. The returned
  // total adds what was already pending when WriteTo began, so it has to equal what the sink
  // counted.
  auto n = resp->Body->WriteTo([&](std::string_view d) {
    got += d.size();
    return gw::Error();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(static_cast<std::size_t>(*n), big.size());
  EXPECT_EQ(got, big.size());
  // Finishes the exchange and gives its slot back to the transport. The destructor of the body
  // calls Finish again, which returns at once.
  resp->Body->Close();
  // Three exchanges in a row on one host went over one kept-alive connection.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// Server a counts down a chain of any length, so the number in the first URL is the number of
// redirects. Server b differs from a only by its port, which is enough to make it another origin.
TEST_F(HttpClient, RedirectPolicyIsPerRequestAndCredentialsStayWithTheirOrigin) {
  HttpTestServer a, b;
  // /hop/N redirects to /hop/N-1 on the same server; /hop/0 answers.
  a.HandleAll([&](const TRequest& r) {
    if (r.path == "/to-b") return TResponse::Redirect(302, b.URL("/back"));
    // Skips the five characters of "/hop/", so "/hop/10" gives 10. Any other path without a number
    // there would make stoi throw.
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return TResponse::Text(200, "end");
    // Odd steps answer 301 and even ones 307, so one chain mixes both codes. The Location is a
    // bare path, which the client must resolve against the URL of the current hop.
    return TResponse::Redirect(n % 2 ? 301 : 307, "/hop/" + std::to_string(n - 1));
  });
  b.Handle("/back", [&](const TRequest&) { return TResponse::Redirect(302, a.URL("/hop/0")); });
  auto client = Basic(Fast(), false);

  // Default policy: nine redirects followed, the tenth refused.
  auto nine = client->Do(*NewRequest("GET", a.URL("/hop/9")));
  ASSERT_TRUE(nine) << nine.error().Text();
  EXPECT_EQ(nine->Request.URL, a.URL("/hop/0"));
  auto ten = client->Do(*NewRequest("GET", a.URL("/hop/10")));
  ASSERT_FALSE(ten);
  // Requests for /hop/10 down to /hop/1 are sent, ten in all; the redirect to /hop/0 is the tenth
  // and is refused. The error names the URL that was about to be requested, not the last one that
  // answered.
  EXPECT_EQ(ten.error().Text(), "Get \"" + a.URL("/hop/0") + "\": stopped after 10 redirects");

  // A request's own policy wins over the client's.
  const gw::Error refusal = gw::Error::New("client policy");
  client->SetCheckRedirect([&](Request&, const std::vector<Request>&) { return refusal; });
  auto own = *NewRequest("GET", a.URL("/hop/2"));
  std::vector<std::size_t> viaSizes;
  // Called before each hop with the requests already made: going to /hop/1 it sees one, going to
  // /hop/0 it sees two. The header it sets on `next` must reach the wire, so the last request for
  // /hop/0 carries "2".
  own.CheckRedirect = [&](Request& next, const std::vector<Request>& via) {
    viaSizes.push_back(via.size());
    next.SetHeader("X-Hop", std::to_string(via.size()));
    return gw::Error();
  };
  ASSERT_TRUE(client->Do(own));
  EXPECT_EQ(viaSizes, (std::vector<std::size_t>{1, 2}));
  // The earlier chain from /hop/9 also ended at /hop/0, so only the newest request recorded there
  // belongs to this exchange.
  EXPECT_EQ(a.RequestsFor("/hop/0").back().Header("X-Hop"), "2");
  auto stopped = client->Do(*NewRequest("GET", a.URL("/hop/1")));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "Get \"" + a.URL("/hop/0") + "\": client policy");
  EXPECT_TRUE(stopped.error().Is(refusal));  // the policy's own error stays behind the client's
  // Brings DefaultCheckRedirect back into force; otherwise the refusing policy would stop the
  // credential exchange below at its first redirect.
  client->SetCheckRedirect(nullptr);

  // Credentials are not carried to another origin (another port).
  auto cred = *NewRequest("GET", a.URL("/to-b"));
  // Given in lower case on purpose: the header must be recognised as a credential however the
  // caller spells it.
  cred.SetHeader("authorization", "Bearer secret");
  cred.SetHeader("Cookie", "c=1");
  cred.SetHeader("X-Plain", "kept");
  ASSERT_TRUE(client->Do(cred));
  auto atB = b.RequestsFor("/back");
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_FALSE(atB[0].HasHeader("Authorization"));
  EXPECT_FALSE(atB[0].HasHeader("Cookie"));
  EXPECT_EQ(atB[0].Header("X-Plain"), "kept");
}

// NewRequest accepts any scheme that parses, so the refusal has to come from Do. Two cases name
// the scheme in the request itself and two only in a Location header, which covers the first send
// as well as a redirect hop.
TEST_F(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  HttpTestServer server;
  server.Handle("/to-file", [](const TRequest&) { return TResponse::Redirect(302, "file:///etc/passwd"); });
  server.Handle("/to-ftp", [](const TRequest&) { return TResponse::Redirect(302, "ftp://127.0.0.1/x"); });
  auto client = Basic(Fast(), false);
  const struct {
    std::string url;
    std::string scheme;
  } cases[] = {
      {"file:///etc/passwd", "file"},
      {"gopher://127.0.0.1/x", "gopher"},
      {server.URL("/to-file"), "file"},
      {server.URL("/to-ftp"), "ftp"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest("GET", c.url);
    ASSERT_TRUE(req) << c.url;
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_NE(resp.error().Text().find("unsupported protocol scheme \"" + c.scheme + "\""), std::string::npos)
        << resp.error().Text();
  }
  // The bracket of the IPv6 host is never closed, so this URL fails to parse and no request is
  // made.
  EXPECT_FALSE(NewRequest("GET", "http://[::1"));
}

TEST_F(HttpClient, FailuresUseTheNetworkWording) {
  uint16_t deadPort;
  {
    // The server lives only for this block. Once it is destroyed nobody listens on its port, and
    // connecting there is refused.
    HttpTestServer gone;
    deadPort = gone.Port();
  }
  HttpTestServer server;
  server.Handle("/huge-head", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "x");
    // 40 values of 8000 bytes make 320,000 bytes, past the cap of 262,144, which is crossed at
    // about the 33rd header. OnHeader then returns 0 to abort, and Failure reports the cap ahead
    // of whatever code libcurl gives.
    for (int i = 0; i < 40; ++i) r.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(8000, 'h'));
    return r;
  });
  server.HandleRaw("/reset", [](const TRequest&, gw::testing::Connection& c) {
    // The head is complete but only 7 of the 100,000 promised bytes follow. Do therefore succeeds
    // and the reset shows when the body is read, which is why this case sets readBody.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    c.Reset();
  });
  server.Handle("/silent", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "late");
    // Far longer than the 1 s stall limit used with this path, so the client gives up before any
    // header arrives.
    r.headerDelay = std::chrono::seconds(10);
    return r;
  });
  gw::testing::TestProxy tunnelRefusing;
  // Matters for an https target only, since that is what makes the client ask the proxy for a
  // CONNECT tunnel. The proxy answers 502, so the target address in that case is never contacted.
  tunnelRefusing.FailWith(502);

  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  ClientConfig stall1 = Fast();
  stall1.StallTimeoutSecond = 1;
  ClientConfig viaDeadProxy = Fast();
  viaDeadProxy.ProxySetting = {.IP = "127.0.0.1", .Port = deadPort, .Protocol = "http"};
  ClientConfig viaUnresolvableProxy = Fast();
  viaUnresolvableProxy.ProxySetting = {.IP = "proxy.gateway-test.invalid", .Port = 3128, .Protocol = "http"};
  ClientConfig viaRefusingProxy = Fast();
  viaRefusingProxy.ProxySetting = {.IP = "127.0.0.1", .Port = tunnelRefusing.Port(), .Protocol = "http"};

  const struct {
    const char* name;
    ClientConfig config;
    std::string url;
    bool readBody;
    bool proxyAtFault;  // told apart by ErrProxyConnect, not by the text
    // Fragments that must all occur in the error text; parts that are not fixed, such as the port
    // after the address, are left out where convenient.
    std::vector<std::string> want;
  } cases[] = {
      {"refused", Fast(), dead + "/x", false, false,
       {"Get \"" + dead + "/x\": dial tcp 127.0.0.1:", ": connect: connection refused"}},
      {"unresolvable", Fast(), "http://nothing.gateway-test.invalid/x", false, false,
       {"dial tcp: lookup nothing.gateway-test.invalid: no such host"}},
      {"proxy refused", viaDeadProxy, server.URL("/x"), false, true,
       {"Get \"" + server.URL("/x") + "\": proxyconnect tcp: dial tcp 127.0.0.1:", "connection refused"}},
      {"proxy unresolvable", viaUnresolvableProxy, server.URL("/x"), false, true,
       {"proxyconnect tcp: dial tcp: lookup proxy.gateway-test.invalid:3128: no such host"}},
      {"tunnel refused", viaRefusingProxy, "https://127.0.0.1:9/x", false, true,
       {"proxyconnect tcp: CONNECT tunnel failed, response 502"}},
      {"proxyconnect in the URL is no proxy failure", Fast(), dead + "/proxyconnect", false, false,
       {"/proxyconnect\": dial tcp 127.0.0.1:"}},
      {"header cap", Fast(), server.URL("/huge-head"), false, false, {"response header block exceeds 262144 bytes"}},
      {"reset", Fast(), server.URL("/reset"), true, false, {"connection was forcibly closed"}},
      {"no answer", stall1, server.URL("/silent"), false, false, {"i/o timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Basic(c.config, false);
    auto resp = client->Do(*NewRequest("GET", c.url));
    gw::Error err;
    if (c.readBody) {
      ASSERT_TRUE(resp) << resp.error().Text();
      auto n = resp->Body->WriteTo([](std::string_view) { return gw::Error(); });
      ASSERT_FALSE(n);
      err = n.error();
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
    }
    const std::string text = err.Text();
    for (const auto& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << text;
    // Checked in both directions: the case with "proxyconnect" in its URL has the word in its text
    // and still must not match the sentinel.
    EXPECT_EQ(err.Is(ErrProxyConnect()), c.proxyAtFault) << text;
  }
}

// The cases fix the edge of the window: an arrival exactly 60 s old no longer counts. 1024 bytes
// at second 1 still cover second 60 but not second 61. With 512 bytes at seconds 10 and 50, second
// 69 sees 1024 and second 70 only 512, which is a stall.
TEST(ProgressMeter, StalledWhenFewerThanTheMinimumArriveInAnyWindow) {
  using namespace std::chrono_literals;
  using T = ProgressMeter::Clock::time_point;
  const T t0{};
  const struct {
    const char* name;
    std::vector<std::pair<int, int64_t>> arrivals;  // (seconds after the start, bytes)
    int at;                                         // seconds after the start
    bool stalled;
  } cases[] = {
      {"silence within the window", {}, 59, false},
      {"silence for the window", {}, 60, true},
      {"a byte every 59 s is a stall", {{59, 1}, {118, 1}}, 120, true},
      {"1 KiB at the start holds the window open", {{1, 1024}}, 60, false},
      {"1 KiB at the start, then nothing", {{1, 1024}}, 61, true},
      {"1 KiB in small pieces counts", {{10, 512}, {50, 512}}, 69, false},
      {"older pieces do not count once outside the window", {{10, 512}, {50, 512}}, 70, true},
      {"a large piece long ago does not cover a trickle now", {{0, 1 << 20}, {61, 100}, {90, 100}}, 120, true},
      {"steady 1 KiB per window", {{30, 1024}, {89, 1024}, {148, 1024}}, 148 + 59, false},
  };
  for (const auto& c : cases) {
    ProgressMeter m(60s, 1024);
    m.Start(t0);
    // Arrivals are fed in time order and the verdict is asked for once, at the end, so each case
    // describes a single moment.
    for (const auto& [sec, bytes] : c.arrivals) m.Add(bytes, t0 + std::chrono::seconds(sec));
    EXPECT_EQ(m.Stalled(t0 + std::chrono::seconds(c.at)), c.stalled) << c.name;
  }
}

// An arrival of 100 KiB every 10 s is exactly the rate: 30 of them make 3000 KiB in 300 s, which
// is not fewer and so passes. After the drop to 20 KiB, the window from 600 to 900 holds 600 KiB
// and is too slow, although each minute still has 120 KiB and satisfies the stall rule.
TEST(TransferRules, TheMeanRateOverAnyWindowEndsASlowTransferBesideTheStallRule) {
  using namespace std::chrono_literals;
  using T = TransferRules::Clock::time_point;
  const T t0{};
  // The stall rule: 1 KiB in any 60 s; the rate rule: 10 KiB/s over any 300 s
  // (3000 KiB). Arrivals: one every 10 s, `kib` KiB each up to `until`, then
  // `thenKib` KiB each.
  const struct {
    const char* name;
    int64_t kib;  // per arrival
    int until;    // last arrival, seconds after the start
    int at;       // seconds after the start
    bool broken;
    bool tooSlow;
    int64_t thenKib = 0;
  } cases[] = {
      {"fast enough for ever", 100, 3600, 3600, false, false},
      {"slow, within the first window", 50, 290, 290, false, false},
      {"slow over the first window", 50, 600, 300, true, true},
      {"exactly the rate", 100, 600, 300, false, false},
      {"fast, then slow for a window", 100, 600, 600 + 300, true, true, 20},
      {"a stall is told as a stall", 100, 100, 160, true, false},
  };
  for (const auto& c : cases) {
    TransferRules rules(60s, 1024, 10 * 1024, 300s);
    rules.Start(t0);
    for (int sec = 10; sec <= c.at; sec += 10) {
      // Up to `until` the first size applies, then `thenKib`. Its default of 0 means silence: in
      // the stall case nothing arrives after second 100, so at 160 the last 60 s are empty while
      // the first 300 s window is not yet full.
      const int64_t kib = sec <= c.until ? c.kib : c.thenKib;
      if (kib > 0) rules.Add(kib * 1024, t0 + std::chrono::seconds(sec));
    }
    const T now = t0 + std::chrono::seconds(c.at);
    // Pump ends a transfer when Left reaches zero and asks TooSlow only to choose the error text,
    // so a stall must be broken without being too slow.
    EXPECT_EQ(rules.Left(now) <= 0s, c.broken) << c.name;
    EXPECT_EQ(rules.TooSlow(now), c.tooSlow) << c.name;
  }
  // No rule on: nothing is ever broken.
  TransferRules none(0s, 1024, 0, 300s);
  EXPECT_FALSE(none.Any());
  none.Start(t0);
  EXPECT_GT(none.Left(t0 + 1000h), 0s);
}

TEST_F(HttpClient, ATrickleIsAStallButASlowSteadyTransferIsNot) {
  // Under the stall limit of 1 s: 100 bytes every 250 ms never makes 1 KiB in
  // a second; 2 KiB every 500 ms does, however long the whole body takes.
  HttpTestServer server;
  server.Handle("/trickle", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(20000, 't'));
    // 100 bytes four times a second are about 400 per second, under the required 1024. The full
    // body would take some 50 s, so the stall must end it first.
    r.pieceSize = 100;
    r.pieceDelay = std::chrono::milliseconds(250);
    return r;
  });
  server.Handle("/slow", [](const TRequest&) {
    TResponse r = TResponse::Text(200, std::string(8 * 2048, 's'));
    r.pieceSize = 2048;
    // Eight pieces half a second apart last about 4 s, several times the stall limit, yet each
    // second brings at least 2048 bytes.
    r.pieceDelay = std::chrono::milliseconds(500);
    return r;
  });
  ClientConfig stall1 = Fast();
  stall1.StallTimeoutSecond = 1;
  auto client = Basic(stall1, false);

  auto trickle = client->Do(*NewRequest("GET", server.URL("/trickle")));
  ASSERT_TRUE(trickle) << trickle.error().Text();
  auto got = trickle->Body->WriteTo([](std::string_view) { return gw::Error(); });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("i/o timeout (fewer than 1024 bytes received in 1s)"), std::string::npos)
      << got.error().Text();

  auto slow = client->Do(*NewRequest("GET", server.URL("/slow")));
  ASSERT_TRUE(slow) << slow.error().Text();
  int64_t bytes = 0;
  auto done = slow->Body->WriteTo([&](std::string_view d) {
    bytes += static_cast<int64_t>(d.size());
    return gw::Error();
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(bytes, 8 * 2048);
}

// The stop comes after 300 ms and Pump waits at most 1 s between looks at it, so the end is due by
// about 1.3 s. The bound of 2.5 s stays below the 3 s the servers hold on and the 5 s stall limit,
// so neither of those can pass for the stop.
TEST_F(HttpClient, AStopEndsAnExchangeThatReceivesNothing) {
  HttpTestServer server;
  server.HandleRaw("/trickle", [](const TRequest&, gw::testing::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  server.Handle("/silent", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "late");
    r.headerDelay = std::chrono::seconds(3);
    return r;
  });
  for (const char* path : {"/silent", "/trickle"}) {
    SCOPED_TRACE(path);
    auto [stop, cancel] = Context::WithCancel(Context::Background());
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto req = NewRequest("GET", server.URL(path));
    req->Stop = stop;
    // The client is a temporary that is gone after this statement. The body can still stream
    // because its Exchange shares ownership of the transport.
    auto resp = Basic(Fast(), false)->Do(*req);
    // For /silent the stop makes Do itself fail; for /trickle the head arrives first and the body
    // read fails. No ASSERT is used here, because returning before the join would destroy a
    // running thread and terminate the process.
    if (resp) {
      auto n = resp->Body->WriteTo([](std::string_view) { return gw::Error(); });
      EXPECT_FALSE(n);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST_F(HttpClient, HeadersAreSentAsDataOnly) {
  HttpTestServer server;
  auto client = Basic(Fast(), false);
  auto req = *NewRequest("GET", server.URL("/h"));
  req.SetHeader("X-Good", "fine");
  // A value with CR, LF or NUL makes Configure skip the whole header, not just the part after the
  // break, so neither X-Evil nor the line it would have started is sent.
  req.SetHeader("X-Evil", "a\r\nX-Injected: 1");
  // Skipped as well: the Host sent is taken from the URL.
  req.SetHeader("Host", "elsewhere.example");
  // A space is not allowed in a header name, so this entry is dropped and the request goes out
  // without it.
  req.SetHeader("Bad Name", "v");
  ASSERT_TRUE(client->Do(req));
  auto seen = server.RequestsFor("/h");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("X-Good"), "fine");
  EXPECT_FALSE(seen[0].HasHeader("X-Evil"));
  EXPECT_FALSE(seen[0].HasHeader("X-Injected"));
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  // Without a caller's choice the client asks for gzip itself.
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClient, UpstreamPolicyIsCheckedOnTheResolvedAddressOfEveryHop) {
  HttpTestServer denied;               // 127.0.0.1
  HttpTestServer allowed("127.0.0.2");
  denied.HandleAll([](const TRequest&) { return TResponse::Text(200, "secret"); });
  allowed.Handle("/ok", [](const TRequest&) { return TResponse::Text(200, "ok"); });
  // The name gives no hint of the denied address; only the check made just before a socket is
  // opened can see it.
  const std::string viaName = "http://localhost:" + std::to_string(denied.Port()) + "/x";
  allowed.Handle("/hop", [&](const TRequest&) { return TResponse::Redirect(302, viaName); });
  auto policy = net::UpstreamPolicy::Make({"127.0.0.1/32", "::1/128"}, {});
  ASSERT_TRUE(policy.has_value());
  auto client = Basic(Fast(), false);

  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {viaName, true},                 // a name that resolves to a denied address
      {allowed.URL("/hop"), true},     // an allowed host redirecting there
      {allowed.URL("/ok"), false},
  };
  for (const auto& c : cases) {
    auto req = NewRequest("GET", c.url);
    ASSERT_TRUE(req.has_value());
    req->Policy = *policy;
    auto resp = client->Do(*req);
    if (c.refused) {
      ASSERT_FALSE(resp.has_value()) << c.url;
      EXPECT_TRUE(resp.error().Is(net::ErrUpstreamRefused())) << resp.error().Text();
      EXPECT_NE(resp.error().Text().find("deniedUpstreamNetworks"), std::string::npos) << resp.error().Text();
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(ReadAll(*resp->Body), "ok");
    }
  }
  // The refusal comes before a socket is created, so the denied server must not have seen even a
  // connection. This has to be checked before the request without a policy below, which does
  // connect.
  EXPECT_EQ(denied.ConnectionCount(), 0);

  // Without a policy the same request goes through: the refusal is the policy's.
  auto open = client->Do(*NewRequest("GET", viaName));
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  EXPECT_EQ(ReadAll(*open->Body), "secret");
}

}  // namespace
}  // namespace gw::http_client
