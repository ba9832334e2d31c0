// The udp and sudp proxy objects on their own: the test plays the relay
// server on the far end of real loopback work connections.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/digest/digest.h"
#include "tarnvale-admin-api/common/zel/client/proxy/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace {

namespace asio = boost::asio;
namespace proxy = tadmin::common::zel::client::proxy;
namespace ctx = tadmin::common::zel::client::ctx;
namespace msg = tadmin::common::zel::pkg::msg;
namespace net = tadmin::common::zel::pkg::util::net;
namespace v1 = tadmin::common::zel::pkg::config::v1;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Echoes each datagram.
asio::awaitable<void> Echo(std::shared_ptr<udp::socket> s) {
  std::vector<char> buf(2048);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket is how the fixture ends this loop: a pending receive reports
    // operation_aborted, one begun afterwards bad_descriptor. Other errors are skipped so that one
    // failed datagram does not stop the service.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

// A work connection: the client's end for the proxy, the server's for the test.
struct WorkPair {
  std::shared_ptr<net::Conn> client, server;
};

// Port 0 lets the system choose a free port. Connecting before accepting works because the
// listening socket's backlog completes the handshake; the acceptor itself closes when the function
// returns.
asio::awaitable<WorkPair> NewWorkPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(ex);
  co_await c.async_connect(a.local_endpoint(), asio::use_awaitable);
  auto s = co_await a.async_accept(asio::use_awaitable);
  co_return WorkPair{std::make_shared<net::TcpConn>(std::move(c)), std::make_shared<net::TcpConn>(std::move(s))};
}

// The content travels as Base64 inside the frame, so Payload has to decode what comes back.
// user_port stands for the remote user and should return unchanged in the reply's RemoteAddr.
asio::awaitable<bool> SendDatagram(net::Conn& server, const std::string& payload, int user_port) {
  msg::Message m = msg::UDPPacket{.Content = tv::digest::Base64Encode(payload),
                                  .RemoteAddr = msg::UdpAddr{.IP = "203.0.113.9", .Port = user_port}};
  co_return bool(co_await msg::WriteMsg(server, m));
}

// The next frame that is not a Ping (counted in `pings`); nothing at the end.
asio::awaitable<std::optional<msg::UDPPacket>> NextPacket(net::Conn& server, int* pings = nullptr) {
  // Message kinds other than Ping and UDPPacket are passed over without being counted. A failed
  // read ends the wait, which is how the tests see that the proxy closed its end.
  while (true) {
    auto m = co_await msg::ReadMsg(server);
    if (!m) co_return std::nullopt;
    if (std::holds_alternative<msg::Ping>(*m)) {
      if (pings) ++*pings;
      continue;
    }
    if (auto* p = std::get_if<msg::UDPPacket>(&*m)) co_return *p;
  }
}

// The two markers let one string comparison tell a closed connection from content that does not
// decode.
std::string Payload(const std::optional<msg::UDPPacket>& p) {
  return p ? tv::digest::Base64Decode(p->Content).value_or("<bad>") : "<closed>";
}

struct Fixture {
  // Declared first, so it is destroyed after the socket and the proxy that use its executor.
  asio::io_context io;
  std::shared_ptr<udp::socket> service = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::shared_ptr<proxy::Proxy> p;

