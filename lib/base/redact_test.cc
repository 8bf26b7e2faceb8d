/*
 * Pins down the name patterns, the redaction of user information, the log escaping and the
 * text-only redactor with tables of inputs and exact outputs. Each loop uses EXPECT and prints the
 * input, so one failing row neither hides the others nor goes unnamed.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

namespace gw::redact {
namespace {

// The rows cover a '*' that matches nothing ("X-Auth"), patterns anchored at both ends ("Y-X-Auth"
// fails), literals that must come in order ("*a*b*"), and two literals that may not share one
// character ("a*a" against "a").
TEST(Redact, NamePatterns) {
  const struct {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"Cookie", "COOKIE", true},
      {"Cookie", "Cookies", false},
      {"X-Auth*", "x-auth-token", true},
      {"X-Auth*", "X-Auth", true},
      {"X-Auth*", "X-Authz", true},
      {"X-Auth*", "Y-X-Auth", false},
      {"*Token*", "Private-TOKEN", true},
      {"*Token*", "token", true},
      {"*Token*", "Tokn", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"a*a", "aa", true},
      {"a*a", "a", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesNamePattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// An '@' counts only between "://" and the end of the authority, so those in a path or a query
// stay. The last row has no scheme before its separator and is left alone.
TEST(Redact, UserInfoByText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"get http://user:pw@host/a", "get http://[redacted]@host/a"},
      {"https://a@b@host:8/x?q=u@v", "https://[redacted]@host:8/x?q=u@v"},
      {"http://host/path@x and ftp://u:p@h", "http://host/path@x and ftp://[redacted]@h"},
      {"url \"http://u:p,w;'x@h\"", "url \"http://[redacted]@h\""},
      {"no url: a@b", "no url: a@b"},
      {"://u@h", "://u@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserInfoByText(c.in), c.out) << c.in;
}

// The "csi" literal is split in two because a hex escape takes every hex digit after it, so "31"
// would otherwise join \x9b. The two rows with the same "ep file.cc" input show what `field` adds.
TEST(Redact, EscapeLogText) {
  const struct {
    std::string in;
    bool field;
    std::string out;
  } cases[] = {
      {"a\nb\r\x1b[31m\t\x7f", false, "a\\nb\\r\\x1b[31m\\t\\x7f"},
      {"line\n", false, "line\n"},
      {"two\n\n", false, "two\\n\n"},
      {"ep file.cc:1: ERROR  x\\", false, "ep file.cc:1: ERROR  x\\"},
      {"ep file.cc:1: ERROR  x\\", true, "ep\\x20file.cc\\x3a1\\x3a\\x20ERROR\\x20\\x20x\\x5c"},
      {"end\n", true, "end\\n"},
      {"csi \x9b"
       "31m",
       false, "csi \\x9b31m"},                  // a raw C1 byte
      {"c1 \xc2\x9b", false, "c1 \\xc2\\x9b"},  // U+009B, validly encoded
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nbsp \xc2\xa0", false, "nbsp \xc2\xa0"},
      {"cut \xe2\x82", false, "cut \\xe2\\x82"},  // truncated sequence
      {"overlong \xc0\xaf \xe0\x80\xaf", false, "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", false, "surrogate \\xed\\xa0\\x80"},
      {"big \xf4\x90\x80\x80 \xff", false, "big \\xf4\\x90\\x80\\x80 \\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in, c.field), c.out) << c.in;
}

// The first row needs both passes, user information and then a parameter. The second shows that
// '#' opens a parameter just as '?' does, and the third that names are compared whole.
// "x-auth-user" is secret through the "X-Auth*" pattern.
TEST(TextOnlyRedactorTest, UserInfoListedParametersAndHeaders) {
  const RedactorPtr r = TextOnlyRedactor();
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"get http://u:p@h/x?a=1&token=s3&b=2 failed", "get http://[redacted]@h/x?a=1&token=[redacted]&b=2 failed"},
      {"http://h/x?X-Amz-Signature=abc#sig=d", "http://h/x?X-Amz-Signature=[redacted]#sig=[redacted]"},
      {"http://h/x?tokens=1&atoken=2", "http://h/x?tokens=1&atoken=2"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Text(c.in), c.out) << c.in;
  EXPECT_TRUE(r->IsSecretHeader("x-auth-user"));
  EXPECT_TRUE(r->IsSecretHeader("Cookie"));
  EXPECT_FALSE(r->IsSecretHeader("Accept"));
}

}  // namespace
}  // namespace gw::redact
