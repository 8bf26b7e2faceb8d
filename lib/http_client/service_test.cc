/*
 * Covers the offline marking of errors as a plain function and then as part of a service's Do. The
 * table test needs no network, while the last test runs both kinds of service against a local
 * server and an unresolvable name. Between them, the factory is asked for known and unknown kinds.
 */
#include "http_client/service.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"

namespace gw::http_client {
namespace {

TEST(CheckOffline, MarksErrorsThatMeanNoInternet) {
  const struct {
    std::string text;
    bool offline;
  } cases[] = {
      {"Get \"http://h/x\": dial tcp: lookup h: no such host", true},
      {"Get \"http://h/x\": dial tcp 127.0.0.1:1: connect: connection refused", true},
      {"dial tcp 10.0.0.1:443: i/o timeout", true},
      {"read tcp h:80: an established connection was aborted", true},
      {"read: an existing connection was forcibly closed by the remote host", true},
      {"Client.Timeout exceeded", false},  // case-sensitive search
      {"unexpected EOF", false},
      {"no-such host", false},              // every piece but the first needs its blank
      {"connectionrefused", false},
  };
  for (const auto& c : cases) {
    gw::Error in = gw::Error::New(c.text);
    // Called directly, so each text is judged without a client or a network.
    gw::Error out = CheckOffline(in);
    if (c.offline) {
      EXPECT_EQ(out.Text(), "ErrClientOffline : " + c.text);
      EXPECT_FALSE(out.Is(in));  // a new error, without the old one behind it
    } else {
      // Compares the error itself, not just its text: an unmatched error has to come back
      // unchanged.
      EXPECT_EQ(out, in) << c.text;
    }
  }
  EXPECT_TRUE(CheckOffline(gw::Error()).ok());

  // A proxy failure marked offline is still a proxy failure.
  const std::string proxyText = "Get \"http://h/x\": proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: connection refused";
  // The wrapped error carries the classification and the text carries the offline marker; both
  // must survive.
  gw::Error viaProxy = CheckOffline(gw::Error::Wrap(proxyText, ErrProxyConnect()));
  EXPECT_EQ(viaProxy.Text(), "ErrClientOffline : " + proxyText);
  EXPECT_TRUE(viaProxy.Is(ErrProxyConnect()));
  // The same words without the wrapped error give no proxy failure, so the classification does not
  // come from the text.
  EXPECT_FALSE(CheckOffline(gw::Error::New(proxyText)).Is(ErrProxyConnect()));
}

TEST(ClientServices, FactoryGivesAServiceForEveryKind) {
  // 0 and 21 name no kind, and the factory still has to return a service for them.
  for (ClientType kind : {BasicClient, TLSClient, 0, 21}) {
    EXPECT_NE(GetClientServiceByType(kind, ClientConfig{}), nullptr);
  }
}

TEST(ClientServices, DoBuildsOnFirstUseAndMarksOfflineErrors) {
  // Both URLs below are plain http, so https_proxy is not cleared here.
  unsetenv("http_proxy");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  gw::testing::HttpTestServer server;
  server.Handle("/ok", [](const gw::testing::Request&) { return gw::testing::Response::Text(200, "ok"); });
  ClientConfig c;
  c.DialTimeoutSecond = 5;
  for (ClientType kind : {BasicClient, TLSClient}) {
    auto svc = GetClientServiceByType(kind, c);
    // Create is left out on purpose of the check: Do has to build the client itself.
    auto ok = svc->Do(*NewRequest("GET", server.URL("/ok")));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->StatusCode, 200);
    // The .invalid domain is reserved and never resolves, which gives a lookup failure without
    // relying on a real host. The service reuses the client built for the request above.
    auto offline = svc->Do(*NewRequest("GET", "http://nothing.gateway-test.invalid/x"));
    ASSERT_FALSE(offline);
    // Only the start and the "no such host" piece are compared, so the wording between them may
    // vary.
    EXPECT_TRUE(offline.error().Text().starts_with("ErrClientOffline : Get \"http://nothing.gateway-test.invalid/x\": "))
        << offline.error().Text();
    EXPECT_NE(offline.error().Text().find("no such host"), std::string::npos);
  }
}

}  // namespace
}  // namespace gw::http_client
