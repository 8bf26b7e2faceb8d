/*
 * Table-driven checks of the header text helpers, weighted towards the inputs that must be refused
 * or left unchanged.
 */
#include "http/fields.h"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

// The two-byte pair is one UTF-8 letter in upper and lower case; it must compare unequal, since
// folding covers ASCII only.
TEST(Fields, CaseFoldingAndTokens) {
  const struct {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Content-Type", "content-type", true}, {"", "", true},        {"abc", "abcd", false},
      {"\xc3\x84", "\xc3\xa4", false},        {"X-1", "x-1", true}, {"a b", "A B", true},
  };
  for (const auto& c : folds) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  EXPECT_TRUE(IsToken("X-Api_Key.1~"));
  for (std::string_view bad : {"", "a b", "a:b", "a\"", "(x)", "a\x7f"}) EXPECT_FALSE(IsToken(bad)) << bad;
}

// Canonical form loses inner capitals, as "checksumType" shows, while names with a space, a colon
// or non-ASCII bytes come back untouched.
TEST(Fields, CanonicalHeaderKey) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-api-key", "X-Api-Key"},
      {"checksumType", "Checksumtype"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"x-request-id", "X-Request-Id"},
      {"korvane-plugin-task-body", "Korvane-Plugin-Task-Body"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"\xc3\xa4-x", "\xc3\xa4-x"},
      {"", ""},
      {"1x-y", "1x-Y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Fields, VisibleIdentifier) {
  // Exactly at the limit of 255 bytes, so it passes; the row that adds one byte must give "".
  const std::string longest(kMaxIdentifierBytes, 'e');
  // The last row passes an explicit length of 4 to keep its nul byte, which a plain literal would
  // cut off.
  const struct {
    std::string in, out;
  } cases[] = {
      {"ep-1", "ep-1"},
      {"!~", "!~"},
      {longest, longest},
      {"", ""},
      {longest + "e", ""},
      {"ep 1", ""},
      {"ep\t1", ""},
      {"ep\x7f", ""},
      {"caf\xc3\xa9", ""},
      {std::string("ep\0x", 4), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleIdentifier(c.in), c.out) << c.in.size() << " bytes: " << c.in;
}

}  // namespace
}  // namespace gw::http
