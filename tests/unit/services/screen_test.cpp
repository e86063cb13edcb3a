#include "services/screen.h"

#include <chrono>

#include <gtest/gtest.h>

namespace pexa {
namespace {

using namespace std::chrono_literals;

TEST(PageLivenessTest, SilenceCountsFromTheLastSignOfLifeElseFromTheStart) {
  auto start = PageLiveness::Clock::now();
  PageLiveness page(start);
  EXPECT_EQ(page.Silence(start + 31s), 31s);
  page.Alive(start + 40s);
  EXPECT_EQ(page.Silence(start + 42s), 2s);
  EXPECT_EQ(page.Silence(start + 39s), 0s);  // a clock read before the sign of life
}

}  // namespace
}  // namespace pexa
