#include "lib/async/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace tv::async
