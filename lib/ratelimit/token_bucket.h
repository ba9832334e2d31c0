#pragma once
// Token bucket (of bytes, or of retries): it refills at `rate` per second
// up to `capacity` and starts full. A request larger than the bucket is not
// waved through: it takes the bucket into debt and the caller waits until
// the debt is repaid, so the long-run rate holds for any frame size.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tv::ratelimit {

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum class Error {
    Cancelled,  // the awaiting task was cancelled before the grant
  };

  // A rate that is not above 0 becomes 1 (a fraction stays: one retry
  // every 450 s is 1/450); capacity is clamped to at least 1. An empty clock
  // means the steady clock.
  TokenBucket(double rate, double capacity, Clock clock = {});

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens when the bucket holds them (or is full, for n above the
  // capacity); otherwise takes nothing and answers false.
  bool Allow(std::int64_t n);

  // Takes n tokens now, into debt if need be, and answers how long the
  // caller must wait before using them.
  std::chrono::nanoseconds Reserve(std::int64_t n);

  // Reserve, then sleep on the current executor until the tokens are due.
  // Cancelling the awaiting task ends the wait with Error::Cancelled.
  boost::asio::awaitable<std::expected<void, Error>> Wait(std::int64_t n);

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }

 private:
  void Refill(std::chrono::steady_clock::time_point now);

  const double rate_;
  const double capacity_;
  const Clock clock_;
  std::mutex mu_;  // never held across a suspension
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tv::ratelimit
