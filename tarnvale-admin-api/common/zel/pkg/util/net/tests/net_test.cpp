// The connection wrapper's addresses, the in-process listener and the relay
// client's own name lookups (against a DNS server in the test).
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/internal_listener.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace {

namespace asio = boost::asio;
namespace net = tadmin::common::zel::pkg::util::net;
namespace errors = tadmin::common::zel::pkg::util::errors;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Runs a coroutine test body to its end on io. Stopping io afterwards matters because the DNS
// server's coroutines keep waiting for queries and would hold run_for until its limit. A body that
// hangs fails after 20 seconds, and an exception from it comes out of run_for.
void RunIo(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
    io.stop();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(finished);
}

// A stream with no connection under it that records closing.
class Closable final : public net::AsyncStream {
 public:
  explicit Closable(asio::any_io_executor ex) : ex_(ex) {}
  asio::any_io_executor GetExecutor() override { return ex_; }
  // Reads end at once and writes succeed without keeping anything, so a test sees only whether the
  // stream was closed.
  asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte>) override {
    co_return errors::Fail(errors::Eof());
  }
  asio::awaitable<net::Result<void>> Write(std::span<const std::byte>) override { co_return net::Result<void>{}; }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  asio::any_io_executor ex_;
};

TEST(WrapConn, Addresses) {
  asio::io_context io;
  // Without a connection underneath there is no address to borrow, so the wrapper reports the
  // placeholder ":0".
  auto bare = net::WrapReadWriteCloserToConn(std::make_shared<Closable>(io.get_executor()), nullptr);
  EXPECT_EQ(bare->LocalAddr(), (net::Addr{"tcp", ":0"}));
  EXPECT_EQ(bare->RemoteAddr(), (net::Addr{"tcp", ":0"}));

  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io);
  // The blocking connect returns before accept is called, since the system completes the handshake
  // for a listening socket; one thread is therefore enough.
  a.connect(acc.local_endpoint());
  auto under = std::make_shared<net::TcpConn>(acc.accept());
  auto wrapped = net::WrapReadWriteCloserToConn(std::make_shared<Closable>(io.get_executor()), under.get());
  EXPECT_EQ(wrapped->LocalAddr().String(), "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  EXPECT_EQ(wrapped->RemoteAddr(), under->RemoteAddr());
  // An address set by hand takes precedence over the one taken from the connection underneath.
  wrapped->SetRemoteAddr({"tcp", "198.51.100.7:4000"});
  EXPECT_EQ(wrapped->RemoteAddr().String(), "198.51.100.7:4000");
  EXPECT_EQ(net::TcpAddr({asio::ip::make_address("::1"), 80}).String(), "[::1]:80");
}

// Fills the queue past its limit, closes the listener and only then accepts, which shows both that
// the surplus connection is closed and that Close does not drop the waiting ones.
TEST(InternalListener, QueueLimitAndClose) {
  asio::io_context io;
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto l = net::NewInternalListener(io.get_executor());
    std::vector<std::shared_ptr<Closable>> conns;
    // The "<=" is deliberate: it makes 129 connections, one more than the queue holds.
    for (std::size_t i = 0; i <= net::kInternalListenerBacklog; ++i) {
      conns.push_back(std::make_shared<Closable>(io.get_executor()));
      auto put = l->PutConn(net::WrapReadWriteCloserToConn(conns.back(), nullptr));
      EXPECT_TRUE(put);  // the 129th too: it is closed instead
    }
    EXPECT_TRUE(conns.back()->closed);
    EXPECT_FALSE(conns.front()->closed);
    l->Close();
    auto late = std::make_shared<Closable>(io.get_executor());
    auto refused = l->PutConn(net::WrapReadWriteCloserToConn(late, nullptr));
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().What(), net::kErrPutConnClosed);
    // A refused connection is left open, unlike the surplus one above, because it still belongs to
    // the caller.
    EXPECT_FALSE(late->closed);
    // These 128 calls find a connection in the queue and return without waiting; the call after
    // them finds it empty and gets the error.
    for (std::size_t i = 0; i < net::kInternalListenerBacklog; ++i) {
      auto c = co_await l->Accept();
      EXPECT_TRUE(c);
    }
    auto end = co_await l->Accept();
    EXPECT_FALSE(end);
    if (!end) EXPECT_EQ(end.error().What(), net::kErrListenerClosed);
    EXPECT_EQ(l->GetAddr().String(), "internal");
  });
}

TEST(Dns, ServerAddressForms) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"fd00::1", "[fd00::1]:53"},
      {"10.0.0.1:5353", "10.0.0.1:5353"},
      {"[fd00::1]:5353", "[fd00::1]:5353"},
      {"", ""},
  };
  // The setting is shared by the whole process. The empty case comes last, so later tests start
  // with the system resolver again.
  for (const auto& c : cases) {
    net::SetDefaultDNSAddress(c.in);
    EXPECT_EQ(net::DefaultDNSAddress(), c.want) << c.in;
  }
}

