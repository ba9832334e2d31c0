#pragma once
// Random stretch of a wait.
#include <chrono>
#include <functional>

namespace tadmin::common::zel::pkg::util::wait {

using Duration = std::chrono::nanoseconds;

// Uniform in [0, 1) with 53 random bits.
using RandomSource = std::function<double()>;

// The process-wide source (not a cryptographic one); safe from any thread.
double DefaultRandom();

// duration plus up to maxFactor times duration; a factor of 0 or below
// counts as 1.
Duration Jitter(Duration duration, double maxFactor);
Duration Jitter(Duration duration, double maxFactor, const RandomSource& random);

}  // namespace tadmin::common::zel::pkg::util::wait
