/*
 * Drives the fast backoff manager with a hand-moved clock and a fixed random value, so that waits
 * can be stated exactly. Scripted sequences pass each returned wait back in as the next base,
 * which lets one table cover growth, cap, quick retries and recovery together. The stretch
 * function is checked apart, first with given random values and then by range with the real
 * source.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/wait/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/wait/jitter.h"

namespace w = tadmin::common::zel::pkg::util::wait;
using namespace std::chrono_literals;
using w::Duration;

namespace {

// Time moves only when a test adds to now. The function from clock() captures this object's
// address, so the object must outlive the manager that uses it.
struct FakeClock {
  w::TimePoint now = w::TimePoint{} + 1000h;
  w::Clock clock() {
    return [this] { return now; };
  }
};

struct Call {
  Duration advance;  // clock moves before the call
  bool failed;       // outcome of the pass that just ran
  Duration want;
};

// Feeds each call the wait given by the previous one, as a loop does.
void RunSequence(const char* name, w::FastBackoffOptions options, double r,
                 const std::vector<Call>& calls) {
  FakeClock clock;
  auto m = w::NewFastBackoffManager(options, clock.clock(), [r] { return r; });
  Duration previous = m->Backoff(0ns, false);
  EXPECT_EQ(previous, options.Duration) << name << ": the first call gives Duration";
  for (size_t i = 0; i < calls.size(); ++i) {
    clock.now += calls[i].advance;
    // The actual result, not the wanted one, becomes the next base, so one wrong wait can make
    // later rows fail too.
    previous = m->Backoff(previous, calls[i].failed);
    EXPECT_EQ(previous, calls[i].want) << name << ", call " << i + 1;
  }
}

// The loop settings the tunnel client uses.
w::FastBackoffOptions Login(Duration max) {
  return {.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = max};
}
w::FastBackoffOptions KeepWorking() {
  return {.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 20s,
          .FastRetryCount = 3, .FastRetryDelay = 200ms, .FastRetryJitter = 0.5,
          .FastRetryWindow = 1min};
}
// The interval is both the normal wait and the cap. InitDurationIfFail is the base for the first
// failure after a good pass, so that wait is 1s * 2 = 2s instead of growing from 30s.
w::FastBackoffOptions Heartbeat(Duration interval) {
  return {.Duration = interval, .Factor = 2, .Jitter = 0.1, .MaxDuration = interval,
          .InitDurationIfFail = 1s};
}

}  // namespace

TEST(FastBackoff, LoginRetriesDoubleUpToTheCap) {
  RunSequence("login, no stretch", Login(10s), 0.0,
              {{2s, true, 2s}, {2s, true, 4s}, {4s, true, 8s}, {8s, true, 10s}, {10s, true, 10s},
               // a good pass gives Duration; growth resumes from the last wait
               {10s, false, 1s}, {1s, true, 2s}});
  // A random value of 0.5 with Jitter 0.1 adds 5%: 1s * 2 * 1.05 = 2.1s, then 4.41s and 9.261s,
  // since the stretched wait is the next base. The fourth would pass 10s and is capped.
  RunSequence("login, full stretch", Login(10s), 0.5,
              {{2s, true, 2100ms}, {2s, true, 4410ms}, {4s, true, 9261ms}, {9s, true, 10s}});
  RunSequence("re-established login, higher cap", Login(20s), 0.0,
              {{0s, true, 2s}, {0s, true, 4s}, {0s, true, 8s}, {0s, true, 16s}, {0s, true, 20s}});
}

TEST(FastBackoff, QuickRetryWindow) {
  // The first window allows two quick retries, later windows three.
  RunSequence("keep working", KeepWorking(), 0.0,
              {{1s, true, 200ms}, {200ms, true, 200ms},
               {200ms, true, 400ms},  // window opens, doubles the last wait
               {1s, true, 200ms}, {1s, true, 200ms}, {1s, true, 200ms},
               {1s, true, 400ms}, {1s, true, 800ms},  // still inside the window: grow
               {1s, false, 1s},                       // a good pass keeps the window
               {1s, true, 2s}, {1min, true, 4s},      // after the window: new one, still grows
               {1s, true, 200ms}});
  // A quick retry waits 200ms + 0.5 * 0.5 * 200ms = 250ms. The third wait doubles that to 500ms
  // and adds 5%, giving 525ms.
  RunSequence("quick retries are stretched up to half", KeepWorking(), 0.5,
              {{0s, true, 250ms}, {0s, true, 250ms}, {0s, true, 525ms}});
}

TEST(FastBackoff, HeartbeatStartsFromOneSecondAfterAFailure) {
  RunSequence("heartbeat 30s", Heartbeat(30s), 0.0,
              {{30s, false, 30s}, {30s, true, 2s}, {2s, true, 4s}, {4s, true, 8s},
               {8s, true, 16s}, {16s, true, 30s}, {30s, false, 30s}, {30s, true, 2s}});
  RunSequence("heartbeat, stretched", Heartbeat(30s), 0.5, {{30s, true, 2100ms}});
}

TEST(FastBackoff, OptionEdges) {
  RunSequence("no factor, no jitter, no cap: the last wait again", {.Duration = 5s}, 0.99,
              {{0s, true, 5s}, {0s, true, 5s}, {0s, false, 5s}});
  // 1ns * 1.5 is 1.5ns, cut to 1ns, so the wait does not grow.
  RunSequence("factor 1.5 truncated to nanoseconds", {.Duration = 1ns, .Factor = 1.5}, 0.0,
              {{0s, true, 1ns}, {0s, true, 1ns}});
  FakeClock clock;
  auto m = w::NewFastBackoffManager({.Duration = 3s, .Factor = 2}, clock.clock(), [] { return 0.0; });
  EXPECT_EQ(m->Backoff(7s, true), 3s) << "first call ignores its arguments";
  EXPECT_EQ(m->Backoff(0s, true), 2s) << "a zero base counts as one second";
}

TEST(Jitter, FactorAndRange) {
  struct Case {
    Duration d;
    double factor, r;
    Duration want;
  } cases[] = {
      {1s, 0.1, 0.5, 1050ms}, {1s, 0, 0.5, 1500ms}, {1s, -1, 0.5, 1500ms},
      {1s, 2, 0.25, 1500ms},  {1s, 0.1, 0.0, 1s},   {3ns, 1, 0.5, 4ns},  // truncated
  };
  // For 3ns the stretch is 1.5ns and the sum of 4.5ns is cut to 4ns. Factors 0 and -1 give 1.5s
  // because both count as 1.
  for (const auto& c : cases) {
    EXPECT_EQ(w::Jitter(c.d, c.factor, [&] { return c.r; }), c.want) << c.factor << " " << c.r;
  }
  for (int i = 0; i < 2000; ++i) {
    Duration got = w::Jitter(1s, i % 2 ? 0.0 : -1.0);
    ASSERT_GE(got, 1s);
    ASSERT_LT(got, 2s);
    double r = w::DefaultRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}
