/*
 * Checks that HTTP dates format in GMT, that the RFC 850 and asctime spellings parse to the same
 * second, and that trailing text is refused.
 */
#include "platform/static_file.h"

#include <gtest/gtest.h>

namespace pexa {
namespace {

TEST(HttpDates, FormatAndParse) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  long long t = 0;
  ASSERT_TRUE(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  ASSERT_TRUE(ParseHttpDate("Sun Nov  6 08:49:37 1994", t));
  EXPECT_EQ(t, 784111777);
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing", t));
}

}  // namespace
}  // namespace pexa
