/*
 * Chooses the next wait from the outcome of the last pass. Backoff tries its cases in order: first
 * call, success, quick retry, then a growing delay. Its counters and times persist between calls
 * without a lock, so calls on one object must not overlap.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/wait/backoff.h"

#include <chrono>

namespace tadmin::common::zel::pkg::util::wait {

fastBackoffImpl::fastBackoffImpl(FastBackoffOptions o, Clock clock, RandomSource random)
    : options(o), clock_(std::move(clock)), random_(std::move(random)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!random_) random_ = DefaultRandom;
}

Duration fastBackoffImpl::Backoff(Duration previousDuration, bool previousConditionError) {
  TimePoint now = clock_();
  // The first call ignores the error flag. Later calls only test whether this time is set, not its
  // value.
  if (!lastCalledTime) {
    lastCalledTime = now;
    return options.Duration;
  }
  lastCalledTime = now;

  if (!previousConditionError) {
    consecutiveErrCount = 0;
    return options.Duration;
  }
  ++consecutiveErrCount;

  if (options.FastRetryCount > 0) {
    ++countsInFastRetryWindow;
    // The count starts at 1, so with FastRetryCount = 3 the first two failures retry quickly and
    // the third falls through, opening a window and setting the count to 0. Three quick retries
    // can follow. A success does not reset this count.
    if (countsInFastRetryWindow <= options.FastRetryCount) {
      return Jitter(options.FastRetryDelay, options.FastRetryJitter, random_);
    }
    if (!fastRetryCutoffTime || now > *fastRetryCutoffTime) {
      fastRetryCutoffTime = now + options.FastRetryWindow;
      countsInFastRetryWindow = 0;
    }
  }

  Duration base = previousDuration;
  // Growth relies on the caller passing back the last wait. With an initial 1s, factor 2, a 5s cap
  // and no jitter, failures give 2s, 4s, then 5s.
  if (consecutiveErrCount == 1 && options.InitDurationIfFail != Duration::zero()) {
    base = options.InitDurationIfFail;
  }
  // Multiplying a zero base would leave the wait at zero.
  if (base == Duration::zero()) base = std::chrono::seconds(1);
  Duration next = base;
  if (options.Factor != 0) {
    next = Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * options.Factor));
  }
  if (options.Jitter > 0) next = Jitter(next, options.Jitter, random_);
  // Capping after the jitter keeps the stretched wait within the limit.
  if (options.MaxDuration > Duration::zero() && next > options.MaxDuration) {
    return options.MaxDuration;
  }
  return next;
}

std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions options, Clock clock,
                                                      RandomSource random) {
  return std::make_unique<fastBackoffImpl>(options, std::move(clock), std::move(random));
}

}  // namespace tadmin::common::zel::pkg::util::wait
