// The audit's examination with an injected clock, its de-duplication
// memory, a tunnel's cache and hand-over, and the batch writer into a sink
// and into a tarnvale-docstore.
#include "tarnvale-vpn-server/internal/core/audit/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/model/collections.h"
#include "lib/testkit/io_thread.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_dedup.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_tunnel.h"
#include "tarnvale-vpn-server/internal/core/tests/audit_packets.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::core {
namespace {

using namespace audit_test;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using namespace tv::model::collections;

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
  std::optional<tv::model::AccessLog> Examine(const Bytes& packet) { return audit_.logAudit(kAccount, packet); }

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

// What the examination can make a record of; nothing else leaves a tunnel.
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
  tv::testkit::IoThread io{1};
  AuditOptions o;
  o.insert = [](const std::vector<tv::model::AccessLog>&) {};
  AccessAudit audit(io.io().get_executor(), std::move(o));
  uint64_t handed = 0;
  for (const auto& c : cases) {
    TunnelAudit tunnel(audit, kAccount);
    tunnel.Offer(c.packet);
    tunnel.Flush();
    handed += c.handed;
    EXPECT_EQ(audit.counts().packets, handed) << c.what;
    EXPECT_EQ(MayRecord(c.packet), c.handed) << c.what;
  }
}

// A tunnel's audit with the audit behind it: the workers, the writer and a
// sink for the rows, all on a clock the test moves.
class TunnelAuditTest : public ::testing::Test {
 protected:
  ~TunnelAuditTest() override {
    tunnel_.reset();
    io_.Stop();
    audit_.reset();
  }
  AuditOptions Options() {
    AuditOptions o;
    o.interval_seconds = 600;
    o.clock = clock_.Fn();
    o.quiet_flush = 10ms;
    o.insert = [this](const std::vector<tv::model::AccessLog>& logs) {
      std::lock_guard l(mu_);
      rows_.insert(rows_.end(), logs.begin(), logs.end());
    };
    return o;
  }
  void Start(AuditOptions o) {
    audit_ = std::make_unique<AccessAudit>(io_.io().get_executor(), std::move(o));
    boost::asio::co_spawn(io_.io(), audit_->RunWriter(), boost::asio::detached);
    tunnel_ = std::make_unique<TunnelAudit>(*audit_, kAccount);
  }
  // Offers the packets as one read of the tunnel, then waits until the
  // workers have examined all: they read the clock.
  void Read(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) tunnel_->Offer(p);
    tunnel_->Flush();
    const auto c = audit_->counts();
    ASSERT_TRUE(Until([&] { return audit_->counts().examined == c.packets; }));
  }
  static bool Until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  }
  // The rows inserted once `n` have come and a few quiet spells passed.
  std::vector<tv::model::AccessLog> TakeRows(size_t n) {
    (void)Until([&] {
      std::lock_guard l(mu_);
      return rows_.size() >= n;
    });
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(mu_);
    return std::exchange(rows_, {});
  }

  FakeClock clock_;
  tv::testkit::IoThread io_{2};
  std::mutex mu_;
  std::vector<tv::model::AccessLog> rows_;
  std::unique_ptr<AccessAudit> audit_;
  std::unique_ptr<TunnelAudit> tunnel_;
};

// A row as the test states it: kind, destination, port, info, second.
struct Row {
  int kind;
  std::string dst;
  int port;
  std::string info;
  int64_t second;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.kind << " " << r.dst << ":" << r.port << " '" << r.info << "' @" << r.second << "}";
  }
};
std::vector<Row> RowsOf(const std::vector<tv::model::AccessLog>& logs, int64_t t0) {
  std::vector<Row> out;
  for (const auto& l : logs) {
    EXPECT_EQ(l.AccountId, kAccount);
    EXPECT_EQ(l.SrcIp, "10.100.0.2");
    EXPECT_EQ(l.Protocol, l.AccessProto == AccessUdp ? 17 : 6);
    out.push_back({l.AccessProto, l.DstIp, l.DstPort, l.Info, l.CreateTime.ms / 1000 - t0});
  }
  std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
    return std::tie(a.second, a.kind, a.dst, a.port, a.info) < std::tie(b.second, b.kind, b.dst, b.port, b.info);
  });
  return out;
}

