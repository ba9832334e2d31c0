// UDP mappings end to end: the relay double's public UDP port carries each
// user's datagrams over the proxy's work connection to a local UDP service.
#include <gtest/gtest.h>

#include "tarnvale-admin-api/common/zel/client/tests/relay_e2e.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
using namespace relay_double_test;
using namespace relay_e2e;
using udp = asio::ip::udp;

std::string Text(std::uint16_t relay_port, std::uint16_t local_port) {
  return "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_port) +
         "\nuser = \"p1\"\nauth.token = \"t0k\"\nloginFailExit = false\ntransport.tls.enable = false\n"
         "[[proxies]]\nname = \"dns\"\ntype = \"udp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(local_port) +
         "\nremotePort = 6000\ntransport.useEncryption = true\ntransport.useCompression = true\n";
}

TEST(UdpMapping, UsersReachTheLocalServiceThroughTheRelay) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  UdpEcho local(io);
  // 30 s of reply deadline take 1.5 s here, so the sockets end with the test.
  auto svc = ServiceFromText(io, Text(relay.Port(), local.Port()), 50ms);
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, svc->Run(), asio::detached);
    auto port = co_await relay.PublicUdpPort("p1.dns");
    udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
    udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_EQ(co_await Ask(a, port, "from a"), "from a");
    EXPECT_EQ(co_await Ask(b, port, "from b"), "from b");
    EXPECT_EQ(co_await Ask(a, port, "a again"), "a again");
    EXPECT_EQ(local.got.size(), 3u);
    if (local.got.size() == 3) {
      EXPECT_NE(local.got[0].second, local.got[1].second) << "two users, two local sockets";
      EXPECT_EQ(local.got[0].second, local.got[2].second);
    }

    // The service's answer is read into the 1500-byte buffer.
    EXPECT_EQ((co_await Ask(a, port, std::string(2000, 'x'))).size(), 1500u);
    EXPECT_EQ(local.got.back().first, 2000u);

    // The server's keep-alive and a packet that does not decode reach
    // nobody; the next datagram still does.
    msg::Message ping = msg::Ping{};
    EXPECT_TRUE(relay.SendOnUdpWork("p1.dns", ping));
    msg::Message bad = msg::UDPPacket{.Content = "*not base64*",
                                      .RemoteAddr = msg::UdpAddr{.IP = "127.0.0.1", .Port = a.local_endpoint().port()}};
    EXPECT_TRUE(relay.SendOnUdpWork("p1.dns", bad));
    EXPECT_EQ(co_await Ask(b, port, "still there"), "still there");
    EXPECT_EQ(local.got.size(), 5u) << "nothing but the users' datagrams reached the service";
    EXPECT_EQ(relay.UdpWorkConns("p1.dns"), 1);

    svc->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  });
}

}  // namespace
