/*
 * Runs the door's rules as direct calls, with no socket: the rate-limit key, the client, host and
 * admin lists, and the attachment header. Each test walks a table and streams the input into the
 * failure message, so a broken row names itself. The admin test wraps a stub that writes 200 in
 * doorPolicy and cros, so 200 there means the request got past the door and 403 means the door
 * answered itself.
 */
#include "endpoint_http/door.h"

#include <gtest/gtest.h>

namespace gw::endpoint_http {
namespace {

// Parse's result is dereferenced unchecked, so the literals must be well-formed networks.
std::vector<net::Cidr> Networks(std::initializer_list<const char*> list) {
  std::vector<net::Cidr> out;
  for (const char* c : list) out.push_back(*net::Cidr::Parse(c));
  return out;
}

// An IPv6 client is known by its first four groups: 2001:db8:1:2:a:b:c:d and 2001:db8:1:2::ffff
// share one key, 2001:db8:1:3::1 has another. Text that is no address is its own key.
TEST(Door, RateLimitKeysIPv6ByTheSlash64) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // one client whichever family the socket reports
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(RateLimitClientKey(c.address), c.key) << c.address;
}

TEST(Door, ClientNetworksAndHostNames) {
  const auto lan = Networks({"192.168.0.0/16", "fd00::/8"});
  // An empty client list admits everyone, the opposite of an empty admin list.
  EXPECT_TRUE(ClientAllowed({}, "203.0.113.9"));
  EXPECT_TRUE(ClientAllowed(lan, "192.168.4.2"));
  EXPECT_TRUE(ClientAllowed(lan, "::ffff:192.168.4.2"));
  EXPECT_TRUE(ClientAllowed(lan, "fd12::1"));
  EXPECT_FALSE(ClientAllowed(lan, "203.0.113.9"));
  EXPECT_FALSE(ClientAllowed(lan, "2001:db8::1"));
  // Once a list is set, a client without an address is refused.
  EXPECT_FALSE(ClientAllowed(lan, ""));

  const std::vector<std::string> names{"gateway.lan", "10.0.0.5:8080", "[fd00::5]"};
  const struct {
    std::string host;
    bool allowed;
  } hosts[] = {
      {"gateway.lan", true},      {"GATEWAY.lan:8080", true}, {"10.0.0.5:8080", true}, {"10.0.0.5", true},
      {"10.0.0.5:9090", false},   {"[fd00::5]:8080", true},   {"evil.example", false}, {"gateway.lan.evil", false},
      {"", false},
  };
  for (const auto& h : hosts) EXPECT_EQ(HostNameAllowed(names, h.host), h.allowed) << h.host;
  EXPECT_TRUE(HostNameAllowed({}, "anything"));
}

// The monitoring routes answer only adminNetworks, whatever the other lists
// let in, and carry no cross-origin header; the other routes are untouched.
TEST(Door, AdminOnlyPathsAnswerOnlyAdminNetworks) {
  const auto loopback = Networks({"127.0.0.1/32", "::1/128"});
  const struct {
    std::vector<net::Cidr> admins;
    std::string path, client;
    int status;
  } cases[] = {
      {loopback, "/metrics", "127.0.0.1", 200},
      {loopback, "/metrics", "::1", 200},
      {loopback, "/metrics", "::ffff:127.0.0.1", 200},
      {loopback, "/metrics", "127.0.0.2", 403},
      {loopback, "/metrics", "192.168.1.20", 403},
      {loopback, "/metrics", "", 403},
      {loopback, "/status", "192.168.1.20", 403},
      {loopback, "/status.json", "192.168.1.20", 403},
      {loopback, "/status.json", "127.0.0.1", 200},
      {{}, "/metrics", "127.0.0.1", 403},  // an empty list holds nobody
      {loopback, "/health", "192.168.1.20", 200},
      {loopback, "/file/x", "192.168.1.20", 200},
      {loopback, "/download/", "192.168.1.20", 200},
      {loopback, "/metrics/", "192.168.1.20", 200},  // not the route: the router answers it
      {loopback, "/metricsx", "192.168.1.20", 200},
  };
  for (const auto& c : cases) {
    // The first two lists are empty and admit all, which leaves the verdict to c.admins.
    Handler h = middlewares{doorPolicy({}, {}, c.admins), cros}.apply(
        [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
    ResponseWriter w;
    Request r;
    r.path = c.path;
    r.clientHost = c.client;
    h(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path << " from " << c.client;
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"status\":\"Forbidden\",\"code\":403,\"message\":\"the client address is not in adminNetworks\"}\n");
    }
    // The header depends on the path, not the verdict: a /metrics answered with 200 has none
    // either.
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), AdminOnlyPath(c.path) ? "" : "*") << c.path;
  }
  // The admin rule comes on top of the client networks, not instead of them.
  Handler lanOnly = doorPolicy(Networks({"192.168.0.0/16"}), {}, loopback)(
      [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  ResponseWriter w;
  Request r;
  r.path = "/metrics";
  r.clientHost = "127.0.0.1";
  lanOnly(w, r);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "Forbidden: the client address is not in allowedClientNetworks\n");
}

TEST(Door, ContentDispositionQuotesAllButTokens) {
  // A name made of token characters goes out bare. Any other gets a quoted form, with quote and
  // backslash escaped and each control or non-ASCII byte turned into an underscore (the two bytes
  // of \xc3\xa9 give two), plus a percent-encoded filename* that keeps the exact bytes.
  const struct {
    std::string name, want;
  } cases[] = {
      {"tool-1.2.msi", "attachment; filename=tool-1.2.msi"},
      {"a b.msi", "attachment; filename=\"a b.msi\"; filename*=UTF-8''a%20b.msi"},
      {"x.msi; filename=evil.exe", "attachment; filename=\"x.msi; filename=evil.exe\"; "
                                   "filename*=UTF-8''x.msi%3B%20filename%3Devil.exe"},
      {"q\"b\\.bin", "attachment; filename=\"q\\\"b\\\\.bin\"; filename*=UTF-8''q%22b%5C.bin"},
      {"caf\xc3\xa9.txt", "attachment; filename=\"caf__.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"cr\r\nx", "attachment; filename=\"cr__x\"; filename*=UTF-8''cr%0D%0Ax"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace gw::endpoint_http
