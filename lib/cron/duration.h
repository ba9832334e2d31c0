#pragma once
// Duration text as Go writes it: "300ms", "1m", "1h30m", "-1.5h", "0".
// Units ns, us (or µs), ms, s, m, h.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "lib/cron/error.h"

namespace tv::cron {

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

// The inverse, as Go prints a duration: "0s", "1.5µs", "12.345678ms",
// "1m30s", "1h0m0s", "-2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tv::cron
