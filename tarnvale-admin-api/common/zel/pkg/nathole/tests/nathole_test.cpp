// Hole punching on loopback with hand-built NatHoleResp records, the probe
// format, and the exchanges over a real message transporter.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/tests/run_coro.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/nathole.h"

namespace {

using relaytest::RunCoro;
namespace asio = boost::asio;
namespace nh = tadmin::common::zel::pkg::nathole;
namespace msg = tadmin::common::zel::pkg::msg;
namespace xlog = tadmin::common::zel::pkg::util::xlog;
using asio::ip::udp;

// Open descriptors of the process once the io_context has made its own.
int OpenFds(asio::io_context& io) {
  { udp::socket warm(io, udp::endpoint(udp::v4(), 0)); }
  // The count takes in "." and ".." and the descriptor opendir itself holds, so the number means
  // something only when compared with another result of this function.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Port 0 lets the kernel pick a free port. The constructor opens and binds at once and throws if
// it can't. A shared_ptr is returned because MakeHole takes its socket that way and the tests
// compare the pointer it gives back.
std::shared_ptr<udp::socket> Loopback(asio::io_context& io, const char* ip = "127.0.0.1", std::uint16_t port = 0) {
  return std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address(ip), port));
}

// Builds the "ip:port" form that CandidateAddrs carries, so a test can name a socket it has just
// bound.
std::string Text(const udp::socket& s) {
  auto ep = s.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Datagrams waiting on a socket, read without blocking.
std::vector<std::vector<std::uint8_t>> Drain(udp::socket& s) {
  std::vector<std::vector<std::uint8_t>> out;
  // With the socket non-blocking, an empty queue shows up as an error, and that ends the loop
  // below. The socket stays in this mode afterwards.
  s.non_blocking(true);
  for (;;) {
    std::vector<std::uint8_t> buf(2048);
    boost::system::error_code ec;
    auto n = s.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

// Fields not set here keep their defaults, so a test adds a TTL, random ports or port ranges only
// when it is about them.
msg::NatHoleResp Resp(std::string role, std::vector<std::string> candidates, int read_timeout_ms) {
  msg::NatHoleResp r;
  r.Sid = "sid-1";
  r.CandidateAddrs = std::move(candidates);
  r.DetectBehavior.Role = std::move(role);
  r.DetectBehavior.ReadTimeoutMs = read_timeout_ms;
  return r;
}

const std::string kKey = "xtcp-secret";

TEST(TransactionID, UnixSecondsThenSixteenHex) {
  // Taken before the id is made, so the id's seconds can't be smaller even when the clock ticks in
  // between. Both are ten digits long, which makes the string comparison below agree with the
  // numeric one.
  auto before = std::to_string(std::time(nullptr));
  auto id = nh::NewTransactionID();
  ASSERT_EQ(id.size(), 26u) << id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{10}[0-9a-f]{16}"))) << id;
  EXPECT_GE(id.substr(0, 10), before);
  // Two ids made within one second share their first ten characters, so just the hex part is
  // compared.
  EXPECT_NE(nh::NewTransactionID().substr(10), id.substr(10));
}

TEST(Probe, RoundTripAndForeignDatagrams) {
  msg::NatHoleSid sid;
  sid.TransactionID = "1700000000abcdefabcdefabcd";
  sid.Sid = "sid-1";
  msg::Message m = sid;
  auto a = nh::EncodeMessage(m, kKey);
  auto b = nh::EncodeMessage(m, kKey);
  ASSERT_TRUE(a && b);
  // Fresh IV per probe: the same record never looks the same twice.
  EXPECT_NE(*a, *b);
  msg::NatHoleSid back;
  ASSERT_TRUE(nh::DecodeMessageInto(*a, kKey, back));
  EXPECT_EQ(back.Sid, "sid-1");
  EXPECT_EQ(back.TransactionID, sid.TransactionID);
  EXPECT_FALSE(back.Response);

  msg::NatHoleSid other;
  auto wrong = nh::DecodeMessageInto(*a, "another key", other);
  // A wrong key may make decoding fail or may yield some other record. Both are accepted, as long
  // as the original Sid doesn't come out.
  EXPECT_TRUE(!wrong || other.Sid != "sid-1");
  // Fifteen bytes must be refused for their length, with an error that says so, rather than fail
  // later as an unreadable record.
  auto shorty = nh::DecodeMessageInto(std::vector<std::uint8_t>(15, 1), kKey, other);
  ASSERT_FALSE(shorty);
  EXPECT_EQ(shorty.error().What(), "ciphertext too short");
}

// Each row gives the three inputs, then the three expected results. The upper limits are 64, 64
// and 15, so {255, 100000, 1000} becomes {64, 64, 15}. Negative port counts rise to 0, while a
// negative TTL passes through unchanged.
TEST(CapDetectBehavior, Table) {
  struct Case {
    int ttl, random, listen;
    int want_ttl, want_random, want_listen;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {4, 10, 3, 4, 10, 3},
      {64, 64, 15, 64, 64, 15},
      {255, 100000, 1000, 64, 64, 15},
      {-3, -1, -1, -3, 0, 0},  // no TTL asked, nothing random
  };
  for (const auto& c : cases) {
    msg::NatHoleDetectBehavior b;
    b.TTL = c.ttl;
    b.SendRandomPorts = c.random;
    b.ListenRandomPorts = c.listen;
    auto got = nh::CapDetectBehavior(b);
    EXPECT_EQ(got.TTL, c.want_ttl) << c.ttl;
    EXPECT_EQ(got.SendRandomPorts, c.want_random) << c.random;
    EXPECT_EQ(got.ListenRandomPorts, c.want_listen) << c.listen;
  }
  EXPECT_EQ(nh::parseIPs({"127.0.0.1:5000", "127.0.0.1:5001", "bad", "127.0.0.2:6000", "127.0.0.1:1"}),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1"}));
}

// Both roles against each other, the receiver with three extra sockets
// that never hear the peer and the sender with random ports as well.
TEST(MakeHole, SenderAndReceiverFindEachOther) {
  asio::io_context io;
  // Counted before s and r exist, so the check at the end expects exactly those two descriptors on
  // top of it.
  int fds_before = OpenFds(io);
  auto s = Loopback(io), r = Loopback(io);
  // The response handed to the sender, which is why its candidate is the receiver's address. to_s
  // is the mirror image.
  auto to_r = Resp("sender", {Text(*r)}, 2000);
  to_r.DetectBehavior.SendRandomPorts = 2;
  auto to_s = Resp("receiver", {Text(*s)}, 800);
  to_s.DetectBehavior.ListenRandomPorts = 3;

  // Filled in by the coroutines below. They live outside those so that they can be examined after
  // io.run has returned.
  std::optional<nh::errors::Result<nh::HoleResult>> got_s, got_r;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { xlog::Context ctx;
    got_s.emplace(co_await nh::MakeHole(ctx, s, to_r, kKey)); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { xlog::Context ctx;
    got_r.emplace(co_await nh::MakeHole(ctx, r, to_s, kKey)); },
                 asio::detached);
  io.run();  // returns only once every probe and waiting task has ended

  ASSERT_TRUE(*got_s) << got_s->error().What();
  ASSERT_TRUE(*got_r) << got_r->error().What();
  // Pointer equality shows that the hole was made on the socket passed in and not on one that
  // MakeHole opened for itself.
  EXPECT_EQ((*got_s)->conn, s);
  EXPECT_EQ((*got_s)->raddr, r->local_endpoint());
  EXPECT_EQ((*got_r)->conn, r);
  EXPECT_EQ((*got_r)->raddr, s->local_endpoint());
  EXPECT_TRUE(r->is_open());
  // The three losers were closed by their own waits.
  EXPECT_EQ(OpenFds(io), fds_before + 2);
}

// The receiver with port ranges probes each range port once per host (a
// repeated host collapses) and never the candidate addresses themselves.
TEST(MakeHole, ReceiverProbesRangesNotCandidates) {
  asio::io_context io;
  auto seen1 = Loopback(io);
  auto port = seen1->local_endpoint().port();
  // The same port number on a second loopback address, which is free to bind because the address
  // differs. One range of a single port can then reach both seen1 and seen2.
  auto seen2 = Loopback(io, "127.0.0.2", port);
  auto decoy1 = Loopback(io), decoy2 = Loopback(io);
  auto r = Loopback(io);
  auto resp = Resp("receiver", {Text(*decoy1), Text(*decoy2), "127.0.0.2:" + std::to_string(port)}, 100);
  resp.DetectBehavior.CandidatePorts = {{port, port}, {5, 1}};  // the second range is empty

  // Nobody answers the probes, so the call runs into its 100 ms limit. The datagrams stay queued
  // on the sockets for Drain to read afterwards.
  auto got = RunCoro(io, nh::MakeHole({}, r, resp, kKey));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().What().starts_with("wait detect message error: read udp ")) << got.error().What();
  EXPECT_TRUE(got.error().What().ends_with("i/o timeout")) << got.error().What();

  EXPECT_TRUE(Drain(*decoy1).empty());
  EXPECT_TRUE(Drain(*decoy2).empty());
  for (auto* seen : {seen1.get(), seen2.get()}) {
    auto probes = Drain(*seen);
    // Two probes on seen1 would mean that the repeated host had not been collapsed.
    ASSERT_EQ(probes.size(), 1u);
    msg::NatHoleSid m;
    ASSERT_TRUE(nh::DecodeMessageInto(probes[0], kKey, m));
    EXPECT_EQ(m.Sid, "sid-1");
    EXPECT_FALSE(m.Response);
    EXPECT_EQ(m.TransactionID.size(), 26u);
  }
}

// Reads one waiting datagram and returns the TTL it arrived with, -1 if none can be read, or 0 if
// no TTL came along. The socket must have IP_RECVTTL switched on.
int ReceivedTTL(udp::socket& s) {
  std::uint8_t data[2048];
  // The CMSG macros read cmsghdr structures straight out of this array, so it needs their
  // alignment.
  alignas(cmsghdr) char control[256];
  iovec iov{data, sizeof data};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  if (recvmsg(s.native_handle(), &mh, MSG_DONTWAIT) < 0) return -1;
  for (auto* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) return *reinterpret_cast<int*>(CMSG_DATA(c));
  }
  return 0;
}

TEST(MakeHole, ProbesLeaveWithTheTTLAndTheSocketGetsItsOwnBack) {
  asio::io_context io;
  auto peer = Loopback(io);
  int on = 1;
  // Has to be set before the probe arrives, since the kernel attaches the TTL as it receives a
  // datagram.
  ASSERT_EQ(setsockopt(peer->native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  auto s = Loopback(io);
  // 33 differs from the probe TTL of 4 and from the usual system default of 64, so finding it
  // again afterwards means the socket's own value was put back.
  s->set_option(asio::ip::unicast::hops(33));
  auto resp = Resp("sender", {Text(*peer)}, 100);
  resp.DetectBehavior.TTL = 4;

  auto got = RunCoro(io, nh::MakeHole({}, s, resp, kKey));
  ASSERT_FALSE(got);  // nobody answers
  // Loopback passes no router that would lower the TTL, so the value sent is the value seen.
  EXPECT_EQ(ReceivedTTL(*peer), 4);
  asio::ip::unicast::hops now;
  s->get_option(now);
  EXPECT_EQ(now.value(), 33);
}

// Datagrams that are not probes keep arriving; the wait still ends at its
// time limit rather than restarting with each of them.
TEST(MakeHole, JunkDoesNotExtendTheWait) {
  asio::io_context io;
  auto r = Loopback(io), junk = Loopback(io);
  int left = 300;  // 3 s of junk at most
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    auto to = r->local_endpoint();
    std::vector<std::uint8_t> garbage(40, 0x5a);
    // Sends one datagram about every 10 ms. Without the finished flag the loop would keep io.run
    // busy for all 300 rounds.
    while (left > 0 && !finished) {
      --left;
      co_await junk->async_send_to(asio::buffer(garbage), to, asio::as_tuple(asio::use_awaitable));
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  std::optional<nh::errors::Result<nh::HoleResult>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    xlog::Context ctx;
    // With no candidates there is nobody to probe, so this is a pure wait of 150 ms, during which
    // roughly 15 junk datagrams come in.
    auto resp = Resp("receiver", {}, 150);
    got.emplace(co_await nh::MakeHole(ctx, r, resp, kKey));
    finished = true;
  }, asio::detached);
  io.run();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().What().ends_with("i/o timeout")) << got->error().What();
  // Junk was still being sent when the wait ended. If each datagram restarted the 150 ms, the wait
  // would outlast the junk and left would have reached 0.
  EXPECT_GT(left, 0);
}

TEST(MakeHole, CancellingTheCallerEndsASeveralSocketWait) {
  asio::io_context io;
  int fds_before = OpenFds(io);
  auto r = Loopback(io);
  // Much longer than the 50 ms after which the test cancels, so a timeout can't be mistaken for
  // the cancellation.
  auto resp = Resp("receiver", {}, 600);
  resp.DetectBehavior.ListenRandomPorts = 2;
  asio::cancellation_signal stop;
  std::optional<nh::errors::Result<nh::HoleResult>> got;
  asio::co_spawn(io, nh::MakeHole({}, r, resp, kKey),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, nh::errors::Result<nh::HoleResult> v) {
                   got.emplace(std::move(v));
                 }));
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  t.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The error must name the cancellation. A text ending in "i/o timeout" would mean the wait had
  // run its full course.
  EXPECT_EQ(got->error().What(), "wait detect message canceled");
  // Drops the test's own reference. The count can return to the baseline only if MakeHole has let
  // go of this socket and has closed its two extra ones.
  r.reset();
  EXPECT_EQ(OpenFds(io), fds_before);
}

