/*
 * Checks that ids from two calls differ and have the canonical UUID shape.
 */
#include "model/transaction.h"

#include <gtest/gtest.h>

namespace gw::model {
namespace {

TEST(NewTransactionID, TwoCallsGiveDifferentCanonicalTexts) {
  auto a = NewTransactionID();
  auto b = NewTransactionID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    // The third group starts here, with the version digit.
    EXPECT_EQ(id[14], '4');
  }
}

}  // namespace
}  // namespace gw::model
