// The audit's examination with an injected clock, its de-duplication
// memory, and the batch writer into a sink and into a tarnvale-docstore.
#include "tarnvale-vpn-server/internal/core/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/testkit/io_thread.h"
#include "tarnvale-vpn-server/internal/core/audit_dedup.h"
#include "tarnvale-vpn-server/internal/core/audit_parsers.h"
#include "tarnvale-vpn-server/internal/core/tests/audit_packets.h"
#include "tarnvale-vpn-server/internal/core/tun.h"
#include "tarnvale-vpn-server/internal/model/collections.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::core {
namespace {

using namespace audit_test;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::array<uint8_t, 4> kClient{10, 100, 0, 2};
constexpr const char* kAccount = "65a1b2c3d4e5f60718293a4b";

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> sec{1'700'000'000};
  std::function<Clock::time_point()> Fn() {
    return [this] { return Clock::time_point(std::chrono::seconds(sec.load())); };
  }
};

Bytes TcpTo(std::array<uint8_t, 4> dst, uint16_t port, uint8_t flags, const Bytes& payload) {
  return Ipv4(6, kClient, dst, Tcp(port, flags, payload));
}

class AuditExamine : public ::testing::Test {
 protected:
  AuditExamine() : audit_(io_.io().get_executor(), Options()) {}
  AuditOptions Options() {
    AuditOptions o;
    o.interval_seconds = 600;
    o.clock = clock_.Fn();
    o.workers = 1;
    return o;
  }
  std::optional<model::AccessLog> Examine(const Bytes& packet) { return audit_.logAudit(kAccount, packet); }

  FakeClock clock_;
  tv::testkit::IoThread io_{1};
  AccessAudit audit_;
};

TEST_F(AuditExamine, TlsConnectionIsRecordedOnce) {
  const Bytes hello = TcpTo({192, 0, 2, 10}, 443, kPshAck, ClientHello({.name = "files.example"}));
  auto rec = Examine(hello);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AccountId, kAccount);
  EXPECT_EQ(rec->Protocol, 6);
  EXPECT_EQ(rec->SrcIp, "10.100.0.2");
  EXPECT_EQ(rec->SrcPort, 0);
  EXPECT_EQ(rec->DstIp, "192.0.2.10");
  EXPECT_EQ(rec->DstPort, 443);
  EXPECT_EQ(rec->AccessProto, AccessTls);
  EXPECT_EQ(rec->Info, "files.example");
  EXPECT_EQ(rec->CreateTime.ms, clock_.sec * 1000);

  // The encrypted segments that follow are not recorded as plain TCP.
  clock_.sec += 5;
  EXPECT_FALSE(Examine(TcpTo({192, 0, 2, 10}, 443, kPshAck, Of("\x17\x03\x03\x00\x10 encrypted bytes"))));
  EXPECT_FALSE(Examine(hello));
  // Another name at the same address and port is another destination.
  auto other = Examine(TcpTo({192, 0, 2, 10}, 443, kPshAck, ClientHello({.name = "mail.example"})));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Info, "mail.example");
}

TEST_F(AuditExamine, WhatGivesARecord) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<uint8_t> kind;
    std::string info;
  };
  const std::array<uint8_t, 4> dst{198, 51, 100, 7};
  Bytes bad_ihl = TcpTo(dst, 80, kPshAck, Of("x"));
  bad_ihl[0] = 0x4F;  // header of 60 bytes in a shorter packet
  Bytes v6 = Ipv4(17, kClient, dst, Udp(53, Of("q")));
  v6[0] = 0x60;
  const std::vector<Case> cases = {
      {"DNS over UDP", Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query"))), AccessUdp, ""},
      {"HTTP request", TcpTo(dst, 8080, kPshAck, Of("GET / HTTP/1.1\r\nHost: files.example:8080\r\n\r\n")),
       AccessHttp, "files.example:8080"},
      {"ClientHello without a name", TcpTo(dst, 8443, kPshAck, ClientHello({})), AccessTls, ""},
      {"plain TCP data", TcpTo(dst, 22, kPshAck, Of("SSH-2.0-client")), AccessTcp, ""},
      {"HTTP head over two segments", TcpTo(dst, 81, kPshAck, Of("GET / HTTP/1.1\r\nHost: a\r\n")), AccessTcp, ""},
      {"SYN", TcpTo(dst, 443, kSyn, {}), std::nullopt, ""},
      {"bare ACK", TcpTo(dst, 443, kAck, {}), std::nullopt, ""},
      {"FIN+PSH+ACK", TcpTo(dst, 443, kFinPshAck, Of("GET / HTTP/1.1\r\n\r\n")), std::nullopt, ""},
      {"ICMP", Ipv4(1, kClient, dst, {8, 0, 0, 0, 0, 1, 0, 1}), std::nullopt, ""},
      {"TCP header cut short", Ipv4(6, kClient, dst, {0, 80, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50}), std::nullopt, ""},
      {"transport under 4 bytes", Ipv4(17, kClient, dst, {0, 53, 0}), std::nullopt, ""},
      {"header length past the packet", bad_ihl, std::nullopt, ""},
      {"IPv4 header cut short", Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17}, std::nullopt, ""},
      {"not IPv4", v6, std::nullopt, ""},
      {"empty", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBytes g(c.packet);
    auto rec = audit_.logAudit(kAccount, g.span());
    ASSERT_EQ(rec.has_value(), c.kind.has_value());
    if (!rec) continue;
    EXPECT_EQ(rec->AccessProto, *c.kind);
    EXPECT_EQ(rec->Info, c.info);
  }
}

