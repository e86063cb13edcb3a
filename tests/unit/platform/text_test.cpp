/*
 * Checks ParseDecimal at both ends of the signed 64-bit range and on near misses such as a lone
 * sign, a leading blank or one past the maximum.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace pexa {
namespace {

TEST(ParseDecimalTest, WholeTextSignedBase10Within64Bits) {
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimal("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal("007"), 7);
  for (const char* bad : {"", "+", "-", "+-5", "9223372036854775808", "5a", " 5", "0x10", "1e3"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace pexa
