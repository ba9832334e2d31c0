#pragma once
// Duration text as Go writes it: "300ms", "1m", "1h30m", "-1.5h", "0".
// Units ns, us (or µs), ms, s, m, h.
#include <chrono>
#include <expected>
#include <string_view>

#include "lib/cron/error.h"

namespace tv::cron {

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace tv::cron
