// The datagram pumps against a real local UDP service, with the queues
// standing in for the work connection.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/digest/digest.h"
#include "tarnvale-admin-api/common/zel/pkg/proto/udp/udp.h"

namespace {

namespace asio = boost::asio;
namespace msg = tadmin::common::zel::pkg::msg;
namespace pudp = tadmin::common::zel::pkg::proto::udp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Runs the body; fails when it does not finish or leaves work behind.
void RunIo(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  // The context runs on the test's own thread, so the bodies and the services need no locking.
  asio::io_context io;
  bool finished = false;
  // An exception from the body is rethrown by the completion handler and leaves run_for, which
  // makes the test fail instead of losing the error.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body(io);
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Returns early when no work is left, and stopped() is then true. If the 20 s pass with a task
  // still pending, stopped() is false and the second check fails.
  io.run_for(20s);
  EXPECT_TRUE(finished) << "the exchange did not complete";
  EXPECT_TRUE(io.stopped()) << "a task outlived its queues";
}

// Checks the condition every 2 ms and has no limit of its own; a condition that stays false is
// ended by RunIo's 20 s.
asio::awaitable<void> Until(std::function<bool()> ok) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!ok()) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The local service: keeps what it got and from which port, and answers
// each datagram `replies` times with the same bytes (0: never).
class Service {
  struct State {
    State(asio::io_context& io, int replies) : sock(io, {asio::ip::make_address("127.0.0.1"), 0}), replies(replies) {}
    udp::socket sock;
    int replies;
    std::vector<std::pair<std::string, std::uint16_t>> got;
  };

 public:
  Service(asio::io_context& io, int replies) : s_(std::make_shared<State>(io, replies)), got(s_->got) {
    asio::co_spawn(io, Serve(s_), asio::detached);
  }
  udp::endpoint Endpoint() const { return s_->sock.local_endpoint(); }
  // Cancels the pending receive, which is how Serve learns that it should return.
  void Close() { s_->sock.close(); }

