/*
 * Checks one tunnel's connection object: the MTU it settles on, the compression it picks, its
 * single DTLS channel, its byte counters and its rate limiter. Most tests build the object
 * directly around a bare session, which needs no store. The last one goes through NewSession and
 * NewConn instead, because it follows a close from the registry down to the tasks waiting on the
 * tunnel. Settings are shared by the whole process, so a test that depends on one installs it
 * first.
 */
#include "tarnvale-vpn-server/internal/session/conn_session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::session {
namespace {
using namespace test_env;
namespace asio = boost::asio;

// A connection object on its own, for the parts that need no store.
std::shared_ptr<ConnSession> Detached() {
  auto s = std::make_shared<Session>();
  s->AccountId = "000000000000000000000001";
  return std::make_shared<ConnSession>(s, Ip2long("10.100.0.9"), Io().get_executor());
}

// The result is the smaller of the request and the setting, and a setting of 0 or below counts as
// 1460: 1400 against 1300 gives 1300, 2000 against -5 gives 1460. A request below 100, or one that
// is not a number to its last character, is ignored and the ceiling stands.
TEST(ConnSession, SetMtu) {
  struct Case {
    int64_t setting;
    std::string requested;
    int64_t mtu;
  };
  const std::vector<Case> cases = {
      {1460, "1400", 1400}, {1460, "100", 100}, {1460, "1460", 1460}, {1460, "1500", 1460},
      {1460, "99", 1460},   {1460, "abc", 1460}, {1460, "", 1460},    {1460, "1400x", 1460},
      {1460, "-1400", 1460}, {1460, "+1400", 1400}, {1300, "1400", 1300}, {0, "1459", 1459},
      {0, "1500", 1460},    {-5, "2000", 1460},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("VPN_MTU " + std::to_string(c.setting) + ", requested '" + c.requested + "'");
    auto cfg = BaseSettings();
    cfg.Mtu = c.setting;
    config::SetForTest(cfg);
    auto conn = Detached();
    conn->SetMtu(c.requested);
    EXPECT_EQ(conn->Mtu, c.mtu);
  }
}

// The offer is a comma-separated list matched by exact, case-sensitive name, so "oc-lzs,lzs" picks
// lzs while "LZS" picks nothing. With no match, or with compression off, the name comes back empty
// and neither slot is filled.
TEST(ConnSession, SetPickCmp) {
  struct Case {
    bool enabled;
    std::string kind, accept;
    bool picked;
  };
  const std::vector<Case> cases = {
      {true, "cstp", "oc-lzs,lzs", true}, {true, "dtls", "lzs", true},    {true, "cstp", "LZS", false},
      {true, "cstp", "deflate", false},   {true, "cstp", "", false},      {false, "cstp", "lzs", false},
      {true, "other", "lzs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " '" + c.accept + "' compression " + (c.enabled ? "on" : "off"));
    auto cfg = BaseSettings();
    cfg.Compression = c.enabled;
    config::SetForTest(cfg);
    auto conn = Detached();
    auto [name, picked] = conn->SetPickCmp(c.kind, c.accept);
    EXPECT_EQ(picked, c.picked);
    EXPECT_EQ(name, c.picked ? "lzs" : "");
    // A kind other than "cstp" fills the DTLS slot, as the "other" case shows, and the slot that
    // was not asked for must stay null.
    const bool cstp = c.kind == "cstp";
    EXPECT_EQ(conn->CstpPickCmp != nullptr, c.picked && cstp);
    EXPECT_EQ(conn->DtlsPickCmp != nullptr, c.picked && !cstp);
  }
}

TEST(ConnSession, LzsCodecRefusesWhatItCannotCode) {
  const CmpEncoding& lzs = Lzs();
  std::vector<uint8_t> packet(1400);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i % 7);
  std::vector<uint8_t> packed(2048), back(2048), tiny(2);
  auto n = lzs.Compress(packet, packed);
  ASSERT_TRUE(n) << n.error();
  // Only the n bytes that Compress reported are passed on; the rest of the 2048-byte buffer is
  // filler and not part of the stream.
  auto m = lzs.Uncompress(std::span(packed).first(*n), back);
  ASSERT_TRUE(m) << m.error();
  // The output buffer is larger than the packet, so the length is compared too; equal contents
  // alone would not reveal extra bytes.
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), back.begin()) && *m == packet.size());

  EXPECT_FALSE(lzs.Compress({}, packed));
  EXPECT_FALSE(lzs.Compress(packet, {}));
  EXPECT_FALSE(lzs.Compress(packet, tiny));
  EXPECT_FALSE(lzs.Uncompress({}, back));
  EXPECT_FALSE(lzs.Uncompress(std::span(packed).first(*n), tiny));
  // A stream cut in half must come back as an error, not as a shorter packet.
  EXPECT_FALSE(lzs.Uncompress(std::span(packed).first(*n / 2), back));
}

TEST(ConnSession, OneActiveDtlsChannelAtATime) {
  auto conn = Detached();
  EXPECT_FALSE(conn->GetDtlsSession());
  auto d1 = conn->NewDtlsConn();
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->IpAddr, conn->IpAddr);
  EXPECT_FALSE(conn->NewDtlsConn());
  EXPECT_EQ(conn->GetDtlsSession(), d1);
  d1->Close();
  // Closing twice is harmless, and the slot is free for a new channel afterwards.
  d1->Close();
  EXPECT_TRUE(d1->CloseChan.IsClosed());
  EXPECT_FALSE(conn->GetDtlsSession());
  auto d2 = conn->NewDtlsConn();
  ASSERT_TRUE(d2);
  // d1 is still held here, so the new channel cannot reuse its memory and compare equal by
  // accident.
  EXPECT_NE(d2, d1);
}

