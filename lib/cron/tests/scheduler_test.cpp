#include "lib/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

namespace tv::cron {
namespace {

using namespace std::chrono;

// Runs the context until pred holds or `limit` passes.
template <typename Pred>
bool RunUntil(boost::asio::io_context& io, milliseconds limit, Pred pred) {
  const auto end = steady_clock::now() + limit;
  while (!pred() && steady_clock::now() < end) {
    io.run_for(20ms);
    io.restart();
  }
  return pred();
}

Scheduler::Job Count(std::atomic<int>& n) {
  return [&n]() -> boost::asio::awaitable<void> {
    ++n;
    co_return;
  };
}

// The admin program replaces a schedule by stopping the old scheduler and
// starting a new one: the old one must fire no more.
TEST(CronScheduler, EveryJobFiresAndAStoppedSchedulerFiresNoMore) {
  boost::asio::io_context io;
  std::atomic<int> old_runs{0}, new_runs{0};

  auto old_sched = std::make_unique<Scheduler>(io.get_executor());
  ASSERT_TRUE(old_sched->Add("@every 1s", Count(old_runs)));
  old_sched->Start();
  ASSERT_TRUE(RunUntil(io, 3000ms, [&] { return old_runs >= 1; }));

  old_sched->Stop();
  const int at_stop = old_runs;
  auto refused = old_sched->Add("@every 1s", Count(old_runs));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the scheduler is stopped");

  Scheduler replacement(io.get_executor());
  ASSERT_TRUE(replacement.Add("@every 1s", Count(new_runs)));
  replacement.Start();
  ASSERT_TRUE(RunUntil(io, 3000ms, [&] { return new_runs >= 1; }));
  EXPECT_EQ(old_runs, at_stop);
}

// A five-field job through the injected clock: a clock half a second
// before a full minute must fire at that minute, and only once.
TEST(CronScheduler, MinuteJobFiresOnTheInjectedClock) {
  boost::asio::io_context io;
  const auto real0 = system_clock::now();
  const auto fake0 = sys_days(2026y / 12 / 15) + 10h + 59min + 59s + 500ms;
  SchedulerOptions opts;
  opts.zone = Zone::Utc;
  opts.clock = [=] { return fake0 + (system_clock::now() - real0); };

  std::atomic<int> runs{0};
  Scheduler sched(io.get_executor(), opts);
  ASSERT_TRUE(sched.Add("* * * * *", Count(runs)));
  auto bad = sched.Add("* * * *", Count(runs));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("expected 5 fields"), std::string::npos);
  sched.Start();
  ASSERT_TRUE(RunUntil(io, 3000ms, [&] { return runs >= 1; }));
  RunUntil(io, 700ms, [] { return false; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tv::cron