 private:
  // The loop holds the state: it runs once more after Close(), when the
  // Service itself may be gone.
  static asio::awaitable<void> Serve(std::shared_ptr<State> s) {
    // Larger than any UDP payload, so a size recorded in got is the size that was sent.
    std::vector<char> buf(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      // The first code comes when Close() interrupts a waiting receive, the second when the socket
      // was closed while the loop was busy sending.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      // Recorded before the answers go out, so a test that has seen a reply also finds the
      // datagram in got.
      s->got.emplace_back(std::string(buf.data(), n), from.port());
      for (int i = 0; i < s->replies; ++i) {
        co_await s->sock.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  // Must stay declared above got: members are initialised in declaration order, and got is bound
  // to a field of the state this points to.
  std::shared_ptr<State> s_;

 public:
  std::vector<std::pair<std::string, std::uint16_t>>& got;  // payload, sender's port
};

// The address is the same for all users here, so the port alone tells them apart.
msg::UdpAddr User(int port) { return {.IP = "203.0.113.7", .Port = port}; }

msg::Message Packet(const std::string& payload, int user_port) {
  return pudp::NewUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                            std::nullopt, User(user_port));
}

// The next reply on the send queue: its user's port and payload.
asio::awaitable<std::pair<int, std::string>> NextReply(msg::SendQueue& q) {
  // Waits until a message is there. On a closed queue it reports the failure and yields port 0
  // with an empty payload.
  auto m = co_await q.Receive();
  // EXPECT and a separate co_return, because the ASSERT macros use a plain return, which a
  // coroutine does not allow.
  EXPECT_TRUE(m);
  if (!m) co_return std::pair{0, std::string()};
  const auto& p = std::get<msg::UDPPacket>(*m);
  EXPECT_FALSE(p.LocalAddr);
  co_return std::pair{p.RemoteAddr ? p.RemoteAddr->Port : 0, pudp::GetContent(p).value_or("<bad base64>")};
}

// A forwarder with its two queues: tests put user packets into read_ch and take the service's
// replies from send_ch. send_room sets the size of the reply queue, so that a test can make it
// overflow.
struct Pump {
  Pump(asio::io_context& io, udp::endpoint dst, pudp::ForwarderOptions opts, std::size_t send_room = pudp::kQueueSize)
      : read_ch(std::make_shared<msg::SendQueue>(io.get_executor(), pudp::kQueueSize)),
        send_ch(std::make_shared<msg::SendQueue>(io.get_executor(), send_room)),
        f(pudp::StartForwarder(io.get_executor(), dst, read_ch, send_ch, opts)) {}
  // Needed at the end of a body: tasks still waiting on these queues would keep the io_context
  // busy and fail RunIo's second check.
  void Close() {
    read_ch->Close();
    send_ch->Close();
  }
  // The queues come before f because its initialiser passes them to StartForwarder.
  std::shared_ptr<msg::SendQueue> read_ch, send_ch;
  std::shared_ptr<pudp::Forwarder> f;
};

TEST(UdpPacket, ContentAndAddresses) {
  // The explicit length keeps the leading zero byte. The bytes are 00 ff 20 68 69: the first three
  // encode to "AP8g", the last two to "aGk=".
  std::string bytes("\x00\xff hi", 5);
  auto p = pudp::NewUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                              std::nullopt, msg::UdpAddr{.IP = "2001:db8::1", .Port = 53});
  EXPECT_EQ(p.Content, "AP8gaGk=");
  EXPECT_EQ(pudp::GetContent(p), bytes);
  p.Content = "AP8gaGk";  // padding missing
  EXPECT_FALSE(pudp::GetContent(p));
  EXPECT_EQ(pudp::AddrText(*p.RemoteAddr), "[2001:db8::1]:53");
  EXPECT_EQ(pudp::AddrText(User(9)), "203.0.113.7:9");
  // A v4-mapped sender is written dotted, as the peer parses it.
  auto a = pudp::ToUdpAddr(udp::endpoint(asio::ip::make_address("::ffff:192.0.2.1"), 7));
  EXPECT_EQ(a, (msg::UdpAddr{.IP = "192.0.2.1", .Port = 7}));
  EXPECT_EQ(pudp::ToEndpoint(a), udp::endpoint(asio::ip::make_address("192.0.2.1"), 7));
  // The IP field has to be a literal; a name is not looked up but gives no endpoint.
  EXPECT_FALSE(pudp::ToEndpoint(msg::UdpAddr{.IP = "not-an-ip", .Port = 7}));
}

TEST(Forwarder, EachUserHasItsSocketAndItsReplies) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    Service svc(io, 1);
    // Sockets end at their deadline after the queues close: shortened.
    Pump pump(io, svc.Endpoint(), {.ReplyTimeout = 1s});
    co_await pump.read_ch->Send(Packet("from one", 1001));
    co_await pump.read_ch->Send(Packet("from two", 1002));
    co_await pump.read_ch->Send(Packet("one again", 1001));
    // Replies to different users come through different sockets and may arrive in either order, so
    // they are grouped by user and compared per user.
    std::map<int, std::vector<std::string>> replies;
    for (int i = 0; i < 3; ++i) {
      auto [user, payload] = co_await NextReply(*pump.send_ch);
      replies[user].push_back(payload);
    }
    EXPECT_EQ(replies[1001], (std::vector<std::string>{"from one", "one again"}));
    EXPECT_EQ(replies[1002], (std::vector<std::string>{"from two"}));
    EXPECT_EQ(pump.f->SocketCount(), 2u);
    EXPECT_EQ(svc.got.size(), 3u);
    // The EXPECT above does not stop the body, and the indexing below needs three entries.
    if (svc.got.size() != 3) co_return;
    EXPECT_NE(svc.got[0].second, svc.got[1].second) << "two users, two local ports";
    EXPECT_EQ(svc.got[0].second, svc.got[2].second) << "the same user keeps its port";
    pump.Close();
    svc.Close();
  });
}

