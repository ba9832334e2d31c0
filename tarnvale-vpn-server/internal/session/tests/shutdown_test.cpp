// The orderly stop: live tunnels closed with their records, then exit 0.
#include "tarnvale-vpn-server/internal/session/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/admission.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::session {
namespace {
using namespace test_env;
using namespace tv::model::collections;

// An object id in hex has 24 digits, so substr(18) puts the last six in the name. A fresh id for
// each session lets the queries below pick out one session's records by accountId.
std::shared_ptr<Session> Login() {
  auto s = NewSession();
  s->AccountId = tv::record::ObjectId::Generate().Hex();
  s->AccountName = "stop-" + s->AccountId.substr(18);
  return s;
}

// Sessions a and b open tunnels while idle only logs in, so the close must count two and write no
// record for idle.
TEST(Shutdown, EveryLiveTunnelGetsItsClosingRecord) {
  TVPN_REQUIRE_STORE();
  auto cfg = BaseSettings();
  config::SetForTest(cfg);
  ASSERT_TRUE(BuildIpPool(cfg));
  DeleteAll(ActiveLogTableName);
  DeleteAll(IpMapTableName);
  auto a = Login(), b = Login(), idle = Login();
  ASSERT_TRUE(Await(a->NewConn()));
  ASSERT_TRUE(Await(b->NewConn()));

  EXPECT_EQ(Await(CloseAllTunnels()), 2u);
  for (const auto& s : {a, b}) {
    auto recs = Find(ActiveLogTableName, {{"accountId", s->AccountId}, {"status", 3}});
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["info"], "用户掉线");
    EXPECT_FALSE(Token2Sess(s->Token)) << "its cookie could open a new tunnel";
  }
  // The online list, the address pool and the total client limit must all give back what the two
  // tunnels took.
  EXPECT_TRUE(GetOnlineSession().empty());
  EXPECT_EQ(IpActiveCount(), 0u);
  EXPECT_EQ(LimitCount(LimitAllKey), 0);
  EXPECT_TRUE(Find(ActiveLogTableName, {{"accountId", idle->AccountId}}).empty());
  EXPECT_EQ(Await(CloseAllTunnels()), 0u);
  Await(CloseSess(idle->Token, 0));
}

// The threadsafe style starts the child afresh, because a plain fork would copy only the calling
// thread. The signal is raised before the loop runs, so StopOnSignals must already have registered
// for it. In a normal build the process must exit from inside io.run(): reaching the line after it
// gives status 3 and fails the test.
TEST(ShutdownDeathTest, TermSignalEndsTheProcessWithStatus0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          boost::asio::io_context io;
          StopOnSignals(io);
          std::raise(sig);
          io.run();
#ifdef TV_SANITIZE
          std::_Exit(0);  // the loop stops, and main would return
#else
          std::_Exit(3);
#endif
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tvpn::internal::session
