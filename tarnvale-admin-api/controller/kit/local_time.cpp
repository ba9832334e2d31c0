// "YYYY-MM-DD hh:mm:ss" in the server's time zone, strictly: the console's
// date pickers send exactly this form, so anything else is a typing error.
#include <cerrno>
#include <ctime>

#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {
namespace {

// Walks the text and the table of layout elements side by side, cutting each matched piece off the
// front, so what remains is also what an error quotes. The digit groups fill six values in order,
// and their ranges are checked only once the whole text has the right shape. mktime then turns the
// local fields into Unix seconds.
constexpr std::string_view kLayout = "2006-01-02 15:04:05";

struct Element {
  std::string_view layout;  // the layout element, shown in the error
  int digits;               // 0: a literal separator
};
constexpr Element kElements[] = {{"2006", 4}, {"-", 0}, {"01", 2}, {"-", 0}, {"02", 2}, {" ", 0},
                                 {"15", 2},   {":", 0}, {"04", 2}, {":", 0}, {"05", 2}};

// The month must already be 1 to 12, because it indexes the table.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::expected<Time, std::string> ParseLocalTime(std::string_view text) {
  const std::string head = "parsing time " + Quote(text);
  int values[6] = {};
  int vi = 0;
  std::string_view rest = text;
  for (size_t i = 0; i < std::size(kElements); ++i) {
    const Element& e = kElements[i];
    // Reads `rest` at the moment of failure. A digit group is cut off only when complete, so
    // "2024-3-01 08:00:00" fails at the month and quotes "3-01 08:00:00" whole.
    auto cannot = [&] {
      return std::unexpected(head + " as " + Quote(kLayout) + ": cannot parse " + Quote(rest) + " as " +
                             Quote(e.layout));
    };
    if (e.digits == 0) {
      if (!rest.starts_with(e.layout)) return cannot();
      rest.remove_prefix(e.layout.size());
      continue;
    }
    if (rest.size() < static_cast<size_t>(e.digits)) return cannot();
    int v = 0;
    for (int d = 0; d < e.digits; ++d) {
      char ch = rest[d];
      if (ch < '0' || ch > '9') return cannot();
      v = v * 10 + (ch - '0');
    }
    rest.remove_prefix(e.digits);
    values[vi++] = v;
  }
  if (!rest.empty()) return std::unexpected(head + ": extra text: " + Quote(rest));
  const int year = values[0], month = values[1], day = values[2], hour = values[3], minute = values[4],
            second = values[5];
  // The month comes before the day, since DaysIn cannot take a month out of range.
  if (month < 1 || month > 12) return std::unexpected(head + ": month out of range");
  if (hour > 23) return std::unexpected(head + ": hour out of range");
  if (minute > 59) return std::unexpected(head + ": minute out of range");
  if (second > 59) return std::unexpected(head + ": second out of range");
  if (day < 1 || day > DaysIn(year, month)) return std::unexpected(head + ": day out of range");

  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  // A result of -1 is also the second before the epoch; errno, cleared first, tells that moment
  // from a failure.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::unexpected(head + ": out of range");
  return Time::FromUnixSeconds(static_cast<int64_t>(t));
}

}  // namespace tadmin::controller::kit