TEST(ConnSession, ConcurrentDtlsOpensYieldOneChannel) {
  auto conn = Detached();
  std::atomic<int> opened{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // The returned channel is dropped at once, yet the other seven opens must still fail: the
      // connection itself keeps the slot taken, not the caller.
      if (conn->NewDtlsConn()) ++opened;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(opened.load(), 1);
}

TEST(ConnSession, RatePeriodStepsTheCounters) {
  auto conn = Detached();
  Await(conn->RateLimit(15360, true));
  Await(conn->RateLimit(1000, false));
  Await(conn->RateLimit(24, false));
  conn->RateTick();
  EXPECT_EQ(conn->BandwidthUpPeriod.load(), 1536u);
  // The tick divides the period's bytes by 10 in whole numbers: 1000 + 24 = 1024 gives 102. It
  // also adds them to the total and sets the running counter back to 0.
  EXPECT_EQ(conn->BandwidthDownPeriod.load(), 102u);
  EXPECT_EQ(conn->BandwidthUpAll.load(), 15360u);
  EXPECT_EQ(conn->BandwidthUp.load(), 0u);
  conn->RateTick();
  EXPECT_EQ(conn->BandwidthUpPeriod.load(), 0u);
  EXPECT_EQ(conn->BandwidthUpAll.load(), 15360u);

  // 64-bit: a period above 4 GiB neither wraps nor is cut.
  const uint64_t big = 6ull << 30;
  Await(conn->RateLimit(static_cast<int64_t>(big), true));
  conn->RateTick();
  // 6 GiB is 6442450944 bytes, so the rate is 644245094. A counter cut to 32 bits would hold
  // 2147483648 and give 214748364.
  EXPECT_EQ(conn->BandwidthUpPeriod.load(), big / 10);
  EXPECT_EQ(conn->BandwidthUpAll.load(), 15360u + big);
}

// The limiter paces the downstream: after the first bucket, bytes flow at
// the policy's rate even when a frame is larger than the rate.
TEST(ConnSession, DownstreamLimiterHoldsTheRate) {
  struct Case {
    int64_t rate, frame, frames;
  };
  const std::vector<Case> cases = {
      {2000, 1400, 5},    // a frame nearly the bucket: paced, not waved through
      {500, 1400, 2},     // below one frame per second
      {40000, 1000, 100},
      {10000, 15000, 2},  // a frame above the whole bucket waits for its tokens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " frame " + std::to_string(c.frame));
    auto conn = Detached();
    conn->Limit = NewLimitRater(c.rate);
    const auto start = std::chrono::steady_clock::now();
    // The lambda is a temporary that holds the captures, so the coroutine has to finish within
    // this statement; Await blocks until it has.
    Await([&]() -> asio::awaitable<void> {
      for (int i = 0; i < c.frames; ++i) (void)co_await conn->RateLimit(c.frame, false);
    }());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double burst = conn->Limit->burst();
    // The bucket starts full, so its bytes pass without waiting and only the rest is paced. Five
    // frames of 1400 at rate 2000 need 3.5 seconds less the burst's share. Only this lower bound
    // is checked, since a busy machine may take longer.
    const double least = (c.frame * c.frames - burst) / c.rate;
    EXPECT_GE(took, least * 0.95) << "passed faster than the rate";
    EXPECT_EQ(conn->BandwidthDown.load(), static_cast<uint64_t>(c.frame * c.frames));
  }
}

TEST(ConnSession, UpstreamIsCountedNeverDelayed) {
  auto conn = Detached();
  conn->Limit = NewLimitRater(100);
  const auto start = std::chrono::steady_clock::now();
  // This sends 140000 bytes against a rate of 100, which would take over twenty minutes if the
  // limiter applied to the upstream.
  for (int i = 0; i < 100; ++i) Await(conn->RateLimit(1400, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(conn->BandwidthUp.load(), 140000u);
}

// Close wakes every task of the tunnel: a task waiting for the signal, the
// DTLS channel and the rate task.
TEST(ConnSession, CloseWakesEveryTaskOfTheTunnel) {
  TVPN_REQUIRE_STORE();
  config::SetForTest(BaseSettings());
  ASSERT_TRUE(BuildIpPool(BaseSettings()));
  auto s = NewSession();
  s->AccountId = tv::record::ObjectId::Generate().Hex();
  s->MacAddr = "00:44:00:00:00:01";
  s->UniqueMac = true;
  auto conn = Await(s->NewConn());
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->CloseChan.IsClosed());

  auto watcher = asio::co_spawn(Io(), conn->CloseChan.Wait(), asio::use_future);
  auto dtls = conn->NewDtlsConn();
  ASSERT_TRUE(dtls);
  auto dtls_watcher = asio::co_spawn(Io(), dtls->CloseChan.Wait(), asio::use_future);
  // Gives both watchers time to reach their wait; the check below then shows that the signal was
  // not already raised before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(watcher.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  Await(CloseSess(s->Token, 4));
  ASSERT_EQ(watcher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(dtls_watcher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(dtls->CloseChan.IsClosed());
  EXPECT_FALSE(conn->GetDtlsSession());
  // The rate task lets go of the connection at once.
  for (int i = 0; i < 100 && conn.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only the test's own pointer is left, so neither the session nor a task still holds the
  // connection. The loop above allows about one second for that.
  EXPECT_EQ(conn.use_count(), 1);
}

}  // namespace
}  // namespace tvpn::internal::session