  // One second of the proxy's waits lasts 10 ms: pings every 300 ms.
  explicit Fixture(std::shared_ptr<v1::ProxyConfigurer> cfg) {
    // The echo service's address must be in the config before the proxy is built, since the
    // proxy's Run resolves it from there.
    auto& base = cfg->GetBaseConfig();
    base.Backend.LocalIP = "127.0.0.1";
    base.Backend.LocalPort = service->local_endpoint().port();
    v1::ClientCommonConfig common;
    common.UDPPacketSize = 1500;
    auto timing = std::make_shared<ctx::Timing>();
    timing->second = 10ms;
    ctx::Context c(io.get_executor(), tadmin::common::zel::pkg::util::xlog::New(), timing);
    p = proxy::NewProxy(c, cfg, common, nullptr);
    asio::co_spawn(io, Echo(service), asio::detached);
  }
  void Run(std::function<asio::awaitable<void>()> body) {
    ASSERT_TRUE(p);
    // Without a successful Run the proxy has no local address and InWorkConn returns without
    // serving.
    ASSERT_TRUE(p->Run());
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      finished = true;
      // The echo loop would otherwise keep a receive pending and io would never run out of work.
      service->close();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // The limit turns a hang into a failure. io.stopped() is true if the context ran out of work
    // before 20 s, so a leftover coroutine or timer fails the second check.
    io.run_for(20s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(io.stopped()) << "a task of the proxy outlived it";
  }
  // Detached, so the test body goes on playing the server while the proxy serves the other end.
  void Serve(std::shared_ptr<net::Conn> client) { asio::co_spawn(io, p->InWorkConn(client, {}), asio::detached); }
};

template <class Kind>
std::shared_ptr<v1::ProxyConfigurer> Config(const std::string& type) {
  auto c = std::make_shared<Kind>();
  c->Name = "p";
  c->Type = type;
  return c;
}

TEST(UdpProxy, ServesTheNewestWorkConnectionAndPingsIt) {
  Fixture f(Config<v1::UDPProxyConfig>("udp"));
  f.Run([&]() -> asio::awaitable<void> {
    auto first = co_await NewWorkPair();
    f.Serve(first.client);
    co_await SendDatagram(*first.server, "one", 5000);
    auto reply = co_await NextPacket(*first.server);
    EXPECT_EQ(Payload(reply), "one");
    if (reply) EXPECT_EQ(reply->RemoteAddr, (msg::UdpAddr{.IP = "203.0.113.9", .Port = 5000}));

    // A second work connection replaces the first, which is closed.
    auto second = co_await NewWorkPair();
    f.Serve(second.client);
    // "<closed>" here shows that serving the second connection closed the first, with no Close
    // call from the test.
    EXPECT_EQ(Payload(co_await NextPacket(*first.server)), "<closed>");
    co_await SendDatagram(*second.server, "two", 5000);
    int pings = 0;
    EXPECT_EQ(Payload(co_await NextPacket(*second.server, &pings)), "two");
    // Keep-alives come whether or not datagrams flow.
    while (pings < 2) {
      auto m = co_await msg::ReadMsg(*second.server);
      if (!m) break;
      if (std::holds_alternative<msg::Ping>(*m)) ++pings;
    }
    EXPECT_EQ(pings, 2);

    // Run's final check covers this too: the writer, reader, heartbeat and forwarder must all
    // finish after Close.
    f.p->Close();
    EXPECT_EQ(Payload(co_await NextPacket(*second.server)), "<closed>");
  });
}

TEST(SudpProxy, VisitorConnectionsAreIndependentAndCloseEndsThemAll) {
  Fixture f(Config<v1::SUDPProxyConfig>("sudp"));
  f.Run([&]() -> asio::awaitable<void> {
    auto a = co_await NewWorkPair();
    auto b = co_await NewWorkPair();
    f.Serve(a.client);
    f.Serve(b.client);
    // Both datagrams reach the same echo service, so getting each reply on its own connection
    // shows that the queues are separate.
    co_await SendDatagram(*a.server, "to a", 5000);
    co_await SendDatagram(*b.server, "to b", 5001);
    EXPECT_EQ(Payload(co_await NextPacket(*a.server)), "to a");
    EXPECT_EQ(Payload(co_await NextPacket(*b.server)), "to b");

    // One visitor leaves: the other goes on.
    a.server->Close();
    co_await SendDatagram(*b.server, "still b", 5001);
    EXPECT_EQ(Payload(co_await NextPacket(*b.server)), "still b");

    // Unlike the udp case, this has to reach connections through the shared close context, as the
    // proxy keeps no list of them.
    f.p->Close();
    EXPECT_EQ(Payload(co_await NextPacket(*b.server)), "<closed>");
  });
}

}  // namespace
