/*
 * Takes, moves, replaces and releases shares of one ByteBudget, checking InUse after each step,
 * then repeats large takes with limit 0.
 */
#include "lib/async/byte_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace tv::async {
namespace {

TEST(ByteBudget, SharesFitTheLimitAndComeBackWhenTheyGo) {
  ByteBudget budget(100);
  auto lone = budget.TryTake(500);
  ASSERT_TRUE(lone) << "a lone share fits whatever its size";
  EXPECT_FALSE(budget.TryTake(1)) << "nothing more while it passes the limit";
  lone.Release();
  EXPECT_EQ(budget.InUse(), 0u);

  auto a = budget.TryTake(60);
  ASSERT_TRUE(a);
  // 60 + 41 is 101, one past the limit; the 40 below fills it exactly.
  EXPECT_FALSE(budget.TryTake(41));
  {
    auto b = budget.TryTake(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.InUse(), 100u);
    ByteBudget::Share moved = std::move(b);
    EXPECT_EQ(budget.InUse(), 100u) << "a moved share is given back once";
  }
  EXPECT_EQ(budget.InUse(), 60u);
  // Taken while the 60 are still held, so 70 must fit for a moment.
  a = budget.TryTake(10);  // the old share goes back as the new one lands
  EXPECT_EQ(budget.InUse(), 10u);

  ByteBudget unlimited(0);
  auto x = unlimited.TryTake(1 << 30);
  auto y = unlimited.TryTake(1 << 30);
  EXPECT_TRUE(x && y) << "0 is no limit";
}

}  // namespace
}  // namespace tv::async
