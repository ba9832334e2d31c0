// Repeated failure lines: the first printed, repeats counted and the count
// printed once the window is over, quiet texts forgotten.
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/repeats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace xlog = tadmin::common::zel::pkg::util::xlog;
namespace log = tadmin::common::zel::pkg::util::log;
using namespace std::chrono_literals;
using Clock = xlog::Repeats::Clock;

// The messages of the lines printed while `f` runs, without time, level
// and position.
std::vector<std::string> Printed(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) {
    const auto at = line.find("[run] ");
    lines.push_back(at == std::string::npos ? line : line.substr(at + 6));
  }
  return lines;
}

TEST(Repeats, FirstPrintedRepeatsCountedOncePerWindow) {
  auto xl = xlog::New();
  xl->AppendPrefix("run");
  const auto t0 = Clock::now();
  const auto where = std::source_location::current();
  xlog::Repeats r(xl, 5s);
  auto note = [&](const char* text, Clock::duration at, log::Level level = log::Level::Warn) {
    r.Note(level, where, text, t0 + at);
  };
  EXPECT_EQ(Printed([&] {
              for (int i = 0; i < 1000; ++i) note("session shutdown", i * 1ms);
              note("session shutdown", 2s, log::Level::Error);  // another level is another text
              note("write error", 3s);
            }),
            (std::vector<std::string>{"session shutdown", "session shutdown", "write error"}));
  // Within the window nothing more; once it is over, the count of each text.
  EXPECT_TRUE(Printed([&] { r.Flush(t0 + 4s); }).empty());
  EXPECT_EQ(Printed([&] { r.Flush(t0 + 6s); }),
            (std::vector<std::string>{"session shutdown (999 more times in the last 6 s)"}));
  // A repeat after the count starts a new window of counting; a text quiet
  // for a whole window is forgotten and printed again when it comes back.
  EXPECT_TRUE(Printed([&] { note("session shutdown", 7s); }).empty());
  EXPECT_EQ(Printed([&] { r.Flush(t0 + 12s); }),
            (std::vector<std::string>{"session shutdown (1 more times in the last 6 s)"}));
  EXPECT_TRUE(Printed([&] { r.Flush(t0 + 20s); }).empty());
  EXPECT_EQ(Printed([&] { note("session shutdown", 21s); }), (std::vector<std::string>{"session shutdown"}));
}

TEST(Repeats, TextsPastTheLimitAreCountedTogetherAndTheEndPrintsWhatIsLeft) {
  auto xl = xlog::New();
  xl->AppendPrefix("run");
  const auto t0 = Clock::now();
  const auto where = std::source_location::current();
  std::vector<std::string> lines = Printed([&] {
    xlog::Repeats r(xl, 5s);
    for (std::size_t i = 0; i < xlog::Repeats::kMaxTexts + 10; ++i)
      for (int k = 0; k < 3; ++k) r.Note(log::Level::Warn, where, "error " + std::to_string(i), t0 + 1ms * k);
  });
  // Each kept text once, then its count at the end; the others as one sum.
  EXPECT_EQ(lines.size(), 2 * xlog::Repeats::kMaxTexts + 1);
  EXPECT_EQ(lines.front(), "error 0");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "30 more lines of other texts"), lines.end());
}

}  // namespace
