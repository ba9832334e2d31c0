#include "lib/ratelimit/token_bucket.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace tv::ratelimit {
namespace {

using namespace std::chrono;
using std::chrono::steady_clock;

struct FakeClock {
  steady_clock::time_point now{seconds(1000)};
  TokenBucket::Clock fn() {
    return [this] { return now; };
  }
};

double Secs(steady_clock::duration d) { return duration<double>(d).count(); }

struct Flow {
  double rate;     // bytes per second, also the capacity
  std::int64_t frame;
};

// Includes rates far below one frame per second: a frame larger than the
// bucket must still be paced, not passed.
const Flow kFlows[] = {
    {125000, 1400}, {1000000, 9000}, {1000, 100}, {1500, 1500},
    {1000, 1400},   {100, 1500},     {10, 1400},  {3, 40},
};

// A writer that sends back to back: frame k must be granted when the
// bucket has produced its bytes, t_k = max(0, ((k+1) * frame - B) / rate).
TEST(TokenBucket, GrantsFollowTheRateForEveryFrameSize) {
  for (const auto& f : kFlows) {
    SCOPED_TRACE(testing::Message() << "rate " << f.rate << " frame " << f.frame);
    FakeClock clock;
    const auto start = clock.now;
    TokenBucket bucket(f.rate, f.rate, clock.fn());
    // Long enough that the initial full bucket is under 5% of the bytes.
    const int frames = std::max<int>(20, static_cast<int>(20 * f.rate / f.frame) + 1);
    for (int k = 0; k < frames; ++k) {
      clock.now += bucket.Reserve(f.frame);
      const double want = std::max(0.0, ((k + 1) * double(f.frame) - f.rate) / f.rate);
      const double got = Secs(clock.now - start);
      ASSERT_NEAR(got, want, 0.1 * want + 1e-6) << "frame " << k;
    }
    const double throughput = frames * double(f.frame) / Secs(clock.now - start);
    EXPECT_NEAR(throughput, f.rate, 0.1 * f.rate);
  }
}

// Idle time refills the bucket only up to its capacity: after a long pause
// at most one bucket's worth passes at once, then the rate applies again.
TEST(TokenBucket, IdleTimeBanksAtMostTheCapacity) {
  for (const auto& f : kFlows) {
    SCOPED_TRACE(testing::Message() << "rate " << f.rate << " frame " << f.frame);
    FakeClock clock;
    TokenBucket bucket(f.rate, f.rate, clock.fn());
    clock.now += bucket.Reserve(f.frame * 3);
    clock.now += hours(24);
    std::int64_t free_bytes = 0;
    while (bucket.Reserve(f.frame) == nanoseconds::zero()) free_bytes += f.frame;
    EXPECT_LE(free_bytes, static_cast<std::int64_t>(f.rate));
    EXPECT_GT(free_bytes + f.frame, static_cast<std::int64_t>(f.rate) - f.frame);
  }
}

TEST(TokenBucket, AllowTakesOnlyWhatIsThere) {
  FakeClock clock;
  TokenBucket bucket(1000, 1000, clock.fn());
  struct Step {
    milliseconds advance;
    std::int64_t n;
    bool want;
    const char* why;
  } steps[] = {
      {0ms, 600, true, "full bucket"},
      {0ms, 600, false, "400 left, refused without taking"},
      {200ms, 600, true, "refilled to 600"},
      {0ms, 1, false, "empty"},
      {999ms, 1500, false, "a large frame needs a full bucket"},
      {1ms, 1500, true, "full: the large frame passes into debt"},
      {400ms, 1, false, "debt of 500 not yet repaid"},
      {101ms, 1, true, "repaid"},
      {0ms, 0, true, "nothing asked"},
  };
  for (const auto& s : steps) {
    clock.now += s.advance;
    EXPECT_EQ(bucket.Allow(s.n), s.want) << s.why;
  }
}

// An injected clock may step back; that must neither add tokens nor book
// an hour of debt.
// Retry buckets refill slower than one token a second (8 an hour: one
// every 450 s); such a rate must not be rounded up to 1.
TEST(TokenBucket, RatesBelowOneASecondKeepTheirPace) {
  FakeClock clock;
  TokenBucket bucket(8.0 / 3600, 8, clock.fn());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bucket.Reserve(1), nanoseconds::zero()) << "token " << i;
  EXPECT_NEAR(Secs(bucket.Reserve(1)), 450, 0.01) << "the ninth waits for one refill";
  clock.now += seconds(450 + 449);
  EXPECT_FALSE(bucket.Allow(1)) << "the debt of the ninth is repaid first";
  clock.now += seconds(1);
  EXPECT_TRUE(bucket.Allow(1));
}

TEST(TokenBucket, ClockSteppingBackChangesNothing) {
  FakeClock clock;
  TokenBucket bucket(100, 100, clock.fn());
  EXPECT_EQ(bucket.Reserve(100), nanoseconds::zero());
  clock.now -= hours(1);
  EXPECT_FALSE(bucket.Allow(1));
  EXPECT_EQ(bucket.Reserve(1), milliseconds(10));
}

TEST(TokenBucket, WaitGrantsOnTheExecutorAndEndsOnCancel) {
  boost::asio::io_context io;
  TokenBucket fast(1e12, 1e12);
  TokenBucket slow(1, 1);  // 100 bytes: a wait of about 99 s
  std::optional<bool> fast_ok, slow_ok;
  boost::asio::cancellation_signal cancel;

  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await fast.Wait(1 << 20);
      if (!r) co_return;
    }
    fast_ok = true;
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto r = co_await slow.Wait(100);
    slow_ok = r.has_value();
    if (!r) EXPECT_EQ(r.error(), TokenBucket::Error::Cancelled);
  }, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));

  io.run_for(100ms);
  EXPECT_EQ(fast_ok, true);
  EXPECT_FALSE(slow_ok.has_value());
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_EQ(slow_ok, false);
}

}  // namespace
}  // namespace tv::ratelimit
