/*
 * Checks the payload and scratch-buffer pools by taking items, changing them, giving them back and
 * taking again. Reuse is shown by comparing data addresses, which works because moving a vector
 * keeps its allocation. The pools are shared by the whole process, so a test may start with items
 * left by an earlier one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarnvale-vpn-server/internal/core/buffer_pool.h"

namespace tvpn::internal::core {
namespace {

TEST(BufferPool, PacketComesBackWholeAndReset) {
  PayloadPtr p = getPayload();
  ASSERT_EQ(p->Data.size(), BufferSize);
  EXPECT_EQ(p->LType, LTypeIPData);
  EXPECT_EQ(p->PType, 0);
  const uint8_t* buffer = p->Data.data();
  p->Data.resize(60);
  p->PType = 4;
  putPayload(std::move(p));

  PayloadPtr again = getPayload();
  EXPECT_EQ(again->Data.data(), buffer);  // the same buffer, reused
  EXPECT_EQ(again->Data.size(), BufferSize);
  EXPECT_EQ(again->LType, LTypeIPData);
  EXPECT_EQ(again->PType, 0);
}

TEST(BufferPool, ReplacedLargerBufferIsNotTakenBack) {
  PayloadPtr p = getPayload();
  // The swapped-in allocation has three times the pool's capacity. Keeping it would let pooled
  // memory grow, so the next payload must have exactly BufferSize capacity.
  p->Data = std::vector<uint8_t>(3 * BufferSize);
  const uint8_t* large = p->Data.data();
  putPayload(std::move(p));
  PayloadPtr next = getPayload();
  EXPECT_NE(next->Data.data(), large);
  EXPECT_EQ(next->Data.capacity(), BufferSize);
  EXPECT_EQ(next->Data.size(), BufferSize);
}

// After a burst a pool keeps PoolKeep items and frees the rest.
TEST(BufferPool, KeepsAtMostPoolKeepAfterABurst) {
  // Holding all 3 * PoolKeep buffers at once forces distinct allocations; returning each before
  // taking the next would just recycle one.
  std::vector<std::vector<uint8_t>> burst;
  for (size_t i = 0; i < 3 * PoolKeep; ++i) burst.push_back(getByteFull());
  for (auto& b : burst) putByte(std::move(b));
  EXPECT_EQ(pooledItems().bytes, PoolKeep);
}

TEST(BufferPool, ScratchBuffersComeBackFullLength) {
  struct Case {
    std::vector<uint8_t> (*get)();
    void (*put)(std::vector<uint8_t>);
    size_t size;
  } cases[] = {{getByteFull, putByte, BufferSize}, {getByte51, putByte51, AuditKeySize}};
  for (const auto& c : cases) {
    auto b = c.get();
    ASSERT_EQ(b.size(), c.size);
    const uint8_t* data = b.data();
    // Shortened to 7 bytes, so the full size seen later must come from the pool restoring it.
    b.resize(7);
    c.put(std::move(b));
    auto again = c.get();
    EXPECT_EQ(again.data(), data);
    EXPECT_EQ(again.size(), c.size);
  }
}

}  // namespace
}  // namespace tvpn::internal::core