// The rows a packet sequence gives through a tunnel's cache and batches are
// the rows of examining every packet one by one.
TEST_F(TunnelAuditTest, RowsAreThoseOfExaminingEveryPacket) {
  const std::array<uint8_t, 4> web{192, 0, 2, 10}, host{203, 0, 113, 9}, other{198, 51, 100, 7};
  const Bytes dns = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")));
  const Bytes hello = TcpTo(web, 443, kPshAck, ClientHello({.name = "files.example"}));
  const Bytes tls_data = TcpTo(web, 443, kPshAck, Of("\x17\x03\x03\x00\x10 encrypted bytes"));
  const Bytes ssh = TcpTo(host, 22, kPshAck, Of("SSH-2.0-client\r\n"));
  const Bytes get = TcpTo(host, 8080, kPshAck, Of("GET / HTTP/1.1\r\nHost: files.example:8080\r\n\r\n"));
  const Bytes get_other = TcpTo(host, 8080, kPshAck, Of("GET / HTTP/1.1\r\nHost: mail.example:8080\r\n\r\n"));
  const Bytes half_head = TcpTo(other, 81, kPshAck, Of("GET / HTTP/1.1\r\nHost: a\r\n"));
  const Bytes rest_of_head = TcpTo(other, 81, kPshAck, Of("\r\n"));
  const Bytes bulk = TcpTo(host, 22, kAck, Bytes(1400, 'b'));
  const Bytes icmp = Ipv4(1, kClient, host, {8, 0, 0, 0, 0, 1, 0, 1});

  // Second (from the start) and the reads of the tunnel at that second.
  const std::vector<std::pair<int64_t, std::vector<std::vector<Bytes>>>> steps = {
      {0, {{dns, dns, dns, hello, tls_data, tls_data, ssh, bulk, ssh, icmp},
           {get, get, get_other, half_head, rest_of_head, dns, tls_data}}},
      {1, {{dns, tls_data, ssh, get, half_head, rest_of_head}}},
      {2, {{dns, dns}, {ssh}}},
      {599, {{dns, tls_data, ssh, get}}},
      {600, {{dns, tls_data, tls_data}, {ssh, hello, get_other}}},
      {601, {{dns, tls_data, ssh, half_head}}},
  };
  const std::vector<Row> want = {
      {AccessUdp, "198.51.100.53", 53, "", 0},
      {AccessTcp, "198.51.100.7", 81, "", 0},  // a head over two segments is plain TCP
      {AccessTcp, "203.0.113.9", 22, "", 0},
      {AccessTls, "192.0.2.10", 443, "files.example", 0},
      {AccessHttp, "203.0.113.9", 8080, "files.example:8080", 0},
      {AccessHttp, "203.0.113.9", 8080, "mail.example:8080", 0},
      {AccessUdp, "198.51.100.53", 53, "", 600},
      // The TLS connection's plain key was stored with its ClientHello,
      // and is stale now like the rest.
      {AccessTcp, "192.0.2.10", 443, "", 600},
      {AccessTcp, "203.0.113.9", 22, "", 600},
      {AccessTls, "192.0.2.10", 443, "files.example", 600},
      {AccessHttp, "203.0.113.9", 8080, "mail.example:8080", 600},
      {AccessTcp, "198.51.100.7", 81, "", 601},
  };

  // The same packets examined one by one, on a clock of their own.
  FakeClock one_clock;
  tv::testkit::IoThread one_io{1};
  AuditOptions o = Options();
  o.clock = one_clock.Fn();
  AccessAudit one_by_one(one_io.io().get_executor(), std::move(o));
  std::vector<tv::model::AccessLog> reference;

  Start(Options());
  const int64_t t0 = clock_.sec;
  for (const auto& [at, reads] : steps) {
    clock_.sec = t0 + at;
    one_clock.sec = t0 + at;
    for (const auto& read : reads) {
      Read(read);
      for (const auto& p : read)
        if (auto r = one_by_one.logAudit(kAccount, p)) reference.push_back(*r);
    }
  }
  EXPECT_EQ(RowsOf(TakeRows(want.size()), t0), want);
  EXPECT_EQ(RowsOf(reference, t0), want);
}

