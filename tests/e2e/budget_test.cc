// The WAN budget end to end: the real gateway fetching from a package server
// on loopback under upstreamMaxMbps, and a reload that changes the budget of
// a transfer in flight. Durations are bounded from below by the budget's
// promise (a transfer cannot be faster than the cap) and from above only
// loosely, so that a busy machine does not fail them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/gateway_fixture.h"
#include "e2e/support.h"
#include "testing/http_test_server.h"

namespace {

using namespace gw::e2e;
using gw::testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The endpoint-class upstream bytes in a /metrics reply; 0 without them.
std::size_t EndpointBytes(const std::string& metrics) {
  const std::string sample = "gateway_upstream_bytes_total{source=\"origin\",class=\"endpoint\"} ";
  const auto at = metrics.find(sample);
  return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + sample.size()));
}

TEST_F(GatewayE2E, TheBudgetPacesAPackageAndAReloadChangesItInFlight) {
  HttpTestServer upstream;
  const std::string big(20 * kMiB, 'b');
  const std::string other(20 * kMiB, 'o');
  upstream.Handle("/pkg/big.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, big);
  });
  upstream.Handle("/pkg/other.bin", [&](const gw::testing::Request&) {
    return gw::testing::Response::Text(200, other);
  });
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 3600, R"("upstreamMaxMbps": 40,)");
  StartGateway(port);

  // 20 MiB at 40 Mbit/s cannot take less than 20 × 1,048,576 × 8 / 40e6 s.
  const double atCap = 20.0 * kMiB * 8 / 40e6;
  const auto bigHeaders = PackageHeaders(upstream.URL("/pkg/big.bin"), Sha256Of(big, root_ / "scratch"));
  const auto start = Clock::now();
  ASSERT_EQ(Get(Base(port) + "/download/", bigHeaders).status, 404);
  const std::string location = UntilStored(port, bigHeaders, 120s);
  const double took = Seconds(Clock::now() - start);
  ASSERT_FALSE(location.empty()) << AgentLog();
  std::printf("20 MiB at a cap of 40 Mbit/s: stored after %.2f s (%.2f s at the cap)\n", took, atCap);
  EXPECT_GE(took, atCap * 0.98);
  EXPECT_LE(took, atCap * 4);
  EXPECT_EQ(EndpointBytes(Get(Base(port) + "/metrics").body), 20 * kMiB);

  // At 2 Mbit/s the second package would take 80 s; a reload to 400 Mbit/s
  // once it is under way lets it finish in a fraction of that.
  WriteConfig(port, "INFO", 3600, R"("upstreamMaxMbps": 2,)");
  const std::string slow = Command("/reloadConfig");
  ASSERT_EQ(slow.substr(slow.size() - 8), "RELOADED") << slow;
  ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; }));
  const auto otherHeaders = PackageHeaders(upstream.URL("/pkg/other.bin"), Sha256Of(other, root_ / "scratch"));
  ASSERT_EQ(Get(Base(port) + "/download/", otherHeaders).status, 404);
  // Under way: bytes of the second package have come in.
  ASSERT_TRUE(Eventually([&] { return EndpointBytes(Get(Base(port) + "/metrics").body) > 20 * kMiB; }, 30s));
  EXPECT_EQ(Get(Base(port) + "/download/", otherHeaders).status, 404) << "stored before the cap was raised";
  WriteConfig(port, "INFO", 3600, R"("upstreamMaxMbps": 400,)");
  const auto raised = Clock::now();
  const std::string fast = Command("/reloadConfig");
  ASSERT_EQ(fast.substr(fast.size() - 8), "RELOADED") << fast;
  const std::string otherLocation = UntilStored(port, otherHeaders, 60s);
  ASSERT_FALSE(otherLocation.empty()) << AgentLog();
  const double after = Seconds(Clock::now() - raised);
  std::printf("20 MiB begun at 2 Mbit/s, raised to 400 Mbit/s: stored %.2f s after the reload\n", after);
  EXPECT_LT(after, 40.0);  // half of what the low cap needs for the whole
  EXPECT_EQ(Gets(upstream, "/pkg/other.bin"), 1u);  // the raised cap applied to the same transfer
}

}  // namespace
