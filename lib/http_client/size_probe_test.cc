/*
 * Runs size probes against local test servers and checks the size or the start of the error they
 * return. The tests cover announced lengths and redirects, the upstream policy at each hop, the
 * environment's proxy and the stall limit. The fixture clears the proxy variables first, so that
 * probes go direct unless a test sets one. A last test, outside the fixture, checks how a
 * ClientConfig is derived from another with a different proxy.
 */
#include "http_client/size_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "http_client/client.h"
#include "http_client/proxy.h"
#include "testing/http_test_server.h"

namespace gw::http_client {
namespace {

using gw::testing::HttpTestServer;
using gw::testing::TestProxy;
using TRequest = gw::testing::Request;
using TResponse = gw::testing::Response;

class SizeProbeTest : public ::testing::Test {
 protected:
  // Proxy variables inherited from the shell would send the probes elsewhere and spoil the request
  // and connection counts. The old values are not put back.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
  // http_proxy is the one variable a test here sets; removing it keeps a stopped proxy from being
  // used later.
  void TearDown() override { unsetenv("http_proxy"); }
};

TEST_F(SizeProbeTest, AnswersTheAnnouncedLengthOfAHeadRequest) {
  HttpTestServer server;
  server.Handle("/sized", [](const TRequest&) { return TResponse::Text(200, std::string(1234, 'x')); });
  // An announced size of zero is expected to fail just as a missing length does, so a caller never
  // gets 0 as a size.
  server.Handle("/empty", [](const TRequest&) { return TResponse::Text(200, ""); });
  server.Handle("/unsized", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "body");
    r.contentLength = -1;
    return r;
  });
  server.Handle("/forbidden", [](const TRequest&) { return TResponse::Text(403, "no"); });
  server.Handle("/gone", [](const TRequest&) {
    TResponse r = TResponse::Text(404, "");
    // Differs from the usual "Not Found", which shows that the error text takes the reason the
    // server sent.
    r.reason = "Gone Away";
    return r;
  });
  server.Handle("/moved", [](const TRequest&) { return TResponse::Redirect(302, "/sized"); });
  server.Handle("/loop", [](const TRequest&) { return TResponse::Redirect(301, "/loop"); });
  server.Handle("/to-file", [](const TRequest&) { return TResponse::Redirect(302, "file:///etc/hostname"); });

  const struct {
    std::string url;
    int64_t size;  // -1: an error is expected
    std::string error;  // the error text begins with this
  } cases[] = {
      {server.URL("/sized"), 1234, ""},
      {server.URL("/moved"), 1234, ""},
      {server.URL("/empty"), -1, "Could not determine download size"},
      {server.URL("/unsized"), -1, "Could not determine download size"},
      {server.URL("/forbidden"), -1, "Status 403 Forbidden"},
      {server.URL("/gone"), -1, "Status 404 Gone Away"},
      {server.URL("/loop"), -1, "Head \"" + server.URL("/loop") + "\": stopped after 10 redirects"},
      {server.URL("/to-file"), -1, "Head \"file:///etc/hostname\": unsupported protocol scheme"},
      {"file:///etc/hostname", -1, "Head \"file:///etc/hostname\": unsupported protocol scheme"},
  };
  // A single probe serves all cases, so a failed exchange must not disturb the next one.
  auto probe = NewSizeProbe(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = probe(c.url);
    if (c.size >= 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    }
  }
  // The first request and nine followed redirects make 10 requests; the tenth redirect answer is
  // the one that is not followed.
  EXPECT_EQ(server.RequestsFor("/loop").size(), 10u);
  // Includes the hops after a redirect, which must stay HEAD and not turn into GET.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.method, "HEAD");
    // Asking for an encoding would let the server announce the encoded length.
    EXPECT_FALSE(r.HasHeader("Accept-Encoding")) << r.path;
  }
}

