/*
 * Lengthens a wait by a random share of itself, using a process-wide generator unless the caller
 * supplies one.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/wait/jitter.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace tadmin::common::zel::pkg::util::wait {

double DefaultRandom() {
  static std::mutex lock;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t bits;
  {
    // All threads share one engine, and drawing from it changes its state.
    std::lock_guard guard(lock);
    bits = engine();
  }
  // The top 53 bits fit a double exactly, so the result is at least 0 and below 1.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

Duration Jitter(Duration duration, double maxFactor, const RandomSource& random) {
  // Zero does not turn jitter off: it allows up to double the wait. With factor 0.5 and a draw of
  // 0.4, 10s becomes 12s.
  if (maxFactor <= 0.0) maxFactor = 1.0;
  double extra = random() * maxFactor * static_cast<double>(duration.count());
  return duration + Duration(static_cast<Duration::rep>(extra));
}

Duration Jitter(Duration duration, double maxFactor) {
  return Jitter(duration, maxFactor, DefaultRandom);
}

}  // namespace tadmin::common::zel::pkg::util::wait
