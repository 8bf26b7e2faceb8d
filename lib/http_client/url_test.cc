/*
 * Checks the URL helpers against tables of literal inputs: splitting a URL into parts, resolving a
 * reference against a base, dropping the query, and building the host-with-port and origin
 * strings. The last two take the parts that ParseURL returns, so their cases also depend on
 * parsing. Failures are checked through the error text, which has to quote the URL that did not
 * parse.
 */
#include "http_client/url.h"

#include <gtest/gtest.h>

namespace gw::http_client {
namespace {

TEST(URL, ParseURLParts) {
  // A missing port is expected to come from the scheme (80, 443 or 21) and an empty path to become
  // "/". Brackets around an IPv6 host and the fragment are dropped, while "%20" stays escaped.
  const struct {
    const char* url;
    URLParts want;
  } cases[] = {
      {"http://h/a/b.zip?x=1", {"http", "h", "80", "/a/b.zip", "x=1"}},
      {"HTTPS://Example.COM", {"https", "Example.COM", "443", "/", ""}},  // the host as written
      {"http://h:8080/p", {"http", "h", "8080", "/p", ""}},
      {"http://[::1]:81/p?", {"http", "::1", "81", "/p", ""}},
      {"https://[2001:db8::1]/x", {"https", "2001:db8::1", "443", "/x", ""}},
      {"ftp://h/f", {"ftp", "h", "21", "/f", ""}},  // any scheme parses
      {"http://h/a%20b#frag", {"http", "h", "80", "/a%20b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseURL(c.url);
    // Ends the whole test on failure, because the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Scheme, c.want.Scheme);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Path, c.want.Path);
    EXPECT_EQ(got->Query, c.want.Query);
  }
  // An unclosed bracket, a missing scheme, empty input, and a port above 65535.
  for (const char* bad : {"http://[::1", "no scheme here", "", "http://h:99999/"}) {
    auto got = ParseURL(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("parse \"" + std::string(bad) + "\": ")) << got.error().Text();
  }
}

TEST(URL, ResolveReference) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h:81/a/b?q", "../c", "http://h:81/c"},
      {"http://h/a/b", "c?x=1", "http://h/a/c?x=1"},
      {"http://h/a/b", "/root", "http://h/root"},
      {"http://h/a", "https://o/p", "https://o/p"},
      {"https://h/a", "//o/p", "https://o/p"},
      {"http://h/a", "ftp://o/f", "ftp://o/f"},  // refused later, by the client
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
  EXPECT_EQ(ResolveReference("not a url", "/x").error().Text(), "parse \"not a url\": invalid base URL");
  // Here the base is valid, so the error must quote the reference instead.
  EXPECT_TRUE(ResolveReference("http://h/", "http://[::1").error().Text().starts_with("parse \"http://[::1\": "));
}

TEST(URL, WithoutQueryHostPortAndOrigin) {
  const struct {
    const char* in;
    const char* want;
  } queries[] = {
      {"http://h/a/b.zip?x=1&y=2", "http://h/a/b.zip"},
      {"http://h/a?x=1#frag", "http://h/a#frag"},
      {"http://h/a", "http://h/a"},
      {"http://h/a?", "http://h/a"},
  };
  for (const auto& q : queries) EXPECT_EQ(WithoutQuery(q.in), q.want) << q.in;

  // HostPort has to put back the brackets that ParseURL strips, and keeps the host's case; Origin
  // lowers it.
  const struct {
    const char* url;
    const char* hostPort;
    const char* origin;
  } origins[] = {
      {"http://Example.com/a", "Example.com:80", "http://example.com:80"},
      {"https://h:8443/", "h:8443", "https://h:8443"},
      {"http://[::1]:81/", "[::1]:81", "http://[::1]:81"},
  };
  for (const auto& o : origins) {
    auto u = ParseURL(o.url);
    ASSERT_TRUE(u) << o.url;
    EXPECT_EQ(HostPort(*u), o.hostPort) << o.url;
    EXPECT_EQ(Origin(*u), o.origin) << o.url;
  }
  // Another port or scheme is another origin; the case of the host is not.
  EXPECT_EQ(Origin(*ParseURL("http://H/x")), Origin(*ParseURL("http://h:80/y")));
  // Both sides use port 80, so only the scheme can tell them apart.
  EXPECT_NE(Origin(*ParseURL("http://h/x")), Origin(*ParseURL("https://h:80/x")));
}

}  // namespace
}  // namespace gw::http_client
