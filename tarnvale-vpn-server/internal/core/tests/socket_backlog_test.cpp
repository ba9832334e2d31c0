// The CSTP tunnel's backlog: order across partial sends, and the room it
// keeps between bursts and gives back once empty.
#include "tarnvale-vpn-server/internal/core/cstp/socket_backlog.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tvpn::internal::core {
namespace {

std::vector<uint8_t> Bytes(std::size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

TEST(SocketBacklog, PartialSendsKeepTheOrderAndANewBurstStartsAfterTheOld) {
  SocketBacklog b;
  const auto one = Bytes(1000, 0), two = Bytes(500, 100);
  b.Append(one);
  b.Sent(300);
  b.Append(two);
  std::vector<uint8_t> want(one.begin() + 300, one.end());
  want.insert(want.end(), two.begin(), two.end());
  ASSERT_EQ(b.Size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), b.Unsent().begin()));
  b.Sent(b.Size());
  EXPECT_TRUE(b.Empty());
  // Drained but not cleared: what went out is not sent again.
  const auto three = Bytes(10, 7);
  b.Append(three);
  ASSERT_EQ(b.Size(), three.size());
  EXPECT_TRUE(std::equal(three.begin(), three.end(), b.Unsent().begin()));
}

TEST(SocketBacklog, RoomIsKeptWhileBusyAndGivenBackOnceEmpty) {
  SocketBacklog b;
  // A burst within the kept room: drained, its room stays for the next.
  b.Append(Bytes(64 * 1024, 1));
  b.Sent(b.Size());
  b.Clear();
  EXPECT_GE(b.Room(), 64u * 1024);
  // More than that is not kept past its drain.
  b.Append(Bytes(SocketBacklog::kKeep + 1, 2));
  b.Sent(b.Size());
  b.Clear();
  EXPECT_EQ(b.Room(), 0u);

  // Bytes still waiting keep their room; once sent, it goes back.
  b.Append(Bytes(4096, 3));
  b.Sent(1000);
  b.GiveBackRoom();
  EXPECT_GE(b.Room(), 4096u);
  ASSERT_EQ(b.Size(), 3096u);
  EXPECT_EQ(b.Unsent()[0], static_cast<uint8_t>(3 + 1000));
  b.Sent(b.Size());
  b.GiveBackRoom();
  EXPECT_EQ(b.Room(), 0u);
  EXPECT_TRUE(b.Empty());
}

}  // namespace
}  // namespace tvpn::internal::core
