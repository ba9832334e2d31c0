// The KCP engine's segment bytes and its recovery from loss on a simulated
// clock, and sessions over loopback UDP: connected sockets, the listener,
// and the stream multiplexer on top.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/pkg/kcp/tests/hex.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/kcp.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/session.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/tests/run_coro.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

namespace {

namespace asio = boost::asio;
namespace kcp = tadmin::common::zel::pkg::kcp;
namespace yamux = tadmin::common::zel::pkg::yamux;
namespace errors = tadmin::common::zel::pkg::util::errors;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::ReadFull;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;
using relaytest::RunCoro;

using kcptest::Hex;

// The seed fixes the bytes, so a failing run can be repeated exactly.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Checks the wire format byte for byte. The engine emits the 8 reserved bytes too, and the
// comparison skips them because their content belongs to the FEC layer.
TEST(KcpEngine, GoldenDataSegment) {
  std::vector<Bytes> out;
  kcp::KCP k(1, [&](std::span<std::uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  k.ReserveBytes(8);
  k.SetMtu(1350);
  k.SetNoDelay(1, 20, 2, 1);
  k.SetWndSize(1024, 1024);
  EXPECT_EQ(k.Mss(), 1350u - 24 - 8);
  const std::string hello = "hello";
  k.Send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  // This time is what the segment carries as its timestamp: 1000 is 0x3e8, written e8030000 in
  // little-endian. The window 1024 is 0x0400 and appears as 0004.
  k.Update(1000);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 8u + 24 + 5);
  // conv 1, push, frg 0, window 1024, ts 1000, sn 0, una 0, 5 bytes.
  EXPECT_EQ(Hex(std::span(out[0]).subspan(8)),
            "01000000" "51" "00" "0004" "e8030000" "00000000" "00000000" "05000000" "68656c6c6f");
}

// Two engines over a link that loses every third datagram, on a clock the
// test moves: everything arrives, in order, through retransmission.
TEST(KcpEngine, RetransmitsThroughLoss) {
  std::deque<Bytes> to_b, to_a;
  int sent = 0;
  auto lossy = [&](std::deque<Bytes>& q) {
    return [&q, &sent](std::span<std::uint8_t> d) {
      // The counter is shared by both directions, so acknowledgements get lost as well as data:
      // the 3rd, 6th and 9th datagrams overall vanish, whoever sent them.
      if (++sent % 3 != 0) q.emplace_back(d.begin(), d.end());
    };
  };
  kcp::KCP a(7, lossy(to_b)), b(7, lossy(to_a));
  for (auto* k : {&a, &b}) {
    k->SetNoDelay(1, 20, 2, 1);
    k->SetWndSize(128, 128);
    k->SetMtu(1350);
  }
  // At 1350 - 24 = 1326 bytes per segment this is 227 segments, more than the window of 128, so
  // the transfer also depends on the window moving forward.
  auto data = Random(300 * 1000, 1);
  a.Send(data);
  Bytes got;
  std::uint32_t now = 0;
  // The step limit, 200 simulated seconds, turns a stalled transfer into a failed comparison
  // instead of an endless loop.
  for (int step = 0; step < 20000 && got.size() < data.size(); ++step) {
    now += 10;
    a.Update(now);
    b.Update(now);
    while (!to_b.empty()) {
      // Outside Update the engine learns the time from SetCurrent, as a session does before
      // feeding it a datagram.
      b.SetCurrent(now);
      ASSERT_EQ(b.Input(to_b.front(), true, false), 0);
      to_b.pop_front();
    }
    while (!to_a.empty()) {
      a.SetCurrent(now);
      ASSERT_EQ(a.Input(to_a.front(), true, false), 0);
      to_a.pop_front();
    }
    Bytes buf(7000);
    while (auto n = b.Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, data);
  // Losing a third of the traffic must not make the engine give the peer up.
  EXPECT_FALSE(a.Dead());
}

TEST(KcpEngine, InputRefusesForeignAndBrokenDatagrams) {
  kcp::KCP k(1, [](std::span<std::uint8_t>) {});
  // A bare 24-byte header: conversation at offset 0, command at 4, payload length at 20. The steps
  // below repair one field before breaking the next, so each return code has a single cause.
  Bytes seg(24, 0);
  seg[0] = 2;  // conversation 2
  seg[4] = kcp::kCmdPush;
  EXPECT_EQ(k.Input(seg, true, false), -1);
  seg[0] = 1;
  seg[20] = 9;  // says 9 bytes follow, none do
  EXPECT_EQ(k.Input(seg, true, false), -2);
  seg[20] = 0;
  seg[4] = 99;
  EXPECT_EQ(k.Input(seg, true, false), -3);
  // Shorter than a header, which gives the same code as a foreign conversation.
  EXPECT_EQ(k.Input(Bytes(10), true, false), -1);
}

// Taking the stream interface lets one helper read from both a KCP session and a multiplexer
// stream.
asio::awaitable<errors::Result<Bytes>> ReadN(AsyncStream& s, std::size_t n) {
  Bytes b(n);
  auto r = co_await ReadFull(s, std::as_writable_bytes(std::span(b)));
  if (!r) co_return std::unexpected(r.error());
  co_return b;
}

// Keeps the sockets beside the sessions so that a test can go on using them after the sessions
// have closed.
struct Pair {
  std::shared_ptr<udp::socket> sa, sb;
  std::shared_ptr<kcp::Session> a, b;
};

// Two connected sockets pointing at each other, a session on each.
Pair Connected(asio::io_context& io) {
  Pair p;
  auto lo = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system choose, so both sockets must be bound before either can connect to the
  // other's address.
  p.sa = std::make_shared<udp::socket>(io, udp::endpoint(lo, 0));
  p.sb = std::make_shared<udp::socket>(io, udp::endpoint(lo, 0));
  p.sa->connect(p.sb->local_endpoint());
  p.sb->connect(p.sa->local_endpoint());
  kcp::Config cfg;  // as after a hole punch
  cfg.socket_buffer = 4 << 20;
  // Both ends use conversation 1, since an engine refuses datagrams that carry another id.
  p.a = *kcp::NewConn(1, p.sa, p.sb->local_endpoint(), true, cfg);
  p.b = *kcp::NewConn(1, p.sb, p.sa->local_endpoint(), true, cfg);
  return p;
}

TEST(KcpSession, ConnectedPairCarriesDataAndLeavesTheSocketOpen) {
  asio::io_context io;
  auto p = Connected(io);
  // About 1518 segments of 1318 bytes, beyond the send window of 1024, so Write has to wait for
  // acknowledgements at least once.
  auto data = Random(2 * 1000 * 1000, 2);
  auto got = RunCoro(io, [&]() -> asio::awaitable<errors::Result<Bytes>> {
    // Runs beside the read below, so that the receiver drains its window while the sender is still
    // filling it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await p.a->Write(std::as_bytes(std::span(data))); },
                   asio::detached);
    auto r = co_await ReadN(*p.b, data.size());
    p.a->Close();
    p.b->Close();
    co_return r;
  }());
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == data);
  // The sessions are gone; the sockets are their owner's and still work.
  ASSERT_TRUE(p.sa->is_open());
  // The sessions' last datagrams (as many as a slow machine made them
  // resend) are taken first; nothing sends once the context ran out of work.
  std::uint8_t back[2048];
  // Draining must stop when nothing is left; a blocking receive would hang there instead of
  // reporting would_block.
  p.sb->non_blocking(true);
  boost::system::error_code ec;
  while (!ec) p.sb->receive(asio::buffer(back), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  // Blocking again, so that the receive below waits for the ping to arrive.
  p.sb->non_blocking(false);
  const std::uint8_t ping[] = {1, 2, 3};
  p.sa->send(asio::buffer(ping));
  const std::size_t n = p.sb->receive(asio::buffer(back));
  EXPECT_EQ(Bytes(back, back + n), Bytes(ping, ping + 3));
}

// The multiplexer runs over a session as over any stream.
TEST(KcpSession, MultiplexerOverListenerAndDial) {
  asio::io_context io;
  auto cfg = kcp::ServerDialConfig();
  auto l = kcp::Listener::Listen(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), cfg);
  ASSERT_TRUE(l);
  // The listener was bound to port 0, so the port to dial is known only from here.
  auto addr = (*l)->LocalEndpoint();
  auto data = Random(300 * 1000, 3);

  // Server: accept one session, then echo every stream.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Completes when the client's first datagram arrives, since dialling alone sends nothing to
    // the listener.
    auto s = co_await (*l)->Accept();
    if (!s) co_return;
    auto mux = yamux::Server(*s, yamux::Config{});
    if (!mux) co_return;
    for (;;) {
      auto st = co_await (*mux)->AcceptStream();
      if (!st) co_return;
      // The stream is captured by value because st ends with this loop turn while the echo goes
      // on.
      asio::co_spawn(io, [st = *st]() -> asio::awaitable<void> {
        Bytes buf(16384);
        for (;;) {
          auto n = co_await st->ReadSome(std::as_writable_bytes(std::span(buf)));
          // A failed read, such as after the client's end was closed, ends the echo and leads to
          // the Close below.
          if (!n) break;
          auto w = co_await st->Write(std::as_bytes(std::span(buf).first(*n)));
          if (!w) break;
        }
        st->Close();
      }, asio::detached);
    }
  }, asio::detached);

  auto got = RunCoro(io, [&]() -> asio::awaitable<errors::Result<std::vector<Bytes>>> {
    auto s = kcp::Dial(io.get_executor(), addr, cfg);
    if (!s) co_return std::unexpected(s.error());
    auto mux = yamux::Client(*s, yamux::Config{});
    if (!mux) co_return std::unexpected(mux.error());
    std::vector<Bytes> out;
    // The second stream opens after the first is finished, which shows that one session carries
    // several streams in turn.
    for (int i = 0; i < 2; ++i) {
      auto st = co_await (*mux)->OpenStream();
      if (!st) co_return std::unexpected(st.error());
      // Writing in a coroutine of its own lets the echo be read meanwhile; writing everything
      // first could stall once the buffers in both directions are full.
      asio::co_spawn(io, [st = *st, &data]() -> asio::awaitable<void> {
        co_await st->Write(std::as_bytes(std::span(data)));
      }, asio::detached);
      auto r = co_await ReadN(**st, data.size());
      if (!r) co_return std::unexpected(r.error());
      out.push_back(std::move(*r));
      (*st)->Close();
    }
    (*mux)->Close();
    (*l)->Close();
    // The multiplexer and the listener are closed before this, so that the accept loop above and
    // the sessions' loops can end.
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 2u);
  for (const auto& g : *got) EXPECT_TRUE(g == data);
}

}  // namespace
