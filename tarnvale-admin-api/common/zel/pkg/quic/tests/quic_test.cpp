// QUIC client and server on loopback: a large transfer, stream closing in
// both directions, the stream limit, the application protocol, the idle
// time-out and certificate checking.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/tests/run_coro.h"
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"

namespace {

namespace asio = boost::asio;
namespace quic = tadmin::common::zel::pkg::quic;
namespace tp = tadmin::common::zel::pkg::transport;
namespace errors = tadmin::common::zel::pkg::util::errors;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::ReadFull;
using asio::ip::udp;
using relaytest::RunCoro;
using Bytes = std::vector<std::uint8_t>;

// The seed is fixed, so each run sends the same bytes and a failure can be repeated. The cast
// keeps the low 8 bits of each 32-bit draw.
Bytes Random(std::size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Reads until the first error and returns the bytes gathered so far with that error's text. A
// normal end of stream arrives as an error too, with the text "EOF", so callers can tell it from a
// reset or a closed connection. It does not return while the peer keeps its sending side open.
asio::awaitable<std::pair<Bytes, std::string>> ReadAll(AsyncStream& s) {
  Bytes all, buf(65536);
  for (;;) {
    auto n = co_await s.ReadSome(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return std::pair{all, n.error().What()};
    // A read may fill only part of buf; the bytes past *n are left over from earlier reads and
    // must not be copied.
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Port 0 lets the system pick a free port, so the real address has to be read back from the bound
// socket, as Serve does through LocalEndpoint.
std::shared_ptr<udp::socket> Loopback(asio::io_context& io) {
  return std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Client and server share one io_context, so a coroutine on either side lets the other move only
// when it suspends. Tests run the server as a detached coroutine and the client through RunCoro,
// and pass results between them in captured locals.
class Quic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = tp::newRandomTLSKeyPair();
    ASSERT_TRUE(pair) << pair.error();
    server_tls.certificate = *pair;
  }
  // A listener on loopback; its address.
  udp::endpoint Serve(quic::Config cfg = {}, std::string alpn = "zel") {
    auto l = quic::Listen(Loopback(io), server_tls, alpn, cfg);
    EXPECT_TRUE(l);
    // Kept in the fixture because the server coroutine accepts on it while the client coroutine
    // closes it at the end of the test.
    listener = *l;
    return listener->LocalEndpoint();
  }
  asio::awaitable<errors::Result<std::shared_ptr<quic::Connection>>> Dial(udp::endpoint to, quic::Config cfg = {},
                                                                          std::string alpn = "zel") {
    tp::ClientTLSConfig tls;  // no CA: the server is not verified
    co_return co_await quic::Dial(Loopback(io), to, tls, alpn, cfg);
  }

  // Declared first and so destroyed last: the listener's socket was built on this context and must
  // go before it.
  asio::io_context io;
  tp::ServerTLSConfig server_tls;
  std::shared_ptr<quic::Listener> listener;
};

TEST_F(Quic, TwentyMegabytesArriveIntact) {
  auto at = Serve();
  auto data = Random(20 * 1000 * 1000);
  // Stays empty unless the server reaches the end of its read, which separates "never finished"
  // from "received nothing".
  std::optional<std::pair<Bytes, std::string>> got;
  // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the captured
  // references, for as long as the coroutine runs. Calling it here would leave the suspended
  // coroutine with a destroyed closure.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    auto s = co_await (*c)->AcceptStream();
    if (!s) co_return;
    // Returns only after the client's CloseWrite, so the answer below is sent once all 20,000,000
    // bytes have been read.
    got = co_await ReadAll(**s);
    // The explicit length 4 leaves out the literal's terminating zero.
    co_await (*s)->Write(std::as_bytes(std::span("done", 4)));
    (*s)->Close();
    // Stay until the client has read the answer and gone.
    co_await (*c)->AcceptStream();
  }, asio::detached);
  // The result names the step that failed, or joins the answer and the reason its reading ended,
  // as in "done|EOF".
  auto answer = RunCoro(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(at);
    if (!c) co_return "dial: " + c.error().What();
    EXPECT_EQ((*c)->Alpn(), "zel");
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return "open: " + s.error().What();
    auto w = co_await (*s)->Write(std::as_bytes(std::span(data)));
    if (!w) co_return "write: " + w.error().What();
    (*s)->CloseWrite();
    // The answer must be read to its end before CloseWithError, which ends every stream at once.
    // For the same reason only the writing side was closed above: Close would also have refused
    // the answer.
    auto [back, why] = co_await ReadAll(**s);
    (*c)->CloseWithError(0, "");
    listener->Close();
    co_return std::string(back.begin(), back.end()) + "|" + why;
  }());
  EXPECT_EQ(answer, "done|EOF");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "EOF");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of two large vectors.
  EXPECT_TRUE(got->first == data);
}