TEST_F(SizeProbeTest, ThePolicyIsMetByTheHostAndTheResolvedAddressOfEveryHop) {
  HttpTestServer denied;  // 127.0.0.1
  HttpTestServer allowed("127.0.0.2");
  denied.HandleAll([](const TRequest&) { return TResponse::Text(200, "secret"); });
  allowed.Handle("/ok", [](const TRequest&) { return TResponse::Text(200, "ok"); });
  // The URL shows a name and not the address, so the network rule can match only after the name is
  // resolved.
  const std::string viaName = "http://localhost:" + std::to_string(denied.Port()) + "/x";
  allowed.Handle("/hop", [&](const TRequest&) { return TResponse::Redirect(302, viaName); });
  // Covers IPv6 loopback too, since localhost may resolve to either address.
  auto byAddress = net::UpstreamPolicy::Make({"127.0.0.1/32", "::1/128"}, {});
  auto byHost = net::UpstreamPolicy::Make({}, {"127.0.0.2"});
  ASSERT_TRUE(byAddress.has_value());
  ASSERT_TRUE(byHost.has_value());

  // The expected sizes are the lengths of the bodies: 2 for "ok" and 6 for "secret".
  const struct {
    net::UpstreamPolicyPtr policy;
    std::string url;
    int64_t size;  // -1: refused
    std::string rule;  // named in the refusal
  } cases[] = {
      {*byAddress, viaName, -1, "deniedUpstreamNetworks"},             // a name that resolves to a denied address
      {*byAddress, allowed.URL("/hop"), -1, "deniedUpstreamNetworks"},  // an allowed host redirecting there
      {*byAddress, allowed.URL("/ok"), 2, ""},
      {*byHost, allowed.URL("/hop"), -1, "allowedUpstreamHosts"},  // the next hop's host is not listed
      {*byHost, allowed.URL("/ok"), 2, ""},
      {nullptr, viaName, 6, ""},  // without a policy the same probe goes through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case gets a probe with its own client, so no connection opened under one policy can
    // serve another.
    auto got = NewSizeProbe(c.policy)(c.url);
    if (c.size >= 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(net::ErrUpstreamRefused())) << got.error().Text();
      EXPECT_NE(got.error().Text().find(c.rule), std::string::npos) << got.error().Text();
    }
  }
  // Only the last probe, without a policy, reached the denied server.
  EXPECT_EQ(denied.ConnectionCount(), 1);
}

TEST_F(SizeProbeTest, GoesThroughTheProxyTheEnvironmentNames) {
  HttpTestServer server;
  server.Handle("/sized", [](const TRequest&) { return TResponse::Text(200, std::string(77, 'x')); });
  TestProxy proxy;
  setenv("http_proxy", proxy.URL().c_str(), 1);
  auto got = NewSizeProbe(nullptr)(server.URL("/sized"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, 77);
  ASSERT_EQ(proxy.Seen().size(), 1u);
  // A proxy receives the full URL in the request line, not just the path.
  EXPECT_EQ(proxy.Seen()[0], "HEAD " + server.URL("/sized"));
}

TEST_F(SizeProbeTest, GivesUpOnAHeadThatDoesNotCome) {
  HttpTestServer server;
  server.Handle("/silent", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "late");
    r.headerDelay = std::chrono::minutes(5);  // cut short when the server stops
    return r;
  });
  ClientConfig quick = SizeProbeConfig();
  // One second instead of the usual ten keeps the test short, while the five-minute delay makes
  // sure the limit is what ends the wait.
  quick.StallTimeoutSecond = 1;
  auto got = NewSizeProbe(nullptr, quick)(server.URL("/silent"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
}

TEST(ClientConfig, ADerivedConfigDiffersOnlyInItsProxy) {
  // Each number is different, so a field that is lost or swapped in the copy shows up in the
  // comparison.
  ClientConfig c;
  c.MaxIdleConns = 1;
  c.MaxIdleConnsPerHost = 2;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 4;
  c.DialTimeoutSecond = 5;
  c.DialKeepAliveSecond = 6;
  c.TLSHandshakeTimeoutSecond = 7;
  c.ExpectContinueTimeoutSecond = 8;
  c.StallTimeoutSecond = 9;
  c.UseIEProxy = true;
  c.ProxySetting = {"proxy.example", 3128, "u", "p", "http"};
  const ProxySetting other{"other.example", 8080, "", "", "http"};

  ClientConfig viaOther = c.WithProxy(other);
  EXPECT_EQ(viaOther.ProxySetting, other);
  EXPECT_FALSE(viaOther.UseIEProxy);
  ClientConfig unconfigured = c.WithoutConfiguredProxy();
  EXPECT_EQ(unconfigured.ProxySetting, ProxySetting{});
  // The flag can be off here, because a config without a fixed proxy takes the environment's
  // anyway.
  EXPECT_FALSE(unconfigured.UseIEProxy);
  for (ClientConfig d : {viaOther, unconfigured}) {
    // With the two proxy fields put back, the whole configs must be equal, which checks all the
    // compared fields without listing them.
    d.UseIEProxy = c.UseIEProxy;
    d.ProxySetting = c.ProxySetting;
    EXPECT_EQ(d, c);
  }
  // The fixed proxy now wins over the environment's, which c chose.
  EXPECT_EQ(ProxyChoice(viaOther, false)(URLParts{.Scheme = "http", .Host = "h"}), "http://other.example:8080");
}

}  // namespace
}  // namespace gw::http_client
