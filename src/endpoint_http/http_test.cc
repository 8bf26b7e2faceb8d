// Unit tests of the pieces that need no socket: path cleaning and escaping,
// the router's redirects and matching, and the rate limiter's buckets.
#include <gtest/gtest.h>

#include "endpoint_http/http.h"
#include "endpoint_http/middleware.h"

namespace gw::endpoint_http {
namespace {

// Each pair gives a raw path and the cleaned one. A missing leading slash is added, ".." at the
// root stays at the root, and a final slash survives: "/a/b/../" gives "/a/" while "/a/b/.." gives
// "/a".
TEST(CleanPath, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a//b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},
      {"/file/x/./", "/file/x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Letters, digits, "/", "-", ".", "_" and "~" pass unchanged here. CR and LF must come out as %0D
// and %0A, because a bare line break inside a header value would end that header line.
TEST(EscapePath, RoundTripsUnsafeBytes) {
  EXPECT_EQ(EscapePath("/file/srv/gw/MD5/ab12/tool-1.0_x~y.zip"), "/file/srv/gw/MD5/ab12/tool-1.0_x~y.zip");
  EXPECT_EQ(EscapePath("/a b\r\nc"), "/a%20b%0D%0Ac");
  EXPECT_EQ(EscapePath("/x?y#z%"), "/x%3Fy%23z%25");
  // Escaping works on bytes, not characters: one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

TEST(Router, MatchesLongestPatternAndRedirects) {
  Router router;
  // Each handler writes its own route name, so the reply body shows which pattern the router
  // chose. The name is copied into the inner lambda because the parameter is gone by the time a
  // request arrives.
  auto tag = [](std::string name) { return [name](ResponseWriter& w, Request&) { w.Write(name); }; };
  router.Handle("/", tag("root"));
  router.Handle("/download/", tag("download"));
  router.Handle("/file/", tag("file"));
  router.Handle("/health", tag("health"));

  // A null body or location means that the check is skipped for that row. The redirect rows cover
  // two causes: a path that lacks the final slash of a registered subtree, and a path that changes
  // when cleaned. The query has to survive the first kind.
  const struct {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;      // for 200
    const char* location;  // for 301
  } cases[] = {
      {"GET", "/health", "", 200, "health", nullptr},
      {"GET", "/health/", "", 200, "root", nullptr},  // "/health" matches only itself
      {"GET", "/download/", "", 200, "download", nullptr},
      {"GET", "/download/x/y", "", 200, "download", nullptr},
      {"GET", "/file/srv/a.zip", "", 200, "file", nullptr},
      {"GET", "/filex", "", 200, "root", nullptr},
      {"GET", "/nothing", "", 200, "root", nullptr},
      {"GET", "/download", "", 301, nullptr, "/download/"},
      {"HEAD", "/file", "a=1", 301, nullptr, "/file/?a=1"},
      {"GET", "/a/../health", "", 301, nullptr, "/health"},
      {"GET", "//health", "", 301, nullptr, "/health"},
      {"GET", "/file/srv/./a.zip", "", 301, nullptr, "/file/srv/a.zip"},
      {"GET", "/file/../../etc/passwd", "", 301, nullptr, "/etc/passwd"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.rawQuery = c.query;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(w.body(), c.body) << c.path;
    }
    if (c.location) {
      EXPECT_EQ(w.Header().Get("Location"), c.location) << c.path;
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8") << c.path;
      // A redirect answers HEAD with the same status and headers as GET but with no body.
      if (std::string_view(c.method) == "GET") {
        EXPECT_EQ(w.body(), std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n");
      } else {
        EXPECT_EQ(w.body(), "");
      }
    }
  }
}

// At rate 2.0 the burst is max(1, floor(2.0)) = 2, so a new key passes twice and is then refused
// until time moves.
TEST(RateLimiter, BurstRefillAndSeparateKeys) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock lambda holds `now` by reference, so advancing the variable advances the limiter's
  // time without sleeping. The bucket and key-byte limits are far above what this test uses, so
  // nothing is evicted.
  auto limiter = std::make_shared<RateLimiter>(2.0, 100, 1 << 20, [&] { return now; });
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_FALSE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/download/"));  // a bucket of its own
  EXPECT_TRUE(limiter->Allow("2.2.2.2|/health"));
  now += std::chrono::milliseconds(500);  // one token back at 2 per second
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_FALSE(limiter->Allow("1.1.1.1|/health"));
  // Ten seconds at 2 per second would add 20 tokens, but the bucket is capped at 2, so the third
  // call fails.
  now += std::chrono::seconds(10);  // never more than the burst
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_TRUE(limiter->Allow("1.1.1.1|/health"));
  EXPECT_FALSE(limiter->Allow("1.1.1.1|/health"));

  // A non-positive rate grants nothing.
  auto none = std::make_shared<RateLimiter>(0.0);
  EXPECT_FALSE(none->Allow("1.1.1.1|/health"));
}

// The clock never moves here, so no bucket refills. A key that passes a second time must therefore
// have been evicted and created anew.
TEST(RateLimiter, TableStaysBoundedEvictingLeastRecentlyUsed) {
  auto now = std::chrono::steady_clock::time_point{};
  auto limiter = std::make_shared<RateLimiter>(1.0, 3, 1 << 20, [&] { return now; });
  ASSERT_TRUE(limiter->Allow("a"));
  ASSERT_TRUE(limiter->Allow("b"));
  ASSERT_TRUE(limiter->Allow("c"));
  // A refused call still counts as use. The order, most recent first, goes from c, b, a to a, c,
  // b, which leaves "b" at the end for the next eviction.
  EXPECT_FALSE(limiter->Allow("a"));  // "a" is now the most recent, empty
  ASSERT_TRUE(limiter->Allow("d"));   // evicts "b", the least recently used
  EXPECT_EQ(limiter->size(), 3u);
  EXPECT_FALSE(limiter->Allow("a"));  // kept, still empty
  EXPECT_TRUE(limiter->Allow("b"));   // came back full

  // The key bytes are bounded too: long paths cannot grow the table past it.
  auto bytes = std::make_shared<RateLimiter>(1.0, 1000000, 10000, [&] { return now; });
  // Keys are 1001 to 1003 bytes long. Ten of them exceed the 10000-byte limit, so at most nine
  // stay, although the bucket limit of 1000000 is never reached.
  for (int i = 0; i < 1000; ++i) bytes->Allow(std::string(1000, 'x') + std::to_string(i));
  EXPECT_LE(bytes->size(), 10u);
}

// Each wrapper appends its name before calling the next handler, so the trace reads from the
// outermost wrapper inwards.
TEST(Middleware, ApplyOrderPutsLastOutermost) {
  std::string trace;
  auto mark = [&](std::string name) -> middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next(w, r);
      };
    };
  };
  Handler h = middlewares{mark("first"), mark("second")}.apply([&](ResponseWriter&, Request&) { trace += "h"; });
  ResponseWriter w;
  Request r;
  h(w, r);
  EXPECT_EQ(trace, "second>first>h");

  ResponseWriter w2;
  cros([](ResponseWriter& ww, Request&) { ww.WriteHeader(204); })(w2, r);
  EXPECT_EQ(w2.Header().Get("Access-Control-Allow-Origin"), "*");
}

// Differently cased names are one field: lookups ignore case, and the canonical map gathers their
// values in the order they were added.
TEST(Fields, CanonicalKeys) {
  // The canonical form itself is gw::http::CanonicalHeaderKey (fields_test.cc).
  Fields f;
  f.Add("accept", "a");
  f.Add("Accept", "b");
  f.Add("url", "u");
  auto m = f.Canonical();
  EXPECT_EQ(m["Accept"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m["Url"], (std::vector<std::string>{"u"}));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(f.Get("URL"), "u");
  // With two values stored under the same name, Get returns the first one added.
  EXPECT_EQ(f.Get("ACCEPT"), "a");
  f.Set("accept", "c");  // replaces both, keeps the name as given
  EXPECT_EQ(f.list().back(), (std::pair<std::string, std::string>{"accept", "c"}));
  EXPECT_EQ(f.Canonical()["Accept"], (std::vector<std::string>{"c"}));
  f.Del("URL");
  EXPECT_FALSE(f.Has("url"));
}

}  // namespace
}  // namespace gw::endpoint_http