// Closing a stream on one end ends the other end's reads after the data
// already sent, and its writes fail once our STOP_SENDING arrives.
TEST_F(Quic, StreamClosedByOneEndEndsTheOther) {
  auto at = Serve();
  std::optional<std::string> server_read, server_write;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    auto s = co_await (*c)->AcceptStream();
    if (!s) co_return;
    auto [bytes, why] = co_await ReadAll(**s);
    server_read = std::string(bytes.begin(), bytes.end()) + "|" + why;
    // Keep writing until the peer's refusal shows.
    Bytes chunk(1000, 1);
    // The first writes may succeed because STOP_SENDING is still on its way. At most 10000 chunks
    // of 1000 bytes go out, 10 MB in all, before the loop gives up and leaves server_write empty.
    for (int i = 0; i < 10000; ++i) {
      auto w = co_await (*s)->Write(std::as_bytes(std::span(chunk)));
      if (!w) {
        server_write = w.error().What();
        break;
      }
      // Suspending here lets the client and the packet handling run between writes. With as_tuple
      // a timer error comes back as a value instead of being thrown.
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The client opens just one stream, so this waits until the connection ends and holds it open
    // until then.
    co_await (*c)->AcceptStream();
  }, asio::detached);
  RunCoro(io, [&]() -> asio::awaitable<int> {
    auto c = co_await Dial(at);
    if (!c) co_return 0;
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return 0;
    co_await (*s)->Write(std::as_bytes(std::span("hello", 5)));
    (*s)->Close();
    asio::steady_timer t(io);
    // Waits up to 500 times 10 ms, 5 seconds, for the server's write to fail. Closing the
    // connection sooner would end the stream for another reason and hide the one under test.
    for (int i = 0; i < 500 && !server_write; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    (*c)->CloseWithError(0, "");
    listener->Close();
    co_return 0;
  }());
  // An empty optional equals no string, so a server coroutine that stopped early fails these
  // checks without being dereferenced.
  EXPECT_EQ(server_read, "hello|EOF");
  EXPECT_EQ(server_write, std::string(quic::kErrStreamStopped));
}

// Giving up our reads touches nothing of our writes: what we send after
// it, and our end of the stream, still arrive.
TEST_F(Quic, CancellingReadsLeavesWritesAlone) {
  auto at = Serve();
  std::optional<std::string> server_read;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    auto s = co_await (*c)->AcceptStream();
    if (!s) co_return;
    auto [bytes, why] = co_await ReadAll(**s);
    server_read = std::string(bytes.begin(), bytes.end()) + "|" + why;
    co_await (*c)->AcceptStream();
  }, asio::detached);
  auto written = RunCoro(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(at);
    if (!c) co_return "dial: " + c.error().What();
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return "open: " + s.error().What();
    co_await (*s)->Write(std::as_bytes(std::span("before", 6)));
    (*s)->CancelRead(0);
    // Gives STOP_SENDING time to reach the server, so the second write happens after the peer has
    // been told to stop.
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto w = co_await (*s)->Write(std::as_bytes(std::span("-after", 6)));
    (*s)->CloseWrite();
    // server_read is set only after the server has seen our end of stream; closing the connection
    // before that could cut off the tail of the data.
    for (int i = 0; i < 500 && !server_read; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    (*c)->CloseWithError(0, "");
    listener->Close();
    co_return w ? "ok" : w.error().What();
  }());
  EXPECT_EQ(written, "ok");
  EXPECT_EQ(server_read, "before-after|EOF");
}

