/*
 * Keeps a token balance that may go below zero and is brought up to date from the clock when a
 * request comes, not by a timer. Allow refuses when short, Reserve books the debt and names the
 * delay, and Wait sleeps it. Later reservations add to the same debt, so they wait longer.
 */
#include "lib/ratelimit/token_bucket.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::ratelimit {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Members initialise in declaration order: tokens_ reads capacity_ and last_ calls clock_, so
// those two must stay declared first.
TokenBucket::TokenBucket(double rate, double capacity, Clock clock)
    : rate_(rate > 0 ? rate : 1.0),
      capacity_(std::max(capacity, 1.0)),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      tokens_(capacity_),
      last_(clock_()) {}

void TokenBucket::Refill(steady_clock::time_point now) {
  if (now <= last_) return;  // a clock that stands still or steps back adds nothing
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Allow(std::int64_t n) {
  if (n <= 0) return true;
  std::lock_guard lock(mu_);
  Refill(clock_());
  // A request above the capacity needs a full bucket: with 1000 of 1000 tokens, 1500 passes and
  // leaves -500.
  const double need = std::min(static_cast<double>(n), capacity_);
  if (tokens_ < need) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

std::chrono::nanoseconds TokenBucket::Reserve(std::int64_t n) {
  if (n <= 0) return {};
  std::lock_guard lock(mu_);
  Refill(clock_());
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return {};
  // Rounded up so the debt is repaid when the wait ends: -500 tokens at 1000 a second give 0.5 s.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(-tokens_ / rate_ * 1e9)));
}

asio::awaitable<std::expected<void, TokenBucket::Error>> TokenBucket::Wait(std::int64_t n) {
  const auto delay = Reserve(n);
  if (delay <= std::chrono::nanoseconds::zero()) co_return std::expected<void, Error>{};
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Error::Cancelled);
  co_return std::expected<void, Error>{};
}

}  // namespace tv::ratelimit
