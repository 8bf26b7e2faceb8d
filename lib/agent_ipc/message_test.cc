/*
 * Checks the header map's lookup rules and how SetError rewrites a response. The SetError tests
 * cover a plain cause with various old bodies, a coded cause whose header and body texts differ,
 * and no cause at all.
 */
#include "agent_ipc/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/exception.h"

namespace gw::agent_ipc {
namespace {

TEST(Headers, Operations) {
  Headers h;
  h.SetKeyValues("A", {});
  EXPECT_EQ(h.GetKeyValue("A"), "");  // an empty list reads like an absent key
  EXPECT_EQ(h.GetKeyValue("Missing"), "");
  EXPECT_TRUE(h.GetKeyValues("Missing").empty());
  h.SetKeyValues("A", {"1", "2"});
  EXPECT_EQ(h.GetKeyValue("A"), "1");
  h.SetKeyValue("A", "3");
  EXPECT_EQ(h.GetKeyValues("A"), std::vector<std::string>{"3"});
  EXPECT_EQ(h.GetKeyValue("a"), "");  // no case folding inside the map
}

TEST(SetError, Bodies) {
  const gw::Error plain = gw::Error::New("boom");
  // The bodies cover the Base64 padding cases: three bytes need no fill, two need one "=", one
  // needs two. The binary case passes its length of 4 explicitly, because a plain C string would
  // end at the zero byte. An absent body and an empty one must give different results.
  const struct {
    const char* name;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {
      {"no body", std::nullopt, "boom"},
      {"empty body", std::string(), "boom\nContent (Base64 Encoded):\n"},
      {"abc", std::string("abc"), "boom\nContent (Base64 Encoded):\nYWJj"},
      {"one fill", std::string("ab"), "boom\nContent (Base64 Encoded):\nYWI="},
      {"two fills", std::string("a"), "boom\nContent (Base64 Encoded):\nYQ=="},
      {"binary", std::string("\xff\xfe\x00\x3e", 4), "boom\nContent (Base64 Encoded):\n//4APg=="},
  };
  for (const auto& c : cases) {
    Response r;
    // An unrelated header shows that SetError adds to the map rather than replacing it.
    r.Headers.SetKeyValue("Other", "stays");
    r.Body = c.body;
    r.SetError(500, plain);
    EXPECT_EQ(r.Status, 500) << c.name;
    EXPECT_EQ(r.Body, c.want) << c.name;
    EXPECT_EQ(r.Headers.GetKeyValue("Korvane-Plugin-Error-Code"), "boom") << c.name;
    EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/plain") << c.name;
    EXPECT_EQ(r.Headers.GetKeyValue("Other"), "stays") << c.name;
  }
}

TEST(SetError, CodedCauseUsesCodeAndDetailedForm) {
  const gw::Error coded = gw::exception::New("ErrSomething", gw::Error::New("inner"));
  Response r;
  r.Body = "abc";
  r.SetError(500, coded);
  EXPECT_EQ(r.Headers.GetKeyValue("Korvane-Plugin-Error-Code"), "ErrSomething");
  // The expected text is built with the same format call, so the test does not fix the whole
  // detailed layout; the checks below pin only its first line and the inner cause.
  const std::string detailed = gw::Sprintf("%+v", coded);
  EXPECT_EQ(r.Body, detailed + "\nContent (Base64 Encoded):\nYWJj");
  EXPECT_TRUE(detailed.starts_with("ErrSomething\n")) << detailed;
  EXPECT_NE(detailed.find("inner"), std::string::npos) << detailed;
}

TEST(SetError, WithoutCauseChangesOnlyStatusAndCode) {
  Response r;
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Body = "DONE";
  r.SetError(503, gw::Error());
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "DONE");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(r.Headers.GetKeyValue("Korvane-Plugin-Error-Code"), "Korvane-Plugin-Error-Code");
  // Content-Type and the error code are the only two entries, so no other header slipped in.
  EXPECT_EQ(r.Headers.map().size(), 2u);
}

}  // namespace
}  // namespace gw::agent_ipc
