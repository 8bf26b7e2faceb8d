/*
 * Checks process and host names against the system's own answers. Renaming the test binary breaks
 * the first expectation.
 */
#include "base/hostname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace gw::runtime {
namespace {

TEST(ProcessInfo, NamesFromTheProgramPath) {
  EXPECT_EQ(ProcessName(), "base_hostname_test");
  EXPECT_FALSE(InvocationPath().empty());
  EXPECT_NE(InvocationPath().back(), '/');
  char buf[HOST_NAME_MAX + 1] = {};
  // The byte held back keeps a full-length name terminated.
  ASSERT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(Hostname("fallback"), buf);
  EXPECT_EQ(Hostname("other"), buf);  // remembered
}

}  // namespace
}  // namespace gw::runtime