TEST(Forwarder, DropsWhatItCannotForward) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    Service svc(io, 1);
    // BufSize is set below the 2000-byte datagram sent later, so that the cut can be seen.
    Pump pump(io, svc.Endpoint(), {.BufSize = 1500, .ReplyTimeout = 1s});
    msg::Message bad = msg::UDPPacket{.Content = "!!not base64", .RemoteAddr = User(1001)};
    msg::Message no_user = msg::UDPPacket{.Content = "aGk="};
    msg::Message ping = msg::Ping{};
    msg::Message other = msg::UDPPacket{};  // what a Ping frame decodes into
    // These go in ahead of the good packet, so its reply also shows that a bad packet is skipped
    // and does not end the forwarder's loop.
    for (auto* m : {&bad, &no_user, &ping, &other}) co_await pump.read_ch->Send(*m);
    // A datagram longer than the buffer: the service's answer is cut.
    co_await pump.read_ch->Send(Packet(std::string(2000, 'x'), 1001));
    auto [user, payload] = co_await NextReply(*pump.send_ch);
    EXPECT_EQ(user, 1001);
    EXPECT_EQ(payload, std::string(1500, 'x'));
    EXPECT_EQ(svc.got.size(), 1u) << "only the good packet reached the service";
    // The request reached the service whole, so the limit of 1500 applied to the reply alone.
    if (!svc.got.empty()) EXPECT_EQ(svc.got[0].first.size(), 2000u);
    pump.Close();
    svc.Close();
  });
}

TEST(Forwarder, SocketEndsWithoutRepliesEvenWhileTheUserSends) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    Service silent(io, 0);
    Pump pump(io, silent.Endpoint(), {.ReplyTimeout = 100ms});
    // The user keeps sending; its datagrams do not keep the socket open.
    asio::steady_timer t(io);
    // The count is also 0 before the first packet has been handled, so 0 means "ended" only after
    // a 1 has been seen.
    bool opened = false;
    while (true) {
      co_await pump.read_ch->Send(Packet("anyone?", 1001));
      // About ten packets fall within the 100 ms timeout. If sending moved the deadline, the count
      // would stay at 1, the loop would not end, and RunIo would report it.
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pump.f->SocketCount() == 1) {
        opened = true;
      } else if (opened) {
        break;
      }
    }
    const auto first_port = silent.got.front().second;
    // A snapshot, so that the wait below is for a datagram that arrives after this point.
    const auto seen = silent.got.size();
    co_await pump.read_ch->Send(Packet("later", 1001));
    co_await Until([&] { return silent.got.size() > seen; });
    EXPECT_NE(silent.got.back().second, first_port) << "a fresh socket from a new local port";
    pump.Close();
    silent.Close();
  });
}

TEST(Forwarder, FullSendQueueDropsRepliesWithoutStalling) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    // Five answers per datagram into a queue with room for one that nobody
    // drains: a reply task that waited for room would never see its
    // deadline, and its socket would stay open.
    Service chatty(io, 5);
    // The last argument leaves room for a single reply.
    Pump pump(io, chatty.Endpoint(), {.ReplyTimeout = 100ms}, 1);
    co_await pump.read_ch->Send(Packet("hello", 1001));
    // Comes first so that a socket count of 0 in the next wait means the socket has closed, not
    // that it has yet to open.
    co_await Until([&] { return !chatty.got.empty(); });
    co_await Until([&] { return pump.f->SocketCount() == 0; });
    auto [user, payload] = co_await NextReply(*pump.send_ch);
    EXPECT_EQ(payload, "hello");
    // Drained: forwarding resumes.
    co_await pump.read_ch->Send(Packet("again", 1001));
    // Getting "again" here, and not another "hello", shows that the surplus replies were dropped
    // rather than held back until there was room.
    auto [user2, payload2] = co_await NextReply(*pump.send_ch);
    EXPECT_EQ(payload2, "again");
    pump.Close();
    chatty.Close();
  });
}

