// The nonce window of the internal admin API on its own, with a clock of
// the test's: what it refuses, when it forgets, and its bound.
#include "tarnvale-vpn-server/internal/middleware/nonce_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace tvpn::internal::middleware {
namespace {

using namespace std::chrono_literals;
using Verdict = NonceWindow::Verdict;
const NonceWindow::TimePoint t0 = NonceWindow::TimePoint(1'765'000'000s);

TEST(NonceWindow, RefusesARepeatUntilItsRequestIsStale) {
  struct Step {
    const char* name;
    std::string nonce;
    std::chrono::seconds stale_after;  // from t0
    std::chrono::seconds now;          // from t0
    Verdict want;
  };
  const std::vector<Step> steps = {
      {"fresh", "65a1b2c3d4e5f60718293a4b", 180s, 0s, Verdict::kFresh},
      {"another nonce in the same second", "65a1b2c3d4e5f60718293a4c", 180s, 0s, Verdict::kFresh},
      {"repeat at once", "65a1b2c3d4e5f60718293a4b", 180s, 0s, Verdict::kRepeat},
      {"repeat at the window's last second", "65a1b2c3d4e5f60718293a4b", 180s, 180s, Verdict::kRepeat},
      {"timestamp ahead: kept past 180 s from its first use", "ahead", 360s, 10s, Verdict::kFresh},
      {"ahead, repeated at 300 s", "ahead", 360s, 300s, Verdict::kRepeat},
      {"after the window: taken again", "65a1b2c3d4e5f60718293a4b", 500s, 181s, Verdict::kFresh},
      {"and held again from then on", "65a1b2c3d4e5f60718293a4b", 500s, 200s, Verdict::kRepeat},
  };
  NonceWindow w;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(w.Admit(s.nonce, t0 + s.stale_after, t0 + s.now), s.want);
  }
  // Expired entries are dropped, not only ignored.
  EXPECT_EQ(w.Size(), 2u);  // the first two expired at 181 s
  EXPECT_EQ(w.Admit("late", t0 + 1180s, t0 + 1000s), Verdict::kFresh);
  EXPECT_EQ(w.Size(), 1u);
}

TEST(NonceWindow, FullWindowRefusesNewNoncesUntilOldOnesExpire) {
  NonceWindow w(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Admit(fmt::format("n{}", i), t0 + 180s + std::chrono::seconds(i), t0), Verdict::kFresh);
  EXPECT_EQ(w.Admit("n3", t0 + 180s, t0 + 1s), Verdict::kFull);
  EXPECT_EQ(w.Admit("n0", t0 + 180s, t0 + 1s), Verdict::kRepeat) << "a full window still knows its nonces";
  EXPECT_EQ(w.Size(), 3u);
  // n0 is stale after 180 s: its place is free, the others still held.
  EXPECT_EQ(w.Admit("n3", t0 + 400s, t0 + 180s + 500ms), Verdict::kFresh);
  EXPECT_EQ(w.Admit("n4", t0 + 400s, t0 + 180s + 500ms), Verdict::kFull);
  EXPECT_EQ(w.Admit("n1", t0 + 400s, t0 + 180s + 500ms), Verdict::kRepeat);
  EXPECT_EQ(w.Size(), 3u);
}

TEST(NonceWindow, OneNonceFromManyThreadsIsTakenOnce) {
  NonceWindow w;
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string nonce = fmt::format("n{}", i);  // every thread tries the same nonces
        if (w.Admit(nonce, t0 + 180s, t0 + std::chrono::milliseconds(t)) == Verdict::kFresh) ++fresh;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 2000);
  EXPECT_EQ(w.Size(), 2000u);
}

}  // namespace
}  // namespace tvpn::internal::middleware