// A known destination costs the tunnel a lookup: its packets are handed
// over once, then not again until the interval has passed; what is handed
// over goes in one job per read.
TEST_F(TunnelAuditTest, KnownDestinationsStayWithTheTunnel) {
  Start(Options());
  const Bytes dns = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")));
  std::vector<Bytes> read(1000, dns);
  Read(read);
  EXPECT_EQ(audit_->counts().packets, 1u);
  clock_.sec += 1;
  Read(read);  // the audit's memory answers the cache's first miss
  clock_.sec += 598;
  Read(read);
  EXPECT_EQ(audit_->counts().packets, 1u);
  EXPECT_EQ(TakeRows(1).size(), 1u);
  clock_.sec += 1;
  Read(read);
  EXPECT_EQ(audit_->counts().packets, 2u);
  EXPECT_EQ(TakeRows(1).size(), 1u);

  // 50 new destinations in one read: one batch, one row each.
  std::vector<Bytes> scan;
  for (uint16_t port = 1000; port < 1050; ++port) scan.push_back(Ipv4(17, kClient, {198, 51, 100, 9}, Udp(port, Of("x"))));
  const auto before = audit_->counts();
  Read(scan);
  EXPECT_EQ(audit_->counts().batches - before.batches, 1u);
  EXPECT_EQ(audit_->counts().packets - before.packets, 50u);
  EXPECT_EQ(TakeRows(50).size(), 50u);

  // Another tunnel of the same address (a reconnection) finds what the
  // first one recorded.
  TunnelAudit again(*audit_, kAccount);
  const auto c = audit_->counts();
  again.Offer(dns);
  again.Offer(scan[7]);
  again.Flush();
  EXPECT_EQ(audit_->counts().packets, c.packets);
}

// A destination handed over but dropped from a full queue is handed over
// again in the next second, and its row comes then.
TEST_F(TunnelAuditTest, ABatchDroppedFromAFullQueueIsNotForgotten) {
  AuditOptions o = Options();
  o.job_queue = 1;
  Start(std::move(o));
  const Bytes a = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("q")));
  const Bytes b = Ipv4(17, kClient, {198, 51, 100, 54}, Udp(53, Of("q")));
  Read({a, b});  // two packets do not fit a queue of one
  EXPECT_EQ(audit_->counts().packets, 0u);
  Read({a});
  EXPECT_EQ(audit_->counts().packets, 0u) << "held back for the rest of the second";
  clock_.sec += 1;
  Read({a});
  Read({b});
  EXPECT_EQ(TakeRows(2).size(), 2u);
}

// A record that was never written (the record queue gave it up) lets go of
// its key, and every tunnel's cache forgets: the next packet to it makes a
// row. A record forgotten after a newer one of its key leaves the newer.
TEST_F(TunnelAuditTest, AGivenUpRecordIsMadeAgainAtTheNextPacket) {
  Start(Options());
  const Bytes dns = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")));
  Read({dns});
  auto rows = TakeRows(1);
  ASSERT_EQ(rows.size(), 1u);
  clock_.sec += 1;
  Read({dns});  // the cache now holds it as recorded
  EXPECT_EQ(audit_->counts().packets, 1u);

  audit_->Forget(rows[0]);
  clock_.sec += 1;
  Read({dns, dns});
  EXPECT_EQ(audit_->counts().packets, 2u) << "handed over again, once";
  auto again = TakeRows(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].DstIp, "198.51.100.53");

  audit_->Forget(rows[0]);  // the first record: the newer one stays
  clock_.sec += 1;
  Read({dns});
  EXPECT_EQ(audit_->counts().packets, 2u);
}

// With an interval of 0 nothing is held back: every packet is a row.
TEST_F(TunnelAuditTest, IntervalZeroRecordsEveryPacket) {
  AuditOptions o = Options();
  o.interval_seconds = 0;
  Start(std::move(o));
  const Bytes dns = Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")));
  Read({dns, dns, dns});
  EXPECT_EQ(TakeRows(3).size(), 3u);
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
  static AuditBatch BatchOf(const std::vector<Bytes>& packets) {
    AuditBatch b;
    b.account_id = kAccount;
    for (const auto& p : packets) b.Append(p);
    return b;
  }

  tv::testkit::IoThread io_{2};
  std::unique_ptr<AccessAudit> audit_;
};

