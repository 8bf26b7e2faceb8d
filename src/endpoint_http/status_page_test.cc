/*
 * Checks the two status renderers and the byte formatter against fixed data. One filled-in view is
 * rendered both ways: the JSON is parsed back and read key by key, while the HTML is searched for
 * exact fragments, so a change of markup or element id has to be made here too. The same URL with
 * markup in it goes through both, expected raw in the JSON and escaped in the HTML. A
 * default-constructed view covers the empty lists.
 */
#include "endpoint_http/status_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace gw::endpoint_http {
namespace {

StatusView Sample() {
  StatusView v;
  v.version = "1.2.3";
  v.uptimeSeconds = 3725;
  v.disk = {.path = "/var/cache/gw", .usedBytes = 10 << 20, .freeBytes = 5ull << 30, .floorBytes = 1ull << 30};
  v.packages = {.stored = 7, .storedBytes = 123456, .blacklisted = 2};
  // The second download leaves size, bytes and bytesPerSecond at their defaults, so its size is an
  // empty optional; its URL carries markup for the escaping checks.
  v.downloads = {
      {.url = "http://pkg.example/a.msi", .checksumType = "SHA256", .checksumValue = "ab", .state = "downloading",
       .bytes = 2048, .size = 8192, .bytesPerSecond = 1024},
      {.url = "http://pkg.example/<script>alert(1)</script>", .checksumType = "MD5", .checksumValue = "cd",
       .state = "queued"},
  };
  v.traffic = {.servedBytes = 1000, .fetchedBytes = 400, .hitRatio = 0.75};
  v.lastHour = {{.minute = 1, .servedBytes = 10, .fetchedBytes = 5}, {.minute = 2, .servedBytes = 20}};
  v.campaigns = {{.campaign = "patch-day", .ready = false, .stored = 3, .total = 4}};
  // The retry lies 3600 s after the failure, so the two times render as 08:00 and 09:00 UTC and a
  // test can tell which one it found.
  v.recentFailures = {{.url = "http://bad.example/x", .checksumValue = "ef", .error = "checksum mismatch",
                       .atUnixSeconds = 1'800'000'000, .retryAtUnixSeconds = 1'800'003'600}};
  return v;
}

TEST(StatusPageTest, JsonCarriesEveryKeyWithItsType) {
  auto j = nlohmann::json::parse(RenderStatusJson(Sample()));
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["uptimeSeconds"], 3725);
  EXPECT_EQ(j["disk"]["path"], "/var/cache/gw");
  EXPECT_EQ(j["disk"]["floorBytes"], 1ull << 30);
  EXPECT_EQ(j["packages"]["stored"], 7);
  EXPECT_EQ(j["packages"]["storedBytes"], 123456);
  EXPECT_EQ(j["packages"]["blacklisted"], 2);
  // Has to stop the test on a mismatch: indexing a non-const json array past its end fills it with
  // nulls, and the null check on the second size would then pass for a download that is not there.
  ASSERT_EQ(j["downloads"].size(), 2u);
  EXPECT_EQ(j["downloads"][0]["state"], "downloading");
  EXPECT_EQ(j["downloads"][0]["bytes"], 2048);
  EXPECT_EQ(j["downloads"][0]["size"], 8192);
  EXPECT_EQ(j["downloads"][0]["bytesPerSecond"], 1024.0);
  EXPECT_TRUE(j["downloads"][1]["size"].is_null());
  EXPECT_EQ(j["downloads"][1]["url"], "http://pkg.example/<script>alert(1)</script>");
  EXPECT_EQ(j["traffic"]["servedBytes"], 1000);
  EXPECT_EQ(j["traffic"]["fetchedBytes"], 400);
  EXPECT_EQ(j["traffic"]["hitRatio"], 0.75);
  EXPECT_EQ(j["campaigns"][0]["campaign"], "patch-day");
  EXPECT_EQ(j["campaigns"][0]["ready"], false);
  EXPECT_EQ(j["campaigns"][0]["stored"], 3);
  EXPECT_EQ(j["campaigns"][0]["total"], 4);
  EXPECT_EQ(j["recentFailures"][0]["error"], "checksum mismatch");
  EXPECT_EQ(j["recentFailures"][0]["at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["lastHour"].size(), 2u);
}

TEST(StatusPageTest, HtmlIsSelfContainedAndEscapesWhatCameFromOutside) {
  const std::string html = RenderStatusHtml(Sample());
  EXPECT_NE(html.find("<progress value=\"2048\" max=\"8192\"></progress>"), std::string::npos);
  EXPECT_NE(html.find("<b id=\"stored-count\">7</b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The search includes the alert call because the page has an inline script of its own, so a
  // script tag alone proves nothing.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("<polyline id=\"chart-served\""), std::string::npos);
  EXPECT_NE(html.find("patch-day"), std::string::npos);
  EXPECT_NE(html.find("2027-01-15T09:00:00Z"), std::string::npos);  // when it is tried again
  // Nothing is loaded from anywhere: no src or href attribute, no CSS import
  // or url(), and exactly one script element, inline.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\s(src|href)\s*=)", std::regex::icase)));
  EXPECT_EQ(html.find("@import"), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
  std::size_t scripts = 0;
  // Closing tags have a slash after the bracket and the escaped URL has no literal bracket, so
  // neither is counted.
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

TEST(StatusPageTest, AnIdleGatewayReadsAsSuch) {
  StatusView v;
  const std::string html = RenderStatusHtml(v);
  EXPECT_NE(html.find("nothing in flight"), std::string::npos);
  EXPECT_NE(html.find("no failures"), std::string::npos);
  auto j = nlohmann::json::parse(RenderStatusJson(v));
  // empty() is true for a JSON null as well, so this check is what demands an array from an idle
  // gateway.
  EXPECT_TRUE(j["downloads"].is_array());
  EXPECT_TRUE(j["downloads"].empty());
}

TEST(StatusPageTest, HumanBytes) {
  const struct {
    double in;
    const char* out;
  } cases[] = {{0, "0 B"}, {512, "512 B"}, {1536, "1.5 KiB"}, {3.5 * (1 << 30), "3.5 GiB"}, {-1, "0 B"}};
  // 1536 / 1024 gives 1.5 KiB, plain bytes carry no decimal, and a negative count reads as 0 B.
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace gw::endpoint_http
