#include "redact/redactor.h"

#include <gtest/gtest.h>

namespace gw::redact {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

TEST(Redactor, UrlsInText) {
  const RedactorPtr r = NewRedactor({});
  const struct {
    std::string in, out;
  } cases[] = {
      {"get http://user:pw@host/a", "get http://[redacted]@host/a"},
      // Separators RFC 3986 allows in a password.
      {"http://u:p,w;x'y@host/a", "http://[redacted]@host/a"},
      {"http://u:p%40w,;'@host:8080", "http://[redacted]@host:8080"},
      {"http://u:p{a}|b^c`d\\e@host/", "http://[redacted]@host/"},  // not valid raw, yet never shown
      {"https://a@b@host:8/x?q=u@v", "https://[redacted]@host:8/x?q=u@v"},
      {"ftp://only-user@h/", "ftp://[redacted]@h/"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://[::1]:8080/p?token=t", "http://[::1]:8080/p?token=[redacted]"},
      {"http://u:p@[fe80::1%25eth0]/", "http://[redacted]@[fe80::1%25eth0]/"},
      {"http://h/p?a=1&access_token=x&b=2", "http://h/p?a=1&access_token=[redacted]&b=2"},
      {"http://h/p?X-AMZ-SIGNATURE=abc&x-amz-credential=k%2F1",
       "http://h/p?X-AMZ-SIGNATURE=[redacted]&x-amz-credential=[redacted]"},
      {"https://acct.blob/c/f?sv=2020&se=2030&sp=r&sig=ab%2Bc",
       "https://acct.blob/c/f?sv=[redacted]&se=[redacted]&sp=[redacted]&sig=[redacted]"},
      {"http://h/?Token=a;key=b;keep=c", "http://h/?Token=[redacted];key=[redacted];keep=c"},
      {"http://h/?%74oken=a", "http://h/?%74oken=[redacted]"},  // the name as the server decodes it
      {"http://h/?tokens=a&xtoken=b&token", "http://h/?tokens=a&xtoken=b&token"},
      {"http://h/cb#access_token=a&state=s", "http://h/cb#access_token=[redacted]&state=s"},
      {"http://h/?code=1#id_token=2", "http://h/?code=[redacted]#id_token=[redacted]"},
      // Refused by the parser (a raw '/' in the password, a bad port): the
      // user information still goes, read up to the last '@'.
      {"http://u:pa/ss@host/x?secret=s", "http://[redacted]@host/x?secret=[redacted]"},
      {"http://u:p@host:99999999/?password=p", "http://[redacted]@host:99999999/?password=[redacted]"},
      {"see \"http://u:p@h/?apikey=1\", then 'https://v:q@g/?api_key=2' and x+y://w@z/",
       "see \"http://[redacted]@h/?apikey=[redacted]\", then 'https://[redacted]@g/?api_key=[redacted] and "
       "x+y://[redacted]@z/"},
      {"1http://u:p@h", "1http://[redacted]@h"},
      {"no url: a@b ://u@h", "no url: a@b ://u@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Text(c.in), c.out) << c.in;

  // Every default name, in any case.
  for (const auto& name : DefaultRedactedQueryParameters()) {
    for (std::string n : {name, Upper(name)}) {
      EXPECT_EQ(r->Text("http://h/?" + n + "=v&k2=w"), "http://h/?" + n + "=[redacted]&k2=w") << n;
    }
  }
}

TEST(Redactor, ConfiguredLists) {
  const RedactorPtr r = NewRedactor({.queryParameters = {"Ticket"}, .headers = {"X-Mine", "*-Sig"}});
  EXPECT_EQ(r->Text("http://h/?ticket=1&token=2"), "http://h/?ticket=[redacted]&token=2");
  EXPECT_TRUE(r->IsSecretHeader("x-mine"));
  EXPECT_TRUE(r->IsSecretHeader("Upload-SIG"));
  EXPECT_FALSE(r->IsSecretHeader("Authorization"));
  EXPECT_EQ(NewRedactor({.queryParameters = {}, .headers = {}})->Text("http://u@h/?token=1"),
            "http://[redacted]@h/?token=1");  // the user information goes whatever the lists
}

TEST(Redactor, Headers) {
  const RedactorPtr r = NewRedactor({});
  for (std::string name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie", "X-Api-Key", "X-Auth",
                           "X-Auth-User", "Private-Token", "Client-Secret", "X-Password", "X-Access-Key", "SAS"}) {
    EXPECT_TRUE(r->IsSecretHeader(name)) << name;
  }
  for (std::string name : {"User-Agent", "Accept", "X-Api", "Key", "Authority", "X-Access", "Sass"}) {
    EXPECT_FALSE(r->IsSecretHeader(name)) << name;
  }
  EXPECT_EQ(r->Headers(std::map<std::string, std::string>{{"Cookie", "a=b"}, {"Referer", "http://u:p@h/"}}),
            (std::map<std::string, std::string>{{"Cookie", "[redacted]"}, {"Referer", "http://[redacted]@h/"}}));
  EXPECT_EQ(r->HeadersJSON(R"({"Accept":["x"],"X-Api-Key":["k1","k2"]})"),
            R"({"Accept":["x"],"X-Api-Key":["[redacted]","[redacted]"]})");
  EXPECT_EQ(r->HeadersJSON("{\"Cookie\":[\"a=b\""), "[redacted]");  // truncated: nothing of it is shown
  EXPECT_EQ(r->HeadersJSON(""), "");
  EXPECT_EQ(r->HeadersJSON("null"), "null");
}

}  // namespace
}  // namespace gw::redact
