// Secret services between two relay clients on the double: client "a"
// publishes a local service under a secret key, client "b" runs the
// visitor that reaches it through the relay.
#include <gtest/gtest.h>

#include "tarnvale-admin-api/common/zel/client/tests/relay_e2e.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
using namespace relay_double_test;
using namespace relay_e2e;

// These keys have to stay in front of the tables the callers append: in TOML a key written after a
// [[...]] header belongs to that table. The token must match the one given to the relay double.
std::string Common(std::uint16_t relay_port, const std::string& user) {
  return "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_port) + "\nuser = \"" + user +
         "\"\nauth.token = \"t0k\"\nloginFailExit = false\ntransport.tls.enable = false\n";
}

// With the owner's user "a", the name "secret" becomes "a.secret" at the relay, which is the name
// the tests wait for and compare.
std::string SecretProxy(const std::string& type, std::uint16_t local_port) {
  return "[[proxies]]\nname = \"secret\"\ntype = \"" + type + "\"\nsecretKey = \"s3cret\"\nlocalIP = \"127.0.0.1\"\n"
         "localPort = " + std::to_string(local_port) +
         "\ntransport.useEncryption = true\ntransport.useCompression = true\n";
}

// serverUser and serverName together point at the owner's proxy "a.secret". The key is a parameter
// so that a test can present a wrong one, and the transport options repeat those of SecretProxy.
std::string Visitor(const std::string& type, const std::string& name, const std::string& key, std::uint16_t port) {
  return "[[visitors]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\nserverUser = \"a\"\nserverName = \"secret\"\n"
         "secretKey = \"" + key + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(port) +
         "\ntransport.useEncryption = true\ntransport.useCompression = true\n";
}

// Binding to port 0 lets the system pick the port. The acceptor closes on return, so the visitor
// can bind the same number itself.
std::uint16_t FreeTcpPort(asio::io_context& io) {
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Connects once the visitor listens.
asio::awaitable<tcp::socket> ConnectWhenListening(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // The loop has no limit of its own. Each attempt uses a fresh socket, and the 5 ms timer gives
  // the io_context time to run the clients that must open the port.
  while (true) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return s;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(StcpVisitor, CarriesBytesToTheSecretServiceAndRefusesAWrongKey) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .fresh_run_ids = true, .mux = true});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  const auto good = FreeTcpPort(io), wrong = FreeTcpPort(io);
  auto owner = ServiceFromText(io, Common(relay.Port(), "a") + SecretProxy("stcp", local.Port()));
  auto visitor = ServiceFromText(io, Common(relay.Port(), "b") + Visitor("stcp", "v", "s3cret", good) +
                                         Visitor("stcp", "w", "not-the-key", wrong));
  ASSERT_TRUE(owner && visitor);
  // Capturing has to begin before the clients run, because the refusal is checked from their log
  // output after the loop has ended.
  testing::internal::CaptureStdout();
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, owner->Run(), asio::detached);
    asio::co_spawn(io, visitor->Run(), asio::detached);
    // The visitor's port may open before the owner has registered its proxy, so the test waits for
    // the published name before it connects.
    co_await relay.PublicPort("a.secret");
    (void)co_await ConnectWhenListening(good);
    // Compressible bytes first, so that compression changes the stream.
    auto [sent, echoed] = co_await RoundTrip(good, 2 * 1024 * 1024, std::string(256 * 1024, 'z'));
    EXPECT_TRUE(sent == echoed) << "2 MB through the visitor, the relay and the secret proxy";
    // The connection made by ConnectWhenListening may add a request of its own, so the test asks
    // for at least one request and checks the fields of each.
    auto requests = relay.VisitorConns();
    EXPECT_FALSE(requests.empty());
    for (const auto& r : requests) {
      EXPECT_EQ(r.ProxyName, "a.secret");
      EXPECT_TRUE(r.UseEncryption && r.UseCompression);
      EXPECT_FALSE(r.RunID.empty());
    }

    // A wrong key: the double refuses, and the local connection is closed.
    auto s = co_await ConnectWhenListening(wrong);
    // The result is ignored because the refusal may close the connection before or after these
    // bytes are sent.
    co_await asio::async_write(s, asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
    char b;
    // Either ending counts as closed: a plain close reads as eof, while closing a TCP socket that
    // still holds unread bytes, such as this "hello", can reset the connection.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // The single entry is left from the good visitor's traffic, so the count must not have grown.
    EXPECT_EQ(local.firsts.size(), 1u) << "the refused visitor reached no service";

    owner->GracefulClose(0ms);
    visitor->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  });
  auto out = testing::internal::GetCapturedStdout();
  // The prefix joins user "b" and visitor "w". The text after it is the visitor's log line for a
  // refused request, followed by the relay's reason.
  EXPECT_NE(out.find("[b.w] start new visitor connection error: visitor sign key mismatch"), std::string::npos) << out;
}

// True once something is bound to the UDP port on loopback.
bool UdpPortTaken(asio::io_context& io, std::uint16_t port) {
  // Binding is the probe, so any bind error counts as taken. The probe socket closes on return and
  // leaves a free port free for the visitor.
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  boost::system::error_code ec;
  s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return bool(ec);
}

