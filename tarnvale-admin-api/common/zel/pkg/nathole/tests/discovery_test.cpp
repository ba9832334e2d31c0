// STUN codec, classification, local addresses and discovery against fake
// STUN responders on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/tests/run_coro.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/stun.h"

namespace {

using relaytest::RunCoro;
namespace asio = boost::asio;
namespace nh = tadmin::common::zel::pkg::nathole;
namespace stun = nh::stun;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Spaces may separate bytes but not the two digits of one, and digits must come in pairs because
// hex[i + 1] is read unchecked. Setting bit 0x20 folds letters to lower case, so "2a" and "2A"
// both give 2 << 4 | 10 = 42.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    i += 2;
  }
  return out;
}

// The hex texts below spell this id out as 0102030405060708090a0b0c, so the two have to change
// together.
const stun::TransactionID kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// --- codec ---------------------------------------------------------------

TEST(StunCodec, BindingRequestBytes) {
  stun::Message m;
  m.type = stun::kBindingRequest;
  m.transaction_id = kTid;
  // Without attributes the length field is zero and the datagram is the bare 20-byte header.
  EXPECT_EQ(stun::Encode(m), FromHex("0001 0000 2112a442 0102030405060708090a0b0c"));
}

TEST(StunCodec, AddressAttributes) {
  // Known values: 192.0.2.1:32853 plain, and XOR-mapped under the cookie
  // (port ^ 0x2112, address ^ 2112a442).
  EXPECT_EQ(stun::EncodeAddress({"192.0.2.1", 32853}), FromHex("0001 8055 c0000201"));
  // Worked out by hand: 8055 ^ 2112 = a147, and c0000201 ^ 2112a442 = e112a643. Fixed bytes catch
  // a mistake that encoder and decoder might share, which a round trip would miss.
  EXPECT_EQ(stun::EncodeXorAddress({"192.0.2.1", 32853}, kTid), FromHex("0001 a147 e112a643"));
  // An IPv6 address is xored with the transaction id from its fifth byte on, so this round trip
  // covers the part of the pad that IPv4 never reaches. The size is 4 bytes of family and port
  // plus 16 of address.
  auto v6 = stun::EncodeXorAddress({"2001:db8::1", 3478}, kTid);
  ASSERT_EQ(v6.size(), 20u);
  EXPECT_EQ(stun::DecodeXorAddress(v6, kTid)->String(), "[2001:db8::1]:3478");

  struct Case {
    const char* hex;
    bool xored;
    std::optional<std::string> want;
  } cases[] = {
      {"0001 8055 c0000201", false, "192.0.2.1:32853"},
      {"0001 a147 e112a643", true, "192.0.2.1:32853"},
      {"0002 0d96 20010db8000000000000000000000001", false, "[2001:db8::1]:3478"},
      {"0003 8055 c0000201", false, std::nullopt},  // unknown family
      {"0001 8055 c00002", false, std::nullopt},    // short address
      {"0001 80", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = FromHex(c.hex);
    auto got = c.xored ? stun::DecodeXorAddress(bytes, kTid) : stun::DecodeAddress(bytes);
    // Has to be an ASSERT: once both sides agree on having a value, c.want can be dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.hex;
    if (got) EXPECT_EQ(got->String(), *c.want) << c.hex;
  }
}

// Each failing row breaks one check of Decode. In the good rows the length counts padded
// attributes: 0x0c is 4 + 8, and 0x10 is 4 + 8 for the padded 5-byte value plus 4 for the empty
// second attribute. The truncated row passes the overall length check with 4 bytes, but its
// attribute claims 8 more.
TEST(StunCodec, DecodeTable) {
  struct Case {
    const char* hex;
    std::string error;  // empty: decodes
    std::size_t attrs = 0;
  } cases[] = {
      {"0101 000c 2112a442 0102030405060708090a0b0c 0020 0008 0001a147e112a643", "", 1},
      // padding after a 5-byte value, then a second attribute
      {"0101 0010 2112a442 0102030405060708090a0b0c 8022 0005 6162636465000000 0001 0000", "", 2},
      {"0101 0000 2112a442 0102030405060708090a0b", "stun: message shorter than its header"},
      {"c101 0000 2112a442 0102030405060708090a0b0c", "stun: not a STUN message"},
      {"0101 0000 deadbeef 0102030405060708090a0b0c", "stun: invalid magic cookie"},
      {"0101 0008 2112a442 0102030405060708090a0b0c", "stun: message length does not match"},
      {"0101 0004 2112a442 0102030405060708090a0b0c 0020 0008", "stun: attribute value truncated"},
  };
  for (const auto& c : cases) {
    auto m = stun::Decode(FromHex(c.hex));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.hex << ": " << m.error().What();
      EXPECT_EQ(m->type, stun::kBindingSuccess);
      EXPECT_EQ(m->transaction_id, kTid);
      EXPECT_EQ(m->attributes.size(), c.attrs) << c.hex;
    } else {
      ASSERT_FALSE(m) << c.hex;
      EXPECT_EQ(m.error().What(), c.error) << c.hex;
    }
  }
  // An encoded answer reads back attribute for attribute.
  stun::Message a;
  a.type = stun::kBindingSuccess;
  a.transaction_id = kTid;
  // Covers the whole path a real answer takes: address to value, value into a message, message to
  // bytes, and back through Get and DecodeAddress.
  a.attributes.push_back({stun::kAttrOtherAddress, stun::EncodeAddress({"198.51.100.7", 3479})});
  auto back = stun::Decode(stun::Encode(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(stun::DecodeAddress(back->Get(stun::kAttrOtherAddress)->value)->String(), "198.51.100.7:3479");
}

// --- classification --------------------------------------------------------

TEST(ClassifyNATFeature, Table) {
  // In the good rows the behaviour follows from which part differs between the addresses, and a
  // difference in either part makes the type HardNAT. In the failing rows type and behavior stay
  // empty and are not compared.
  struct Case {
    std::vector<std::string> addrs;
    std::string type, behavior, error;
  } cases[] = {
      {{"203.0.113.5:40001", "203.0.113.5:40001"}, "EasyNAT", "BehaviorNoChange", ""},
      {{"203.0.113.5:40001", "203.0.113.5:40003"}, "HardNAT", "BehaviorPortChanged", ""},
      {{"203.0.113.5:40001", "203.0.113.6:40001"}, "HardNAT", "BehaviorIPChanged", ""},
      {{"203.0.113.5:40001", "203.0.113.6:40002"}, "HardNAT", "BehaviorBothChanged", ""},
      // the port text decides: the same number written apart counts as changed
      {{"203.0.113.5:40001", "203.0.113.5:040001"}, "HardNAT", "BehaviorPortChanged", ""},
      // an address without a host does not become the base
      {{":40001", "203.0.113.5:40001", "203.0.113.5:40001"}, "EasyNAT", "BehaviorNoChange", ""},
      {{"[2001:db8::1]:5", "[2001:db8::1]:5"}, "EasyNAT", "BehaviorNoChange", ""},
      {{"203.0.113.5:40001"}, "", "", "not enough addresses"},
      {{"203.0.113.5:40001", "203.0.113.5"}, "", "", "address 203.0.113.5: missing port in address"},
      {{"203.0.113.5:40001", "203.0.113.5:x"}, "", "", "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto f = nh::ClassifyNATFeature(c.addrs, {});
    if (!c.error.empty()) {
      // Prints the first address because one failing row has no second; the good rows have at
      // least two, so the checks below can print addrs[1].
      ASSERT_FALSE(f) << c.addrs[0];
      EXPECT_EQ(f.error().What(), c.error);
      // f holds an error here, so it must not be dereferenced by the checks after this block.
      continue;
    }
    ASSERT_TRUE(f) << f.error().What();
    EXPECT_EQ(f->NatType, c.type) << c.addrs[1];
    EXPECT_EQ(f->Behavior, c.behavior) << c.addrs[1];
  }
}

// Loopback, link-local, multicast and IPv6 entries are dropped, while an IPv4-mapped IPv6 address
// is kept and comes out in plain IPv4 form. The order of the input is preserved.
TEST(LocalIPsForNatHole, KeepsRoutableIPv4InOrderUpToTheLimit) {
  std::vector<asio::ip::address> all;
  for (const char* a : {"127.0.0.1", "169.254.3.4", "224.0.0.251", "2001:db8::1", "fe80::1", "::ffff:198.51.100.9",
                        "192.0.2.1"}) {
    all.push_back(asio::ip::make_address(a));
  }
  EXPECT_EQ(nh::LocalIPsForNatHole(all, 10), (std::vector<std::string>{"198.51.100.9", "192.0.2.1"}));
  std::vector<asio::ip::address> many;
  for (int i = 1; i <= 12; ++i) many.push_back(asio::ip::make_address("203.0.113." + std::to_string(i)));
  auto ten = nh::LocalIPsForNatHole(many, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back(), "203.0.113.10");
  EXPECT_TRUE(nh::LocalIPsForNatHole({asio::ip::make_address("127.0.0.1")}, 10).empty());

  // A limit of zero is reported as an error rather than giving an empty list.
  auto bad = nh::ListLocalIPsForNatHole(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "maxItems must be greater than 0");
}

// --- discovery against fake responders ------------------------------------

// Answers each request with what `answer` gives (none, one or several
// datagrams) until closed.
class Responder {
 public:
  using Answer = std::function<std::vector<Bytes>(const stun::Message& req, const udp::endpoint& from)>;
  // Port 0 lets the system pick a free port, which Addr then reports, so several responders can
  // run side by side. Loop works on this object's socket and callback, so the responder has to
  // stay alive until it has been closed.
  Responder(asio::io_context& io, Answer answer) : s_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                                                    answer_(std::move(answer)) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(s_.local_endpoint().port()); }
  // Counts the requests that decode as STUN; other datagrams are dropped without an answer and do
  // not show up here.
  int requests = 0;
  // Closing cancels the pending receive, and the resulting error is what makes Loop return.
  void Close() { s_.close(); }

 private:
  asio::awaitable<void> Loop() {
    Bytes buf(2048);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = stun::Decode(std::span(buf.data(), n));
      if (!req) continue;
      ++requests;
      // Datagrams are sent one after the other, so they leave in the order the callback lists
      // them. Send errors are ignored, and the loop goes on to the next request.
      for (auto& d : answer_(*req, from)) {
        co_await s_.async_send_to(asio::buffer(d), from, asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  udp::socket s_;
  Answer answer_;
};

// A Binding answer with the given attributes (values already encoded).
Bytes AnswerWith(const stun::Message& req, std::vector<stun::Attribute> attrs) {
  stun::Message m;
  m.type = stun::kBindingSuccess;
  // The id is echoed from the request, as an XOR-mapped IPv6 address can be read back only with
  // the same id.
  m.transaction_id = req.transaction_id;
  m.attributes = std::move(attrs);
  return stun::Encode(m);
}

stun::Attribute Mapped(std::string ip, int port) { return {stun::kAttrMappedAddress, stun::EncodeAddress({ip, port})}; }
stun::Attribute Addr(std::uint16_t type, const std::string& hostport) {
  // Splits at the last colon and expects an IPv4 literal with a port: a bracketed IPv6 host would
  // keep its brackets, which make_address rejects, and std::stoi throws on a port that is not a
  // number.
  auto colon = hostport.rfind(':');
  return {type, stun::EncodeAddress({hostport.substr(0, colon), std::stoi(hostport.substr(colon + 1))})};
}

// Shortens the response timeout so that cases with a silent server take about 300 ms instead of
// seconds. TearDown sets 3000 ms, because the setting does not belong to the fixture and would
// carry over to other tests. The io_context is a member, so it outlives the responders that the
// test bodies create on it.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { nh::SetResponseTimeout(std::chrono::milliseconds(300)); }
  void TearDown() override { nh::SetResponseTimeout(std::chrono::milliseconds(3000)); }
  asio::io_context io;
};

// One mapped address and no other address to ask make a valid result for Discover, but Prepare
// also classifies the NAT and needs two addresses to compare.
TEST_F(Discovery, MappedOnlyGivesOneAddressAndPrepareNeedsTwo) {
  Responder a(io, [](const stun::Message& req, const udp::endpoint&) {
    return std::vector<Bytes>{AnswerWith(req, {Mapped("203.0.113.5", 40001)})};
  });
  // The coroutine refers to the captures of a temporary lambda, which lives until the end of this
  // full expression. That is enough because RunCoro returns the coroutine's result, so the
  // coroutine has finished by then. The other tests rely on the same thing.
  auto r = RunCoro(io, [&]() -> asio::awaitable<nh::errors::Result<nh::DiscoverResult>> {
    std::vector<std::string> servers{a.Addr()};
    auto out = co_await nh::Discover(servers, "127.0.0.1:0");
    // The responder's pending receive counts as work for io, so it is closed as soon as the result
    // is in.
    a.Close();
    co_return out;
  }());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->addrs, std::vector<std::string>{"203.0.113.5:40001"});
  EXPECT_EQ(r->local_addr.address().to_string(), "127.0.0.1");
  // Port 0 was asked for; the result must carry the port actually bound.
  EXPECT_NE(r->local_addr.port(), 0);

  Responder b(io, [](const stun::Message& req, const udp::endpoint&) {
    return std::vector<Bytes>{AnswerWith(req, {Mapped("203.0.113.5", 40001)})};
  });
  auto p = RunCoro(io, [&]() -> asio::awaitable<nh::errors::Result<nh::PrepareResult>> {
    std::vector<std::string> servers{b.Addr()};
    auto out = co_await nh::Prepare(servers);
    b.Close();
    co_return out;
  }());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "discover error: not enough addresses");
}

// The first server names the second as its other address; the second
// answers with an XOR-mapped address that wins over its plain one.
TEST_F(Discovery, OtherAddressIsAskedFromTheSameSocket) {
  // Records the source port of each request, in order of arrival, to show that both servers were
  // asked from one socket.
  std::vector<std::uint16_t> seen_ports;
  Responder other(io, [&](const stun::Message& req, const udp::endpoint& from) {
    seen_ports.push_back(from.port());
    return std::vector<Bytes>{AnswerWith(
        req, {Mapped("192.0.2.99", 1), {stun::kAttrXorMappedAddress,
                                         stun::EncodeXorAddress({"203.0.113.5", 40003}, req.transaction_id)}})};
  });
  Responder first(io, [&](const stun::Message& req, const udp::endpoint& from) {
    seen_ports.push_back(from.port());
    // OTHER-ADDRESS wins over CHANGED-ADDRESS, whichever comes first.
    return std::vector<Bytes>{AnswerWith(req, {Mapped("203.0.113.5", 40001), Addr(stun::kAttrOtherAddress, other.Addr()),
                                               Addr(stun::kAttrChangedAddress, "127.0.0.1:9")})};
  });
  auto p = RunCoro(io, [&]() -> asio::awaitable<nh::errors::Result<nh::PrepareResult>> {
    std::vector<std::string> servers{first.Addr()};
    auto out = co_await nh::Prepare(servers);
    first.Close();
    other.Close();
    co_return out;
  }());
  ASSERT_TRUE(p) << p.error().What();
  // The first server's view comes first, then the other's. The IP is the same and the port moves
  // from 40001 to 40003, hence a changed port and HardNAT.
  EXPECT_EQ(p->Addrs, (std::vector<std::string>{"203.0.113.5:40001", "203.0.113.5:40003"}));
  EXPECT_EQ(p->NatType, "HardNAT");
  EXPECT_EQ(p->Behavior, "BehaviorPortChanged");
  // Must be exactly two before the entries are indexed: one request to each responder.
  ASSERT_EQ(seen_ports.size(), 2u);
  EXPECT_EQ(seen_ports[0], seen_ports[1]);
  // The socket handed over sits on the port the servers saw.
  ASSERT_TRUE(p->ListenConn && p->ListenConn->is_open());
  // The mapped ports are valid just for the socket that was used in discovery, so Prepare has to
  // hand over that one and not a new one.
  auto port = p->ListenConn->local_endpoint().port();
  EXPECT_EQ(port, seen_ports[0]);
  // Which local addresses are listed is left open; those that are must end in this socket's port.
  for (const auto& a : p->AssistedAddrs) EXPECT_TRUE(a.ends_with(":" + std::to_string(port))) << a;
}

// Prepare puts "discover error: " in front of whatever stopped the discovery. The garbage row
// sends 3 bytes, less than the 20-byte header. In the last row the first server answers properly,
// yet its address is not returned as a partial result once the other address stays silent.
TEST_F(Discovery, FailuresEndTheDiscovery) {
  struct Case {
    const char* name;
    Responder::Answer answer;
    std::string error;
  } cases[] = {
      {"garbage", [](const stun::Message&, const udp::endpoint&) { return std::vector<Bytes>{Bytes{1, 2, 3}}; },
       "stun: message shorter than its header"},
      {"silence", [](const stun::Message&, const udp::endpoint&) { return std::vector<Bytes>{}; },
       "wait response from stun server timeout"},
      {"no mapped address", [](const stun::Message& req, const udp::endpoint&) {
         return std::vector<Bytes>{AnswerWith(req, {})};
       }, "no external address found"},
      // the other address is silent: the whole discovery fails
      {"silent other address", [](const stun::Message& req, const udp::endpoint&) {
         return std::vector<Bytes>{AnswerWith(req, {Mapped("203.0.113.5", 40001), Addr(stun::kAttrChangedAddress, "127.0.0.1:9")})};
       }, "wait response from stun server timeout"},
  };
  for (auto& c : cases) {
    // Each case gets its own responder on a fresh port, so datagrams left over from one case
    // cannot reach the next.
    Responder r(io, c.answer);
    auto got = RunCoro(io, [&]() -> asio::awaitable<nh::errors::Result<nh::PrepareResult>> {
      std::vector<std::string> servers{r.Addr()};
      auto out = co_await nh::Prepare(servers);
      r.Close();
      co_return out;
    }());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), "discover error: " + c.error) << c.name;
  }
}

