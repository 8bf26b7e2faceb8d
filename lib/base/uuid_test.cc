/*
 * Checks the text form against fixed bytes, then checks that generated identifiers are well formed
 * and distinct.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace gw::uuid {
namespace {

TEST(UUID, CanonicalTextOfKnownBytes) {
  UUID u;
  u.bytes = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(u.String(), "123e4567-e89b-42d3-a456-426614174000");
}

TEST(UUID, RandomVersion4) {
  // The literal 4 pins the version; [89ab] covers the four digits possible when the top variant
  // bits are 10.
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewTransactionID();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_TRUE(std::regex_match(*id, canonical)) << *id;
    seen.insert(*id);
  }
  // A repeated identifier would leave the set smaller.
  EXPECT_EQ(seen.size(), 200u);
  auto u = NewRandomUUID();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Version(), 4);
}

}  // namespace
}  // namespace gw::uuid
