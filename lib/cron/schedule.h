#pragma once
// Cron schedules and the pure "when next" computation.
//
//   five fields:  minute hour day-of-month month day-of-week
//   six fields:   second minute hour day-of-month month day-of-week
//   each field:   * or ?, a value, a range a-b, a step */n a-b/n a/n, or a
//                 comma-separated list of those; months jan..dec and
//                 weekdays sun..sat by name (any case), Sunday as 0 or 7
//   descriptors:  @yearly @annually @monthly @weekly @daily @midnight
//                 @hourly, and "@every <duration>" in Go duration text
//
// When both day fields are restricted a day matches either of them, as in
// classic cron; when one is * or ? only the other one counts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "lib/cron/error.h"

namespace tv::cron {

using TimePoint = std::chrono::system_clock::time_point;

enum class Fields {
  Five,  // minute first; runs at second 0
  Six,   // seconds field first and required
};

struct ParseOptions {
  Fields fields = Fields::Five;
  bool descriptors = true;  // accept @daily, @every 1m and the like
};

// Times are matched against the process's local time zone (TZ), or UTC.
enum class Zone { Local, Utc };

class Schedule {
 public:
  // A fixed interval: runs every `every` from the moment it is asked, on
  // whole seconds; intervals below one second count as one second.
  static Schedule Every(std::chrono::nanoseconds every);

  // The first run strictly after `now`, on a whole second; none when the
  // fields can never match (such as February 30).
  std::optional<TimePoint> Next(TimePoint now, Zone zone = Zone::Local) const;

  bool is_interval() const { return every_.count() > 0; }
  std::chrono::seconds interval() const { return every_; }

 private:
  friend std::expected<Schedule, Error> Parse(std::string_view spec, ParseOptions options);

  std::chrono::seconds every_{0};
  std::uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_star_ = false, dow_star_ = false;
};

std::expected<Schedule, Error> Parse(std::string_view spec, ParseOptions options = {});

}  // namespace tv::cron
