#include "checksum/by_name.h"

#include <gtest/gtest.h>

#include <sstream>

namespace gw::checksum {
namespace {

// The service is told apart by the digest length it produces for one input.
TEST(ProgramChecksumService, NameSelectsServiceDefaultingToMD5) {
  const struct {
    std::string_view name;
    std::size_t hexLength;
  } cases[] = {
      {"NONE", 32}, {"", 32}, {"crc32", 32}, {"md5", 32}, {"sha1", 40}, {" SHA256 ", 64}, {"SHA-256", 32},
  };
  for (const auto& c : cases) {
    auto svc = GetService(c.name);
    ASSERT_NE(svc, nullptr) << c.name;
    std::istringstream in("abc");
    auto digest = svc->Calculate(in);
    ASSERT_TRUE(digest) << c.name;
    EXPECT_EQ(digest->size(), c.hexLength) << c.name;
  }
}

}  // namespace
}  // namespace gw::checksum
