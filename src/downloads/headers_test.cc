/*
 * Pins down which request headers reach a package server and how a header map survives as JSON
 * text. The ApplyHeaders tests compare whole maps, so an extra header fails as surely as a missing
 * one. The JSON tests compare exact text in one direction, then feed both that text and malformed
 * input back in the other. No state is shared between the tests, so they hold in any order.
 */
#include "downloads/headers.h"

#include <gtest/gtest.h>

namespace gw::downloads {
namespace {

// Eight entries are expected to remain, among them Accept-Encoding, whose gzip gives way to
// identity. X-Hop is dropped only because the Connection value names it, and X-Primary because the
// list passed below holds x-PRIMARY, which proves the match ignores case. Bad Name fails on its
// space, which a header token may not hold.
TEST(ApplyHeaders, HoldsBackTheGatewaysOwnAndStateChangingHeaders) {
  downloader::Config conf;
  // Two entries carry several values. Accept has two good ones and the later wins, while the last
  // value of X-Last-Clean ends in a line feed, so the earlier "ok" is taken. X-Nul needs its
  // explicit length of 3, because a plain literal would end at the NUL and test only "a".
  model::HeaderMap headers{{"Url", {"http://x/a"}},
                           {"Checksumtype", {"MD5"}},
                           {"Checksumvalue", {"0"}},
                           {"Endpointid", {"ep"}},
                           {"Hostname", {"h"}},
                           {"Forcedownload", {"true"}},
                           {"Connection", {"keep-alive, X-Hop"}},
                           {"X-Hop", {"1"}},
                           {"Keep-Alive", {"5"}},
                           {"Te", {"trailers"}},
                           {"Transfer-Encoding", {"chunked"}},
                           {"Upgrade", {"h2c"}},
                           {"Host", {"gw"}},
                           {"Content-Length", {"0"}},
                           {"Range", {"bytes=0-1"}},
                           {"If-Match", {"\"a\""}},
                           {"If-None-Match", {"\"a\""}},
                           {"If-Modified-Since", {"x"}},
                           {"If-Unmodified-Since", {"x"}},
                           {"If-Range", {"x"}},
                           {"Accept-Encoding", {"gzip"}},
                           {"Expect", {"100-continue"}},
                           {"Forwarded", {"for=1.2.3.4"}},
                           {"X-Forwarded-For", {"1.2.3.4"}},
                           {"X-Forwarded-Host", {"h"}},
                           {"Proxy-Authorization", {"Basic x"}},
                           {"X-Primary", {"p"}},
                           {"User-Agent", {"agent/1"}},
                           {"Authorization", {"Bearer t"}},
                           {"X-Api-Key", {"k"}},
                           {"x-tenant", {"blue"}},
                           {"Bad Name", {"1"}},
                           {"X-Split", {"a\r\nX-Injected: 1"}},
                           {"X-Nul", {std::string("a\0b", 3)}},
                           {"X-Last-Clean", {"ok", "bad\n"}},
                           {"Accept-Language", {"de"}},
                           {"Accept", {"text/plain", "application/json"}}};
  downloader::Config& out = ApplyHeaders(conf, headers, {"x-PRIMARY"});
  // The result must be the caller's own object, not a copy.
  EXPECT_EQ(&out, &conf);
  // Map keys compare with regard to case, so x-tenant has to come out in its canonical form
  // X-Tenant. Authorization and X-Api-Key belong here but must be absent from the cross-origin map
  // below.
  EXPECT_EQ(conf.Header, (std::map<std::string, std::string>{{"Accept", "application/json"},
                                                             {"Accept-Encoding", "identity"},
                                                             {"Accept-Language", "de"},
                                                             {"Authorization", "Bearer t"},
                                                             {"User-Agent", "agent/1"},
                                                             {"X-Api-Key", "k"},
                                                             {"X-Last-Clean", "ok"},
                                                             {"X-Tenant", "blue"}}));
  // After a redirect to another origin only what describes the client follows.
  EXPECT_EQ(conf.CrossOriginHeader, (std::map<std::string, std::string>{{"Accept", "application/json"},
                                                                        {"Accept-Encoding", "identity"},
                                                                        {"Accept-Language", "de"},
                                                                        {"User-Agent", "agent/1"}}));
}

// An empty input still adds Accept-Encoding, so one entry becomes two; clearing the map first
// would leave one.
TEST(ApplyHeaders, KeepsExistingEntries) {
  downloader::Config conf;
  conf.Header["X-Keep"] = "1";
  ApplyHeaders(conf, {}, {});
  EXPECT_EQ(conf.Header.size(), 2u);  // X-Keep and the identity encoding
}

TEST(MapTOString, SortedCompactEscaped) {
  const struct {
    model::HeaderMap in;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"B", {"2"}}, {"A", {"1", "x"}}}, R"({"A":["1","x"],"B":["2"]})"},
      {{{"X", {"<a&b>"}}}, R"({"X":["\u003ca\u0026b\u003e"]})"},
      {{{"E", {}}}, R"({"E":[]})"},
  };
  for (const auto& c : cases) {
    auto got = MapTOString(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // A bare nullptr selects the pointer overload, whose missing map is "null" and not "{}".
  EXPECT_EQ(MapTOString(nullptr).value(), "null");
}

TEST(StringTOMap, RoundTripAndFailures) {
  model::HeaderMap m{{"Accept", {"a", "b"}}, {"User-Agent", {"<x>&"}}};
  // The value with <, > and & makes the round trip cover unescaping as well.
  auto back = StringTOMap(MapTOString(m).value());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);

  const struct {
    std::string in;
    bool wantErr;
    size_t wantSize;
  } cases[] = {
      {"", true, 0},
      {"null", false, 0},
      {"{}", false, 0},
      {"{\"A\":null}", false, 1},
      {"{\"A\":[\"1\"]", true, 0},            // truncated
      {"[1,2]", true, 0},                     // not an object
      {"{\"A\":[\"1\"],\"B\":5}", true, 0},   // one member of the wrong type
      {"{\"A\":[\"1\"]} trailing", true, 0},  // content after the value
  };
  for (const auto& c : cases) {
    auto got = StringTOMap(c.in);
    EXPECT_EQ(!got.has_value(), c.wantErr) << c.in;
    if (got) {
      EXPECT_EQ(got->size(), c.wantSize) << c.in;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the parser's own wording after it is left open.
      EXPECT_EQ(got.error().Text().rfind("failed to unmarshal the headers: " + c.in + " with error ", 0), 0u)
          << got.error().Text();
    }
  }
}

TEST(IsExistsInArray, CaseInsensitive) {
  EXPECT_TRUE(IsExistsInArray("checksumtype", {"url", "checksumType"}));
  // A mere prefix of an element is not a match.
  EXPECT_FALSE(IsExistsInArray("checksum", {"url", "checksumType"}));
  EXPECT_FALSE(IsExistsInArray("", {}));
}

}  // namespace
}  // namespace gw::downloads
