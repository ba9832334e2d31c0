/*
 * Exercises the life of a session and its tunnel against a real store: login, admission, address
 * lease, lookups, the ways of closing, the scheduled purges and the online list. A session is
 * registered by NewSession and may hold one live tunnel, which NewConn opens after the limits, the
 * pool and the policy have been consulted. Ending a tunnel must return its address and both
 * admission counts and write one closing record; whether the session survives depends on who ended
 * it. The fixture resets settings, pool and tables before each test and closes the sessions it
 * tracks afterwards, since counts and pool are shared by the process.
 */
#include "tarnvale-vpn-server/internal/session/session_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/store_fault.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/admission.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::session {
namespace {
using namespace test_env;
using namespace tv::model::collections;

std::string NewAccountId() { return tv::record::ObjectId::Generate().Hex(); }

// Registers a session with the fields the closing records and the online list show, but opens no
// tunnel. The MAC joins the device number with the last four digits of the account id, so device 1
// of an account ending in ab12 gets 00:33:01:ab:12:01, and two devices of one account never share
// a MAC.
std::shared_ptr<Session> Login(const std::string& account, int device) {
  auto s = NewSession();
  s->AccountName = "user-" + account.substr(18);
  s->AccountId = account;
  char mac[32];
  std::snprintf(mac, sizeof mac, "00:33:%02x:%s:%s:%02x", device, account.substr(20, 2).c_str(),
                account.substr(22, 2).c_str(), device);
  s->MacAddr = mac;
  s->UniqueMac = true;
  s->OSName = "linux";
  s->ClientName = "OpenConnect";
  s->ClientVersion = "9.12";
  s->DeviceType = "desktop";
  s->DeviceCode = "dev-" + std::to_string(device);
  s->PlatformVersion = "6.1";
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVPN_REQUIRE_STORE();
    Use(BaseSettings());
    // The tables outlast a test, so rows left by an earlier one are removed before addresses and
    // records are checked.
    DeleteAll(IpMapTableName);
    DeleteAll(ActiveLogTableName);
    DeleteAll(PolicyTableName);
    DeleteAll(AccountTableName);
  }
  void TearDown() override {
    // Leave no tunnel behind for the next test in this process.
    for (auto& s : made_) Await(CloseSess(s->Token, 0));
  }
  // Settings and pool change together, because the address range is taken from the same settings
  // that NewConn runs under.
  void Use(config::Settings s) {
    config::SetForTest(s);
    ASSERT_TRUE(BuildIpPool(s));
  }
  // Sessions are kept in creation order: tests reach a refused one again by its index, and
  // TearDown closes whatever is still listed.
  std::shared_ptr<Session> Make(const std::string& account, int device) {
    made_.push_back(Login(account, device));
    return made_.back();
  }
  // Status 3 marks the record written when a tunnel ends, so the size of the result is the number
  // of recorded closes for the account.
  std::vector<json> ClosingRecords(const std::string& account) {
    return Find(ActiveLogTableName, {{"accountId", account}, {"status", 3}});
  }

  std::vector<std::shared_ptr<Session>> made_;
};

// --- admission --------------------------------------------------------------

struct AdmissionCase {
  const char* name;
  int64_t max_client, max_user;
  std::vector<int> tunnels_per_account;  // NewConn calls, one session each
  // Expected number of tunnels over all the accounts of the case, not per account.
  int admitted;
};