// A second answer to the first request waits in the queue and is taken as
// the answer to the next request, even though the next server is silent.
TEST_F(Discovery, StrayDatagramIsTakenAsTheNextAnswer) {
  Responder silent(io, [](const stun::Message&, const udp::endpoint&) { return std::vector<Bytes>{}; });
  // Both answers carry the id of the first request, so the test also pins down that an answer is
  // accepted without matching its id to the latest request.
  Responder twice(io, [](const stun::Message& req, const udp::endpoint&) {
    auto a = AnswerWith(req, {Mapped("203.0.113.5", 40001)});
    auto b = AnswerWith(req, {Mapped("203.0.113.6", 40002)});
    return std::vector<Bytes>{a, b};
  });
  auto r = RunCoro(io, [&]() -> asio::awaitable<nh::errors::Result<nh::DiscoverResult>> {
    // The order matters: the server that answers twice has to come first, so that its spare
    // datagram is already queued when the silent one is asked.
    std::vector<std::string> servers{twice.Addr(), silent.Addr()};
    auto out = co_await nh::Discover(servers, "");
    twice.Close();
    silent.Close();
    co_return out;
  }());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->addrs, (std::vector<std::string>{"203.0.113.5:40001", "203.0.113.6:40002"}));
  // Shows that the second server really was asked, so the second address is the stray answer and
  // not the result of skipping that server.
  EXPECT_EQ(silent.requests, 1);
}

// No responder is needed here: an address without a port is refused as text, and the splitting
// error comes back from Discover without the prefix that Prepare adds.
TEST_F(Discovery, BadServerAddress) {
  std::vector<std::string> servers{"127.0.0.1"};
  auto r = RunCoro(io, nh::Discover(servers, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "address 127.0.0.1: missing port in address");
}

}  // namespace
