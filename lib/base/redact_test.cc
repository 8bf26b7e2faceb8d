/*
 * Checks which header names count as secret, and how URLs and control characters are rewritten.
 * Both tests are table-driven, so a new case is usually one more row.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

namespace gw::redact {
namespace {

TEST(Redact, SecretHeaderNames) {
  for (std::string name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie", "Private-Token",
                           "X-Auth-Token", "Client-Secret", "X-Password", "X-Api-Key", "ApiKey", "x-apikey-v2"}) {
    EXPECT_TRUE(IsSecretHeader(name)) << name;
  }
  // Near misses: "X-Api" and "Key" each hold just a part of "api-key", and "Authority" merely
  // starts like "Authorization".
  for (std::string name : {"User-Agent", "Accept", "X-Api", "Key", "Authority"}) {
    EXPECT_FALSE(IsSecretHeader(name)) << name;
  }
  EXPECT_EQ(Headers(std::map<std::string, std::string>{{"Cookie", "a=b"}, {"Accept", "*/*"}}),
            (std::map<std::string, std::string>{{"Cookie", "[redacted]"}, {"Accept", "*/*"}}));
  EXPECT_EQ(HeadersJSON(R"({"Accept":["x"],"X-Api-Key":["k1","k2"]})"),
            R"({"Accept":["x"],"X-Api-Key":["[redacted]","[redacted]"]})");
  EXPECT_EQ(HeadersJSON("{\"Cookie\":[\"a=b\""), "[redacted]");  // truncated: nothing of it is shown
  EXPECT_EQ(HeadersJSON(""), "");
  EXPECT_EQ(HeadersJSON("null"), "null");
}

// An empty text or line field means that function is not checked for the row. The rows cover an
// '@' inside the user information, an '@' after the path has begun, a separator with no scheme
// before it, and two final line feeds, of which the first is escaped and the second kept.
TEST(Redact, UrlUserInfoAndControlCharacters) {
  const struct {
    std::string in, text, line;
  } cases[] = {
      {"get http://user:pw@host/a", "get http://[redacted]@host/a", ""},
      {"https://a@b@host:8/x?q=u@v", "https://[redacted]@host:8/x?q=u@v", ""},
      {"http://host/path@x and ftp://u:p@h", "http://host/path@x and ftp://[redacted]@h", ""},
      {"url \"http://u:p@h\"", "url \"http://[redacted]@h\"", ""},
      {"no url: a@b", "no url: a@b", ""},
      {"://u@h", "://u@h", ""},
      {"a\nb\r\x1b[31m\t\x7f", "", "a\\nb\\r\\x1b[31m\\t\\x7f"},
      {"line\n", "", "line\n"},
      {"http://u:p@h/\n\n", "", "http://[redacted]@h/\\n\n"},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) {
      EXPECT_EQ(Text(c.in), c.text) << c.in;
    }
    if (!c.line.empty()) {
      EXPECT_EQ(LogLine(c.in), c.line) << c.in;
    }
  }
}

}  // namespace
}  // namespace gw::redact
