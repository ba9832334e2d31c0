#include "lib/async/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tv::async {
namespace {

namespace asio = boost::asio;

TEST(WorkerPool, ResultsExceptionsAndBound) {
  asio::io_context io;
  WorkerPool pool(2, 1);
  std::atomic<int> running{0}, peak{0};
  int done = 0;
  std::thread::id io_thread;
  bool resumed_on_io = true;
  auto job = [&](int i) -> asio::awaitable<void> {
    auto work = [&, i] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      return i * 2;
    };
    int v = co_await pool.RunBlocking(work);
    resumed_on_io = resumed_on_io && std::this_thread::get_id() == io_thread;
    EXPECT_EQ(v, i * 2);
    ++done;
  };
  // More callers than threads plus queue: the extra ones wait, none is lost.
  for (int i = 0; i < 8; ++i) asio::co_spawn(io, job(i), asio::detached);
  bool threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto fail = []() -> int { throw std::runtime_error("boom"); };
          co_await pool.RunBlocking(fail);
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == "boom";
        }
      },
      asio::detached);
  io_thread = std::this_thread::get_id();
  io.run();
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(resumed_on_io);
  EXPECT_LE(peak.load(), 2);
}

// Jobs that own strings, capturing locals and coroutine parameters by value.
TEST(WorkerPool, JobsOwningValues) {
  asio::io_context io;
  WorkerPool pool(2, 4);
  std::vector<std::string> got;
  auto run = [&](std::string param) -> asio::awaitable<void> {
    std::string local(100, 'x');
    auto both = [param, local] { return param + ":" + std::to_string(local.size()); };
    got.push_back(co_await pool.RunBlocking(both));
    auto moved = [p = std::move(param)] { return p + "!"; };
    got.push_back(co_await pool.RunBlocking(moved));
    auto none = [local] { (void)local.size(); };
    co_await pool.RunBlocking(none);
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, run(std::string(40, char('a' + i))), asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 6u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], std::string(40, 'a') + "!");
  EXPECT_EQ(got[1], std::string(40, 'a') + ":100");
}

TEST(WorkerPool, TrySubmitRefusesWhenFull) {
  WorkerPool pool(1, 1);
  std::promise<void> started, gate;
  auto gate_f = gate.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TrySubmit([&, gate_f] { started.set_value(); gate_f.wait(); ++ran; }));
  started.get_future().wait();  // the only worker is busy
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));   // takes the one queue slot
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));  // refused, not queued
  gate.set_value();
  while (ran.load() < 2) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 2);
}

// A gate the blocking jobs wait on; opened at the end of each test so the
// pool can wind down.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
};

// A caller with a deadline resumes when it passes, whether its job is still
// queued or still running; a job that had not started by then never runs.
TEST(WorkerPool, DeadlineEndsTheWait) {
  asio::io_context io;
  WorkerPool pool(1, 4);
  Gate gate;
  std::atomic<bool> queued_ran{false};
  std::optional<Unfinished> running_outcome, queued_outcome;
  Clock::duration running_waited{}, queued_waited{};
  auto wait = [&](bool hang, std::optional<Unfinished>* outcome, Clock::duration* waited) -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto f = gate.f;
    auto job = [hang, f, &queued_ran] {
      if (hang) f.wait();
      else queued_ran = true;
      return 1;
    };
    Turn turn{.deadline = start + std::chrono::milliseconds(150)};
    auto r = co_await pool.Run(job, std::move(turn));
    *waited = Clock::now() - start;
    if (!r) *outcome = r.error();
  };
  asio::co_spawn(io, wait(true, &running_outcome, &running_waited), asio::detached);
  asio::co_spawn(io, wait(false, &queued_outcome, &queued_waited), asio::detached);
  io.run();
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(running_outcome, Unfinished::kTimedOut);
  EXPECT_EQ(queued_outcome, Unfinished::kTimedOut);
  EXPECT_LT(running_waited, std::chrono::seconds(1));
  EXPECT_LT(queued_waited, std::chrono::seconds(1));
  EXPECT_FALSE(queued_ran.load()) << "a job past its deadline started";
}

