// The parents' order, polls and skips with a scripted handshake and an
// injected clock; the upstream exemption of a parent.
#include "downloads/parents.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/log_capture.h"

namespace gw::downloads {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSHA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The order matters: a is asked before b. Each base pairs with the host and port its policy
// exempts.
const std::vector<model::Config::Parent> kParents = {{"http://a:1", "a:1"}, {"http://b:2", "b:2"}};

// Replaces the network, the clock and the pause with members of the fixture, so an hour can pass
// at once and every question asked is recorded. The callbacks capture the fixture, which therefore
// has to outlive the Parents made from it.
class ParentsTest : public ::testing::Test {
 protected:
  // Each parent answers the replies queued for it in turn, then the last one again.
  std::map<std::string, std::deque<Result<ParentReply>>> script_;
  std::vector<std::string> asked_;
  std::vector<http::HeaderMap> headers_;
  int waits_ = 0;
  std::chrono::steady_clock::time_point now_{};
  std::shared_ptr<gw::testing::LogCapture> out_ = std::make_shared<gw::testing::LogCapture>();

  Parents Make(int maxPolls = 5) {
    return Parents(ParentsDeps{
        .ask = [this](const std::string& base, const http::HeaderMap& h, const ContextPtr&) -> Result<ParentReply> {
          asked_.push_back(base);
          headers_.push_back(h);
          auto& q = script_[base];
          // A parent without a script counts as unreachable, which is how b fails in the polling
          // test.
          if (q.empty()) return std::unexpected(gw::Errorf("connection refused"));
          Result<ParentReply> r = q.front();
          // The last reply stays in the queue, so a single 404 answers every poll.
          if (q.size() > 1) q.pop_front();
          return r;
        },
        .log = gw::testing::CapturingLogger("parents-test", out_),
        .gatewayName = "branch-7",
        .now = [this] { return now_; },
        .wait = [this](const ContextPtr&, std::chrono::milliseconds) {
          // Counts pauses without sleeping; false means that the stop context did not end the
          // pause.
          ++waits_;
          return false;
        },
        .maxPolls = maxPolls,
    });
  }
  std::optional<ParentSource> Resolve(Parents& p, const std::string& type = "SHA256") {
    return p.Resolve(kParents, "http://origin/p.bin", type, kSHA, {{"Authorization", "Bearer t"}},
                     Context::Background());
  }
};

// Runs each kind of failure through the same course: a fails, b serves, a is passed over for the
// skip period and then asked again.
TEST_F(ParentsTest, TheFirstParentThatServesWinsAndAFailedOneIsSkippedForAMinute) {
  const struct {
    const char* name;
    // The last two cases are redirects that must not be followed: one leaves the parent's host,
    // the other stays on it but points outside /file/.
    Result<ParentReply> first;  // of parent a; b serves the file
  } failures[] = {
      {"unreachable", std::unexpected(gw::Errorf("connection refused"))},
      {"blacklisted", ParentReply{422, ""}},
      {"error", ParentReply{500, ""}},
      {"redirect elsewhere", ParentReply{302, "http://evil:1/file/x"}},
      {"redirect outside /file/", ParentReply{302, "http://a:1/download/x"}},
  };
  for (const auto& tc : failures) {
    SCOPED_TRACE(tc.name);
    script_ = {{"http://a:1", {tc.first}}, {"http://b:2", {ParentReply{302, "http://b:2/file/SHA256/x/p.bin"}}}};
    asked_.clear();
    // A new object for each case, so that skips from the case before do not carry over; the clock
    // does carry over.
    Parents parents = Make();
    auto source = Resolve(parents);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->base, "http://b:2");
    EXPECT_EQ(source->fileURL, "http://b:2/file/SHA256/x/p.bin");
    EXPECT_EQ(asked_, (std::vector<std::string>{"http://a:1", "http://b:2"}));
    EXPECT_TRUE(parents.Skipped("http://a:1"));

    // Within the minute only b is asked; after it, a again.
    asked_.clear();
    // 59 seconds is still inside the default period of 60; the 2 seconds added later make 61 and
    // end it.
    now_ += 59s;
    ASSERT_TRUE(Resolve(parents));
    EXPECT_EQ(asked_, std::vector<std::string>{"http://b:2"});
    asked_.clear();
    now_ += 2s;
    EXPECT_FALSE(parents.Skipped("http://a:1"));
    ASSERT_TRUE(Resolve(parents));
    // Only the first question matters here, since a still fails and b is asked after it.
    EXPECT_EQ(asked_.front(), "http://a:1");
  }
}