// UDP ports are numbered apart from TCP ports, so a free port has to be found with a UDP socket.
std::uint16_t FreeUdpPort(asio::io_context& io) {
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Client "a" with an sudp proxy to a local UDP echo, client "b" with an
// sudp visitor using `key`; one second of their waits lasts 50 ms (30 s of
// the forwarder's reply deadline take 1.5 s).
struct SudpPair {
  // ASSERT macros contain a return statement and can't be used in a constructor. A failed setup is
  // therefore only recorded here, and each test asserts owner and visitor before using them.
  explicit SudpPair(const std::string& key, std::function<void(client::ctx::Timing&)> tweak = {})
      : relay(io.get_executor(), {.token = "t0k", .fresh_run_ids = true, .mux = true}),
        local(io),
        port(FreeUdpPort(io)) {
    EXPECT_TRUE(relay.Start());
    // At this scale the visitor's 1 s retry delay takes 50 ms and its 60 s idle limit 3 s.
    owner = ServiceFromText(io, Common(relay.Port(), "a") + SecretProxy("sudp", local.Port()), 50ms);
    visitor = ServiceFromText(io, Common(relay.Port(), "b") + Visitor("sudp", "v", key, port), 50ms, tweak);
  }
  // Both running, the proxy published and the visitor's port bound.
  asio::awaitable<void> Started() {
    asio::co_spawn(io, owner->Run(), asio::detached);
    asio::co_spawn(io, visitor->Run(), asio::detached);
    co_await relay.PublicPort("a.secret");
    // The published proxy says nothing about the visitor's own socket. A datagram sent before that
    // socket is bound would simply be lost, so this second wait is needed.
    co_await Until([&] { return UdpPortTaken(io, port); });
  }
  void Stop() {
    owner->GracefulClose(0ms);
    visitor->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  }
  // Declared first because the relay, the echo and the port lookup use it during construction; it
  // is also destroyed last, after the objects built on it.
  asio::io_context io;
  rd::RelayDouble relay;
  UdpEcho local;
  std::uint16_t port;
  std::shared_ptr<client::Service> owner, visitor;
};

TEST(SudpVisitor, SendersShareOneConnectionAndGetTheirOwnReplies) {
  SudpPair t("s3cret");
  ASSERT_TRUE(t.owner && t.visitor);
  RunToEnd(t.io, [&]() -> asio::awaitable<void> {
    co_await t.Started();
    // Two sockets give two source ports, so a reply sent to the wrong sender would show up in the
    // answers below.
    asio::ip::udp::socket x(t.io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket y(t.io, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_EQ(co_await Ask(x, t.port, "from x"), "from x");
    EXPECT_EQ(co_await Ask(y, t.port, "from y"), "from y");
    // Common sets no packet size, so the visitor reads with a 1500 byte buffer and the rest of the
    // 3000 byte datagram is dropped. The next question shows that the connection still works
    // afterwards.
    EXPECT_EQ((co_await Ask(x, t.port, std::string(3000, 'q'))).size(), 1500u) << "cut by the visitor's buffer";
    EXPECT_EQ(co_await Ask(x, t.port, "x again"), "x again");
    // Two questions from x and y, the long one and "x again" make four.
    EXPECT_EQ(t.local.got.size(), 4u);
    // A failed EXPECT doesn't stop the test, and ASSERT can't be used in a coroutine, so the size
    // is checked again before indexing.
    if (t.local.got.size() >= 2) {
      EXPECT_NE(t.local.got[0].second, t.local.got[1].second) << "the proxy keeps one socket per local sender";
    }
    auto requests = t.relay.VisitorConns();
    EXPECT_EQ(requests.size(), 1u) << "one visitor connection for every sender";
    if (!requests.empty()) EXPECT_TRUE(requests[0].UseEncryption && requests[0].UseCompression);
    t.Stop();
  });
}

TEST(SudpVisitor, RefusedVisitorWaitsBeforeTheNextAttempt) {
  // Each one-second wait is recorded with the attempts made before it.
  std::vector<std::size_t> attempts_at_delay;
  // The hook below is built before the relay exists, so it reaches the relay through this pointer,
  // which is set before the clients run. Both captured variables are declared ahead of the pair
  // and so outlive it.
  rd::RelayDouble* relay = nullptr;
  SudpPair t("wrong", [&](client::ctx::Timing& timing) {
    timing.sleep = [&, second = timing.second](auto d, auto& stop) -> asio::awaitable<bool> {
      // The client may sleep for other reasons too. Only waits of exactly one scaled second are
      // recorded, and every wait is still carried out by the real function.
      if (d == second) attempts_at_delay.push_back(relay->VisitorConns().size());
      co_return co_await tadmin::common::zel::pkg::util::wait::SleepOrStop(d, stop);
    };
  });
  relay = &t.relay;
  ASSERT_TRUE(t.owner && t.visitor);
  RunToEnd(t.io, [&]() -> asio::awaitable<void> {
    co_await t.Started();
    asio::ip::udp::socket x(t.io, {asio::ip::make_address("127.0.0.1"), 0});
    // Each refused attempt uses up the datagram that caused it, so three datagrams lead to three
    // requests.
    for (const char* d : {"one", "two", "three"}) {
      co_await x.async_send_to(asio::buffer(std::string(d)), {asio::ip::make_address("127.0.0.1"), t.port},
                               asio::use_awaitable);
    }
    // The third request is visible before its refusal need have been handled. Only the waits after
    // the first two are certain by then, hence "at least two" below.
    co_await Until([&] { return t.relay.VisitorConns().size() == 3; });
    // A wait after each refusal, before the next attempt.
    EXPECT_GE(attempts_at_delay.size(), 2u);
    if (attempts_at_delay.size() >= 2) {
      EXPECT_EQ(attempts_at_delay[0], 1u);
      EXPECT_EQ(attempts_at_delay[1], 2u);
    }
    EXPECT_TRUE(t.local.got.empty()) << "refused datagrams reach no service";
    t.Stop();
  });
}

}  // namespace
