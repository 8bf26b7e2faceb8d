#include "http_client/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing/http_test_server.h"

namespace gw::httpclient {
namespace {

using testsupport::HttpTestServer;
using TResponse = testsupport::Response;
using TRequest = testsupport::Request;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = getenv(k);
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

const std::initializer_list<std::pair<const char*, const char*>> kNoProxyEnv = {
    {"http_proxy", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
    {"ALL_PROXY", nullptr},  {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};

Config Fast() {
  Config c;
  c.DialTimeoutSecond = 5;
  c.StallTimeoutSecond = 5;
  return c;
}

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

TEST(HttpClient, StreamsBodyThroughReadAndWriteTo) {
  ScopedEnv env(kNoProxyEnv);
  HttpTestServer server;
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // past the pause threshold
  server.Handle("/big", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, big);
    r.headers.emplace_back("x-custom-NAME", "v");
    return r;
  });
  server.Handle("/chunked", [&](const TRequest&) {
    TResponse r = TResponse::Text(200, big);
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
  auto n = resp->Body->WriteTo([&](std::string_view d) {
    got += d.size();
    return gw::Error();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(static_cast<std::size_t>(*n), big.size());
  EXPECT_EQ(got, big.size());
  resp->Body->Close();
  // Three exchanges in a row on one host went over one kept-alive connection.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpClient, RedirectPolicyIsPerRequestAndCredentialsStayWithTheirOrigin) {
  ScopedEnv env(kNoProxyEnv);
  HttpTestServer a, b;
  // /hop/N redirects to /hop/N-1 on the same server; /hop/0 answers.
  a.HandleAll([&](const TRequest& r) {
    if (r.path == "/to-b") return TResponse::Redirect(302, b.URL("/back"));
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return TResponse::Text(200, "end");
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
  EXPECT_EQ(ten.error().Text(), "Get \"" + a.URL("/hop/0") + "\": stopped after 10 redirects");

  // A request's own policy wins over the client's.
  client->SetCheckRedirect([](Request&, const std::vector<Request>&) { return gw::Error::New("client policy"); });
  auto own = *NewRequest("GET", a.URL("/hop/2"));
  std::vector<std::size_t> viaSizes;
  own.CheckRedirect = [&](Request& next, const std::vector<Request>& via) {
    viaSizes.push_back(via.size());
    next.SetHeader("X-Hop", std::to_string(via.size()));
    return gw::Error();
  };
  ASSERT_TRUE(client->Do(own));
  EXPECT_EQ(viaSizes, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(a.RequestsFor("/hop/0").back().Header("X-Hop"), "2");
  auto stopped = client->Do(*NewRequest("GET", a.URL("/hop/1")));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Text().find("client policy"), std::string::npos);
  client->SetCheckRedirect(nullptr);

  // Credentials are not carried to another origin (another port).
  auto cred = *NewRequest("GET", a.URL("/to-b"));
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

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  ScopedEnv env(kNoProxyEnv);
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
  EXPECT_FALSE(NewRequest("GET", "http://[::1"));
}

TEST(HttpClient, FailuresUseTheNetworkWording) {
  ScopedEnv env(kNoProxyEnv);
  uint16_t deadPort;
  {
    HttpTestServer gone;
    deadPort = gone.Port();
  }
  HttpTestServer server;
  server.Handle("/huge-head", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "x");
    for (int i = 0; i < 40; ++i) r.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(8000, 'h'));
    return r;
  });
  server.HandleRaw("/reset", [](const TRequest&, testsupport::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    c.Reset();
  });
  server.Handle("/silent", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "late");
    r.headerDelay = std::chrono::seconds(10);
    return r;
  });
  testsupport::TestProxy tunnelRefusing;
  tunnelRefusing.FailWith(502);

  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  Config stall1 = Fast();
  stall1.StallTimeoutSecond = 1;
  Config viaDeadProxy = Fast();
  viaDeadProxy.Proxy = {.Address = "127.0.0.1", .Port = deadPort, .Protocol = "http"};
  Config viaUnresolvableProxy = Fast();
  viaUnresolvableProxy.Proxy = {.Address = "proxy.gateway-test.invalid", .Port = 3128, .Protocol = "http"};
  Config viaRefusingProxy = Fast();
  viaRefusingProxy.Proxy = {.Address = "127.0.0.1", .Port = tunnelRefusing.Port(), .Protocol = "http"};

  const struct {
    const char* name;
    Config config;
    std::string url;
    bool readBody;
    std::vector<std::string> want;
  } cases[] = {
      {"refused", Fast(), dead + "/x", false, {"Get \"" + dead + "/x\": dial tcp 127.0.0.1:", ": connect: connection refused"}},
      {"unresolvable", Fast(), "http://nothing.gateway-test.invalid/x", false,
       {"dial tcp: lookup nothing.gateway-test.invalid: no such host"}},
      {"proxy refused", viaDeadProxy, server.URL("/x"), false, {"proxyconnect tcp: dial tcp 127.0.0.1:", "connection refused"}},
      {"proxy unresolvable", viaUnresolvableProxy, server.URL("/x"), false,
       {"proxyconnect tcp: dial tcp: lookup proxy.gateway-test.invalid:3128: no such host"}},
      {"tunnel refused", viaRefusingProxy, "https://127.0.0.1:9/x", false, {"proxyconnect tcp: CONNECT tunnel failed, response 502"}},
      {"header cap", Fast(), server.URL("/huge-head"), false, {"response header block exceeds 262144 bytes"}},
      {"reset", Fast(), server.URL("/reset"), true, {"connection was forcibly closed"}},
      {"no answer", stall1, server.URL("/silent"), false, {"i/o timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Basic(c.config, false);
    auto resp = client->Do(*NewRequest("GET", c.url));
    std::string text;
    if (c.readBody) {
      ASSERT_TRUE(resp) << resp.error().Text();
      auto n = resp->Body->WriteTo([](std::string_view) { return gw::Error(); });
      ASSERT_FALSE(n);
      text = n.error().Text();
    } else {
      ASSERT_FALSE(resp);
      text = resp.error().Text();
    }
    for (const auto& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << text;
  }
}

TEST(HttpClient, HeadersAreSentAsDataOnly) {
  ScopedEnv env(kNoProxyEnv);
  HttpTestServer server;
  auto client = Basic(Fast(), false);
  auto req = *NewRequest("GET", server.URL("/h"));
  req.SetHeader("X-Good", "fine");
  req.SetHeader("X-Evil", "a\r\nX-Injected: 1");
  req.SetHeader("Host", "elsewhere.example");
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

TEST(HttpClient, ProxyChoice) {
  HttpTestServer server;
  server.Handle("/p", [](const TRequest&) { return TResponse::Text(200, "ok"); });
  testsupport::TestProxy fixedProxy, envProxy;
  ScopedEnv env({{"http_proxy", envProxy.URL().c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr},
                 {"all_proxy", nullptr}, {"ALL_PROXY", nullptr}});

  Config fixed = Fast();
  fixed.Proxy = {.Address = "127.0.0.1", .Port = fixedProxy.Port(), .Protocol = "http"};
  Config noProtocol = fixed;
  noProtocol.Proxy.Protocol = "";
  Config ie = fixed;
  ie.UseIEProxy = true;

  const struct {
    const char* name;
    Config config;
    bool ignoreProxy;
    testsupport::TestProxy* want;  // nullptr: direct
  } cases[] = {
      {"fixed", fixed, false, &fixedProxy},
      {"empty protocol falls back to the environment", noProtocol, false, &envProxy},
      {"environment proxy when asked, configured one ignored", ie, false, &envProxy},
      {"no fixed proxy: environment", Fast(), false, &envProxy},
      {"ignoreProxy", fixed, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t fixedBefore = fixedProxy.Seen().size(), envBefore = envProxy.Seen().size();
    auto resp = Basic(c.config, c.ignoreProxy)->Do(*NewRequest("GET", server.URL("/p")));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(ReadAll(*resp->Body), "ok");
    EXPECT_EQ(fixedProxy.Seen().size() - fixedBefore, c.want == &fixedProxy ? 1u : 0u);
    EXPECT_EQ(envProxy.Seen().size() - envBefore, c.want == &envProxy ? 1u : 0u);
  }
}

TEST(HttpClient, EnvironmentProxyConventions) {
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
    ScopedEnv clean(kNoProxyEnv);
    ScopedEnv upper({{"HTTP_PROXY", nullptr}});
    ScopedEnv env(c.env);
    EXPECT_EQ(EnvironmentProxy(*ParseURL(c.url)), c.want);
  }
}

TEST(HttpClient, HelpersOnNamesAndURLs) {
  const struct {
    const char* in;
    const char* want;
  } keys[] = {{"content-type", "Content-Type"}, {"X-CUSTOM-name", "X-Custom-Name"}, {"bad name", "bad name"}, {"etag", "Etag"}};
  for (const auto& k : keys) EXPECT_EQ(CanonicalHeaderKey(k.in), k.want);
  EXPECT_EQ(WithoutQuery("http://h/a/b.zip?x=1&y=2"), "http://h/a/b.zip");
  EXPECT_EQ(*ResolveReference("http://h:81/a/b?q", "../c"), "http://h:81/c");
  EXPECT_EQ(*ResolveReference("http://h/a", "https://o/p"), "https://o/p");
}

}  // namespace
}  // namespace gw::httpclient
