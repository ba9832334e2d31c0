// Many tasks open, close, end and purge the tunnels of a few sessions at
// once. Afterwards every address and admission slot must be free again, no
// address may ever have served two live tunnels, and no live tunnel may
// belong to a session that is no longer registered.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/admission.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::session {
namespace {
using namespace test_env;
namespace asio = boost::asio;
using namespace tv::model::collections;

constexpr int kSlots = 4;        // sessions alive at any time
constexpr int kWorkers = 8;      // concurrent tasks
constexpr int kStepsPerWorker = 60;

class Stress {
 public:
  explicit Stress(std::vector<std::string> accounts) : accounts_(std::move(accounts)) {
    for (int i = 0; i < kSlots; ++i) slots_.push_back(Login(i));
  }

  asio::awaitable<void> Worker(unsigned seed) {
    std::mt19937 rng(seed);
    for (int step = 0; step < kStepsPerWorker; ++step) {
      const int slot = static_cast<int>(rng() % kSlots);
      auto s = Slot(slot);
      switch (rng() % 6) {
        case 0:
        case 1:
          if (auto c = co_await s->NewConn()) Opened(c);
          break;
        case 2:
          if (auto c = Live(*s)) co_await c->Close();
          break;
        case 3:
          co_await CloseSess(s->Token, 4);
          Replace(slot, s);
          break;
        case 4:
          co_await ClearUnActiveSession();
          if (!Token2Sess(s->Token)) Replace(slot, s);
          break;
        case 5:
          co_await CloseCSess(s->Token);
          break;
      }
    }
  }

  asio::awaitable<void> EndAll() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard l(mu_);
      all = slots_;
    }
    for (auto& s : all) co_await CloseSess(s->Token, 0);
  }

  // Live tunnels whose session is gone: the orphans two racing CONNECTs or
  // a purge against a reconnect would leave.
  int Orphans() {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& c : opened_)
      if (!c->IsClosed() && Token2Sess(c->Sess->Token) != c->Sess) ++n;
    return n;
  }
  int SharedAddresses() const { return shared_.load(); }
  int RunningTasks() const { return tasks_.load(); }
  size_t Opened() const {
    std::lock_guard l(mu_);
    return opened_.size();
  }
  int StillOpen() {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& c : opened_) n += !c->IsClosed();
    return n;
  }

 private:
  std::shared_ptr<Session> Login(int slot) {
    auto s = NewSession();
    s->AccountId = accounts_[slot % accounts_.size()];
    s->AccountName = "stress";
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:55:00:00:%02x:%02x", slot, static_cast<int>(++logins_ % 200));
    s->MacAddr = mac;
    s->UniqueMac = slot % 2 == 0;
    return s;
  }
  std::shared_ptr<Session> Slot(int i) {
    std::lock_guard l(mu_);
    return slots_[i];
  }
  void Replace(int i, const std::shared_ptr<Session>& old) {
    std::lock_guard l(mu_);
    if (slots_[i] == old) slots_[i] = Login(i);
  }
  static std::shared_ptr<ConnSession> Live(Session& s) {
    std::lock_guard l(s.mux);
    return s.CSess;
  }
  // Stand-ins for the tunnel's tasks: one waits for the close signal, the
  // other counts traffic and may end the tunnel itself.
  asio::awaitable<void> Watch(std::shared_ptr<ConnSession> c) {
    co_await c->CloseChan.Wait();
    --tasks_;
  }
  asio::awaitable<void> Traffic(std::shared_ptr<ConnSession> c, unsigned seed) {
    std::mt19937 rng(seed);
    auto ex = co_await asio::this_coro::executor;
    while (!c->IsClosed()) {
      (void)co_await c->RateLimit(100, true);
      if (rng() % 500 == 0) co_await c->Close();
      co_await asio::post(ex, asio::use_awaitable);
    }
    --tasks_;
  }

  void Opened(const std::shared_ptr<ConnSession>& c) {
    tasks_ += 2;
    asio::co_spawn(Io(), Watch(c), asio::detached);
    asio::co_spawn(Io(), Traffic(c, static_cast<unsigned>(c->IpAddr)), asio::detached);
    std::lock_guard l(mu_);
    for (auto& o : opened_)
      if (o != c && o->IpAddr == c->IpAddr && !o->IsClosed()) ++shared_;
    opened_.push_back(c);
  }

  mutable std::mutex mu_;
  std::vector<std::string> accounts_;
  std::vector<std::shared_ptr<Session>> slots_;
  std::vector<std::shared_ptr<ConnSession>> opened_;
  std::atomic<int> shared_{0};
  std::atomic<int> tasks_{0};
  int logins_ = 0;
};

TEST(SessionStress, ConcurrentTunnelChangesReleaseEverything) {
  TVPN_REQUIRE_STORE();
  auto cfg = BaseSettings();
  cfg.Ipv4End = "10.100.0.7";  // 6 addresses for 4 sessions and their records
  cfg.MaxClient = 3;           // admission refusals happen too
  cfg.MaxAccountClient = 2;
  cfg.SessionTimeout = -1;     // every purge run removes every idle session
  config::SetForTest(cfg);
  ASSERT_TRUE(BuildIpPool(cfg));
  DeleteAll(IpMapTableName);
  DeleteAll(ActiveLogTableName);

  const std::vector<std::string> accounts = {tv::record::ObjectId::Generate().Hex(),
                                             tv::record::ObjectId::Generate().Hex()};
  const size_t sessions_before = SessionCount();
  Stress stress(accounts);
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.push_back(asio::co_spawn(Io(), stress.Worker(1234u + i), asio::use_future));
  for (auto& w : workers) w.get();

  EXPECT_EQ(stress.Orphans(), 0);
  EXPECT_EQ(stress.SharedAddresses(), 0);
  EXPECT_GT(stress.Opened(), 0u);
  Await(stress.EndAll());

  EXPECT_EQ(stress.StillOpen(), 0);
  for (int i = 0; i < 500 && stress.RunningTasks() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stress.RunningTasks(), 0) << "packet tasks still running after every tunnel closed";
  EXPECT_EQ(IpActiveCount(), 0u);
  EXPECT_EQ(LimitCount(LimitAllKey), 0);
  for (const auto& a : accounts) EXPECT_EQ(LimitCount(a), 0);
  EXPECT_EQ(SessionCount(), sessions_before);
  // Every tunnel that opened wrote exactly one closing record.
  EXPECT_EQ(Find(ActiveLogTableName, {{"status", 3}}).size(), stress.Opened());
}

}  // namespace
}  // namespace tvpn::internal::session
