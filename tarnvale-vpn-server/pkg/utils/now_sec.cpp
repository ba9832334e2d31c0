/*
 * Keeps a shared time stamp that one coroutine refreshes every second, so readers need only an
 * atomic load. StartNowSec launches that coroutine once; before then readers get the time taken at
 * static initialisation.
 */
#include "lib/async/contain.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvpn::pkg::utils {
namespace {

using Clock = std::chrono::system_clock;

// Counts in the clock's own unit, which NowSec relies on when it rebuilds the time point.
int64_t Ticks() { return Clock::now().time_since_epoch().count(); }

std::atomic<int64_t> g_now{Ticks()};
std::atomic<bool> g_started{false};

boost::asio::awaitable<void> Tick() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Deadlines advance by whole seconds so the ticks do not drift.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Relaxed order suffices, as no other data is published through this value.
    g_now.store(Ticks(), std::memory_order_relaxed);
  }
}

}  // namespace

Clock::time_point NowSec() {
  return Clock::time_point(Clock::duration(g_now.load(std::memory_order_relaxed)));
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(NowSec().time_since_epoch()).count();
}

void StartNowSec(boost::asio::io_context& io) {
  // The exchange lets exactly one caller through, even when several call at once.
  if (g_started.exchange(true)) return;
  // The first tick comes a second later, so the start-up value is refreshed now.
  g_now.store(Ticks(), std::memory_order_relaxed);
  boost::asio::co_spawn(io, Tick(), tv::async::LogFailure("clock"));
}

}  // namespace tvpn::pkg::utils