// --- pre-check and exchange over a real transporter -------------------------

class Exchange : public ::testing::Test {
 protected:
  // q needs io's executor and t needs q. Members are initialised in the order of their
  // declaration, so io, q and t have to stay declared in that order.
  Exchange() : q(std::make_shared<msg::SendQueue>(io.get_executor(), 8)), t(msg::NewMessageTransporter(q)) {}

  // Plays the server: takes the request off the send queue and files
  // `reply` (if any) under its transaction id.
  void Serve(std::optional<msg::Message> reply) {
    asio::co_spawn(io, [this, reply]() -> asio::awaitable<void> {
      auto req = co_await q->Receive();
      if (!req) co_return;
      // Stored before the reply is considered, so a test can also look at a request that gets no
      // answer.
      sent = *req;
      if (!reply) co_return;
      std::string lane = std::visit([](const auto& m) {
        if constexpr (requires { m.TransactionID; }) return m.TransactionID; else return std::string();
      }, *req);
      // Filed as "NatHoleResp" whatever the reply really is. A Pong therefore reaches the waiting
      // call, which has to reject it by its actual type.
      t->DispatchWithType(*reply, "NatHoleResp", lane);
    }, asio::detached);
  }

  asio::io_context io;
  std::shared_ptr<msg::SendQueue> q;
  std::shared_ptr<msg::MessageTransporter> t;
  std::optional<msg::Message> sent;
};

