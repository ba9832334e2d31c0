/*
 * Converts between UTC text and time points, so that tests can state moments as strings and
 * compare results as strings.
 */
#pragma once
// "2026-12-15 10:20:30.250" in UTC <-> time points, for readable tables.
#include <cstdio>
#include <ctime>
#include <string>

#include "lib/cron/schedule.h"

namespace tv::cron::testing {

inline TimePoint Utc(const char* text) {
  std::tm tm{};
  int ms = 0;
  // Without a fraction ms stays 0; the digits count as whole milliseconds, so ".250" is 250.
  std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec, &ms);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Drops any fraction of a second.
inline std::string Show(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace tv::cron::testing
