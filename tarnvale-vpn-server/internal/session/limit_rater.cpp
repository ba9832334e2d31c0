/*
 * Paces a tunnel's bytes by handing every call to one token bucket: Wait suspends the calling
 * coroutine, while Reserve returns a pause that the caller applies itself.
 */
#include "tarnvale-vpn-server/internal/session/limit_rater.h"

#include <algorithm>

#include "lib/ratelimit/token_bucket.h"

namespace tvpn::internal::session {

// The burst is the larger of one second's bytes and LimitMinBurst: 1000 bytes per second gives a
// burst of 2048, 1000000 gives 1000000.
LimitRater::LimitRater(int64_t bytes_per_second)
    : limit_(std::make_unique<tv::ratelimit::TokenBucket>(
          static_cast<double>(bytes_per_second),
          static_cast<double>(std::max<int64_t>(bytes_per_second, LimitMinBurst)))) {}

LimitRater::~LimitRater() = default;

boost::asio::awaitable<std::expected<void, std::string>> LimitRater::Wait(int64_t n) {
  auto r = co_await limit_->Wait(n);
  if (!r) co_return std::unexpected(std::string("rate limit wait cancelled"));
  co_return std::expected<void, std::string>{};
}

std::chrono::nanoseconds LimitRater::Reserve(int64_t n) { return limit_->Reserve(n); }

double LimitRater::rate() const { return limit_->rate(); }
double LimitRater::burst() const { return limit_->capacity(); }

std::unique_ptr<LimitRater> NewLimitRater(int64_t bytes_per_second) {
  return std::make_unique<LimitRater>(bytes_per_second);
}

}  // namespace tvpn::internal::session
