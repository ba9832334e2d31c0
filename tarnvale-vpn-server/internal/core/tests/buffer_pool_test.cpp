#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/testkit/io_thread.h"
#include "tarnvale-vpn-server/internal/core/audit.h"
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"
#include "tarnvale-vpn-server/internal/core/tests/audit_packets.h"
#include "tarnvale-vpn-server/internal/core/tun.h"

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
    b.resize(7);
    c.put(std::move(b));
    auto again = c.get();
    EXPECT_EQ(again.data(), data);
    EXPECT_EQ(again.size(), c.size);
  }
}

// --- audited packets ----------------------------------------------------------

using namespace std::chrono_literals;
using namespace audit_test;

constexpr const char* kAccount = "65a1b2c3d4e5f60718293a4b";

// Offers a packet as a tunnel does once it wrote it; Add's answers counted.
struct Offer {
  AccessAudit& audit;
  int refused = 0;
  PacketSink sink = [this](const std::string& account, std::vector<uint8_t> p) {
    if (!audit.Add(account, std::move(p))) ++refused;
  };
  void operator()(const Bytes& packet) { AuditWritten(sink, kAccount, packet); }
};

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return done();
}

// The pools hold what is in flight, not what has passed: 100 000 packets
// through the audit leave at most one round's buffers pooled.
TEST(AuditedPackets, PoolsStayBoundedByPacketsInFlight) {
  constexpr size_t kRound = 500, kRounds = 200, kWorkers = 4;
  tv::testkit::IoThread io{1};
  std::atomic<size_t> released{0};
  AuditOptions o;
  o.workers = kWorkers;
  o.insert = [](const std::vector<model::AccessLog>&) {};
  o.release = [&](std::vector<uint8_t> b) {
    ReleaseAudited(std::move(b));
    ++released;
  };
  AccessAudit audit(io.io().get_executor(), std::move(o));
  const Bytes packet = Ipv4(17, {192, 0, 2, 10}, {203, 0, 113, 9}, Udp(53, Bytes(1200, 'q')));
  Offer offer{audit};
  const size_t before = pooledItems().total();
  size_t most = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kRound; ++i) offer(packet);
    ASSERT_EQ(offer.refused, 0);
    ASSERT_TRUE(Eventually([&] { return released == (round + 1) * kRound; })) << "round " << round;
    most = std::max(most, pooledItems().total() - before);
  }
  EXPECT_LE(most, kRound + kWorkers) << "pooled items grew with the packets audited";
}

// A packet the audit cannot take (its queue is full) goes back at once.
TEST(AuditedPackets, DroppedPacketsGoBackToo) {
  tv::testkit::IoThread io{1};
  std::promise<void> go;
  auto held = go.get_future().share();
  std::atomic<int> released{0};
  std::atomic<bool> first{true};
  AuditOptions o;
  o.workers = 1;
  o.job_queue = 1;
  o.insert = [](const std::vector<model::AccessLog>&) {};
  o.release = [&](std::vector<uint8_t> b) {
    if (first.exchange(false)) held.wait();  // the worker is busy with the first
    ReleaseAudited(std::move(b));
    ++released;
  };
  AccessAudit audit(io.io().get_executor(), std::move(o));
  Offer offer{audit};
  const Bytes packet = Ipv4(17, {192, 0, 2, 10}, {203, 0, 113, 9}, Udp(53, Of("q")));
  offer(packet);
  ASSERT_TRUE(Eventually([&] { return !first; }));
  offer(packet);  // waits in the queue
  for (int i = 0; i < 8; ++i) offer(packet);
  EXPECT_EQ(offer.refused, 8);
  EXPECT_EQ(released, 8) << "dropped packets are given back at once";
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return released == 10; })) << released;
}

}  // namespace
}  // namespace tvpn::internal::core