// Accounts are served in turn. With a total of 3 and {2, 2}, the first account gets both tunnels
// and the second only one. With a total of 2, one per account and {1, 1, 1}, the third account is
// refused although it has no tunnel of its own.
TEST_F(SessionTest, AdmissionLimits) {
  const std::vector<AdmissionCase> cases = {
      {"three per account: the fourth is refused", 200, 3, {4}, 3},
      {"the total bounds every account together", 3, 3, {2, 2}, 3},
      {"a total of 0 refuses all", 0, 3, {1}, 0},
      {"a per-account limit of 0 refuses all", 200, 0, {2}, 0},
      {"limits are strict comparisons", 2, 1, {1, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseSettings();
    cfg.MaxClient = c.max_client;
    cfg.MaxAccountClient = c.max_user;
    Use(cfg);
    // The device number runs on across accounts, so each session of a case has its own MAC.
    int admitted = 0, device = 0;
    std::vector<std::string> accounts;
    for (int n : c.tunnels_per_account) {
      accounts.push_back(NewAccountId());
      for (int i = 0; i < n; ++i)
        if (Await(Make(accounts.back(), ++device)->NewConn())) ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted);
    // A refused attempt must not leave its slot counted, so the total equals the admitted tunnels
    // and not the attempts.
    EXPECT_EQ(LimitCount(LimitAllKey), c.admitted);
    // The refused sessions are closed as well. They hold no tunnel, so this must not push a count
    // below zero.
    for (auto& s : made_) Await(CloseSess(s->Token, 0));
    made_.clear();
    EXPECT_EQ(LimitCount(LimitAllKey), 0);
    for (const auto& a : accounts) EXPECT_EQ(LimitCount(a), 0);
    EXPECT_EQ(IpActiveCount(), 0u);
  }
}

TEST_F(SessionTest, FourthTunnelOfAnAccountIsAdmittedOnceOneCloses) {
  const auto account = NewAccountId();
  std::vector<std::shared_ptr<ConnSession>> conns;
  for (int i = 1; i <= 4; ++i) conns.push_back(Await(Make(account, i)->NewConn()));
  ASSERT_TRUE(conns[0] && conns[1] && conns[2]);
  EXPECT_FALSE(conns[3]);
  Await(conns[1]->Close());
  // The refused session is still registered and may simply try again. Closing one tunnel brought
  // the account from 3 down to 2, and this brings it back to 3.
  auto again = Await(made_[3]->NewConn());
  ASSERT_TRUE(again);
  EXPECT_EQ(LimitCount(account), 3);
}

TEST_F(SessionTest, RefusedAddressGivesTheAdmissionSlotBack) {
  auto cfg = BaseSettings();
  cfg.Ipv4End = "10.100.0.2";  // one address
  Use(cfg);
  const auto a = NewAccountId(), b = NewAccountId();
  // The returned pointer is dropped, but the session keeps its tunnel, so the only address stays
  // taken.
  ASSERT_TRUE(Await(Make(a, 1)->NewConn()));
  EXPECT_FALSE(Await(Make(b, 2)->NewConn()));
  // Neither b's own count nor the total may keep a slot for a tunnel that got no address; the 1
  // below is a's.
  EXPECT_EQ(LimitCount(b), 0);
  EXPECT_EQ(LimitCount(LimitAllKey), 1);
}

// A policy that could not be read may be the one whose access list is in
// force: the tunnel is refused and holds nothing. No policy at all opens it.
TEST_F(SessionTest, PolicyThatCannotBeReadRefusesTheTunnel) {
  const auto account = NewAccountId();
  model::testing::FailCollection(PolicyTableName);
  // NewConn returns null for an ordinary refusal and for a failed read alike; this flag is what
  // tells the two apart.
  bool store_failed = false;
  EXPECT_FALSE(Await(Make(account, 1)->NewConn(&store_failed)));
  model::testing::ClearStoreFault();
  EXPECT_TRUE(store_failed);
  EXPECT_EQ(LimitCount(account), 0);
  EXPECT_EQ(LimitCount(LimitAllKey), 0);
  EXPECT_EQ(IpActiveCount(), 0u);

  // Reset by hand, so that the value left by the first call cannot pass for the result of the
  // second.
  store_failed = false;
  // The same session is used again, which shows that the failed attempt left it able to connect.
  // The policy table is empty but readable now, so the tunnel opens without a policy.
  auto conn = Await(made_[0]->NewConn(&store_failed));
  ASSERT_TRUE(conn);
  EXPECT_FALSE(store_failed);
  EXPECT_FALSE(conn->Policy);
}

// --- lookups ----------------------------------------------------------------

TEST_F(SessionTest, CookieLookup) {
  // The cookie is split at "@" and only the second part is looked up, after trimming the ends.
  // That is why "123" works although it is not this session's Sid, and why text after a second "@"
  // is ignored. A bare token without "@" finds nothing.
  auto s = NewSession("cookie-test-token");
  made_.push_back(s);
  struct Case {
    std::string cookie;
    bool found;
  };
  const std::vector<Case> cases = {
      {"123@cookie-test-token", true},
      {"  123@cookie-test-token \t", true},
      {"123@cookie-test-token@x", true},
      {"@cookie-test-token", true},
      {"cookie-test-token", false},
      {"123@cookie-test", false},
      {"", false},
      {"123@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cookie '" + c.cookie + "'");
    EXPECT_EQ(SToken2Sess(c.cookie) == s, c.found);
  }
  EXPECT_EQ(SToken2Sess(s->Cookie()), s);
}

TEST_F(SessionTest, NewSessionDrawsIndependentSecrets) {
  auto a = NewSession(), b = NewSession();
  made_ = {a, b};
  for (const auto& s : {a, b}) {
    // 64 lowercase hex digits stand for 32 bytes. Token and DtlsSid are separate values, so
    // knowing one does not give the other.
    EXPECT_EQ(s->Token.size(), 64u);
    EXPECT_EQ(s->DtlsSid.size(), 64u);
    EXPECT_EQ(s->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s->DtlsSid.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a->Token, b->Token);
  EXPECT_NE(a->Token, a->DtlsSid);
  const int64_t now = Time::Now().ms / 1000;
  // The Sid is the login time in seconds; the clock may step to the next second between the two
  // reads, hence the tolerance of 1.
  EXPECT_LE(std::abs(std::stoll(a->Sid) - now), 1);
  EXPECT_EQ(a->Cookie(), a->Sid + "@" + a->Token);
  EXPECT_NE(a->DtlsSid, b->DtlsSid);
  EXPECT_EQ(Token2Sess(a->Token), a);
}

// A DTLS id resolves only while its session has a live tunnel. Before NewConn and after Close the
// session is registered, yet the lookup gives null and an empty secret.
TEST_F(SessionTest, DtlsLookupFollowsTheLiveConnection) {
  auto s = Make(NewAccountId(), 1);
  EXPECT_FALSE(Dtls2CSess(s->DtlsSid));
  EXPECT_EQ(Dtls2MasterSecret(s->DtlsSid), "");
  auto conn = Await(s->NewConn());
  ASSERT_TRUE(conn);
  {
    // The secret is written under the session's mutex, since lookups may read it from another
    // thread.
    std::lock_guard l(s->mux);
    conn->MasterSecret = "ab12";
  }
  EXPECT_EQ(Dtls2CSess(s->DtlsSid), conn);
  EXPECT_EQ(Dtls2MasterSecret(s->DtlsSid), "ab12");
  // The session token is not accepted in place of the DTLS id.
  EXPECT_FALSE(Dtls2CSess(s->Token));
  Await(conn->Close());
  EXPECT_FALSE(Dtls2CSess(s->DtlsSid));
  Await(CloseSess(s->Token, 0));
  EXPECT_FALSE(Dtls2CSess(s->DtlsSid));
}

// --- closing ----------------------------------------------------------------

enum class Ender { ConnClose, CloseCSess, CloseSess4, CloseSess2, Logout, CloseSessUnknownCode, DtlsByeThenDrop };

struct CloseCase {
  const char* name;
  Ender how;
  std::string info;
  // True where only the tunnel ends and the client may connect again with the same cookie.
  bool session_stays;
};

boost::asio::awaitable<void> End(Ender how, const std::shared_ptr<Session>& s,
                                 const std::shared_ptr<ConnSession>& c) {
  switch (how) {
    case Ender::ConnClose: co_await c->Close(); break;
    case Ender::CloseCSess: co_await CloseCSess(s->Token); break;
    case Ender::CloseSess4: co_await CloseSess(s->Token, 4); break;
    case Ender::CloseSess2: co_await CloseSess(s->Token, 2); break;
    // Logout takes the whole cookie, Sid and token, where the other calls take the bare token.
    case Ender::Logout: co_await DelSessByStoken(s->Cookie()); break;
    case Ender::CloseSessUnknownCode: co_await CloseSess(s->Token, 9); break;
    case Ender::DtlsByeThenDrop:
      {
        // The braces release the mutex before co_await: a mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another.
        std::lock_guard l(s->mux);
        // The code is only noted here; the Close that follows turns it into the text of the
        // record. Code 2 therefore gives the same text as CloseSess with 2, but the session stays.
        c->UserLogoutCode = 2;
      }
      co_await c->Close();
      break;
  }
}

// The closing record's text follows the code: 4 and 2 have their own, a plain tunnel end gets the
// dropped-connection text, and an unknown code such as 9 gives an empty one. Each way of ending is
// run twice and followed by a direct Close, so three closes must still leave one record.
TEST_F(SessionTest, CloseWritesOneRecordWithTheLogoutText) {
  const std::vector<CloseCase> cases = {
      {"the tunnel ends by itself", Ender::ConnClose, "用户掉线", true},
      {"an administrator's reconnect", Ender::CloseCSess, "用户掉线", true},
      {"an administrator's disconnect", Ender::CloseSess4, "账号被管理员踢下线", false},
      {"the client's disconnect frame", Ender::CloseSess2, "用户/客户端主动断开", false},
      {"the client's logout", Ender::Logout, "用户取消弹窗/客户端发起的logout", false},
      {"a code without text", Ender::CloseSessUnknownCode, "", false},
      {"a DTLS disconnect, then the tunnel drops", Ender::DtlsByeThenDrop, "用户/客户端主动断开", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = NewAccountId();
    auto s = Make(account, 1);
    auto conn = Await(s->NewConn());
    ASSERT_TRUE(conn);
    {
      std::lock_guard l(s->mux);
      conn->RemoteAddr = "192.0.2.7";
    }
    const std::string ip = conn->IpText();
    Await(End(c.how, s, conn));
    Await(End(c.how, s, conn));  // a second close does nothing
    Await(conn->Close());

    EXPECT_TRUE(conn->IsClosed());
    EXPECT_EQ(Token2Sess(s->Token) == s, c.session_stays);
    EXPECT_FALSE(s->IsActive);
    EXPECT_FALSE(s->CSess);
    EXPECT_EQ(LimitCount(account), 0);
    EXPECT_FALSE(IpInUse(conn->IpAddr));
    auto recs = ClosingRecords(account);
    // Stops the test on a wrong count, because the checks below index the first record.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["info"], c.info);
    EXPECT_EQ(recs[0]["ipAddr"], ip);
    EXPECT_EQ(recs[0]["remoteAddr"], "192.0.2.7");
    EXPECT_EQ(recs[0]["accountName"], s->AccountName);
    EXPECT_EQ(recs[0]["deviceCode"], "dev-1");
    EXPECT_EQ(recs[0]["osName"], "linux");
  }
}

// With no tunnel there is nothing to record. CloseCSess then leaves the session alone, CloseSess
// still removes it, and unknown tokens or a cookie without "@" change nothing.
TEST_F(SessionTest, ClosingAnIdleOrUnknownSessionWritesNothing) {
  const auto account = NewAccountId();
  auto s = Make(account, 1);
  Await(CloseCSess(s->Token));
  EXPECT_EQ(Token2Sess(s->Token), s);
  Await(CloseSess("no-such-token", 4));
  Await(CloseCSess("no-such-token"));
  Await(DelSessByStoken("no-at-sign"));
  EXPECT_EQ(Token2Sess(s->Token), s);
  Await(CloseSess(s->Token, 4));
  EXPECT_FALSE(Token2Sess(s->Token));
  EXPECT_TRUE(ClosingRecords(account).empty());
}

TEST_F(SessionTest, SecondConnectOnOneCookieReplacesTheFirst) {
  const auto account = NewAccountId();
  auto s = Make(account, 1);
  auto first = Await(s->NewConn());
  ASSERT_TRUE(first);
  // NewConn ends the session's earlier tunnel itself before it takes an address. Otherwise the
  // address would still be in use and the device would get a different one.
  auto second = Await(s->NewConn());
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_TRUE(first->Replaced.load());  // its tunnel tells the client to end
  EXPECT_FALSE(second->Replaced.load());
  EXPECT_EQ(second->IpAddr, first->IpAddr);  // the device's address, released first
  EXPECT_EQ(LimitCount(account), 1);
  auto recs = ClosingRecords(account);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["info"], "用户掉线");

  // A late close of the replaced tunnel, or its client's disconnect frame,
  // leaves its successor and the session in place.
  Await(first->Close());
  Await(EndSessionOf(first, 2));
  EXPECT_EQ(Token2Sess(s->Token), s);
  // EndSessionOf acts on the session only when the given tunnel is its current one. Going by the
  // token alone would let the replaced client end the new tunnel.
  EXPECT_EQ(s->CSess, second);
  EXPECT_TRUE(s->IsActive);
  EXPECT_TRUE(IpInUse(second->IpAddr));
  EXPECT_EQ(LimitCount(account), 1);

  // The live tunnel's disconnect frame ends the session.
  Await(EndSessionOf(second, 2));
  EXPECT_EQ(Token2Sess(s->Token), nullptr);
  EXPECT_TRUE(second->IsClosed());
  EXPECT_EQ(LimitCount(account), 0);
}

TEST_F(SessionTest, ConcurrentConnectsOnOneCookieLeaveOneTunnel) {
  const auto account = NewAccountId();
  auto s = Make(account, 1);
  std::vector<std::future<std::shared_ptr<ConnSession>>> fs;
  // All six are spawned before the first result is awaited, so the calls can overlap; awaiting
  // each in turn would only repeat the plain replacement test.
  for (int i = 0; i < 6; ++i) fs.push_back(boost::asio::co_spawn(Io(), s->NewConn(), boost::asio::use_future));
  std::vector<std::shared_ptr<ConnSession>> conns;
  for (auto& f : fs)
    if (auto c = f.get()) conns.push_back(c);
  int live = 0;
  // Several calls may return a tunnel that a later one has already replaced, so the live ones are
  // counted, not the returned ones.
  for (auto& c : conns) live += !c->IsClosed();
  EXPECT_EQ(live, 1);
  ASSERT_TRUE(s->CSess);
  EXPECT_FALSE(s->CSess->IsClosed());
  EXPECT_EQ(LimitCount(account), 1);
  EXPECT_EQ(IpActiveCount(), 1u);
}

// The caller still holds the session object after the registry has dropped it. A tunnel opened on
// it could not be found by token, so nothing could close it that way and its slot and address
// would stay taken.
TEST_F(SessionTest, RemovedSessionOpensNoTunnel) {
  const auto account = NewAccountId();
  auto s = Make(account, 1);
  Await(CloseSess(s->Token, 4));
  EXPECT_FALSE(Await(s->NewConn()));
  EXPECT_EQ(LimitCount(account), 0);
  EXPECT_EQ(IpActiveCount(), 0u);
}

// --- scheduled jobs ---------------------------------------------------------

struct PurgeCase {
  const char* name;
  // In seconds, while idle_ms is in milliseconds: 60 removes a session idle for 61000 and keeps
  // one idle for 59000.
  int64_t timeout;
  int64_t idle_ms;  // how long ago the session's last tunnel ended
  bool connected;
  bool removed;
};

TEST_F(SessionTest, PurgeOfInactiveSessions) {
  const std::vector<PurgeCase> cases = {
      {"idle longer than the timeout", 60, 61000, false, true},
      {"idle just under the timeout is kept", 60, 59000, false, false},
      {"idle a short while", 60, 5000, false, false},
      {"a live tunnel is never purged", 60, 600000, true, false},
      {"timeout 0 turns the purge off", 0, 100000000, false, false},
      {"a negative timeout purges every idle session", -1, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseSettings();
    cfg.SessionTimeout = c.timeout;
    Use(cfg);
    const auto account = NewAccountId();
    auto s = Make(account, 1);
    if (c.connected) ASSERT_TRUE(Await(s->NewConn()));
    {
      std::lock_guard l(s->mux);
      // Back-dated instead of waiting, and set after NewConn so that opening the tunnel cannot
      // overwrite it.
      s->UpdateTime.ms = Time::Now().ms - c.idle_ms;
    }
    Await(ClearUnActiveSession());
    EXPECT_EQ(!Token2Sess(s->Token), c.removed);
    // The purge touches only sessions without a tunnel, so it has no tunnel end to record.
    EXPECT_TRUE(ClosingRecords(account).empty());
    // Removes what the purge kept, so no case leaves a session or tunnel to the next; for a purged
    // session the call does nothing.
    Await(CloseSess(s->Token, 0));
  }
}

TEST_F(SessionTest, DisabledAccountsLoseTheirTunnels) {
  const auto disabled = NewAccountId(), enabled = NewAccountId();
  // The id is stored as an object id whose hex form equals the session's AccountId, which is what
  // ties the two together. Status 2 is the disabled state here, 1 the enabled one.
  Insert(AccountTableName, {{"_id", {{"$oid", disabled}}}, {"name", "frozen"}, {"status", 2}});
  Insert(AccountTableName, {{"_id", {{"$oid", enabled}}}, {"name", "active"}, {"status", 1}});
  auto live_disabled = Make(disabled, 1);
  auto idle_disabled = Make(disabled, 2);
  auto live_enabled = Make(enabled, 3);
  ASSERT_TRUE(Await(live_disabled->NewConn()));
  ASSERT_TRUE(Await(live_enabled->NewConn()));

  Await(CloseDisabledAccountSession());
  EXPECT_FALSE(Token2Sess(live_disabled->Token));
  EXPECT_EQ(Token2Sess(idle_disabled->Token), idle_disabled);  // left to the purge
  EXPECT_TRUE(live_enabled->IsActive);
  auto recs = ClosingRecords(disabled);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["info"], "账号过期被踢下线");
  EXPECT_TRUE(ClosingRecords(enabled).empty());
}

// --- online list and policy -------------------------------------------------

TEST_F(SessionTest, OnlineListShowsLiveTunnelsWithTheirRates) {
  auto idle = Make(NewAccountId(), 1);
  auto s = Make(NewAccountId(), 2);
  auto conn = Await(s->NewConn());
  ASSERT_TRUE(conn);
  conn->SetIfName("tun7");
  conn->SetMtu("1400");
  // 15360 bytes over a 10-second period give 1536 per second, shown as 1.50 KB/s; the total is
  // 15360 / 1024 = 15.00 KB.
  Await(conn->RateLimit(15360, true));
  Await(conn->RateLimit(1536 * 10, false));
  conn->RateTick();
  Await(conn->RateLimit(100, true));  // the current period is not shown

  auto rows = GetOnlineSession();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.Token, s->Token);
  EXPECT_EQ(r.Ip, conn->IpText());
  EXPECT_EQ(r.AccountId, s->AccountId);
  EXPECT_EQ(r.MacAddr, s->MacAddr);
  EXPECT_TRUE(r.UniqueMac);
  EXPECT_EQ(r.TunName, "tun7");
  EXPECT_EQ(r.Mtu, 1400);
  EXPECT_EQ(r.DeviceCode, "dev-2");
  EXPECT_EQ(r.BandwidthUp, "1.50 KB/s");
  EXPECT_EQ(r.BandwidthDown, "1.50 KB/s");
  // The 100 bytes sent after the tick are missing here too: the total grows only at a tick,
  // otherwise this would read 15.10 KB.
  EXPECT_EQ(r.BandwidthUpAll, "15.00 KB");
  EXPECT_EQ(r.MachineKey, "");
  EXPECT_TRUE(r.CreateTime.IsZero());

  Await(conn->Close());
  EXPECT_TRUE(GetOnlineSession().empty());
}

// A disabled policy counts as no policy at all, while an enabled one with bandwidth 0 is attached
// to the tunnel but sets no limiter.
TEST_F(SessionTest, PolicyBandwidthSetsTheLimiter) {
  struct Case {
    const char* name;
    std::optional<int64_t> bandwidth;  // none: no policy at all
    bool enabled;
    bool has_policy, has_limiter;
  };
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, true, false, false},
      {"a disabled policy does not apply", 5000, false, false, false},
      {"bandwidth 0 means no limiter", 0, true, true, false},
      {"bandwidth 1000", 1000, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteAll(PolicyTableName);
    const auto account = NewAccountId();
    if (c.bandwidth)
      Insert(PolicyTableName, {{"name", "p"}, {"type", "account"}, {"sourceId", account},
                                      {"bandwidth", *c.bandwidth}, {"enable", c.enabled}});
    auto conn = Await(Make(account, 1)->NewConn());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Policy.has_value(), c.has_policy);
    EXPECT_EQ(conn->Limit != nullptr, c.has_limiter);
    // Only the last case gets a limiter, and its rate is the policy's bandwidth unchanged.
    if (conn->Limit) EXPECT_EQ(conn->Limit->rate(), 1000);
    Await(conn->Close());
  }
}

}  // namespace
}  // namespace tvpn::internal::session
