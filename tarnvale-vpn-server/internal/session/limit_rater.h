#pragma once
// The downstream bandwidth limiter of a tunnel: a bucket of bytes that
// refills at the policy's rate. A frame larger than the bucket still waits
// for its tokens, so small limits hold too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tv::ratelimit {
class TokenBucket;
}

namespace tvpn::internal::session {

// The bucket holds at least one full packet buffer, so a single frame is
// never held back longer than its own tokens take.
inline constexpr int64_t LimitMinBurst = 2048;

class LimitRater {
 public:
  explicit LimitRater(int64_t bytes_per_second);
  ~LimitRater();
  LimitRater(const LimitRater&) = delete;
  LimitRater& operator=(const LimitRater&) = delete;

  // Suspends until the bucket grants n bytes; an error only when the
  // waiting task is cancelled.
  boost::asio::awaitable<std::expected<void, std::string>> Wait(int64_t n);
  // Takes n bytes now, into debt if need be: how long the sender should
  // pause before sending more. For a tunnel that paces a whole batch.
  std::chrono::nanoseconds Reserve(int64_t n);

  double rate() const;
  double burst() const;

 private:
  std::unique_ptr<tv::ratelimit::TokenBucket> limit_;
};

std::unique_ptr<LimitRater> NewLimitRater(int64_t bytes_per_second);

}  // namespace tvpn::internal::session