TEST_F(AuditExamine, RepeatsWithinTheIntervalAreHeldBack) {
  const Bytes dns = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")));
  ASSERT_TRUE(Examine(dns));
  clock_.sec += 599;
  EXPECT_FALSE(Examine(dns));
  // Another source, port or destination is a new record.
  EXPECT_TRUE(Examine(Ipv4(17, {10, 100, 0, 3}, {198, 51, 100, 53}, Udp(53, Of("query")))));
  EXPECT_TRUE(Examine(Ipv4(17, kClient, {198, 51, 100, 53}, Udp(5353, Of("query")))));
  EXPECT_TRUE(Examine(Ipv4(17, kClient, {198, 51, 100, 54}, Udp(53, Of("query")))));
  clock_.sec += 1;  // 600 seconds after the first record
  EXPECT_TRUE(Examine(dns));
  EXPECT_FALSE(Examine(dns));
}

TEST(AuditDedup, EntriesOlderThanTheIntervalAreDropped) {
  AuditDedup d(10);
  const int64_t t0 = 1000;
  d.Store("a", t0);
  struct Step {
    int64_t at;
    bool recent, held;
  };
  // Kept for at least one interval, gone within two.
  const std::vector<Step> steps = {{t0 + 9, true, true}, {t0 + 10, false, true}, {t0 + 19, false, true},
                                   {t0 + 20, false, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t0);
    EXPECT_EQ(d.Recent("a", s.at), s.recent);
    EXPECT_EQ(d.Holds("a", s.at), s.held);
  }
  // Stored just before a rotation, still held back a whole interval after.
  AuditDedup e(10);
  e.Store("first", t0);
  e.Store("late", t0 + 9);
  EXPECT_TRUE(e.Recent("late", t0 + 18));
  // A long quiet spell drops everything at once.
  AuditDedup f(10);
  for (int port = 0; port < 5000; ++port) f.Store("scan" + std::to_string(port), t0 + port % 10);
  EXPECT_TRUE(f.Holds("scan4999", t0 + 9));
  EXPECT_FALSE(f.Holds("scan4999", t0 + 100));
  EXPECT_FALSE(f.Holds("scan0", t0 + 100));
  // Interval 0: nothing is held back.
  AuditDedup off(0);
  off.Store("a", t0);
  EXPECT_FALSE(off.Recent("a", t0));
}

// --- the hand-over from a tunnel -----------------------------------------------