// Covers both ends of polling: a parent that finishes in time and one that never does.
TEST_F(ParentsTest, ABeingDownloadedParentIsPolledABoundedNumberOfTimes) {
  script_ = {{"http://a:1", {ParentReply{404, ""}, ParentReply{404, ""}, ParentReply{302, "http://a:1/file/f"}}}};
  Parents parents = Make();
  auto source = Resolve(parents);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->base, "http://a:1");
  // The replies are 404, 404 and 302, and a pause follows each 404 but not the redirect.
  EXPECT_EQ(waits_, 2);

  // Still downloading after the bound: failed, then b (unreachable), then the origin.
  script_ = {{"http://a:1", {ParentReply{404, ""}}}};
  asked_.clear();
  waits_ = 0;
  now_ += 1h;
  Parents bounded = Make(3);
  EXPECT_FALSE(Resolve(bounded));
  // A bound of 3 allows the first question and three repeats, so a is asked four times, with a
  // pause after each of the first three answers; the fourth 404 fails it without a further pause.
  EXPECT_EQ(waits_, 3);
  EXPECT_EQ(asked_, (std::vector<std::string>{"http://a:1", "http://a:1", "http://a:1", "http://a:1", "http://b:2"}));
  EXPECT_TRUE(bounded.Skipped("http://a:1"));
  EXPECT_TRUE(bounded.Skipped("http://b:2"));
  asked_.clear();
  EXPECT_FALSE(Resolve(bounded));
  EXPECT_TRUE(asked_.empty());  // every parent skipped: straight to the origin
}

// Looks at the headers exactly as the ask function receives them, including those the gateway adds
// in its own name.
TEST_F(ParentsTest, TheHandshakeCarriesThePackageTheGatewayAndTheForwardedHeaders) {
  script_ = {{"http://a:1", {ParentReply{302, "http://a:1/file/f"}}}};
  Parents parents = Make();
  ASSERT_TRUE(Resolve(parents));
  // One question means one set of headers, so front() below is the handshake under test.
  ASSERT_EQ(headers_.size(), 1u);
  const http::HeaderMap& h = headers_.front();
  EXPECT_EQ(h.at(http::CanonicalHeaderKey("url")).front(), "http://origin/p.bin");
  EXPECT_EQ(h.at(http::CanonicalHeaderKey("checksumType")).front(), "SHA256");
  EXPECT_EQ(h.at(http::CanonicalHeaderKey("checksumValue")).front(), kSHA);
  EXPECT_EQ(h.at(http::CanonicalHeaderKey("endpointID")).front(), "branch-7");
  EXPECT_EQ(h.at(http::CanonicalHeaderKey("hostName")).front(), "branch-7");
  EXPECT_EQ(h.at("Authorization").front(), "Bearer t");

  // A package without a digest is never asked of a parent: its bytes could not be verified.
  asked_.clear();
  EXPECT_FALSE(Resolve(parents, "NONE"));
  EXPECT_TRUE(asked_.empty());
}

// Checks the policy from two sides: the one built for a transfer from a parent, and a general one
// in which a parent is merely exempt.
TEST(ParentPolicyTest, OnlyTheParentsHostAndPortAreReachableAndExemptFromTheDeniedNetworks) {
  auto parent = ParentPolicy({"http://127.0.0.1:9001", "127.0.0.1:9001"});
  ASSERT_TRUE(parent);
  auto loopback = net::IPAddress::Parse("127.0.0.1");
  auto other = net::IPAddress::Parse("10.0.0.1");
  EXPECT_TRUE(parent->CheckEndpoint("127.0.0.1", "9001", &*loopback).ok());
  // The same host on another port is refused, since the exemption covers the pair and not the host
  // alone.
  EXPECT_TRUE(parent->CheckEndpoint("127.0.0.1", "9002", &*loopback).Is(net::ErrUpstreamRefused()));
  EXPECT_TRUE(parent->CheckEndpoint("10.0.0.1", "9001", &*other).Is(net::ErrUpstreamRefused()));
  EXPECT_TRUE(parent->CheckEndpoint("evil", "9001").Is(net::ErrUpstreamRefused()));

  // The configured policy: a parent's host and port pass the denied networks; nothing else does.
  auto policy = net::UpstreamPolicy::Make({"127.0.0.0/8"}, {}, {"127.0.0.1:9001", "[::1]:8443"});
  ASSERT_TRUE(policy);
  EXPECT_TRUE((*policy)->CheckEndpoint("127.0.0.1", "9001", &*loopback).ok());
  // An IPv6 exemption is written with brackets, and here the host is passed with them too.
  EXPECT_TRUE((*policy)->CheckEndpoint("[::1]", "8443").ok());
  EXPECT_TRUE((*policy)->CheckEndpoint("127.0.0.1", "80", &*loopback).Is(net::ErrUpstreamRefused()));
  // The address is the exempt one but the name is not, so the exemption goes by the host as
  // written and not by what it resolves to.
  EXPECT_TRUE((*policy)->CheckEndpoint("localhost", "9001", &*loopback).Is(net::ErrUpstreamRefused()));
  // An exemption without a port makes the whole policy fail to build.
  EXPECT_FALSE(net::UpstreamPolicy::Make({}, {}, {"no-port"}));
}

}  // namespace
}  // namespace gw::downloads
