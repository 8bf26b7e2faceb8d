/*
 * Runs ValidateChecksumAlgo over a table of accepted names and a list of refused ones, whose error
 * must repeat the name exactly as received.
 */
#include "checksum/checksum_algo.h"

#include <gtest/gtest.h>

namespace gw::checksum {
namespace {

using enum checksum::ChecksumType;

TEST(ValidateChecksumAlgo, NamesInAnyCase) {
  const struct {
    std::string_view name;
    checksum::ChecksumType want;
  } ok[] = {
      {"sha1", kSHA1}, {"Sha256", kSHA256}, {"MD5", kMD5},          {"", kNone},
      {"none", kNone}, {"NoNe", kNone},     {"\xC5\xBFha1", kSHA1},  // long s folds to s
  };
  for (const auto& c : ok) {
    auto got = ValidateChecksumAlgo(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Nothing is trimmed, so " md5" and "sha1\n" fail although "MD5" and "sha1" pass.
  for (std::string_view bad : {"SHA-256", " md5", "crc32", "sha1\n"}) {
    auto got = ValidateChecksumAlgo(bad);
    // ASSERT ends the test here, because error() may be read only from a failed result.
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "unsupported checksum type: " + std::string(bad));
  }
}

}  // namespace
}  // namespace gw::checksum
