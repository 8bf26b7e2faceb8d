#include "checksum/checksum_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "checksum/by_name.h"
#include "checksum/checksum.h"
#include "checksum/checksum_algo.h"
#include "checksum/checksum_names.h"

namespace gw::checksum {
namespace {

using enum ChecksumType;

TEST(ChecksumTypeNames, ParseAndTable) {
  const struct {
    std::string_view in;
    std::optional<ChecksumType> want;
  } cases[] = {
      {"MD5", kMD5},       {"md5", kMD5},         {"Sha1", kSHA1},     {"sHA256", kSHA256}, {"NONE", kNone},
      {"none", kNone},     {"", std::nullopt},    {" MD5", std::nullopt}, {"SHA-256", std::nullopt},
      {"MD5\n", std::nullopt}, {"\xC5\xBFha1", std::nullopt}, {"SHA2566", std::nullopt},
  };
  // The parser ignores ASCII case and nothing else: white space, a hyphen, an extra digit or a
  // long s each give no type.
  for (const auto& c : cases) EXPECT_EQ(ParseChecksumType(c.in), c.want) << c.in;

  const struct {
    ChecksumType type;
    std::string_view name;
    std::size_t hexDigits;
  } rows[] = {{kNone, "NONE", 0}, {kMD5, "MD5", 32}, {kSHA1, "SHA1", 40}, {kSHA256, "SHA256", 64}};
  for (const auto& r : rows) {
    EXPECT_EQ(Name(r.type), r.name);
    EXPECT_EQ(JSONName(r.type), "\"" + std::string(r.name) + "\"");
    EXPECT_EQ(HexDigits(r.type), r.hexDigits);
    // Each name must parse back to its own type, NONE included, so the table is consistent in both
    // directions.
    EXPECT_EQ(ParseChecksumType(Name(r.type)), r.type);
  }
  // A value outside the enumeration gets an empty name and zero digits instead of an error.
  EXPECT_EQ(Name(static_cast<ChecksumType>(9)), "");
  EXPECT_EQ(HexDigits(static_cast<ChecksumType>(9)), 0u);
}

// The four readers of a type name share one parser but keep their own rules
// for white space, unknown names and NONE.
TEST(ChecksumTypeNames, EachReaderKeepsItsRules) {
  const std::string md5Value(32, 'a');
  const struct {
    std::string_view name;
    ChecksumType getType;                   // GetType
    std::size_t serviceDigits;              // GetService(name): 32 MD5, 40 SHA1, 64 SHA256
    std::optional<ChecksumType> validated;  // ValidateChecksumAlgo; nullopt: refused
    bool md5ValueFits;                      // ChecksumValueFits(name, 32 hex digits)
  } cases[] = {
      {"sha1", kSHA1, 40, kSHA1, false},
      {"SHA256", kSHA256, 64, kSHA256, false},
      {"Md5", kMD5, 32, kMD5, true},
      {" sha256 ", kSHA256, 64, std::nullopt, true},  // only GetType and GetService trim
      {"", kNone, 32, kNone, true},
      {"none", kNone, 32, kNone, true},
      {"crc32", kNone, 32, std::nullopt, true},
      {"\xC5\xBFha1", kNone, 32, kSHA1, true},  // long s: a Unicode fold only ValidateChecksumAlgo makes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetType(c.name), c.getType);

    std::istringstream in("abc");
    auto digest = GetService(c.name)->Calculate(in);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size(), c.serviceDigits);

    auto validated = checksum::ValidateChecksumAlgo(c.name);
    if (c.validated) {
      ASSERT_TRUE(validated) << validated.error().Text();
      EXPECT_EQ(*validated, *c.validated);
    } else {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error().Text(), "unsupported checksum type: " + std::string(c.name));
    }

    EXPECT_EQ(checksum::ChecksumValueFits(c.name, md5Value), c.md5ValueFits);
  }
}

TEST(ChecksumTypeNames, ValueFitsItsDigest) {
  const struct {
    std::string_view type;
    std::string value;
    bool fits;
  } cases[] = {
      {"MD5", std::string(32, 'F'), true},
      {"md5", std::string(31, 'f'), false},
      {"MD5", std::string(33, 'f'), false},
      {"SHA1", std::string(40, '9'), true},
      {"SHA1", std::string(39, '9') + "g", false},
      {"sha256", std::string(64, 'e'), true},
      {"SHA256", std::string(32, 'e'), false},
      {"SHA256", std::string(62, 'e') + "..", false},
      {"NONE", "../anything", true},
      {"CRC", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum::ChecksumValueFits(c.type, c.value), c.fits) << c.type << " " << c.value;
}

}  // namespace
}  // namespace gw::checksum
