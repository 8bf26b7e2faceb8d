// The service frame against a real server on loopback: health and catch-all
// replies, router redirects, rate limiting, the strict request parser,
// keep-alive, time limits, start failure, graceful shutdown, and the owners of
// the server's threads (the server itself, and the generations of the service).
#include <regex>

#include "testing/endpoint_fixture.h"

namespace gw::endpoint_http::testing {
namespace {

using namespace std::chrono_literals;

class FrameTest : public ServerFixture {
 protected:
  // An open connection from `from` that has been served (so the engine
  // surely holds it); null when it was not.
  std::unique_ptr<Client> Served(const char* from) {
    auto c = std::make_unique<Client>(port, from);
    c->Send(RequestText("GET", "/health"));
    auto r = c->Read(false, 3s);
    return r && r->status == 200 ? std::move(c) : nullptr;
  }
  // True when a connection from `from` is closed without a reply, before
  // anything is read.
  bool Refused(const char* from) {
    Client c(port, from);
    c.Send(RequestText("GET", "/health"));
    return !c.Read(false, 3s) && c.eof();
  }
};

TEST_F(FrameTest, HealthCarriesCorsRateLimitHeadersAndUptime) {
  cfg.MaxConcurrentRequests = 10;
  Start();
  auto r = Fetch(port, "GET", "/health", {{"X-Forwarded-For", "10.1.2.3"}, {"endpointID", "ep-7"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // The limit is printed with two decimals, so 10 becomes 10.00.
  EXPECT_EQ(r->Header("X-Rate-Limit-Limit"), "10.00");
  EXPECT_EQ(r->Header("X-Rate-Limit-Duration"), "1");
  EXPECT_EQ(r->Header("X-Rate-Limit-Request-Forwarded-For"), "10.1.2.3");
  auto remote = r->Header("X-Rate-Limit-Request-Remote-Addr");
  ASSERT_TRUE(remote);
  EXPECT_TRUE(std::regex_match(*remote, std::regex(R"(127\.0\.0\.1:\d+)"))) << *remote;
  EXPECT_TRUE(std::regex_match(
      r->body, std::regex(R"re(\{"code":200,"message":"gateway server uptime: [0-9.]+(ns|µs|ms|s)"\}\n)re")))
      << r->body;

  // The request line is logged under the endpoint's ID once the reply is out.
  for (int i = 0; i < 100 && logs->Count("method: GET url: /health address: 127.0.0.1:") == 0; ++i) {
    // The client can hold the reply before the log line exists, so the test polls, for about a
    // second at most (100 pauses of 10 ms).
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs->Count("ep-7"), 1);
  EXPECT_EQ(logs->Count("method: GET url: /health address: 127.0.0.1:"), 1);

  // Puts the start time back to its "not started" value while the engine goes on serving, which is
  // how the 503 branch of health can be reached over a connection.
  server->Uptime = 0;
  r = Fetch(port, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"code\":503,\"message\":\"Service is not working\"}\n");
}

TEST_F(FrameTest, CatchAllAndRouterRedirects) {
  Start();
  auto r = Fetch(port, "GET", "/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 501);
  // The status member appears here but not in the health replies, which pass an empty status.
  EXPECT_EQ(r->body, "{\"status\":\"DoesNotExists\",\"code\":501,\"message\":\"invalid url!\"}\n");

  // The first two targets lack the trailing slash of their route, and the query must survive the
  // redirect. The others are paths that change when cleaned: /file/%2e%2e/etc/hosts decodes to
  // /file/../etc/hosts, which cleans to /etc/hosts and so leaves the file route.
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/download", "/download/"},
      {"/file?x=1", "/file/?x=1"},
      {"/health/../health", "/health"},
      {"/download//", "/download/"},
      {"/file/%2e%2e/etc/hosts", "/etc/hosts"},  // decoded before cleaning
  };
  for (const auto& c : cases) {
    r = Fetch(port, "GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
    // The cross-origin header is present on redirects too, because the middleware wraps the router
    // and not just the handlers.
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  // None of the redirects may reach the package lookup, not even the one for /download.
  EXPECT_TRUE(dm->Lookups().empty());
}

TEST_F(FrameTest, RateLimitPerClientAddressAndPath) {
  // With a limit of 2, the third request in a row is the first to be refused.
  cfg.MaxConcurrentRequests = 2;
  Start();
  int statuses[3];
  for (int& s : statuses) {
    auto r = Fetch(port, "GET", "/health");
    ASSERT_TRUE(r);
    s = r->status;
    // The details of the refusal are checked inside the loop because the reply is gone afterwards;
    // the assertions on statuses below make sure that this branch ran.
    if (s == 429) {
      EXPECT_EQ(r->body, "You have reached maximum request limit.");
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Rate-Limit-Limit"), "2.00");
      EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
    }
  }
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(statuses[2], 429);

  // A route has one bucket per client whatever the path below it: /download/1,
  // /download/2, ... do not each get a fresh one.
  int downloadStatuses[3];
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(port, "GET", "/download/" + std::to_string(i));
    ASSERT_TRUE(r);
    downloadStatuses[i] = r->status;
  }
  EXPECT_EQ(downloadStatuses[0], 412);  // its own bucket beside /health's: reaches the handler
  EXPECT_EQ(downloadStatuses[1], 412);
  EXPECT_EQ(downloadStatuses[2], 429);
  auto elsewhere = Fetch(port, "GET", "/health", {}, "127.0.0.2");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200);
  // Five requests against a limit of 2 would show a limiter on this route; each gets its 404, and
  // the missing header confirms that no limiter ran.
  for (int i = 0; i < 5; ++i) {
    auto f = Fetch(port, "GET", "/file/missing");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 404);
    EXPECT_FALSE(f->Header("X-Rate-Limit-Limit"));
  }
}

TEST_F(FrameTest, DoorPolicyRefusesOtherClientsAndHostNames) {
  cfg.ClientNetworks = {*net::Cidr::Parse("127.0.0.2/32"), *net::Cidr::Parse("::1/128")};
  cfg.AllowedHostNames = {"gw.lan", "127.0.0.2"};
  Start();
  auto outside = Fetch(port, "GET", "/health", {}, "127.0.0.1");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  // The reply names the setting that refused the client, so an operator can find what to change.
  EXPECT_NE(outside->body.find("allowedClientNetworks"), std::string::npos);
  EXPECT_TRUE(dm->Lookups().empty());

  // All of these come from the admitted address, so only the host name decides. Letter case and a
  // port are ignored in the comparison, while an unlisted name and an empty one both give 421.
  const struct {
    std::string host;
    int status;
  } cases[] = {{"gw.lan", 200}, {"GW.LAN:" + std::to_string(port), 200}, {"127.0.0.2", 200},
               {"rebound.example", 421}, {"", 421}};
  for (const auto& c : cases) {
    Client client(port, "127.0.0.2");
    ASSERT_TRUE(client.connected());
    // Written by hand so that the Host line carries exactly the text of the case, including none
    // at all.
    client.Send("GET /health HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
}

TEST_F(FrameTest, StrictParserRefusesAmbiguousRequests) {
  Start();
  // 65 * 1024 is 66560 bytes, 1024 over the 64 KiB limit for the header block before any other
  // header is counted.
  const std::string big(65 * 1024, 'a');
  // Each case is a request that two parsers could read differently or that breaks a size limit.
  // Repeated Content-Length values are refused even when they agree, and so is any
  // Transfer-Encoding other than plain chunked.
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"TE and CL", "GET /download/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"CL twice", "GET /download/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n"},
      {"CL list", "GET /download/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 0\r\n\r\n"},
      {"obs-fold", "GET /download/ HTTP/1.1\r\nHost: x\r\nurl: a\r\n b\r\n\r\n"},
      {"bare CR", "GET /download/ HTTP/1.1\r\nHost: x\r\nurl: a\rb\r\n\r\n"},
      {"bare LF", "GET /download/ HTTP/1.1\nHost: x\r\n\r\n"},
      {"NUL", std::string("GET /download/ HTTP/1.1\r\nHost: x\r\nurl: a\0b\r\n\r\n", 45)},
      {"space before colon", "GET /download/ HTTP/1.1\r\nHost: x\r\nurl : a\r\n\r\n"},
      {"header block over 64 KiB", "GET /download/ HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"bad request line", "GET\r\n\r\n"},
      {"request line over 8 KiB", "GET /download/" + std::string(8200, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"TE other than chunked", "GET /download/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"TE list", "GET /download/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.Send(c.raw);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    // After a refusal the parser cannot tell where the next request would begin, so the connection
    // must end and not be reused.
    EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  EXPECT_TRUE(dm->Lookups().empty());
  // The refusals happen before the request chain: no handler has logged a request and no package
  // was looked up.
  EXPECT_EQ(logs->Count("received request"), 0);
}

TEST_F(FrameTest, KeepAlivePipeliningHeadAndBodies) {
  Start();
  Client c(port);
  ASSERT_TRUE(c.connected());
  // Two pipelined requests, the first with a chunked body that is dropped.
  c.Send("POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
         RequestText("HEAD", "/health"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 501);
  // The client has to be told that this answers a HEAD: the reply announces a length but no body
  // follows, and waiting for one would stall the test.
  auto second = c.Read(/*head=*/true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->Header("Content-Length"), "0");  // the length a GET would have
  // Still open for a third.
  c.Send(RequestText("GET", "/health"));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  // In HTTP/1.1 staying open is the default, so no Connection header is expected.
  EXPECT_FALSE(third->Header("Connection"));

  // HTTP/1.0 without keep-alive is closed after its reply.
  Client old(port);
  // This request has no Host line, which HTTP/1.0 permits.
  old.Send("GET /health HTTP/1.0\r\n\r\n");
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(old.WaitClosed());
}

TEST_F(FrameTest, ReadAndIdleLimitsCloseConnections) {
  // Two different limits: the read limit covers a request that has not fully arrived, the idle
  // limit the gap after a reply.
  options.engine.readTimeout = 300ms;
  options.engine.idleTimeout = 600ms;
  Start();
  // The cases cover a first request and a later one, each with nothing sent and with a part sent,
  // so a client cannot hold a connection by stopping at any of these points.
  const struct {
    const char* name;
    bool sendRequestFirst;
    std::string partial;
  } cases[] = {
      {"nothing sent", false, ""},
      {"half a request", false, "GET /health HTTP/1.1\r\nHo"},
      {"idle after a reply", true, ""},
      {"half a second request", true, "GET /he"},
  };
  for (const auto& c : cases) {
    Client client(port);
    auto start = std::chrono::steady_clock::now();
    if (c.sendRequestFirst) {
      client.Send(RequestText("GET", "/health"));
      ASSERT_TRUE(client.Read()) << c.name;
    }
    client.Send(c.partial);
    // Waits longer than the 3 s allowed below, so a late close is reported as too slow and not
    // only as missing.
    EXPECT_TRUE(client.WaitClosed(5s)) << c.name;
    auto took = std::chrono::steady_clock::now() - start;
    // 250 ms lies a little under the shorter limit of 300 ms, which leaves room for timer error
    // but still catches a connection closed at once.
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
}

TEST_F(FrameTest, ConnectionsOverTheCapsAreClosedAtOnce) {
  options.engine.maxConnectionsPerClient = 3;
  options.engine.maxConnections = 4;
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Served("127.0.0.2"));
    ASSERT_TRUE(open.back()) << i;
  }
  EXPECT_TRUE(Refused("127.0.0.2")) << "over the per-client cap";
  open.push_back(Served("127.0.0.3"));
  ASSERT_TRUE(open.back()) << "another client is not held to the first one's cap";
  EXPECT_TRUE(Refused("127.0.0.4")) << "over the global cap";

  // Room again once a connection ends.
  open.erase(open.begin());
  std::unique_ptr<Client> again;
  for (int i = 0; i < 50 && !again; ++i) {
    again = Served("127.0.0.2");
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// Behind a trusted proxy every endpoint has the proxy's address: its
// connections are held only to the global cap, everyone else still to both.
TEST_F(FrameTest, ATrustedProxyIsHeldOnlyToTheGlobalCap) {
  cfg.TrustedProxies = {"127.0.0.5"};
  options.engine.maxConnectionsPerClient = 2;
  options.engine.maxConnections = 7;
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(Served("127.0.0.5"));
    ASSERT_TRUE(open.back()) << "proxy connection " << i << " is not held to the per-client cap";
  }
  for (int i = 0; i < 2; ++i) {
    open.push_back(Served("127.0.0.2"));
    ASSERT_TRUE(open.back()) << i;
  }
  EXPECT_TRUE(Refused("127.0.0.2")) << "over the per-client cap, though room is left in all";
  open.push_back(Served("127.0.0.5"));
  ASSERT_TRUE(open.back()) << "the seventh connection";
  EXPECT_TRUE(Refused("127.0.0.5")) << "the proxy is still held to the global cap";
}

TEST_F(FrameTest, LingerHasOneBudgetHoweverTheClientTrickles) {
  Start();
  Client client(port);
  client.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  // A byte every 100 ms would keep a linger that restarts on every byte open
  // for ever; the budget of a second ends it.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    // A failed send means that the server has already closed the connection, which ends the test
    // as well as a close seen by WaitClosed does.
    if (!client.Send("x")) break;
    closed = client.WaitClosed(100ms);
  }
  // The loop itself gives up after 5 s, so a connection that never closes fails this bound of 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(FrameTest, StartFailureIsLoggedAndReportedOnce) {
  // Hold a port, then ask the server to listen on it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  cfg.Port = ntohs(addr.sin_port);
  Build();
  auto [c, cancel] = Context::WithCancel(Context::Background());
  // Runs on the test's own thread, so it must return by itself: with a successful Listen it would
  // block in Serve.
  server->StartHTTPServer(c);  // returns: nothing to serve
  ::close(holder);

  EXPECT_EQ(logs->Count("HTTPServerFailed Starting HTTP Server failed with error: listen tcp 127.0.0.1:"), 1);
  auto reports = reporter->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].first.starts_with("Starting HTTP Server failed with error: listen tcp 127.0.0.1:"));
  EXPECT_EQ(reports[0].second, "GATEWAY-PLUGIN");
  // The first value is empty because sending the report succeeded; the second is the reporter's
  // reply.
  EXPECT_EQ(logs->Count("sent error to agentCore: , got response: &{200}"), 1);
  // The watcher is registered before Listen, so cancelling still logs the request after a failed
  // start, and shutting down an engine that never served must do no harm.
  cancel();
  EXPECT_EQ(logs->Count("shutdown request (/shutdown "), 1);
  EXPECT_TRUE(server->WaitStopped(1s));
}

// Tests with replies of many megabytes, large enough that a client which stops reading leaves the
// transfer unfinished.
class TransferTest : public ServerFixture {
 protected:
  // Reads one reply in pieces of `piece` bytes with `pause` between them;
  // returns the body bytes received before the body ended or the peer closed.
  static std::size_t ReadBody(Client& c, std::size_t piece, std::chrono::milliseconds pause) {
    std::string head;
    std::size_t body = 0;
    // SIZE_MAX marks that the header has not been read completely; the reply must carry a
    // Content-Length, which then replaces it.
    std::size_t want = SIZE_MAX;
    while (body < want) {
      std::string more = c.ReadSome(piece, 5s);
      if (more.empty()) break;
      if (want == SIZE_MAX) {
        head += more;
        std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t cl = head.find("Content-Length: ");
        // 16 is the length of the searched text with its space, and stoull stops at the CR behind
        // the digits.
        want = std::stoull(head.substr(cl + 16));
        // The piece that completes the header may already hold body bytes: with 200 bytes read and
        // the blank line found at 150, 200 - 150 - 4 = 46 belong to the body.
        body = head.size() - end - 4;
      } else {
        body += more.size();
      }
      std::this_thread::sleep_for(pause);
    }
    return body;
  }

  std::string MakeFile(std::size_t bytes) {
    std::string data(bytes, '\0');
    // A pattern that is not constant: byte 42 is 42, but byte 43 is 5633 >> 7 = 44. The cast keeps
    // the low 8 bits.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131) >> 7);
    return WriteFile("MD5/0123456789abcdef0123456789abcdef/big.bin", data);
  }
};

TEST_F(TransferTest, GracefulShutdownLetsARunningTransferFinish) {
  const std::size_t kSize = 24 << 20;
  std::string path = MakeFile(kSize);
  Start();
  Client c(port, nullptr, 64 * 1024);
  c.Send(RequestText("GET", "/file" + path));
  std::string got = c.ReadSome(1 << 16);
  // The first bytes prove that the transfer is under way before the shutdown begins.
  ASSERT_FALSE(got.empty());

  Cancel();
  runner.join();  // StartHTTPServer returns while the transfer goes on
  EXPECT_TRUE(returned);
  Client late(port);
  // Once StartHTTPServer has returned the port no longer listens, so a new client is turned away
  // while the old one is still being served.
  EXPECT_FALSE(late.connected());

  while (true) {
    std::string more = c.ReadSome(1 << 20, 5s);
    if (more.empty()) break;
    got += more;
    std::this_thread::sleep_for(1ms);
  }
  // got starts with the reply's header, so the body is counted from behind the blank line.
  std::size_t bodyStart = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.size() - bodyStart, kSize);
  EXPECT_TRUE(c.eof());  // closed after its reply, keep-alive being off
  EXPECT_TRUE(server->WaitStopped(10s));
  EXPECT_EQ(logs->Count("GracefullShutdownError"), 0);
}

TEST_F(TransferTest, ShutdownGivesUpOnAStalledTransferAfterTheGracePeriod) {
  const std::size_t kSize = 16 << 20;
  // Short enough for a test; the stalled reply cannot finish within it, so the shutdown has to run
  // into the limit.
  options.engine.shutdownGrace = 300ms;
  std::string path = MakeFile(kSize);
  Start();
  Client idle(port);  // an idle keep-alive connection is closed at once
  idle.Send(RequestText("GET", "/health"));
  ASSERT_TRUE(idle.Read());
  Client stalled(port, nullptr, 64 * 1024);
  stalled.Send(RequestText("GET", "/file" + path));
  ASSERT_FALSE(stalled.ReadSome(1024).empty());

  auto start = std::chrono::steady_clock::now();
  Cancel();
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_TRUE(server->WaitStopped(5s));
  // The wait must last about the whole grace period: ending sooner would mean that the transfer
  // was cut off without its chance to finish.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(logs->Count("GracefullShutdownError could not gracefully shutdown the server: context deadline exceeded\n"),
            1);
  EXPECT_EQ(logs->Count("shutdown request (/shutdown "), 1);
}

TEST_F(TransferTest, DestroyingAServerWaitsForItsWindDownWithinTheGracePeriod) {
  const std::size_t kSize = 16 << 20;
  options.engine.shutdownGrace = 300ms;
  std::string path = MakeFile(kSize);
  Start();
  Client stalled(port, nullptr, 64 * 1024);
  stalled.Send(RequestText("GET", "/file" + path));
  ASSERT_FALSE(stalled.ReadSome(1024).empty());

  Cancel();
  // The join also ends the runner's use of the server, which has to happen before the reset below
  // can drop the last reference.
  runner.join();  // stopped accepting; the stalled reply is still on
  std::weak_ptr<HTTPServer> weak = server;
  auto start = std::chrono::steady_clock::now();
  server.reset();  // the last reference: shuts down, waits, joins
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(weak.expired());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // Both the cancelled context and the destructor ask for a shutdown, yet the expired grace period
  // is logged once.
  EXPECT_EQ(logs->Count("GracefullShutdownError"), 1);
  EXPECT_TRUE(stalled.WaitClosed(5s));
}

TEST_F(TransferTest, CloseAllEndsTransfersAtOnce) {
  // The process is stopping: no grace period for replies in progress.
  const std::size_t kSize = 16 << 20;
  // Far above the 5 s bounds below, so the test can pass only if CloseAll does not wait for the
  // grace period.
  options.engine.shutdownGrace = 60s;
  std::string path = MakeFile(kSize);
  Start();
  Client stalled(port, nullptr, 64 * 1024);
  stalled.Send(RequestText("GET", "/file" + path));
  ASSERT_FALSE(stalled.ReadSome(1024).empty());

  Cancel();
  runner.join();
  auto start = std::chrono::steady_clock::now();
  server->CloseAll();
  EXPECT_TRUE(server->WaitStopped(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(stalled.WaitClosed(5s));
}

TEST_F(TransferTest, WriteLimitDropsStalledClientButNotSlowSteadyOne) {
  const std::size_t kSize = 16 << 20;
  // The limit applies to a write that makes no progress, not to the whole reply; the two clients
  // below tell these apart.
  options.engine.writeTimeout = 500ms;
  std::string path = MakeFile(kSize);
  Start();

  // Stops reading after the first bytes.
  Client stalled(port, nullptr, 64 * 1024);
  stalled.Send(RequestText("GET", "/file" + path));
  ASSERT_FALSE(stalled.ReadSome(1024).empty());
  // Reads a little at a time, never pausing as long as the limit, for longer
  // than the limit in total.
  Client steady(port, nullptr, 64 * 1024);
  steady.Send(RequestText("GET", "/file" + path));
  auto start = std::chrono::steady_clock::now();
  // At 256 KiB a piece, 16 MiB take at least 64 reads, and 64 pauses of 8 ms add up to 512 ms,
  // already past the limit; smaller pieces make it longer.
  std::size_t steadyBody = ReadBody(steady, 256 * 1024, 8ms);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(steadyBody, kSize);

  // The stalled one was cut off: what it can still read ends short.
  std::this_thread::sleep_for(200ms);
  // Bytes that were on their way before the cut can still be read, so the count is not zero; what
  // matters is an end of stream before the full size.
  std::size_t stalledBytes = 0;
  while (true) {
    std::string more = stalled.ReadSome(1 << 20, 5s);
    if (more.empty()) break;
    stalledBytes += more.size();
  }
  EXPECT_TRUE(stalled.eof());
  EXPECT_LT(stalledBytes, kSize);
}

// The engine's own hand-offs, behind a bare handler: a suspended reply is
// completed from another thread, by its time-out, or not at all once its
// connection has been closed; a deferred part or a fill that throws ends only
// its own connection.
class HandOffTest : public ::testing::Test {
 protected:
  void Serve(Handler handler) {
    engine = Engine::Create(std::move(handler), NewCapturedLogger(logs), EngineOptions{.ioThreads = 1, .workerThreads = 1});
    ASSERT_TRUE(engine->Listen("127.0.0.1:0").ok());
    port = engine->Port();
    runner = std::thread([this] { engine->Serve(); });
  }
  void TearDown() override {
    if (engine) {
      engine->Shutdown();
      if (runner.joinable()) runner.join();
      EXPECT_TRUE(engine->WaitStopped(30s));
    }
  }
  std::shared_ptr<Completion> Pending() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return pending != nullptr; });
    return std::exchange(pending, nullptr);
  }

  std::shared_ptr<CaptureWriter> logs = std::make_shared<CaptureWriter>();
  std::shared_ptr<Engine> engine;
  std::thread runner;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Completion> pending;  // guarded by mu: the last suspended reply
  std::atomic<int> fills{0};
};

TEST_F(HandOffTest, SuspendedRepliesAreCompletedFromAnyThreadOnce) {
  Serve([this](ResponseWriter& w, Request& r) {
    if (r.target == "/defer-throws") {
      w.Defer([](ResponseWriter&) { throw std::runtime_error("deferred exploded"); });
      return;
    }
    if (r.target == "/plain") {
      w.Write("plain");
      return;
    }
    auto c = r.target == "/timeout" ? w.Suspend(10ms, [](ResponseWriter& rw) { rw.Write("timed out"); }) : w.Suspend();
    std::lock_guard<std::mutex> lock(mu);
    pending = c;
    cv.notify_all();
  });

  // Completed by another thread while the one I/O thread serves others.
  Client later(port);
  ASSERT_TRUE(later.Send(RequestText("GET", "/later")));
  auto c = Pending();
  ASSERT_TRUE(c);
  auto plain = Fetch(port, "GET", "/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  std::thread completer([&] {
    c->Complete([this](ResponseWriter& w) {
      ++fills;
      w.Write("done");
    });
    c->Complete([this](ResponseWriter& w) {  // too late: the first one counts
      ++fills;
      w.Write("twice");
    });
  });
  completer.join();
  auto done = later.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
  EXPECT_EQ(fills.load(), 1);

  // Nobody completes it: the time-out does.
  auto timedOut = Fetch(port, "GET", "/timeout");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->body, "timed out");
  (void)Pending();

  // A fill that throws ends its connection; the panic is logged.
  Client failing(port);
  ASSERT_TRUE(failing.Send(RequestText("GET", "/later")));
  Pending()->Complete([](ResponseWriter&) { throw std::runtime_error("fill exploded"); });
  EXPECT_TRUE(failing.WaitClosed());
  Client deferred(port);
  ASSERT_TRUE(deferred.Send(RequestText("GET", "/defer-throws")));
  EXPECT_TRUE(deferred.WaitClosed());
  EXPECT_EQ(logs->Count("HTTPHandlerPanic"), 2);

  // Closed while suspended (the process stops): the completion that comes
  // after the engine has stopped runs nothing.
  Client cut(port);
  ASSERT_TRUE(cut.Send(RequestText("GET", "/later")));
  auto orphan = Pending();
  ASSERT_TRUE(orphan);
  engine->CloseAll();
  EXPECT_TRUE(cut.WaitClosed());
  runner.join();
  EXPECT_TRUE(engine->WaitStopped(30s));
  orphan->Complete([this](ResponseWriter&) { ++fills; });
  EXPECT_EQ(fills.load(), 1);
}

}  // namespace
}  // namespace gw::endpoint_http::testing