// Only what the examination can record is copied and handed over: the bulk
// of a TCP transfer (segments without PSH, bare ACKs) stays with the tunnel.
TEST(AuditHandOver, OnlyPacketsThatCanMakeARecord) {
  const std::array<uint8_t, 4> dst{203, 0, 113, 9};
  Bytes short_tcp = TcpTo(dst, 443, kPshAck, Of("x"));
  short_tcp.resize(20 + 13);  // ends before the flags byte
  const struct {
    const char* what;
    Bytes packet;
    bool handed;
  } cases[] = {
      {"UDP", Ipv4(17, kClient, dst, Udp(53, Of("q"))), true},
      {"TCP data with PSH and ACK", TcpTo(dst, 443, kPshAck, Of("hello")), true},
      {"TCP data with ACK alone", TcpTo(dst, 443, kAck, Of("hello")), false},
      {"TCP SYN", TcpTo(dst, 443, kSyn, {}), false},
      {"TCP FIN, PSH and ACK", TcpTo(dst, 443, kFinPshAck, Of("bye")), false},
      {"TCP cut before its flags", short_tcp, false},
      {"ICMP", Ipv4(1, kClient, dst, Of("echo")), false},
      {"12 bytes", Bytes(12, 0x45), false},
  };
  for (const auto& c : cases) {
    int handed = 0;
    PacketSink sink = [&](const std::string&, std::vector<uint8_t> p) {
      ++handed;
      ReleaseAudited(std::move(p));
    };
    AuditWritten(sink, kAccount, c.packet);
    EXPECT_EQ(handed == 1, c.handed) << c.what;
    EXPECT_EQ(MayRecord(c.packet), c.handed) << c.what;
  }
}

// --- the writer ---------------------------------------------------------------

class AuditWriter : public ::testing::Test {
 protected:
  void TearDown() override {
    io_.Stop();
    audit_.reset();
  }
  void Start(AuditOptions o) {
    audit_ = std::make_unique<AccessAudit>(io_.io().get_executor(), std::move(o));
    boost::asio::co_spawn(io_.io(), audit_->RunWriter(), boost::asio::detached);
  }
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  tv::testkit::IoThread io_{2};
  std::unique_ptr<AccessAudit> audit_;
};

TEST_F(AuditWriter, BatchesOfAHundredThenTheRestAfterAQuietSpell) {
  std::mutex mu;
  std::vector<size_t> batches;
  std::atomic<int> released{0};
  AuditOptions o;
  o.release = [&](std::vector<uint8_t> buffer) { released += buffer.empty() ? 0 : 1; };
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = 300ms;
  o.insert = [&](const std::vector<model::AccessLog>& logs) {
    std::lock_guard l(mu);
    batches.push_back(logs.size());
  };
  Start(std::move(o));
  for (uint16_t port = 1; port <= 250; ++port)
    ASSERT_TRUE(audit_->Add(kAccount, Ipv4(17, kClient, {203, 0, 113, 9}, Udp(port, Of("x")))));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return batches.size() == 3;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(released, 250) << "every examined buffer goes back to its pool";
}

TEST_F(AuditWriter, RecordsLandInTheAccessLog) {
  TVPN_REQUIRE_STORE();
  session::test_env::DeleteAll(model::AccessLogTableName);
  AuditOptions o;
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = 200ms;
  Start(std::move(o));  // the real store insert
  const std::array<uint8_t, 4> dst{192, 0, 2, 10};
  audit_->Add(kAccount, TcpTo(dst, 443, kPshAck, ClientHello({.name = "files.example"})));
  // A Host that is not UTF-8 must not make the batch fail.
  audit_->Add(kAccount, TcpTo(dst, 80, kPshAck, Of("GET / HTTP/1.1\r\nHost: caf\xE9.example\r\n\r\n")));
  audit_->Add(kAccount, Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query"))));
  std::vector<nlohmann::json> docs;
  ASSERT_TRUE(Eventually([&] {
    docs = session::test_env::Find(model::AccessLogTableName, {{"accountId", kAccount}});
    return docs.size() == 3;
  })) << docs.size();
  std::map<int, nlohmann::json> by_kind;
  for (const auto& d : docs) by_kind[d["accessProto"].get<int>()] = d;
  ASSERT_EQ(by_kind.size(), 3u);
  EXPECT_EQ(by_kind[3]["info"], "files.example");
  EXPECT_EQ(by_kind[3]["dstPort"], 443);
  EXPECT_EQ(by_kind[3]["protocol"], 6);
  EXPECT_EQ(by_kind[3]["srcIp"], "10.100.0.2");
  EXPECT_EQ(by_kind[3]["dstIp"], "192.0.2.10");
  EXPECT_EQ(by_kind[3]["srcPort"], 0);
  EXPECT_TRUE(by_kind[3]["createTime"].contains("$date"));
  EXPECT_EQ(by_kind[4]["info"], "caf\xEF\xBF\xBD.example");
  EXPECT_EQ(by_kind[1]["protocol"], 17);
  EXPECT_EQ(by_kind[1]["info"], "");
}

}  // namespace
}  // namespace tvpn::internal::core