// Long jobs take at most long_limit threads; short work, shares of one key
// and stopped jobs each get their own answer while those are held.
TEST(WorkerPool, LongJobsSharesAndStops) {
  asio::io_context io;
  WorkerPool pool(PoolOptions{.threads = 4, .queue_limit = 64, .long_limit = 2, .shares = {{.running = 1, .waiting = 2}}});
  Gate gate;
  std::atomic<int> long_running{0}, long_peak{0}, key_running{0}, key_peak{0};
  int short_done = 0, other_key_done = 0, busy = 0, stopped = 0, key_done = 0;
  std::atomic<bool> stopped_ran{false};
  auto hold = [](std::atomic<int>& running, std::atomic<int>& peak, std::shared_future<void> f) {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
    f.wait();
    --running;
  };
  auto long_job = [&]() -> asio::awaitable<void> {
    auto job = [&, f = gate.f] { hold(long_running, long_peak, f); };
    Turn turn{.long_job = true};
    co_await pool.Run(job, std::move(turn));
  };
  auto key_job = [&]() -> asio::awaitable<void> {
    auto job = [&, f = gate.f] { hold(key_running, key_peak, f); };
    Turn turn;
    turn.shares.push_back(Share{0, "alice"});
    auto r = co_await pool.Run(job, std::move(turn));
    if (r) ++key_done;
    else if (r.error() == Unfinished::kBusy) ++busy;
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, long_job(), asio::detached);
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, key_job(), asio::detached);
  std::stop_source gone;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [&] { stopped_ran = true; };
        gone.request_stop();
        Turn turn{.stop = gone.get_token()};
        auto r = co_await pool.Run(job, std::move(turn));
        if (!r && r.error() == Unfinished::kStopped) ++stopped;
      },
      asio::detached);
  // Two long jobs and one of alice's hold three threads: the fourth takes
  // short work and the other key, while alice's others wait or are refused.
  const auto t0 = Clock::now();
  auto quick = [&](std::vector<Share> shares, int* done) -> asio::awaitable<void> {
    auto job = [] { return 7; };
    Turn turn;
    turn.shares = std::move(shares);
    auto r = co_await pool.Run(job, std::move(turn));
    if (r && *r == 7 && Clock::now() - t0 < std::chrono::milliseconds(250)) ++*done;
  };
  asio::co_spawn(io, quick({}, &short_done), asio::detached);
  asio::co_spawn(io, quick({{0, "bob"}}, &other_key_done), asio::detached);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.Open();
  });
  io.run();
  opener.join();
  EXPECT_EQ(short_done, 1);
  EXPECT_EQ(other_key_done, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(stopped_ran.load());
  EXPECT_EQ(long_peak.load(), 2);
  EXPECT_EQ(key_peak.load(), 1);
  EXPECT_EQ(busy, 2) << "one of alice's runs, two wait, the rest are refused";
  EXPECT_EQ(key_done, 3);
}

}  // namespace
}  // namespace tv::async

namespace tv::async {
namespace {

// A start-by time bounds only the wait for a turn: a job that started in
// time is waited for to its end, one still queued when it passes never runs.
TEST(WorkerPool, StartByWaitsForAStartedJob) {
  asio::io_context io;
  WorkerPool pool(1, 4);
  std::atomic<bool> queued_ran{false};
  std::optional<int> running_result;
  std::optional<Unfinished> queued_outcome;
  Clock::duration running_waited{}, queued_waited{};
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          return 1;
        };
        auto r = co_await pool.Run(job, Turn{.start_by = start + std::chrono::milliseconds(100)});
        running_waited = Clock::now() - start;
        if (r) running_result = *r;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [&queued_ran] { queued_ran = true; };
        auto r = co_await pool.Run(job, Turn{.start_by = start + std::chrono::milliseconds(100)});
        queued_waited = Clock::now() - start;
        if (!r) queued_outcome = r.error();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(running_result, 1) << "a started job's caller gave up";
  EXPECT_GE(running_waited, std::chrono::milliseconds(400));
  EXPECT_EQ(queued_outcome, Unfinished::kTimedOut);
  EXPECT_LT(queued_waited, std::chrono::milliseconds(400)) << "the queued caller waited for the running job";
  EXPECT_FALSE(queued_ran.load());
}

// Shares of an account by source: while the account's one running slot is
// held, each source keeps one check waiting beside the one that would run
// next, and a source never seen before always gets a place.
TEST(WorkerPool, AccountSharedBySource) {
  asio::io_context io;
  WorkerPool pool(PoolOptions{.threads = 2,
                              .queue_limit = 64,
                              .shares = {{.running = 1, .waiting = kNoWaitingLimit}, {.running = 1, .waiting = 1}}});
  Gate gate;
  std::map<std::string, int> done, busy;
  auto check = [&](std::string source) -> asio::awaitable<void> {
    auto job = [f = gate.f] { f.wait(); };
    Turn turn;
    turn.shares = {Share{0, "alice"}, Share{1, std::string("alice") + '\0' + source}};
    auto r = co_await pool.Run(job, std::move(turn));
    ++(r ? done : busy)[source];
  };
  asio::co_spawn(io, check("holder"), asio::detached);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, check("guesser"), asio::detached);
  for (int i = 0; i < 40; ++i) asio::co_spawn(io, check("s" + std::to_string(i)), asio::detached);
  asio::co_spawn(io, check("fresh"), asio::detached);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Open();
  });
  io.run();
  opener.join();
  EXPECT_EQ(done["guesser"], 2);
  EXPECT_EQ(busy["guesser"], 1) << "a source past its place for the account is refused";
  EXPECT_EQ(done["fresh"], 1) << "a fresh source was refused for sources busy with the account";
  int others = 0;
  for (int i = 0; i < 40; ++i) others += done["s" + std::to_string(i)];
  EXPECT_EQ(others, 40);
}