TEST_F(Exchange, PreCheckSendsOnlyTheNameAndReadsTheAnswer) {
  struct Case {
    std::optional<msg::Message> reply;
    std::string error;
  } cases[] = {
      {msg::NatHoleResp{}, ""},
      {msg::NatHoleResp{.Error = "xtcp proxy [web] not found"}, "xtcp proxy [web] not found"},
      {msg::Pong{}, "get natHoleRespMsg error: invalid message type"},
      {std::nullopt, "get natHoleRespMsg error: context deadline exceeded"},
  };
  for (auto& c : cases) {
    // Spawned first but idle until RunCoro runs io, where it waits for the request that PreCheck
    // sends. With std::nullopt it sends nothing back, and the 100 ms limit decides the outcome.
    Serve(c.reply);
    auto r = RunCoro(io, nh::PreCheck({}, *t, "web", std::chrono::milliseconds(100)));
    EXPECT_EQ(r ? std::string() : r.error().What(), c.error);
    auto* v = std::get_if<msg::NatHoleVisitor>(&*sent);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ProxyName, "web");
    EXPECT_TRUE(v->PreCheck);
    EXPECT_EQ(v->TransactionID.size(), 26u);
    EXPECT_TRUE(v->SignKey.empty() && v->Protocol.empty() && v->MappedAddrs.empty() && v->Timestamp == 0);
  }
}

