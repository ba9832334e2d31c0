/*
 * Checks Parse and Schedule::Next together through tables of schedule texts. The first table works
 * in UTC and does not depend on the machine's zone; the daylight saving test sets TZ for the whole
 * process, calls tzset() and puts the old setting back at its end. The last table holds texts that
 * Parse must refuse, each with a part of the message it must give.
 */
#include "lib/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/cron/tests/cron_time.h"

namespace tv::cron {
namespace {

using testing::Show;
using testing::Utc;

// Both accept descriptors, so an "@" row can be run under either field count to show that the
// count does not matter for them.
constexpr ParseOptions kFive{Fields::Five, true};
constexpr ParseOptions kSix{Fields::Six, true};

struct NextCase {
  const char* spec;
  ParseOptions options;
  const char* now;   // UTC
  const char* want;  // UTC; empty when the schedule never fires
};

// Each row names the fault it would catch.
const NextCase kNext[] = {
    // strictly after now, on whole seconds
    {"* * * * *", kFive, "2026-12-15 10:20:30", "2026-12-15 10:21:00"},
    {"* * * * *", kFive, "2026-12-15 10:21:00", "2026-12-15 10:22:00"},
    {"0 * * * *", kFive, "2026-12-15 10:20:30", "2026-12-15 11:00:00"},
    {"*/15 * * * *", kFive, "2026-12-15 10:20:00", "2026-12-15 10:30:00"},
    {"5,35 * * * *", kFive, "2026-12-15 10:36:00", "2026-12-15 11:05:00"},
    {"10/20 * * * *", kFive, "2026-12-15 10:31:00", "2026-12-15 10:50:00"},
    {"0 9-17/2 * * *", kFive, "2026-12-15 10:20:00", "2026-12-15 11:00:00"},
    {"0 9-17/2 * * *", kFive, "2026-12-15 17:30:00", "2026-12-16 09:00:00"},
    // "* 2 * * *" is every minute of the 2 o'clock hour, not once a day
    {"* 2 * * *", kFive, "2026-12-15 02:58:10", "2026-12-15 02:59:00"},
    {"* 2 * * *", kFive, "2026-12-15 02:59:30", "2026-12-16 02:00:00"},
    {"0 2 * * *", kFive, "2026-12-15 03:00:00", "2026-12-16 02:00:00"},
    // carries across month and year ends, month lengths, leap years
    {"0 0 1 * *", kFive, "2026-12-15 00:00:00", "2027-01-01 00:00:00"},
    {"0 0 31 * *", kFive, "2027-02-01 00:00:00", "2027-03-31 00:00:00"},
    {"0 0 31 * *", kFive, "2027-04-01 00:00:00", "2027-05-31 00:00:00"},
    {"0 0 29 2 *", kFive, "2026-03-01 00:00:00", "2028-02-29 00:00:00"},
    {"0 0 29 2 *", kFive, "2096-03-01 00:00:00", "2104-02-29 00:00:00"},
    {"0 0 30 2 *", kFive, "2026-12-15 00:00:00", ""},
    // names, Sunday as 7, weekday ranges
    {"0 0 1 JAN *", kFive, "2026-12-15 00:00:00", "2027-01-01 00:00:00"},
    {"0 12 * * mon", kFive, "2026-12-15 10:00:00", "2026-12-21 12:00:00"},
    {"0 0 * * 7", kFive, "2026-12-15 10:00:00", "2026-12-20 00:00:00"},
    {"0 0 * * 5-7", kFive, "2026-12-19 10:00:00", "2026-12-20 00:00:00"},
    {"30 8 * * mon-fri", kFive, "2026-12-18 09:00:00", "2026-12-21 08:30:00"},
    {"0 0 * feb-mar sun", kFive, "2026-12-15 00:00:00", "2027-02-07 00:00:00"},
    // both day fields restricted: either matches; one is *: the other alone
    {"0 0 13 * fri", kFive, "2026-12-15 00:00:00", "2026-12-18 00:00:00"},
    {"0 0 13 * *", kFive, "2026-12-15 00:00:00", "2027-01-13 00:00:00"},
    {"0 0 ? * fri", kFive, "2026-12-12 00:00:00", "2026-12-18 00:00:00"},
    // six fields: seconds first
    {"*/10 * * * * *", kSix, "2026-12-15 10:20:31", "2026-12-15 10:20:40"},
    {"15 * * * * *", kSix, "2026-12-15 10:20:31", "2026-12-15 10:21:15"},
    {"0 30 9 * * *", kSix, "2026-12-15 10:00:00", "2026-12-16 09:30:00"},
    {"0 0 0 1 1 *", kSix, "2026-12-15 10:00:00", "2027-01-01 00:00:00"},
    // descriptors, in both parsers
    {"@hourly", kFive, "2026-12-15 10:20:00", "2026-12-15 11:00:00"},
    {"@daily", kSix, "2026-12-15 10:20:00", "2026-12-16 00:00:00"},
    {"@midnight", kFive, "2026-12-15 10:20:00", "2026-12-16 00:00:00"},
    {"@weekly", kFive, "2026-12-15 10:20:00", "2026-12-20 00:00:00"},
    {"@monthly", kSix, "2026-12-15 10:20:00", "2027-01-01 00:00:00"},
    {"@yearly", kFive, "2026-12-15 10:20:00", "2027-01-01 00:00:00"},
    // intervals count from now, truncated to whole seconds
    {"@every 1m", kFive, "2026-12-15 10:20:30.700", "2026-12-15 10:21:30"},
    {"@every 10m", kSix, "2026-12-15 10:20:30", "2026-12-15 10:30:30"},
    {"@every 1h30m", kFive, "2026-12-15 23:00:00", "2026-12-16 00:30:00"},
    {"@every 500ms", kFive, "2026-12-15 10:20:30.200", "2026-12-15 10:20:31"},
    {"@every 1.9s", kFive, "2026-12-15 10:20:30", "2026-12-15 10:20:31"},
};

// Two rows traced: "0 0 29 2 *" from March 2096 must pass over 2100, which is no leap year, and
// reach 2104, still inside the limit of 2096 + 9 that Next() sets. "0 0 13 * fri" from Tuesday
// 2026-12-15 restricts both day fields, so Friday the 18th comes before the 13th of January.
TEST(CronSchedule, NextRunTable) {
  for (const auto& c : kNext) {
    SCOPED_TRACE(std::string(c.spec) + " after " + c.now);
    auto s = Parse(c.spec, c.options);
    ASSERT_TRUE(s) << s.error().text;
    const auto next = s->Next(Utc(c.now), Zone::Utc);
    if (*c.want == '\0') {
      EXPECT_FALSE(next.has_value()) << Show(*next);
    } else {
      ASSERT_TRUE(next.has_value());
      // "@every 500ms" at 30.200 is raised to one second and counted from 30, which gives 31.
      EXPECT_EQ(Show(*next), c.want);
    }
  }
}

// Local time follows TZ; POSIX rules need no zone files. Central Europe
// springs forward on 2027-03-28 at 02:00 and falls back on 2027-10-31 at 03:00.
TEST(CronSchedule, LocalTimeAcrossDaylightSaving) {
  const char* old = std::getenv("TZ");
  // A copy, since setenv() may change or free what getenv() returned; after this, old only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  // POSIX counts offsets west of UTC, so CET-1 is one hour ahead. Summer time runs from the last
  // Sunday of March, at the default 02:00, to the last Sunday of October at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // localtime_r() need not read TZ by itself, so the change has to be loaded here.
  tzset();

  struct Case {
    const char* spec;
    const char* now;
    const char* want;  // all UTC
    const char* why;
  } cases[] = {
      {"0 0 * * *", "2026-12-15 22:59:59", "2026-12-15 23:00:00", "local midnight is 23:00 UTC in winter"},
      {"0 0 * * *", "2027-06-15 12:00:00", "2027-06-15 22:00:00", "and 22:00 UTC in summer"},
      {"30 2 * * *", "2027-03-28 00:00:00", "2027-03-28 01:30:00", "02:30 does not exist: run after the jump"},
      {"* * * * *", "2027-03-28 00:59:30", "2027-03-28 01:00:00", "every minute goes on through the jump"},
      {"0 3 * * *", "2027-10-31 00:30:00", "2027-10-31 02:00:00", "03:00 after the fall back is CET"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << s.error().text;
    // The gap row: 00:00 UTC is 01:00 local, the candidate 02:30 does not exist that night, and
    // read with the winter offset it is 01:30 UTC, which clocks show as 03:30.
    auto next = s->Next(Utc(c.now), Zone::Local);
    ASSERT_TRUE(next.has_value()) << c.why;
    EXPECT_EQ(Show(*next), c.want) << c.why;
  }

  // A daily job inside the repeated hour runs once that day, not twice.
  auto daily = Parse("30 2 * * *");
  ASSERT_TRUE(daily);
  auto first = daily->Next(Utc("2027-10-30 23:00:00"), Zone::Local);
  ASSERT_TRUE(first);
  // 02:30 comes twice that night, at 00:30 UTC in summer time and at 01:30 UTC in winter time.
  // mktime() with tm_isdst at -1 may pick either, so both pass.
  EXPECT_TRUE(Show(*first) == "2027-10-31 00:30:00" || Show(*first) == "2027-10-31 01:30:00") << Show(*first);
  // The search resumes one second later, at 02:30:01 local time, and so moves on to the next day
  // whichever of the two came first; 02:30 CET is 01:30 UTC.
  auto second = daily->Next(*first, Zone::Local);
  ASSERT_TRUE(second);
  EXPECT_EQ(Show(*second), "2027-11-01 01:30:00");
  // Asked during the repeated hour, the answer never lies in the past.
  const auto during = Utc("2027-10-31 01:10:00");
  // 01:10 UTC is 02:10 on the second pass. If 02:30 maps to 00:30 UTC it is already past, and
  // Next() must go on to the following day.
  auto later = daily->Next(during, Zone::Local);
  ASSERT_TRUE(later);
  EXPECT_GT(*later, during) << Show(*later);

  setenv("TZ", saved.c_str(), 1);
  // An empty TZ is not the same as none, so a variable that was not set is removed again.
  if (!old) unsetenv("TZ");
  tzset();
}

// Each row gives only a part of the message. "* * * * -1" is cut at the dash into "" and "1", so
// the complaint is about an empty value; "60" reads as a number and fails only against the bounds;
// "@every 5x" shows that the text from ParseDuration is passed on.
TEST(CronSchedule, RefusedSpecificationsSayWhy) {
  constexpr ParseOptions kNoDescriptors{Fields::Five, false};
  struct Case {
    const char* spec;
    ParseOptions options;
    const char* says;
  } cases[] = {
      {"", kFive, "empty schedule"},
      {"   ", kSix, "empty schedule"},
      {"* * * *", kFive, "expected 5 fields (minute hour day-of-month month day-of-week), found 4"},
      {"0 * * * * *", kFive, "expected 5 fields"},
      {"* * * * *", kSix, "expected 6 fields (second minute"},
      {"60 * * * *", kFive, "minute: \"60\" is outside 0-59"},
      {"60 * * * * *", kSix, "second: \"60\" is outside 0-59"},
      {"* 24 * * *", kFive, "hour: \"24\" is outside 0-23"},
      {"* * 0 * *", kFive, "day-of-month: \"0\" is outside 1-31"},
      {"* * * 13 *", kFive, "month: \"13\" is outside 1-12"},
      {"* * * * 8", kFive, "day-of-week: \"8\" is outside 0-7"},
      {"*/0 * * * *", kFive, "minute: step must be at least 1"},
      {"5-1 * * * *", kFive, "minute: range \"5-1\" starts after it ends"},
      {"1-2-3 * * * *", kFive, "more than one \"-\""},
      {"*/2/3 * * * *", kFive, "more than one \"/\""},
      {"1,,2 * * * *", kFive, "empty list entry"},
      {"a * * * *", kFive, "minute: bad value \"a\""},
      {"* * * foo *", kFive, "month: bad value \"foo\""},
      {"* * * * -1", kFive, "day-of-week: bad value \"\""},
      {"@every", kFive, "\"@every\" needs one duration"},
      {"@every 5x", kFive, "unknown unit \"x\" in duration \"5x\""},
      {"@every 5", kSix, "missing unit in duration \"5\""},
      {"@every 0s", kFive, "must be positive"},
      {"@every -1m", kFive, "must be positive"},
      {"@fortnightly", kFive, "unknown descriptor \"@fortnightly\""},
      {"@daily 5", kFive, "\"@daily\" takes no fields"},
      {"@daily", kNoDescriptors, "descriptors such as \"@daily\" are not accepted here"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec, c.options);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_NE(s.error().text.find(c.says), std::string::npos)
        << c.spec << " gave: " << s.error().text;
  }
}

}  // namespace
}  // namespace tv::cron
