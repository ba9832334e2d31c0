/*
 * Tests which settings BuildIpPool accepts and which address AcquireIp hands to which client. The
 * allocation cases are plain data: CheckCase seeds the stored address records, builds the pool,
 * runs the steps in order and compares each address and, where given, its record. Separate tests
 * cover timestamps, concurrent clients and a store that has gone away. The pool and the store are
 * shared between tests, so addresses are released at the end and the pool is built again before
 * the next use.
 */
#include "tarnvale-vpn-server/internal/session/address_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/session/session.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::session {
namespace {
using namespace test_env;
using namespace tv::model::collections;

// --- settings -------------------------------------------------------------

struct PoolSettingCase {
  const char* name;
  std::string cidr, gateway, start, end;
  std::string error;  // empty: accepted
};

// Errors are compared as whole texts. A network that does not parse is quoted back in its message;
// the other refusals share one text.
TEST(BuildIpPool, RefusesBadSettingsWithTheirTexts) {
  const std::vector<PoolSettingCase> cases = {
      {"defaults", "10.100.0.0/20", "10.100.0.1", "10.100.0.2", "10.100.15.254", ""},
      {"host bits in the network are masked", "10.100.3.7/20", "10.100.0.1", "10.100.0.2", "10.100.15.254", ""},
      {"start above end is accepted", "10.100.0.0/20", "10.100.0.1", "10.100.0.9", "10.100.0.3", ""},
      {"gateway inside the range is accepted", "10.100.0.0/24", "10.100.0.5", "10.100.0.2", "10.100.0.9", ""},
      {"not a network", "ten.one/8", "10.100.0.1", "10.100.0.2", "10.100.15.254", "invalid CIDR address: ten.one/8"},
      {"no prefix", "10.100.0.0", "10.100.0.1", "10.100.0.2", "10.100.15.254", "invalid CIDR address: 10.100.0.0"},
      {"prefix too long", "10.100.0.0/33", "10.100.0.1", "10.100.0.2", "10.100.15.254",
       "invalid CIDR address: 10.100.0.0/33"},
      {"IPv6 network", "fd00::/64", "10.100.0.1", "10.100.0.2", "10.100.15.254", "ip段 设置错误"},
      {"start outside the network", "10.100.0.0/20", "10.100.0.1", "10.101.0.2", "10.100.15.254", "ip段 设置错误"},
      {"end outside the network", "10.100.0.0/20", "10.100.0.1", "10.100.0.2", "10.100.16.1", "ip段 设置错误"},
      {"gateway not an address", "10.100.0.0/20", "gw", "10.100.0.2", "10.100.15.254", "ip段 设置错误"},
      {"end with an octet above 255", "10.100.0.0/20", "10.100.0.1", "10.100.0.2", "10.100.0.256", "ip段 设置错误"},
      {"IPv6 start", "10.100.0.0/20", "10.100.0.1", "fd00::2", "10.100.15.254", "ip段 设置错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = BaseSettings();
    s.Ipv4CIDR = c.cidr;
    s.Ipv4Gateway = c.gateway;
    s.Ipv4Start = c.start;
    s.Ipv4End = c.end;
    auto r = BuildIpPool(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // ASSERT rather than EXPECT, because r.error() may only be read when there is no value. A
      // failure here leaves the whole test, not just this case.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(BuildIpPool, HoldsTheMaskAndRangeAsNumbers) {
  ASSERT_TRUE(BuildIpPool(BaseSettings()));
  // Twenty one-bits fill two octets and the upper half of the third: 11110000 is 240.
  EXPECT_EQ(Long2ip(IpPool().Ipv4Mask), "255.255.240.0");
  EXPECT_EQ(Long2ip(IpPool().Ipv4Gateway), "10.100.0.1");
  // The first octet is the highest: 10 * 16777216 + 100 * 65536 + 0 * 256 + 2 = 174325762.
  EXPECT_EQ(IpPool().IpLongMin, 174325762u);  // 10.100.0.2
  EXPECT_EQ(Long2ip(IpPool().IpLongMax), "10.100.15.254");
  EXPECT_EQ(Ip2long("255.255.255.255"), 0xffffffffu);
  // Ip2long has no separate error value: a refused text gives 0, the same number as 0.0.0.0.
  EXPECT_EQ(Ip2long("010.1.1.1"), 0u);  // leading zeros are no address
}

// --- allocation -----------------------------------------------------------

struct Client {
  std::string mac;
  // False stands for a client without a real MAC, whose address is remembered for its account and
  // not for the device.
  bool unique = true;
  std::string account;
};

struct Rec {
  std::string ip, mac;
  bool unique = true;
  std::string account;
  // True reserves the address for its account: another account is refused it even when it comes
  // from the same device.
  bool keep = false;
};

enum class Op { Acquire, Release, DeleteRecordOfMac };

struct Step {
  Op op;
  Client who;      // Acquire; DeleteRecordOfMac uses who.mac
  std::string ip;  // Acquire: the expected address, empty for none; Release: the address
  // Left empty, the record is not looked at. It makes sense only on a step that names an address,
  // since the record is found by ip.
  std::optional<Rec> after = std::nullopt;  // the record of ip after the step
};

struct PoolCase {
  const char* name;
  // The defaults span nearly the whole /20. Cases that need a full pool or a wrapped scan narrow
  // the range with their own end.
  std::string start = "10.100.0.2", end = "10.100.15.254";
  std::string cidr = "10.100.0.0/20", gateway = "10.100.0.1";
  std::vector<Rec> records;
  std::vector<Step> steps;
  std::vector<std::string> gone;  // addresses without a record at the end
};

// D1 to D3 share one account and D4 and D5 another, so a case can tell ownership by device from
// ownership by account.
const Client D1{"00:11:22:33:44:01", true, "acct-x"};
const Client D2{"00:11:22:33:44:02", true, "acct-x"};
const Client D3{"00:11:22:33:44:03", true, "acct-x"};
const Client D4{"00:11:22:33:44:04", true, "acct-y"};
const Client D5{"00:11:22:33:44:05", true, "acct-y"};

Step Get(Client c, std::string ip, std::optional<Rec> after = std::nullopt) {
  return {Op::Acquire, std::move(c), std::move(ip), std::move(after)};
}
Step Put(std::string ip) { return {Op::Release, {}, std::move(ip)}; }
Step Forget(Client c) { return {Op::DeleteRecordOfMac, std::move(c), ""}; }

// Built directly and not through NewSession, so these sessions never enter the registry. Only the
// fields that describe the client are filled.
std::shared_ptr<Session> SessionOf(const Client& c) {
  auto s = std::make_shared<Session>();
  s->MacAddr = c.mac;
  s->UniqueMac = c.unique;
  s->AccountId = c.account;
  s->OSName = "linux";
  s->ClientName = "AnyConnect";
  s->ClientVersion = "4.10";
  return s;
}

std::optional<json> RecordOf(const std::string& ip) {
  auto docs = Find(IpMapTableName, {{"ipAddr", ip}});
  if (docs.empty()) return std::nullopt;
  return docs.front();
}

// A failed ASSERT returns from this function only, so the table's loop still goes on to the next
// case.
void CheckCase(const PoolCase& c) {
  // Records left by an earlier case would steer the allocation, so each case starts from an empty
  // collection.
  DeleteAll(IpMapTableName);
  auto s = BaseSettings();
  s.Ipv4CIDR = c.cidr;
  s.Ipv4Gateway = c.gateway;
  s.Ipv4Start = c.start;
  s.Ipv4End = c.end;
  // The expected addresses count on a scan that begins at the case's start address, so the pool is
  // built anew for each case.
  ASSERT_TRUE(BuildIpPool(s));
  for (const auto& r : c.records)
    Insert(IpMapTableName, {{"ipAddr", r.ip}, {"macAddr", r.mac}, {"uniqueMac", r.unique},
                                   {"accountId", r.account}, {"keep", r.keep}, {"desc", ""}});
  // Addresses the steps still hold. A Release step takes its address out again, so the clean-up
  // below does not release it twice.
  std::vector<uint32_t> held;
  int n = 0;
  for (const auto& st : c.steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    switch (st.op) {
      case Op::Acquire: {
        auto got = Await(AcquireIp(*SessionOf(st.who)));
        // A refusal is turned into an empty string, which is how a step states that no address is
        // expected.
        EXPECT_EQ(got ? Long2ip(*got) : "", st.ip);
        if (got) held.push_back(*got);
        break;
      }
      case Op::Release: {
        const uint32_t ip = Ip2long(st.ip);
        Await(ReleaseIp(ip));
        std::erase(held, ip);
        break;
      }
      case Op::DeleteRecordOfMac:
        // Removes only the stored record. This frees an address from its former owner, which a
        // release alone does not do.
        DeleteAll(IpMapTableName, {{"macAddr", st.who.mac}});
        break;
    }
    if (st.after) {
      auto rec = RecordOf(st.ip);
      ASSERT_TRUE(rec) << "no record for " << st.ip;
      EXPECT_EQ((*rec)["macAddr"], st.after->mac);
      EXPECT_EQ((*rec)["uniqueMac"], st.after->unique);
      EXPECT_EQ((*rec)["accountId"], st.after->account);
      EXPECT_EQ((*rec)["keep"], st.after->keep);
    }
  }
  for (const auto& ip : c.gone) EXPECT_FALSE(RecordOf(ip)) << ip << " still has a record";
  for (auto ip : held) Await(ReleaseIp(ip));
  // Zero shows that no refusal or release along the way left an address counted as in use, which
  // would spoil the cases that follow.
  EXPECT_EQ(IpActiveCount(), 0u);
}

TEST(AcquireIp, CaseTable) {
  TVPN_REQUIRE_STORE();
  // None of these has a real MAC. R1, R2 and R4 share acct-x, so one can inherit an address
  // another has left, while R3 must not.
  const Client R1{"02:aa:00:00:00:01", false, "acct-x"};
  const Client R2{"02:aa:00:00:00:02", false, "acct-x"};
  const Client R3{"02:aa:00:00:00:03", false, "acct-y"};
  const Client R4{"02:aa:00:00:00:04", false, "acct-x"};
  // In the cursor case the pool is .2 to .6 and D1 to D3 take .2 to .4. Although .3 is then
  // released and its record deleted, D4 gets .5 and D5 gets .6; only the next client wraps round
  // to .3.
  const std::vector<PoolCase> cases = {
      {.name = "a device gets its address back; keep stays false",
       .steps = {Get(D1, "10.100.0.2", Rec{"10.100.0.2", D1.mac, true, "acct-x", false}), Put("10.100.0.2"),
                 Get(D1, "10.100.0.2", Rec{"10.100.0.2", D1.mac, true, "acct-x", false})}},
      {.name = "the device's address in use by another connection: none, and no other address",
       .steps = {Get(D1, "10.100.0.2"), Get(D1, ""), Put("10.100.0.2"), Get(D1, "10.100.0.2")}},
      {.name = "a device reserved for account x gives account y nothing and x its address",
       .records = {{"10.100.0.5", D1.mac, true, "acct-x", true}},
       .steps = {Get({D1.mac, true, "acct-y"}, ""), Get(D1, "10.100.0.5", Rec{"10.100.0.5", D1.mac, true, "acct-x", true})}},
      {.name = "a device moves its record to the account it serves now when not kept",
       .records = {{"10.100.0.5", D1.mac, true, "acct-x", false}},
       .steps = {Get({D1.mac, true, "acct-y"}, "10.100.0.5", Rec{"10.100.0.5", D1.mac, true, "acct-y", false})}},
      {.name = "no real MAC: kept for the account, back to it from history, never to another account",
       .steps = {Get(R1, "10.100.0.2", Rec{"10.100.0.2", R1.mac, false, "acct-x", true}), Put("10.100.0.2"),
                 Get(R3, "10.100.0.3"), Get(D4, "10.100.0.4"),
                 Get(R2, "10.100.0.2", Rec{"10.100.0.2", R2.mac, false, "acct-x", true})}},
      {.name = "history skips addresses in use and outside the pool, first other record wins",
       .end = "10.100.0.9",
       .records = {{"10.100.0.50", "02:bb:00:00:00:01", false, "acct-x", true},
                   {"10.100.0.3", "02:bb:00:00:00:02", false, "acct-x", true},
                   {"10.100.0.4", "02:bb:00:00:00:03", false, "acct-x", true}},
       .steps = {Get(R1, "10.100.0.3"), Get(R4, "10.100.0.4", Rec{"10.100.0.4", R4.mac, false, "acct-x", true}),
                 Get(R2, "10.100.0.2")}},
      {.name = "a record outside a changed pool is deleted and the device scans afresh",
       .end = "10.100.0.4",
       .records = {{"10.100.0.200", D1.mac, true, "acct-x", false}},
       .steps = {Get(D1, "10.100.0.2", Rec{"10.100.0.2", D1.mac, true, "acct-x", false})},
       .gone = {"10.100.0.200"}},
      {.name = "three devices own the pool; a fourth gets none until a record is deleted",
       .end = "10.100.0.4",
       .steps = {Get(D1, "10.100.0.2"), Get(D2, "10.100.0.3"), Get(D3, "10.100.0.4"), Put("10.100.0.2"),
                 Put("10.100.0.3"), Put("10.100.0.4"), Get(D4, ""), Forget(D2),
                 Get(D4, "10.100.0.3", Rec{"10.100.0.3", D4.mac, true, "acct-y", false})}},
      {.name = "the scan resumes at the cursor, not at the start",
       .end = "10.100.0.6",
       .steps = {Get(D1, "10.100.0.2"), Get(D2, "10.100.0.3"), Get(D3, "10.100.0.4"), Put("10.100.0.3"),
                 Forget(D2), Get(D4, "10.100.0.5"), Get(D5, "10.100.0.6"),
                 Get({"00:11:22:33:44:06", true, "acct-y"}, "10.100.0.3")}},
      {.name = "another device's real MAC is never scanned out; an unbound record is",
       .end = "10.100.0.9",
       .records = {{"10.100.0.2", D2.mac, true, "acct-x", false},
                   {"10.100.0.3", "02:cc:00:00:00:01", false, "acct-y", false}},
       .steps = {Get(D1, "10.100.0.3", Rec{"10.100.0.3", D1.mac, true, "acct-x", false})}},
      {.name = "a kept address of another account is skipped by the scan, taken by its own",
       .end = "10.100.0.3",
       .records = {{"10.100.0.2", "02:cc:00:00:00:02", false, "acct-y", true}},
       .steps = {Get(D1, "10.100.0.3"), Get({"00:11:22:33:44:09", true, "acct-y"}, "10.100.0.2",
                                            Rec{"10.100.0.2", "00:11:22:33:44:09", true, "acct-y", true})}},
      {.name = "start after end: the start address alone",
       .start = "10.100.0.9", .end = "10.100.0.3",
       .steps = {Get(D1, "10.100.0.9"), Get(D2, ""), Put("10.100.0.9"), Get(D2, "")}},
      {.name = "a pool ending at 255.255.255.255 ends there",
       .start = "255.255.255.254", .end = "255.255.255.255",
       .cidr = "255.255.255.248/29", .gateway = "255.255.255.249",
       .steps = {Get(D1, "255.255.255.254"), Get(D2, "255.255.255.255"), Get(D3, ""), Put("255.255.255.254"),
                 Get(D4, "")}},
      {.name = "a one-address pool at 0.0.0.0",
       .start = "0.0.0.0", .end = "0.0.0.0", .cidr = "0.0.0.0/30", .gateway = "0.0.0.1",
       .steps = {Get(D1, "0.0.0.0"), Get(D2, "")}},
      {.name = "the gateway is not excluded from the range",
       .start = "10.100.0.1", .end = "10.100.0.2",
       .steps = {Get(D1, "10.100.0.1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckCase(c);
  }
}

TEST(AcquireIp, ReallocationMovesTheTimesForward) {
  TVPN_REQUIRE_STORE();
  DeleteAll(IpMapTableName);
  ASSERT_TRUE(BuildIpPool(BaseSettings()));
  auto s = SessionOf(D1);
  auto first = Await(AcquireIp(*s));
  ASSERT_TRUE(first);
  auto before = *RecordOf("10.100.0.2");
  Await(ReleaseIp(*first));
  // Without the pause both allocations could fall in the same millisecond, and the strict
  // comparisons below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = Await(AcquireIp(*s));
  ASSERT_EQ(second, first);
  auto after = *RecordOf("10.100.0.2");
  // The dates are compared as text, which sorts ISO dates in time order.
  EXPECT_GT(after["allocateTime"]["$date"].get<std::string>(), before["allocateTime"]["$date"].get<std::string>());
  EXPECT_GT(after["updateTime"]["$date"].get<std::string>(), before["updateTime"]["$date"].get<std::string>());
  Await(ReleaseIp(*second));
}

TEST(AcquireIp, ConcurrentAllocationsNeverShareAnAddress) {
  TVPN_REQUIRE_STORE();
  DeleteAll(IpMapTableName);
  auto cfg = BaseSettings();
  // From .2 to .21 inclusive is 20 addresses, so 4 of the 24 clients must come away with none.
  cfg.Ipv4End = "10.100.0.21";  // 20 addresses for 24 clients
  ASSERT_TRUE(BuildIpPool(cfg));
  std::vector<std::future<std::optional<uint32_t>>> futures;
  // Owns the sessions while the coroutines run, since AcquireIp works on a reference. When the
  // vector grows only the pointers move, not the sessions.
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 24; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:22:00:00:00:%02x", i);
    // Even numbers have a real MAC and odd ones do not, spread over three accounts, so both ways
    // of allocating compete for the same addresses.
    sessions.push_back(SessionOf({mac, i % 2 == 0, "acct-" + std::to_string(i % 3)}));
    futures.push_back(boost::asio::co_spawn(Io(), AcquireIp(*sessions.back()), boost::asio::use_future));
  }
  std::set<uint32_t> got;
  int none = 0;
  for (auto& f : futures) {
    auto ip = f.get();
    if (!ip) {
      ++none;
      continue;
    }
    // The insert reports false when the address is already in the set, which means two clients
    // were given it.
    EXPECT_TRUE(got.insert(*ip).second) << Long2ip(*ip) << " handed out twice";
  }
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(none, 4);
  for (auto ip : got) Await(ReleaseIp(ip));
}

TEST(AcquireIp, StoreFailureGivesNoAddress) {
  TVPN_REQUIRE_STORE();
  auto dead = tv::testkit::DocstoreProcess::Start();
  ASSERT_TRUE(dead) << dead.error();
  // The connection is made while the process is still running and the process is killed
  // afterwards, so it is the allocation's own store access that fails.
  ASSERT_TRUE(mongo::Connect({(*dead)->Url(), kTestDatabase, 2, 5}));
  (*dead)->Kill();
  ASSERT_TRUE(BuildIpPool(BaseSettings()));
  // One client with a real MAC and one without are tried, as the two look up their records
  // differently.
  EXPECT_FALSE(Await(AcquireIp(*SessionOf(D1))));
  EXPECT_FALSE(Await(AcquireIp(*SessionOf({"02:dd:00:00:00:01", false, "acct-x"}))));
  // A failed allocation must not leave an address marked as in use.
  EXPECT_EQ(IpActiveCount(), 0u);
  // Later tests share the store connection, so it is restored before this test ends.
  StoreEnv::Reconnect();
}

}  // namespace
}  // namespace tvpn::internal::session