TEST_F(Exchange, ExchangeInfoNeedsCandidateAddresses) {
  struct Case {
    std::optional<msg::Message> reply;
    std::string error;
  } cases[] = {
      {msg::NatHoleResp{.Sid = "s", .CandidateAddrs = {"203.0.113.5:4000"}}, ""},
      {msg::NatHoleResp{.Error = "no visitor"}, "natHoleRespMsg get error info: no visitor"},
      {msg::NatHoleResp{.AssistedAddrs = {"192.0.2.7:4000"}}, "natHoleRespMsg get empty candidate addresses"},
      {msg::Pong{}, "get natHoleRespMsg error: invalid message type"},
      {std::nullopt, "get natHoleRespMsg error: context deadline exceeded"},
  };
  // The cases share one queue and one transporter. A fresh transaction id for each keeps their
  // answers apart.
  for (auto& c : cases) {
    Serve(c.reply);
    msg::NatHoleClient nc;
    nc.TransactionID = nh::NewTransactionID();
    nc.ProxyName = "web";
    // The lane the answer is awaited on must equal the id inside the message, since Serve reads
    // the id from there to file its reply. Assisted addresses alone don't make an answer usable,
    // as the third case shows.
    std::string lane = nc.TransactionID;
    msg::Message m = nc;
    auto r = RunCoro(io, nh::ExchangeInfo({}, *t, lane, m, std::chrono::milliseconds(100)));
    EXPECT_EQ(r ? std::string() : r.error().What(), c.error);
    if (r) EXPECT_EQ(r->CandidateAddrs, std::vector<std::string>{"203.0.113.5:4000"});
  }
}

}  // namespace
