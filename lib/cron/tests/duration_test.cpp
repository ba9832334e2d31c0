/*
 * Checks ParseDuration and FormatDuration with tables of texts and values, including the way back
 * from printed text to the same value.
 */
#include "lib/cron/duration.h"

#include <gtest/gtest.h>

namespace tv::cron {
namespace {

using namespace std::chrono;

TEST(CronDuration, ParsesGoDurationText) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"1m", 1min},
      {"10m", 10min},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-2m", -2min},
      {"+3s", 3s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"2562047h", 2562047h},
      {"0.0000000001s", 0ns},
  };
  // 2562047h is the largest whole number of hours that fits a signed 64-bit count of nanoseconds,
  // and 0.0000000001s is a tenth of a nanosecond, which has to come out as 0.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text;
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(CronDuration, RefusesBadText) {
  for (const char* text : {"", "-", "m", "1", "1x", "1h-2m", ".s", "1m 2s", "9999999999h", "one"}) {
    auto d = ParseDuration(text);
    EXPECT_FALSE(d) << text;
    // The message must quote the refused text in full, also when it is empty.
    if (!d) EXPECT_NE(d.error().text.find(std::string("\"") + text + "\""), std::string::npos)
        << d.error().text;
  }
}

TEST(CronDuration, FormatsAsGoPrintsIt) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {12345678ns, "12.345678ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {5025500ms, "1h23m45.5s"},
      {100h, "100h0m0s"},
      {20min, "20m0s"},
      {1s + 1ns, "1.000000001s"},
      {-5025500ms, "-1h23m45.5s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // 5025500ms is 5025.5 seconds: 3600 for the hour, 1380 for 23 minutes and 45.5 left over.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
    // The lowest value is checked for printing only.
    if (c.d != nanoseconds(INT64_MIN)) EXPECT_EQ(*ParseDuration(c.text), c.d) << c.text;
  }
}

}  // namespace
}  // namespace tv::cron
