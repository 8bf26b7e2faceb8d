/*
 * Exercises parsing, key lookup and HTML escaping on small literals, comparing dumped text or
 * member values.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace gw::json {
namespace {

TEST(Json, ParseFirstIgnoresTrailingContent) {
  const struct {
    const char* text;
    bool ok;
    const char* wantDump;
  } cases[] = {
      {R"({"a":1} trailing garbage {)", true, R"({"a":1})"},
      {"  [1,2]\n[3]", true, "[1,2]"},
      {"", false, ""},
      {"   \n\t", false, ""},
      {"{\"a\":", false, ""},
      {"nul", false, ""},
  };
  // ASSERT_EQ stops the test before r is dereferenced on a wrong failure; wantDump is not read for
  // failing rows.
  for (const auto& c : cases) {
    auto r = ParseFirst(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.wantDump) << c.text;
    }
  }
}

TEST(Json, FindKeyPrefersExactMatch) {
  // nlohmann::json iterates its keys in ascending byte order, so "PORT" comes before "port" and is
  // the one "Port" finds.
  const auto obj = nlohmann::json::parse(R"({"PORT": 1, "port": 2, "LogLevel": "x"})");
  ASSERT_NE(FindKey(obj, "port"), nullptr);
  EXPECT_EQ(*FindKey(obj, "port"), 2);
  EXPECT_EQ(*FindKey(obj, "PORT"), 1);
  EXPECT_EQ(*FindKey(obj, "Port"), 1);  // first case-insensitive match in document order
  EXPECT_EQ(*FindKey(obj, "loglevel"), "x");
  EXPECT_EQ(FindKey(obj, "missing"), nullptr);
  EXPECT_EQ(FindKey(nlohmann::json::array(), "port"), nullptr);
}

TEST(Json, MarshalEscapesHtmlCharacters) {
  // Json keeps insertion order, hence "b" is expected ahead of "a".
  Json j;
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = 1;
  EXPECT_EQ(Marshal(j), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":1})");
  EXPECT_EQ(MarshalIndent(j, 2),
            "{\n  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace gw::json
