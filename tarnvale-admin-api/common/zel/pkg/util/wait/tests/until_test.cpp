#include "tarnvale-admin-api/common/zel/pkg/util/wait/until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace w = tadmin::common::zel::pkg::util::wait;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using w::Duration;

namespace {

template <typename T>
T RunCoro(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// What the loop did, in order: "f" for a pass, "sleep <ms>" for a wait.
struct Trace {
  std::vector<std::string> events;
  w::SleepFunc sleeper(w::StopSignal* closeAfter = nullptr, int closeAtSleep = -1) {
    return [this, closeAfter, closeAtSleep](Duration d, w::StopSignal& stop) -> asio::awaitable<bool> {
      events.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      if (closeAfter && ++sleeps == closeAtSleep) closeAfter->Close();
      co_return !stop.IsClosed();
    };
  }
  int sleeps = 0;
};

// Each call gives the previous wait + 1s after a good pass, 100ms after a
// failure, so the trace shows which outcome the manager saw.
w::BackoffFunc Recording() {
  return w::BackoffFunc([](Duration prev, bool failed) -> Duration {
    return failed ? 100ms : prev + 1s;
  });
}

}  // namespace

TEST(BackoffUntil, PassesWaitsAndEndings) {
  struct Case {
    const char* name;
    bool sliding;
    std::vector<w::PassResult> passes;  // script of f; the loop must end by it
    std::vector<std::string> want;
  } cases[] = {
      {"done on the first pass: nothing is waited", true, {{.done = true}}, {"f"}},
      {"sliding: the wait follows the pass just run", true,
       {{}, {.failed = true}, {}, {.done = true}},
       {"f", "sleep 2000", "f", "sleep 100", "f", "sleep 1100", "f"}},
      {"not sliding: the wait is chosen before the pass, from the last outcome", false,
       {{}, {.failed = true}, {}, {.done = true}},
       // first value 1s, then asked before each pass
       {"f", "sleep 2000", "f", "sleep 3000", "f", "sleep 100", "f"}},
  };
  for (const auto& c : cases) {
    Trace trace;
    w::StopSignal stop;
    auto backoff = Recording();
    size_t i = 0;
    RunCoro(w::BackoffUntil(
        [&]() -> asio::awaitable<w::PassResult> {
          trace.events.push_back("f");
          co_return c.passes.at(i++);
        },
        backoff, c.sliding, stop, trace.sleeper()));
    EXPECT_EQ(trace.events, c.want) << c.name;
  }
}

TEST(BackoffUntil, StopEndsTheLoop) {
  {  // closed before start: f never runs
    Trace trace;
    w::StopSignal stop;
    stop.Close();
    auto backoff = Recording();
    RunCoro(w::BackoffUntil([&]() -> asio::awaitable<w::PassResult> {
          trace.events.push_back("f");
          co_return w::PassResult{};
        }, backoff, true, stop, trace.sleeper()));
    EXPECT_TRUE(trace.events.empty());
  }
  {  // closed while f runs: f finishes, no further pass
    Trace trace;
    w::StopSignal stop;
    auto backoff = Recording();
    int passes = 0;
    RunCoro(w::BackoffUntil([&]() -> asio::awaitable<w::PassResult> {
          trace.events.push_back("f");
          if (++passes == 2) stop.Close();
          co_return w::PassResult{};
        }, backoff, true, stop, trace.sleeper()));
    EXPECT_EQ(trace.events, (std::vector<std::string>{"f", "sleep 2000", "f", "sleep 3000"}));
  }
  {  // closed during a wait
    Trace trace;
    w::StopSignal stop;
    auto backoff = Recording();
    RunCoro(w::BackoffUntil([&]() -> asio::awaitable<w::PassResult> {
          trace.events.push_back("f");
          co_return w::PassResult{};
        }, backoff, true, stop, trace.sleeper(&stop, 3)));
    EXPECT_EQ(trace.events, (std::vector<std::string>{"f", "sleep 2000", "f", "sleep 3000", "f",
                                                      "sleep 4000"}));
  }
}

TEST(Until, RunsAtOnceThenEveryPeriod) {
  Trace trace;
  w::StopSignal stop;
  RunCoro(w::Until([&]() -> asio::awaitable<void> {
        trace.events.push_back("f");
        co_return;
      }, 1s, stop, trace.sleeper(&stop, 3)));
  EXPECT_EQ(trace.events, (std::vector<std::string>{"f", "sleep 1000", "f", "sleep 1000", "f",
                                                    "sleep 1000"}));
}

TEST(SleepOrStop, CloseFromAnotherThreadCutsTheWaitShort) {
  w::StopSignal stop;
  asio::io_context io;
  auto result = asio::co_spawn(io, w::SleepOrStop(std::chrono::hours(1), stop), asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(20ms);  // let the wait begin (not needed for correctness)
  stop.Close();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the close did not wake the wait";
  EXPECT_FALSE(result.get());
  runner.join();

  // a short wait that passes in full reports true; a closed signal returns at once
  w::StopSignal open;
  EXPECT_TRUE(RunCoro(w::SleepOrStop(1ms, open)));
  EXPECT_FALSE(RunCoro(w::SleepOrStop(std::chrono::hours(1), stop)));
}

TEST(StopSignal, SubscriptionsRunOnceAndEndWithTheirOwner) {
  w::StopSignal stop;
  int a = 0, b = 0, late = 0;
  auto sa = stop.Subscribe([&] { ++a; });
  {
    auto sb = stop.Subscribe([&] { ++b; });
  }  // ended before the close
  stop.Close();
  stop.Close();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  auto sl = stop.Subscribe([&] { ++late; });
  EXPECT_EQ(late, 1) << "subscribing to a closed signal runs at once";
  EXPECT_TRUE(stop.IsClosed());
}
