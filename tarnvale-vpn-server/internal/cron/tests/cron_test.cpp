// The scheduled jobs with one-second intervals against the real registry
// and a tarnvale-docstore.
#include "tarnvale-vpn-server/internal/cron/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib/async/pools.h"
#include "lib/model/collections.h"
#include "lib/testkit/io_thread.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::cron {
namespace {

using namespace session::test_env;
using namespace std::chrono_literals;
using namespace tv::model::collections;

// Both jobs tick each second, so their effect shows well within the ten seconds Eventually waits
// by default.
const Schedules kFast{"@every 1s", "@every 1s"};

// Polls every 50 ms on the steady clock. The last call after the deadline catches a condition that
// became true during the final sleep.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVPN_REQUIRE_STORE();
    auto cfg = BaseSettings();
    cfg.SessionTimeout = 60;
    config::SetForTest(cfg);
    ASSERT_TRUE(session::BuildIpPool(cfg));
    // Emptied before each test, so that the log entries counted by Closing come from this test
    // alone.
    DeleteAll(IpMapTableName);
    DeleteAll(ActiveLogTableName);
    DeleteAll(AccountTableName);
  }
  void TearDown() override {
    // The scheduler goes first, so that no new tick starts a job while the sessions are being
    // closed.
    scheduler_.reset();
    for (auto& s : made_) Await(session::CloseSess(s->Token, 0));
    // A job's store call may still be on a pool: its completion is posted to
    // io_, which goes with the fixture.
    tv::async::WaitAllIdle(30s);
  }
  std::shared_ptr<session::Session> Login(const std::string& account) {
    auto s = session::NewSession();
    s->AccountId = account;
    // An ObjectId has 24 hex characters, so this takes the last six. An account string shorter
    // than 18 would make substr throw.
    s->AccountName = "user-" + account.substr(18);
    made_.push_back(s);
    return s;
  }
  void Run(const Schedules& s) {
    auto started = StartJobs(io_.io().get_executor(), s);
    // A failed ASSERT leaves this helper but not the calling test; it does keep the dereference
    // below from running on an error.
    ASSERT_TRUE(started) << started.error();
    scheduler_ = std::move(*started);
  }
  std::vector<json> Closing(const std::string& account) {
    return Find(ActiveLogTableName, {{"accountId", account}, {"status", 3}});
  }

  // Members are destroyed in reverse order: io_ is declared first because the scheduler runs on
  // its executor and must go before it.
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::cron::Scheduler> scheduler_;
  std::vector<std::shared_ptr<session::Session>> made_;
};

TEST_F(CronTest, IdleSessionIsPurgedAndAFreshOneStays) {
  auto idle = Login(tv::record::ObjectId::Generate().Hex());
  auto fresh = Login(tv::record::ObjectId::Generate().Hex());
  {
    std::lock_guard l(idle->mux);
    // 120,000 ms back puts this session past the SessionTimeout of 60 set in SetUp; the fresh one
    // keeps its own time.
    idle->UpdateTime.ms -= 120'000;  // its last tunnel ended two minutes ago
  }
  Run(kFast);
  EXPECT_TRUE(Eventually([&] { return !session::Token2Sess(idle->Token); }));
  // Checked after the purge was seen, which shows that the job ran and passed this session over.
  EXPECT_EQ(session::Token2Sess(fresh->Token), fresh);
  EXPECT_TRUE(Closing(idle->AccountId).empty());  // it had no tunnel to close
}

TEST_F(CronTest, TunnelOfAFrozenAccountIsClosedWithCode5) {
  const auto frozen = tv::record::ObjectId::Generate().Hex();
  const auto active = tv::record::ObjectId::Generate().Hex();
  Insert(AccountTableName, {{"_id", {{"$oid", frozen}}}, {"name", "frozen"}, {"status", 1}});
  Insert(AccountTableName, {{"_id", {{"$oid", active}}}, {"name", "active"}, {"status", 1}});
  auto a = Login(frozen), b = Login(active);
  ASSERT_TRUE(Await(a->NewConn()));
  ASSERT_TRUE(Await(b->NewConn()));
  Run(kFast);
  // Longer than one tick, so the job has had a chance to see both accounts while they were active.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a->IsActive) << "closed while the account was still active";

  // The administrator freezes the account in the store.
  {
    mongo::Copy copy;
    ASSERT_TRUE(copy.ok());
    bson_t* f = FromJson({{"_id", {{"$oid", frozen}}}});
    bson_t* u = FromJson({{"$set", {{"status", 2}}}});
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_update_one(copy.Collection(AccountTableName), f, u, nullptr, nullptr, &err))
        << err.message;
    bson_destroy(f);
    bson_destroy(u);
  }
  // ASSERT rather than EXPECT, because the next check indexes the first entry.
  ASSERT_TRUE(Eventually([&] { return Closing(frozen).size() == 1; }));
  EXPECT_EQ(Closing(frozen)[0]["info"], "账号过期被踢下线");
  EXPECT_FALSE(session::Token2Sess(a->Token));
  EXPECT_TRUE(b->IsActive);
  EXPECT_TRUE(Closing(active).empty());
}

TEST_F(CronTest, RefusedScheduleIsReported) {
  // The first schedule is valid, so the refusal comes from the second registration and its text
  // must name that schedule.
  auto r = StartJobs(io_.io().get_executor(), {"@every 1m", "@every soon"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("soon"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tvpn::internal::cron
