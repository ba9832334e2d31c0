#pragma once
// Policies that decide the wait between passes of a retry or periodic loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tarnvale-admin-api/common/zel/pkg/util/wait/jitter.h"

namespace tadmin::common::zel::pkg::util::wait {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // previousDuration: the wait given last time (0 on a loop's first call);
  // previousConditionError: whether the pass that just ran failed.
  virtual Duration Backoff(Duration previousDuration, bool previousConditionError) = 0;
};

// A plain function used as a manager.
class BackoffFunc : public BackoffManager {
 public:
  explicit BackoffFunc(std::function<Duration(Duration, bool)> f) : f_(std::move(f)) {}
  Duration Backoff(Duration previousDuration, bool previousConditionError) override {
    return f_(previousDuration, previousConditionError);
  }

 private:
  std::function<Duration(Duration, bool)> f_;
};

struct FastBackoffOptions {
  wait::Duration Duration{};            // wait after a good pass, and the first wait
  double Factor = 0;                    // growth per failed pass; 0 = none
  double Jitter = 0;                    // > 0: stretch of a failure wait
  wait::Duration MaxDuration{};         // > 0: cap of a failure wait
  wait::Duration InitDurationIfFail{};  // base after the first failure in a row; 0 = previous
  int FastRetryCount = 0;               // > 0: quick retries per window
  wait::Duration FastRetryDelay{};
  double FastRetryJitter = 0;
  wait::Duration FastRetryWindow{};
};

// Exponential growth with jitter and a cap, plus a window of quick retries.
// Belongs to one loop; not shared between tasks.
class fastBackoffImpl : public BackoffManager {
 public:
  fastBackoffImpl(FastBackoffOptions options, Clock clock, RandomSource random);
  Duration Backoff(Duration previousDuration, bool previousConditionError) override;

 private:
  FastBackoffOptions options;
  std::optional<TimePoint> lastCalledTime;
  int consecutiveErrCount = 0;
  std::optional<TimePoint> fastRetryCutoffTime;
  int countsInFastRetryWindow = 1;  // so the first window has one quick retry fewer

  Clock clock_;
  RandomSource random_;
};

// With the steady clock and the process-wide random source unless given.
std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions options, Clock clock = {},
                                                      RandomSource random = {});

}  // namespace tadmin::common::zel::pkg::util::wait
