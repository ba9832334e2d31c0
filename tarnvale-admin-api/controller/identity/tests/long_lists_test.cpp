// Whole account lists of thousands of rows, many at once: short requests
// (the status route, a signed-in one-row list) still answer at once, and the
// store work of lists whose clients have gone stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <bson/bson.h>
#include <fmt/format.h>

#include "lib/async/pools.h"
#include "lib/model/collections.h"
#include "lib/mongo/session.h"
#include "tarnvale-admin-api/config/config.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::identity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::console_env::ConsoleEnv;
namespace tm = tv::model;

constexpr int kAccounts = 4000;
// The sanitized build runs the store and the program several times slower:
// fewer lists at once there, and the times checked stretch.
#ifdef TV_SANITIZE
constexpr int kSlow = 4;
constexpr int kLists = 20;
#else
constexpr int kSlow = 1;
constexpr int kLists = 40;
#endif

class LongListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<tv::mongo::Doc> docs;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string name = fmt::format("acct{:04}", i);
      docs.emplace_back(BCON_NEW("name", BCON_UTF8(name.c_str()), "realName", BCON_UTF8("A Person"), "email",
                                 BCON_UTF8(""), "phone", BCON_UTF8(""), "source", BCON_UTF8("local"), "status",
                                 BCON_INT32(1)));
    }
    auto r = tv::mongo::InsertMany(tm::AccountTableName, docs);
    ASSERT_TRUE(r) << r.error().text;
  }
  void TearDown() override { tv::async::WaitAllIdle(60s); }

  // The account list, within `max_time` seconds, and how long it took.
  std::pair<tests::console_env::Envelope, Clock::duration> List(const std::string& query,
                                                     const std::string& max_time = std::to_string(30 * kSlow)) {
    const auto start = Clock::now();
    auto r = env.Curl("GET", "/api/v1/identity/account" + (query.empty() ? "" : "?" + query),
                      {"--max-time", max_time, "-H", std::string("X-Access-Token: ") + config::ProjName + " " + token});
    return {r, Clock::now() - start};
  }
  static void Together(int n, const std::function<void(int)>& one) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { one(i); });
    for (auto& t : threads) t.join();
  }

  // The store pool's long slots, each held by a job that waits for Release().
  class LongSlotsHeld {
   public:
    explicit LongSlotsHeld(int slots) {
      for (int i = 0; i < slots; ++i) boost::asio::co_spawn(io_, Hold(), boost::asio::detached);
      thread_ = std::thread([this] { io_.run(); });
      for (auto until = Clock::now() + 10s * kSlow; holding_ < slots && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    }
    ~LongSlotsHeld() { Release(); }
    int holding() const { return holding_; }
    void Release() {
      if (!thread_.joinable()) return;
      release_.set_value();
      thread_.join();
    }

   private:
    boost::asio::awaitable<void> Hold() {
      auto job = [this, released = released_] {
        ++holding_;
        released.wait();
      };
      (void)co_await tv::async::StorePool().Run(job, tv::async::Turn{.long_job = true});
    }
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<int> holding_{0};
    boost::asio::io_context io_;
    std::thread thread_;
  };

  ConsoleEnv env;
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

// The store pool runs at most 16 long jobs at once. With those 16 held for
// as long as the test likes, whole lists asked for meanwhile wait their turn,
// while short requests (the status route, a signed-in one-row list) still
// answer: held behind the lists they would wait as long as the hold, which
// no loaded machine confuses with a slow answer.
TEST_F(LongListsTest, ShortRequestsPassWholeLists) {
  constexpr int kLongSlots = 16;
  auto [whole, alone] = List("");
  ASSERT_EQ(whole.code(), 200) << whole.raw.substr(0, 300);
  ASSERT_EQ(whole.result().size(), static_cast<size_t>(kAccounts));

  LongSlotsHeld held(kLongSlots);
  if (held.holding() != kLongSlots) {
    held.Release();
    FAIL() << held.holding() << " of " << kLongSlots << " long jobs started";
  }

  std::atomic<int> answered{0};
  std::thread lists([&] {
    Together(kLists, [&](int) {
      auto [r, t] = List("", std::to_string(120 * kSlow));
      if (r.code() == 200 && r.result().size() == static_cast<size_t>(kAccounts)) ++answered;
    });
  });
  std::this_thread::sleep_for(500ms);
  for (int probe = 0; probe < 5; ++probe) {
    auto status = env.Curl("GET", "/api/v1/status", {"--max-time", std::to_string(20 * kSlow)});
    EXPECT_EQ(status.status, 200) << "the status route waited behind the whole lists";
    auto [row, took] = List("pageNo=1&pageSize=1", std::to_string(20 * kSlow));
    (void)took;
    EXPECT_EQ(row.code(), 200) << "a one-row list waited behind the whole lists";
    EXPECT_EQ(row.result().size(), 1u);
  }
  EXPECT_EQ(answered.load(), 0) << "whole lists ran past the bound on long jobs";

  held.Release();
  lists.join();
  EXPECT_EQ(answered.load(), kLists);
}

// 100 whole lists whose clients give up while the store pool's long slots
// are held, so that none of them can have started: once the slots are let
// go, their work never runs. Told by the store's processor time, which a
// loaded machine does not change: going on with them costs a hundred lists'
// worth, stopping them next to nothing.
TEST_F(LongListsTest, WorkOfClientsGoneStops) {
  constexpr int kLongSlots = 16, kGone = 100, kAlone = 5;
  const auto cpu0 = ConsoleEnv::StoreProcessorTime();
  for (int i = 0; i < kAlone; ++i) {
    auto [whole, took] = List("");
    (void)took;
    ASSERT_EQ(whole.code(), 200);
    ASSERT_EQ(whole.result().size(), static_cast<size_t>(kAccounts));
  }
  const auto one_list = (ConsoleEnv::StoreProcessorTime() - cpu0) / kAlone;

  LongSlotsHeld held(kLongSlots);
  Together(kGone, [&](int) { (void)List("", "0.5"); });
  // The server notices the closed connections and stops the waiting jobs.
  std::this_thread::sleep_for(2s * kSlow);
  const auto cpu1 = ConsoleEnv::StoreProcessorTime();
  held.Release();
  ASSERT_EQ(held.holding(), kLongSlots);
  ASSERT_TRUE(tv::async::WaitAllIdle(120s * kSlow));
  const auto gone = ConsoleEnv::StoreProcessorTime() - cpu1;

  auto [after, took] = List("");
  (void)took;
  EXPECT_EQ(after.code(), 200);
  std::printf("store processor time: one whole list %lld ms, the %d gone ones %lld ms\n",
              static_cast<long long>(one_list.count()), kGone, static_cast<long long>(gone.count()));
  // Ten lists' worth leaves room for a few clients the server noticed late.
  EXPECT_LT(gone.count(), (one_list * 10 + 100ms).count()) << "one list costs the store " << one_list.count() << " ms; the "
                                          << kGone << " gone ones " << gone.count() << " ms after the release";
}

}  // namespace
}  // namespace tadmin::controller::identity