TEST(Forwarder, SocketCapClosesTheIdlestFirst) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    Service svc(io, 1);
    Pump pump(io, svc.Endpoint(), {.ReplyTimeout = 1s, .MaxSockets = 2});
    // Sends one packet and returns the local port it came from. Awaiting the reply makes
    // got.back() this very datagram and fixes the order in which the users were last active.
    auto exchange = [&](const std::string& payload, int user) -> asio::awaitable<std::uint16_t> {
      co_await pump.read_ch->Send(Packet(payload, user));
      co_await NextReply(*pump.send_ch);
      co_return svc.got.back().second;
    };
    auto one = co_await exchange("1a", 1001);
    auto two = co_await exchange("2a", 1002);
    co_await exchange("3a", 1003);  // over the cap: user one, the idlest, loses its socket
    EXPECT_EQ(pump.f->SocketCount(), 2u);
    // After "3a" users two and three hold the two sockets. This packet makes user three the
    // idlest, so "1b" below takes that user's place and the count stays at 2.
    EXPECT_EQ(co_await exchange("2b", 1002), two) << "user two kept its socket";
    EXPECT_NE(co_await exchange("1b", 1001), one) << "user one came back on a new socket";
    EXPECT_EQ(pump.f->SocketCount(), 2u);
    pump.Close();
    svc.Close();
  });
}

TEST(ForwardUserConn, CarriesEachSenderItsOwnPackets) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto sock = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto read_ch = std::make_shared<msg::SendQueue>(io.get_executor(), pudp::kQueueSize);
    auto send_ch = std::make_shared<msg::SendQueue>(io.get_executor(), pudp::kQueueSize);
    // Set by the coroutine through a reference, so the body must not end before ForwardUserConn
    // has returned.
    bool returned = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await pudp::ForwardUserConn(sock, read_ch, send_ch, 1500);
      returned = true;
    }, asio::detached);
    // Both senders are bound to the loopback address up front, so their endpoints are known and
    // can be compared with the addresses in the packets.
    udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_await a.async_send_to(asio::buffer(std::string(2000, 'a')), sock->local_endpoint(), asio::use_awaitable);
    co_await b.async_send_to(asio::buffer(std::string("from b")), sock->local_endpoint(), asio::use_awaitable);
    std::map<int, std::string> in;
    for (int i = 0; i < 2; ++i) {
      // The port in a packet is the sender's real one, so the two datagrams can be matched in
      // whichever order they arrive.
      auto [port, payload] = co_await NextReply(*send_ch);
      in[port] = payload;
    }
    EXPECT_EQ(in[a.local_endpoint().port()], std::string(1500, 'a')) << "cut to the buffer";
    EXPECT_EQ(in[b.local_endpoint().port()], "from b");

    // Packets from the tunnel go to the sender they name; bad ones are skipped.
    msg::Message bad = msg::UDPPacket{.Content = "%%", .RemoteAddr = pudp::ToUdpAddr(b.local_endpoint())};
    // Addressed to b and queued ahead of the good packet: the first datagram b receives must still
    // be "for b".
    co_await read_ch->Send(bad);
    msg::Message to_b = pudp::NewUDPPacket(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("for b"), 5),
                                           std::nullopt, pudp::ToUdpAddr(b.local_endpoint()));
    co_await read_ch->Send(to_b);
    std::array<char, 64> buf;
    auto n = co_await b.async_receive(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf.data(), n), "for b");

    // Closing the socket is what makes ForwardUserConn return. The reading direction therefore
    // ends here, while the writing one lasts until read_ch is closed.
    sock->close();
    co_await Until([&] { return returned; });
    read_ch->Close();  // ends the writing direction
    send_ch->Close();
  });
}

}  // namespace