TEST_F(AuditWriter, BatchesOfAHundredThenTheRestAfterAQuietSpell) {
  std::mutex mu;
  std::vector<size_t> batches;
  AuditOptions o;
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = 300ms;
  o.insert = [&](const std::vector<tv::model::AccessLog>& logs) {
    std::lock_guard l(mu);
    batches.push_back(logs.size());
  };
  Start(std::move(o));
  for (uint16_t port = 1; port <= 250; port += 50) {
    std::vector<Bytes> read;
    for (uint16_t p = port; p < port + 50; ++p) read.push_back(Ipv4(17, kClient, {203, 0, 113, 9}, Udp(p, Of("x"))));
    ASSERT_TRUE(audit_->AddBatch(BatchOf(read)));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return batches.size() == 3;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
}

// Records that keep coming before each quiet spell ends still go out, once
// the batch's first has waited its longest hold.
TEST_F(AuditWriter, ABatchGoesOutAtItsLongestHold) {
  std::atomic<int> inserted{0};
  AuditOptions o;
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = std::chrono::hours(1);
  o.longest_hold = 100ms;
  o.insert = [&](const std::vector<tv::model::AccessLog>& logs) { inserted += static_cast<int>(logs.size()); };
  Start(std::move(o));
  for (uint16_t port = 1; port <= 3; ++port)
    ASSERT_TRUE(audit_->AddBatch(BatchOf({Ipv4(17, kClient, {203, 0, 113, 9}, Udp(port, Of("x")))})));
  EXPECT_TRUE(Eventually([&] { return inserted == 3; })) << inserted << " of 3, an hour before any quiet spell ends";
}

// Records that come at the rhythm of the quiet spell, some of them as the
// timer ends: every one is inserted.
TEST_F(AuditWriter, NoRecordIsLostWhenItComesAsTheTimerEnds) {
  constexpr int kRecords = 600;
  std::atomic<int> inserted{0};
  AuditOptions o;
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = 2ms;
  o.insert = [&](const std::vector<tv::model::AccessLog>& logs) { inserted += static_cast<int>(logs.size()); };
  Start(std::move(o));
  for (int i = 0; i < kRecords; ++i) {
    const auto port = static_cast<uint16_t>(1 + i);
    ASSERT_TRUE(audit_->AddBatch(BatchOf({Ipv4(17, kClient, {203, 0, 113, 9}, Udp(port, Of("x")))})));
    // 1.9 to 2.1 ms: around the moment the writer's timer ends.
    std::this_thread::sleep_for(std::chrono::microseconds(1900 + (i * 37) % 200));
  }
  EXPECT_TRUE(Eventually([&] { return inserted == kRecords; }, 5s)) << inserted << " of " << kRecords;
}

// Full queue: a batch that does not fit is dropped whole, at once.
TEST_F(AuditWriter, ABatchPastTheQueueIsDropped) {
  std::promise<void> go;
  auto held = go.get_future().share();
  std::atomic<int> inserted{0};
  AuditOptions o;
  o.workers = 1;
  o.job_queue = 4;
  o.clock = [held] {
    held.wait();  // the worker examines nothing until the test lets it
    return Clock::now();
  };
  o.quiet_flush = 20ms;
  o.insert = [&](const std::vector<tv::model::AccessLog>& logs) { inserted += static_cast<int>(logs.size()); };
  Start(std::move(o));
  std::vector<Bytes> three;
  for (uint16_t p = 1; p <= 3; ++p) three.push_back(Ipv4(17, kClient, {203, 0, 113, 9}, Udp(p, Of("x"))));
  ASSERT_TRUE(audit_->AddBatch(BatchOf(three)));
  EXPECT_FALSE(audit_->AddBatch(BatchOf(three))) << "six packets do not fit a queue of four";
  EXPECT_TRUE(audit_->AddBatch(BatchOf({Ipv4(17, kClient, {203, 0, 113, 9}, Udp(9, Of("x")))})));
  EXPECT_FALSE(audit_->AddBatch(BatchOf({Ipv4(17, kClient, {203, 0, 113, 9}, Udp(10, Of("x")))})));
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return inserted == 4; })) << inserted;
  EXPECT_EQ(audit_->counts().packets, 4u);
  EXPECT_TRUE(audit_->AddBatch(BatchOf(three))) << "room again once examined";
}

TEST_F(AuditWriter, RecordsLandInTheAccessLog) {
  TVPN_REQUIRE_STORE();
  session::test_env::DeleteAll(AccessLogTableName);
  AuditOptions o;
  o.clock = [] { return Clock::now(); };
  o.quiet_flush = 200ms;
  Start(std::move(o));  // the real store insert
  const std::array<uint8_t, 4> dst{192, 0, 2, 10};
  // A Host that is not UTF-8 must not make the batch fail.
  ASSERT_TRUE(audit_->AddBatch(BatchOf({TcpTo(dst, 443, kPshAck, ClientHello({.name = "files.example"})),
                                        TcpTo(dst, 80, kPshAck, Of("GET / HTTP/1.1\r\nHost: caf\xE9.example\r\n\r\n")),
                                        Ipv4(17, kClient, {198, 51, 100, 53}, Udp(53, Of("query")))})));
  std::vector<nlohmann::json> docs;
  ASSERT_TRUE(Eventually([&] {
    docs = session::test_env::Find(AccessLogTableName, {{"accountId", kAccount}});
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
