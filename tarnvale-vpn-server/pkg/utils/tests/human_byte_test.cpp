/*
 * Pins the text HumanByte gives for values on both sides of each 1024-fold unit step, and for
 * signed, unsigned and floating arguments.
 */
#include "tarnvale-vpn-server/pkg/utils/human_byte.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tvpn::pkg::utils {
namespace {

TEST(HumanByte, UnitBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // 1023.999 rounds up in the format, unit stays
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627775, "1024.00 GB"},
      {1099511627776, "1.00 TB"},
      {1099511627776ull * 2048, "2048.00 TB"},  // no unit above TB
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanByte(n), want) << n;
}

TEST(HumanByte, EveryNumberKind) {
  EXPECT_EQ(HumanByte(int32_t{2048}), "2.00 KB");
  // One byte short of 4 GB: 3.9999999991 rounds to 4.00 at two decimals.
  EXPECT_EQ(HumanByte(uint32_t{4294967295u}), "4.00 GB");
  EXPECT_EQ(HumanByte(int64_t{-5000}), "-5000.00 B");  // negative never reaches a unit
  EXPECT_EQ(HumanByte(1536.4), "1.50 KB");
  // The double nearest to 0.005 lies slightly above it, so it rounds up.
  EXPECT_EQ(HumanByte(0.005), "0.01 B");
  EXPECT_EQ(HumanByte(static_cast<long>(3) << 20), "3.00 MB");
}

}  // namespace
}  // namespace tvpn::pkg::utils
