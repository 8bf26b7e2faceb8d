/*
 * Checks which proxy an outbound request gets, first as a bare choice and then on the wire. The
 * first test feeds environment settings and a URL to EnvironmentProxy and compares the answer,
 * where "" means direct. The second sends real requests through clients made by Basic and counts
 * what each of two test proxies saw. Both change the process-wide environment through ScopedEnv,
 * so neither may run beside another thread that relies on those variables.
 */
#include "http_client/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "http_client/client.h"
#include "testing/http_test_server.h"

namespace gw::http_client {
namespace {

using TResponse = gw::testing::Response;
using TRequest = gw::testing::Request;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value in the list means the variable is to be absent during the test, which differs
  // from setting it to "".
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = getenv(k);
      // The old value is copied into a string before setenv or unsetenv runs, because the pointer
      // from getenv may not survive the change. An empty optional records "was not set", so the
      // destructor can remove the name instead of leaving it empty.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) setenv(k, v, 1);
      else unsetenv(k);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HTTP_PROXY is not among these names; the loop below clears it with a guard of its own.
const std::initializer_list<std::pair<const char*, const char*>> kNoProxyEnv = {
    {"http_proxy", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
    {"ALL_PROXY", nullptr},  {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};

TEST(Proxy, EnvironmentProxyConventions) {
  const struct {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  } cases[] = {
      {"http uses lower case only", {{"http_proxy", nullptr}, {"HTTP_PROXY", "http://upper:1"}}, "http://h/x", ""},
      {"http", {{"http_proxy", "http://p:1"}}, "http://h/x", "http://p:1"},
      {"https upper case", {{"HTTPS_PROXY", "http://s:2"}}, "https://h/x", "http://s:2"},
      {"all_proxy fallback", {{"all_proxy", "http://a:3"}}, "https://h/x", "http://a:3"},
      {"no_proxy domain", {{"http_proxy", "http://p:1"}, {"no_proxy", "internal.test,.corp.test"}}, "http://x.corp.test/", ""},
      {"no_proxy exact", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "internal.test"}}, "http://internal.test/", ""},
      {"no_proxy suffix needs a dot", {{"http_proxy", "http://p:1"}, {"no_proxy", "corp.test"}}, "http://evilcorp.test/", "http://p:1"},
      {"no_proxy star", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the three guards matters: the cleared names come first so that the case's own
    // values win. Destructors run in reverse, so each guard puts back the state it found and the
    // last one restores the original environment.
    ScopedEnv clean(kNoProxyEnv);
    ScopedEnv upper({{"HTTP_PROXY", nullptr}});
    ScopedEnv env(c.env);
    EXPECT_EQ(EnvironmentProxy(*ParseURL(c.url)), c.want);
  }
}

// The choice as a client built from the settings makes it: each request is
// seen by the chosen proxy only, or goes direct.
TEST(Proxy, ClientsGoThroughTheChosenProxy) {
  gw::testing::HttpTestServer server;
  server.Handle("/p", [](const TRequest&) { return TResponse::Text(200, "ok"); });
  gw::testing::TestProxy fixedProxy, envProxy;
  // Declared after the proxies, so the variables are restored before the proxy they name is
  // destroyed.
  ScopedEnv env({{"http_proxy", envProxy.URL().c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr},
                 {"all_proxy", nullptr}, {"ALL_PROXY", nullptr}});

  ClientConfig plain;
  plain.DialTimeoutSecond = 5;
  plain.StallTimeoutSecond = 5;
  ClientConfig fixed = plain;
  fixed.ProxySetting = {.IP = "127.0.0.1", .Port = fixedProxy.Port(), .Protocol = "http"};
  ClientConfig noProtocol = fixed;
  // IP and port stay set; only the missing protocol keeps this fixed proxy from being chosen.
  noProtocol.ProxySetting.Protocol = "";
  ClientConfig ie = fixed;
  ie.UseIEProxy = true;

  const struct {
    const char* name;
    ClientConfig config;
    bool ignoreProxy;
    gw::testing::TestProxy* want;  // nullptr: direct
  } cases[] = {
      {"fixed", fixed, false, &fixedProxy},
      {"empty protocol falls back to the environment", noProtocol, false, &envProxy},
      {"environment proxy when asked, configured one ignored", ie, false, &envProxy},
      {"no fixed proxy: environment", plain, false, &envProxy},
      {"ignoreProxy", fixed, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxies live through all cases, so only the growth counts. In the third case, for
    // example, envProxy has already seen one request and must go from 1 to 2.
    std::size_t fixedBefore = fixedProxy.Seen().size(), envBefore = envProxy.Seen().size();
    auto resp = Basic(c.config, c.ignoreProxy)->Do(*NewRequest("GET", server.URL("/p")));
    ASSERT_TRUE(resp) << resp.error().Text();
    std::string body;
    ASSERT_TRUE(resp->Body->WriteTo([&](std::string_view d) {
      body.append(d);
      return gw::Error();
    }));
    EXPECT_EQ(body, "ok");
    // A null `want` equals neither address, so a direct request must leave both counts as they
    // were.
    EXPECT_EQ(fixedProxy.Seen().size() - fixedBefore, c.want == &fixedProxy ? 1u : 0u);
    EXPECT_EQ(envProxy.Seen().size() - envBefore, c.want == &envProxy ? 1u : 0u);
  }
}

}  // namespace
}  // namespace gw::http_client