// Answers A queries for relay.example with 192.0.2.10 and nothing for other
// types; with `truncate` the UDP answer is cut and the full one comes over
// TCP on the same port.
class TestDns {
 public:
  // The server coroutines use this object's members, so it must live for as long as io runs.
  TestDns(asio::io_context& io, bool truncate)
      : udp_(io, {asio::ip::make_address("127.0.0.1"), 0}), tcp_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The TCP listener takes the UDP port number when it is free.
    boost::system::error_code ec;
    // The constructor has already bound the acceptor to a port of its own, so it must be closed
    // and opened again before it can take the UDP socket's port.
    tcp_.close();
    tcp_.open(tcp::v4());
    tcp_.bind({asio::ip::make_address("127.0.0.1"), udp_.local_endpoint().port()}, ec);
    tcp_ok_ = !ec;
    if (tcp_ok_) tcp_.listen();
    truncate_ = truncate;
    asio::co_spawn(io, ServeUdp(), asio::detached);
    if (tcp_ok_) asio::co_spawn(io, ServeTcp(), asio::detached);
  }
  std::uint16_t Port() const { return udp_.local_endpoint().port(); }
  bool TcpOk() const { return tcp_ok_; }
  int udp_queries = 0, tcp_queries = 0;

 private:
  // Builds the answer by copying the query, which keeps its ID and question, and then changing the
  // header. A name or type that does not match gets no records but still no error code. The cut
  // flag is set before the match is checked, so in truncating mode unknown names are asked again
  // over TCP too.
  static std::string Answer(const std::string& q, bool tc) {
    std::string a = q;
    a[2] = char(0x81 | (tc ? 0x02 : 0));  // response, recursion desired, maybe truncated
    a[3] = char(0x80);
    // The name starts after the 12-byte header as labels with a length byte each. For
    // relay.example the steps are 12, 18 and 26, where the zero byte ends the name; the type
    // follows in bytes 27 and 28.
    std::size_t end = 12;
    while (end < q.size() && q[end] != 0) end += std::uint8_t(q[end]) + 1;
    int qtype = (std::uint8_t(q[end + 1]) << 8) | std::uint8_t(q[end + 2]);
    // The literal is split because "\x07e" would be read as one longer hex escape. Type 1 is A.
    bool match = q.compare(12, end - 12, "\x05relay\x07" "example") == 0 && qtype == 1;
    if (!match || tc) return a;
    a[7] = 1;  // one answer: pointer to the name, A, IN, TTL 60, 4 bytes
    // The explicit length of 16 is needed because the record contains zero bytes. 0xc00c points
    // back to offset 12, where the name begins, and the last four bytes are 192.0.2.10.
    a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x0a", 16);
    return a;
  }
  asio::awaitable<void> ServeUdp() {
    // 512 bytes is the classic limit of a DNS message over UDP.
    std::string buf(512, '\0');
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++udp_queries;
      std::string a = Answer(buf.substr(0, n), truncate_);
      co_await udp_.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  // Serves one query per connection; the socket closes when s goes out of scope at the end of the
  // round.
  asio::awaitable<void> ServeTcp() {
    while (true) {
      auto [ec, s] = co_await tcp_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      unsigned char len[2];
      auto [e1, n1] = co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      // Over TCP a two-byte length, high byte first, precedes each message: 0x00 0x1f announces 31
      // bytes. The answer below is framed the same way.
      std::string q((len[0] << 8) | len[1], '\0');
      auto [e2, n2] = co_await asio::async_read(s, asio::buffer(q), asio::as_tuple(asio::use_awaitable));
      if (e1 || e2) continue;
      ++tcp_queries;
      std::string a = Answer(q, false);
      std::string framed = std::string{char(a.size() >> 8), char(a.size())} + a;
      co_await asio::async_write(s, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket udp_;
  tcp::acceptor tcp_;
  bool truncate_ = false;
  bool tcp_ok_ = false;
};

TEST(Dns, LookupsGoToTheConfiguredServer) {
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "answer cut, asked again over TCP" : "answer over UDP");
    asio::io_context io;
    TestDns dns(io, truncate);
    // The skip leaves the whole test, but the plain UDP round has run by then and has already put
    // the resolver setting back.
    if (truncate && !dns.TcpOk()) GTEST_SKIP() << "the TCP port of the test server is taken";
    net::SetDefaultDNSAddress("127.0.0.1:" + std::to_string(dns.Port()));
    RunIo(io, [&]() -> asio::awaitable<void> {
      auto ips = co_await net::LookupIP("relay.example");
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(ips) << ips.error().What();
      if (ips) EXPECT_EQ(*ips, (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.10")}));
      // The server answers this name without any record, and the lookup has to turn that into an
      // error that names the host and the server.
      auto missing = co_await net::LookupIP("other.example");
      EXPECT_FALSE(missing);
      if (!missing) EXPECT_TRUE(missing.error().What().starts_with("lookup other.example on 127.0.0.1:")) << missing.error().What();
      // A literal address needs no query, so it adds nothing to the count below.
      auto literal = co_await net::LookupIP("198.51.100.1");
      EXPECT_TRUE(literal && literal->size() == 1);
      // The datagram transports (KCP, QUIC, STUN) ask the same server.
      auto stun = co_await net::ResolveUDPAddr("relay.example:3478", true);
      EXPECT_TRUE(stun) << stun.error().What();
      if (stun) EXPECT_EQ(*stun, udp::endpoint(asio::ip::make_address("192.0.2.10"), 3478));
      // The missing port is found before any lookup, so this call sends no query either.
      auto no_port = co_await net::ResolveUDPAddr("relay.example", false);
      EXPECT_FALSE(no_port);
      if (!no_port) EXPECT_EQ(no_port.error().What(), "address relay.example: missing port in address");
      // Three lookups reach the server: relay.example, other.example and relay.example again for
      // the UDP address. With two types each that makes 6, so the IPv4-only call asks for AAAA as
      // well and the repeated name is not served from a cache.
      EXPECT_EQ(truncate ? dns.tcp_queries : dns.udp_queries, 6);  // A and AAAA for each name
    });
    // Later rounds and tests must not be left with the address of a server that is about to go
    // away.
    net::SetDefaultDNSAddress("");
  }
}

}  // namespace
