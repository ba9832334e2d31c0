#include "lib/plog/plog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tv::plog {
namespace {

TEST(Plog, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "CST-8", 1);  // POSIX form: needs no zone files
  ::tzset();
  // 2026-01-02 03:04:05 UTC is 11:04:05 in UTC+8: catches a UTC or unpadded prefix.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3} +
              std::chrono::minutes{4} + std::chrono::seconds{5};
  EXPECT_EQ(Prefix(when), "2026/01/02 11:04:05 ");
}

TEST(Plog, PrintlnEndsEachMessageOnce) {
  ::testing::internal::CaptureStderr();
  Println("one");
  Println("two\n");
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 2 * 20 + 4 + 4) << out;
  EXPECT_EQ(out.substr(20, 4), "one\n");
  EXPECT_EQ(out.substr(44, 4), "two\n");
  EXPECT_EQ(out[4], '/');
}

}  // namespace
}  // namespace tv::plog
