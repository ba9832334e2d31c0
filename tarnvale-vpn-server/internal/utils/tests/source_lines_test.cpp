// Lines about outside sources: one per source per period, the rest counted.
#include "tarnvale-vpn-server/internal/utils/source_lines.h"

#include <gtest/gtest.h>

namespace tvpn::internal::utils {
namespace {
using namespace std::chrono_literals;

TEST(SourceLines, OneLinePerSourcePerPeriodWithTheRestCounted) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  SourceLines lines(60s, 2, [&] { return now; });
  struct Step {
    const char* what;
    std::chrono::seconds later;
    const char* source;
    std::optional<std::string> line;  // what Line gives
  };
  const std::vector<Step> steps = {
      {"first of a source", 0s, "192.0.2.1", "x"},
      {"held back", 1s, "192.0.2.1", std::nullopt},
      {"held back again", 58s, "192.0.2.1", std::nullopt},
      {"another source", 0s, "198.51.100.1", "x"},
      {"a third finds the table full", 0s, "203.0.113.1", std::nullopt},
      {"period over: the count goes with the line", 2s, "192.0.2.1",
       "x (2 more like it from 192.0.2.1 since its last line)"},
      {"the full table makes room for a quiet source", 60s, "203.0.113.1", "x"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    now += s.later;
    EXPECT_EQ(lines.Line(s.source, "x"), s.line);
  }
  // Counts still held when a period ends are told by the sweep, once.
  now += 10s;
  EXPECT_EQ(lines.Line("203.0.113.1", "x"), std::nullopt);
  now += 60s;
  EXPECT_EQ(lines.Sweep(), (std::vector<std::string>{"1 more like it from 203.0.113.1 in the last 60s",
                                                     "1 more like it from other sources in the last 60s"}));
  EXPECT_EQ(lines.Sources(), 0u);
  EXPECT_TRUE(lines.Sweep().empty());
}

}  // namespace
}  // namespace tvpn::internal::utils
