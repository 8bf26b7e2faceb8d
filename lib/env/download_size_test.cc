/*
 * Probes a local server through the DownloadSize slot and compares the announced size or the error
 * text. The cases cover a known length, a redirect, an empty body, a missing length, a refused
 * status and a scheme that is not allowed.
 */
#include "env/download_size.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/http_test_server.h"

namespace gw::utils {
namespace {

using testsupport::HttpTestServer;
using TRequest = testsupport::Request;
using TResponse = testsupport::Response;

TEST(DownloadSize, ProbesWithHead) {
  // libcurl reads these itself, and a proxy would keep the probes from the local server.
  for (const char* v : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  HttpTestServer server;
  server.Handle("/sized", [](const TRequest&) { return TResponse::Text(200, std::string(1234, 'x')); });
  server.Handle("/empty", [](const TRequest&) { return TResponse::Text(200, ""); });
  server.Handle("/unsized", [](const TRequest&) {
    TResponse r = TResponse::Text(200, "body");
    // Leaves the length unannounced, which must be an error and not a size of 0.
    r.contentLength = -1;
    return r;
  });
  server.Handle("/forbidden", [](const TRequest&) { return TResponse::Text(403, "no"); });
  server.Handle("/moved", [](const TRequest&) { return TResponse::Redirect(302, "/sized"); });
  server.Handle("/to-file", [](const TRequest&) { return TResponse::Redirect(302, "file:///etc/hostname"); });

  const struct {
    std::string url;
    int64_t size;  // -1: an error is expected
    std::string error;
  } cases[] = {
      {server.URL("/sized"), 1234, ""},
      {server.URL("/moved"), 1234, ""},
      {server.URL("/empty"), -1, "Could not determine download size"},
      {server.URL("/unsized"), -1, "Could not determine download size"},
      {server.URL("/forbidden"), -1, "Status 403 Forbidden"},
      {server.URL("/to-file"), -1, "Head \"" + server.URL("/to-file") + "\": "},
      {"file:///etc/hostname", -1, "Head \"file:///etc/hostname\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = DownloadSize(c.url);
    if (c.size >= 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.size);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, because transport errors end in libcurl's own wording.
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    }
  }
  // Includes the request after the redirect, which must remain a HEAD.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "HEAD");
}

}  // namespace
}  // namespace gw::utils