// With a limit of two streams the third waits until the peer is done with
// one; closing the connection ends the peer's streams.
TEST_F(Quic, StreamLimitAndConnectionClose) {
  quic::Config cfg;
  // The limit counts streams opened by the peer, so the server's copy is the one that holds the
  // client to two.
  cfg.max_incoming_streams = 2;
  auto at = Serve(cfg);
  std::optional<std::string> server_end;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    auto first = co_await (*c)->AcceptStream();
    auto second = co_await (*c)->AcceptStream();
    if (!first || !second) co_return;
    // The server reads the first stream out and then closes its own side, so the stream is
    // finished in both directions. The second stays open, so only the first can make room for the
    // third.
    auto r = co_await ReadAll(**first);  // the client ends the first stream
    (*first)->Close();
    auto third = co_await (*c)->AcceptStream();
    if (!third) co_return;
    auto [bytes, why] = co_await ReadAll(**third);
    server_end = std::string(bytes.begin(), bytes.end()) + "|" + why;
  }, asio::detached);
  auto result = RunCoro(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(at, cfg);
    if (!c) co_return c.error().What();
    std::vector<std::shared_ptr<quic::Stream>> open;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await (*c)->OpenStream();
      if (!s) co_return s.error().What();
      // A stream appears at the peer with its first data; without this byte the server's
      // AcceptStream would go on waiting.
      co_await (*s)->Write(std::as_bytes(std::span("x", 1)));
      open.push_back(*s);
    }
    bool third_open = false;
    // Opening the third stream needs its own coroutine: awaiting it inline would block the code
    // below that closes the first stream, and neither could go on.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await (*c)->OpenStream();
      if (!s) co_return;
      third_open = true;
      co_await (*s)->Write(std::as_bytes(std::span("third", 5)));
      // Hold the stream; the connection's close ends it at the server.
      asio::steady_timer t(io, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (*c)->CloseWithError(7, "bye");
    }, asio::detached);
    asio::steady_timer t(io, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(third_open);
    open[0]->Close();
    // Allows 3 seconds, well above the 200 ms hold. The inner coroutine uses c and third_open by
    // reference, so this one must stay alive until that has closed the connection, which is what
    // sets server_end.
    for (int i = 0; i < 300 && !server_end; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    listener->Close();
    co_return third_open ? "opened" : "not opened";
  }());
  EXPECT_EQ(result, "opened");
  ASSERT_TRUE(server_end);
  // No "EOF" here: the client never ended this stream, so the read fails with the connection's
  // close code and reason.
  EXPECT_EQ(*server_end, "third|quic: closed by peer: code 7 (bye)");
}

TEST_F(Quic, HandshakeNeedsTheProtocolAndAVerifiedCertificateWhenACAIsGiven) {
  tv::testkit::TempDir dir;
  ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "server", "relay.test", {"relay.test"}));
  ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "other", "other.test", {"other.test"}));
  auto pair = tp::LoadKeyPair(tv::testkit::ReadFile(dir / "server.pem"), tv::testkit::ReadFile(dir / "server.key"));
  ASSERT_TRUE(pair);
  // Replaces the random pair from SetUp, and must come before Serve, which hands server_tls to
  // Listen.
  server_tls.certificate = *pair;
  auto at = Serve();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      // Accept fails once the listener is closed, which ends this loop.
      if (!c) co_return;
    }
  }, asio::detached);
  // A refusal ends the handshake at once with its reason, never by the
  // handshake time-out.
  struct Case {
    // QUIC reports a TLS alert as 256 plus its number, so alert 120 shows up as code 376 in the
    // last case.
    std::string alpn, ca, name;
    std::string error;  // a part of it; empty: the handshake succeeds
  } cases[] = {
      {"zel", "server.pem", "relay.test", ""},
      {"zel", "other.pem", "relay.test", "quic: tls: The certificate is NOT trusted. The certificate issuer is unknown"},
      {"zel", "server.pem", "wrong.test", "quic: tls: The certificate is NOT trusted. The name in the certificate"},
      {"h3", "", "", "quic: closed by peer: code 376"},  // the no_application_protocol alert
  };
  RunCoro(io, [&]() -> asio::awaitable<int> {
    for (const auto& c : cases) {
      auto tls = tp::NewClientTLSConfig("", "", c.ca.empty() ? "" : (dir / c.ca).string(), c.name);
      EXPECT_TRUE(tls) << (tls ? "" : tls.error());
      if (!tls) continue;
      quic::Config cfg;
      cfg.handshake_timeout = std::chrono::seconds(5);
      // Calls quic::Dial directly because the fixture's Dial sets no CA and so would check no
      // certificate.
      auto conn = co_await quic::Dial(Loopback(io), at, *tls, c.alpn, cfg);
      EXPECT_EQ(conn ? "" : conn.error().What().substr(0, c.error.size()), c.error)
          << c.alpn << " " << c.ca << " " << c.name;
      if (conn) (*conn)->CloseWithError(0, "");
    }
    listener->Close();
    co_return 0;
  }());
}

TEST_F(Quic, IdleTimeoutEndsAConnectionWhosePeerVanished) {
  quic::Config cfg;
  cfg.max_idle_timeout = std::chrono::milliseconds(400);
  // Without pings nothing renews the idle timer once the server is silent.
  cfg.keepalive_period = quic::Duration::zero();
  auto at = Serve(cfg);
  auto why = RunCoro(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(at, cfg);
    if (!c) co_return c.error().What();
    listener->Close();  // the server goes silent, sending nothing
    // No stream can arrive any more, so this serves as a wait for the connection's end and returns
    // its reason.
    auto s = co_await (*c)->AcceptStream();
    co_return s ? "stream" : s.error().What();
  }());
  EXPECT_EQ(why, std::string(quic::kErrIdleTimeout));
}

}  // namespace
