#include <algorithm>
#include <ctime>

#include "lib/cron/schedule.h"

namespace tv::cron {
namespace {

using std::chrono::seconds;

struct Civil {
  int year, month, day, hour, minute, second;  // month 1-12, day 1-31
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday, for a proleptic Gregorian date.
int Weekday(int y, int m, int d) {
  static constexpr int kOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) --y;
  return (y + y / 4 - y / 100 + y / 400 + kOffset[m - 1] + d) % 7;
}

Civil ToCivil(std::time_t t, Zone zone) {
  std::tm tm{};
  if (zone == Zone::Utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A local time that a DST change skips comes out as the matching time
// after the change, so a job set inside the gap still runs that day.
std::time_t FromCivil(const Civil& c, Zone zone) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  return zone == Zone::Utc ? timegm(&tm) : std::mktime(&tm);
}

void NextMonth(Civil& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void NextDay(Civil& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > DaysIn(c.year, c.month)) NextMonth(c);
}
void NextHour(Civil& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}
void NextMinute(Civil& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}
void NextSecond(Civil& c) {
  if (++c.second > 59) NextMinute(c);
}

bool Has(std::uint64_t bits, int v) { return (bits >> v) & 1; }

}  // namespace

Schedule Schedule::Every(std::chrono::nanoseconds every) {
  Schedule s;
  s.every_ = std::max(seconds(1), std::chrono::floor<seconds>(every));
  return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint now, Zone zone) const {
  const auto whole = std::chrono::floor<seconds>(now);
  if (is_interval()) return TimePoint(whole + every_);

  const std::time_t after = std::chrono::system_clock::to_time_t(TimePoint(whole));
  Civil c = ToCivil(after + 1, zone);
  // Every date pattern repeats within eight years (29 February across 2100).
  const int last_year = c.year + 9;
  while (c.year <= last_year) {
    if (!Has(month_, c.month)) {
      NextMonth(c);
      continue;
    }
    const bool dom = Has(dom_, c.day);
    const bool dow = Has(dow_, Weekday(c.year, c.month, c.day));
    if (dom_star_ || dow_star_ ? !(dom && dow) : !(dom || dow)) {
      NextDay(c);
      continue;
    }
    if (!Has(hour_, c.hour)) {
      NextHour(c);
      continue;
    }
    if (!Has(minute_, c.minute)) {
      NextMinute(c);
      continue;
    }
    if (!Has(second_, c.second)) {
      NextSecond(c);
      continue;
    }
    // Local times repeated by a DST change are not run twice: a candidate
    // that maps back to or before `now` is passed over.
    const std::time_t t = FromCivil(c, zone);
    if (t > after) return std::chrono::system_clock::from_time_t(t);
    NextSecond(c);
  }
  return std::nullopt;
}

}  // namespace tv::cron