// A key may borrow a thread beyond its share only while no other job wants
// it, and never the last idle one: a flood of one key runs two at once on
// four threads, another key's job still starts at once beside it, and a
// third key's job finds the idle thread the flood left.
TEST(WorkerPool, BorrowingLeavesAThreadIdle) {
  asio::io_context io;
  WorkerPool pool(PoolOptions{
      .threads = 4, .queue_limit = 64, .shares = {{.running = 1, .waiting = kNoWaitingLimit, .borrow = 1}}});
  Gate gate;
  std::atomic<bool> open{false};
  std::map<std::string, std::atomic<int>> running, peak;
  for (const char* k : {"alice", "bob"}) running[k], peak[k];
  std::atomic<int> held{0}, held_peak{0};
  std::map<std::string, int> done, before_open;
  auto raise = [](std::atomic<int>& now, std::atomic<int>& top) {
    int n = ++now;
    for (int p = top; n > p && !top.compare_exchange_weak(p, n);) {}
  };
  auto check = [&](std::string key, bool hold) -> asio::awaitable<void> {
    auto job = [&, key, hold, f = gate.f] {
      // Once the gate opens, threads are free to borrow.
      if (!hold || open) return;
      raise(running[key], peak[key]);
      raise(held, held_peak);
      f.wait();
      --held;
      --running[key];
    };
    Turn turn;
    turn.shares = {Share{0, key}};
    auto r = co_await pool.Run(job, std::move(turn));
    if (!r) co_return;
    ++done[key];
    if (!open) ++before_open[key];
  };
  for (int i = 0; i < 6; ++i) asio::co_spawn(io, check("alice", true), asio::detached);
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, check("bob", true), asio::detached);
  asio::co_spawn(io, check("carol", false), asio::detached);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    open = true;
    gate.Open();
  });
  io.run();
  opener.join();
  EXPECT_EQ(peak["alice"].load(), 2) << "a flooded key runs one job and borrows one idle thread";
  EXPECT_EQ(peak["bob"].load(), 1) << "borrowed the last idle thread";
  EXPECT_EQ(held_peak.load(), 3);
  EXPECT_EQ(before_open["carol"], 1) << "another key's job waited for the flood";
  EXPECT_EQ(done["alice"], 6);
  EXPECT_EQ(done["bob"], 2);
}

// Of the jobs that may start, lower ranks go first, in the order they came
// within a rank.
TEST(WorkerPool, LowerRanksStartFirst) {
  asio::io_context io;
  WorkerPool pool(1, 16);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  auto job_of = [&](std::string name, unsigned rank, bool hold) -> asio::awaitable<void> {
    auto job = [&, name, hold, f = gate.f] {
      if (hold) f.wait();
      std::lock_guard lock(mu);
      order.push_back(name);
    };
    co_await pool.Run(job, Turn{.rank = rank});
  };
  asio::co_spawn(io, job_of("holder", 0, true), asio::detached);
  const std::pair<const char*, unsigned> queued[] = {{"b1", 1}, {"c2", 2}, {"a0", 0}, {"d1", 1}, {"e0", 0}};
  for (const auto& [name, rank] : queued) asio::co_spawn(io, job_of(name, rank, false), asio::detached);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Open();
  });
  io.run();
  opener.join();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "a0", "e0", "b1", "d1", "c2"}));
}

}  // namespace
}  // namespace tv::async
