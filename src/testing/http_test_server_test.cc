#include "testing/http_test_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace gw::testing {
namespace {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Curl treats a return value other than the full byte count as a write error and aborts the
// transfer. The target must be a std::string, as both DATA options below pass one.
size_t Append(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

Fetched Fetch(const std::string& url, bool head = false, const std::string& proxy = "", long timeoutMs = 5000,
              bool tunnel = false) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(c, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  struct curl_slist* h = curl_slist_append(nullptr, "X-Probe: one");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  // Curl does not copy the header list, so it may only be freed after the transfer.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return f;
}

TEST(HttpTestServer, AnswersTheWaysTestsNeed) {
  HttpTestServer server;
  const gw::testing::TempDir dir("test-server");
  const std::string tmp = dir.File("body.bin");
  {
    std::ofstream(tmp) << std::string(200000, 'f');
  }
  server.Handle("/text", [](const Request&) { return Response::Text(200, "hello"); });
  server.Handle("/file", [&](const Request&) { return Response::File(tmp); });
  server.Handle("/chunked", [](const Request&) {
    Response r = Response::Text(200, std::string(10000, 'c'));
    r.chunked = true;
    r.pieceSize = 3000;
    r.pieceDelay = std::chrono::milliseconds(5);
    return r;
  });
  server.Handle("/moved", [&](const Request&) { return Response::Redirect(302, "/text"); });

  const struct {
    const char* path;
    bool head;
    long status;
    std::size_t bodySize;
  } cases[] = {
      {"/text", false, 200, 5},  {"/file", false, 200, 200000}, {"/chunked", false, 200, 10000},
      {"/moved", false, 302, 0}, {"/text", true, 200, 0},       {"/missing", false, 404, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = Fetch(server.URL(c.path), c.head);
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body.size(), c.bodySize);
  }
  EXPECT_NE(Fetch(server.URL("/text"), true).headers.find("Content-Length: 5"), std::string::npos);

  auto seen = server.RequestsFor("/text");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[0].Header("x-probe"), "one");
}

TEST(HttpTestServer, StallIsWokenByStop) {
  auto server = std::make_unique<HttpTestServer>();
  server->Handle("/stall", [](const Request&) {
    Response r = Response::Text(200, std::string(1000, 's'));
    r.stallAfter = 100;
    return r;
  });
  Fetched f = Fetch(server->URL("/stall"), false, "", 300);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(f.body.size(), 100u);
  auto start = std::chrono::steady_clock::now();
  // Runs the destructor while the stalled response still has 900 bytes unsent; it must not wait
  // for them.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TestProxy, TunnelsAndForwardsToLoopbackOnly) {
  HttpTestServer server;
  server.Handle("/p", [](const Request&) { return Response::Text(200, "via proxy"); });
  TestProxy proxy;

  Fetched forward = Fetch(server.URL("/p"), false, proxy.URL());
  EXPECT_EQ(forward.status, 200);
  EXPECT_EQ(forward.body, "via proxy");
  Fetched tunnel = Fetch(server.URL("/p"), false, proxy.URL(), 5000, true);
  EXPECT_EQ(tunnel.status, 200);
  EXPECT_EQ(tunnel.body, "via proxy");
  // The top-level name "invalid" is reserved and never resolves, so the 403 can only be the
  // proxy's own answer.
  Fetched refused = Fetch("http://gateway-test.invalid/p", false, proxy.URL());
  EXPECT_EQ(refused.status, 403);

  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET " + server.URL("/p"));
  EXPECT_EQ(seen[1], "CONNECT 127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(server.RequestsFor("/p").size(), 2u);

  proxy.FailWith(502);
  // A refused CONNECT makes curl itself fail, whereas a 502 to a forwarded GET would still give
  // CURLE_OK.
  EXPECT_NE(Fetch(server.URL("/p"), false, proxy.URL(), 5000, true).code, CURLE_OK);
}

}  // namespace
}  // namespace gw::testing
