/*
 * Checks the prefixed logger from its prefix list to the printed line. The first tests compare the
 * rendered prefix string after adding, resetting and copying; the line test captures standard
 * output and matches time, level, caller position and text; the last test checks which logger a
 * context hands back. A non-empty prefix string ends in a space, since the message follows
 * directly.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace xlog = tadmin::common::zel::pkg::util::xlog;
using xlog::LogPrefix;

TEST(PrefixedLogger, PrefixOrderAndIdentity) {
  struct Case {
    const char* what;
    std::vector<LogPrefix> add;
    std::string want;
  } cases[] = {
      {"run id then proxy name", {{"runID", "8a3f", 0}, {"p1.web", "p1.web", 10}}, "[8a3f] [p1.web] "},
      {"lower priority prints first though added later", {{"a", "A", 10}, {"b", "B", 5}}, "[B] [A] "},
      {"equal priorities keep the order added", {{"x", "X", 10}, {"y", "Y", 10}, {"z", "Z", 10}},
       "[X] [Y] [Z] "},
      {"0 and -3 count as 10", {{"a", "A", 0}, {"b", "B", 9}, {"c", "C", -3}, {"d", "D", 11}},
       "[B] [A] [C] [D] "},
      {"same name again keeps the first value", {{"runID", "first", 0}, {"runID", "second", 1}},
       "[first] "},
  };
  // In the repeated runID case the second prefix is dropped whole, priority included. In the mixed
  // case 0 and -3 are stored as 10, so the sorted priorities are 9, 10, 10, 11.
  for (const auto& c : cases) {
    auto l = xlog::New();
    for (const auto& p : c.add) l->AddPrefix(p);
    EXPECT_EQ(l->prefix_string(), c.want) << c.what;
  }
  auto l = xlog::New();
  // The corrected priority is what the list stores, not just what the sort uses.
  l->AddPrefix({"a", "A", -3});
  EXPECT_EQ(l->prefixes().at(0).Priority, 10);
}

TEST(PrefixedLogger, AppendResetAndSpawn) {
  auto base = xlog::New();
  base->AddPrefix({"runID", "8a3f", 0}).AppendPrefix("p1.web");
  EXPECT_EQ(base->prefix_string(), "[8a3f] [p1.web] ");
  EXPECT_EQ(base->prefixes().at(1).Name, "p1.web");

  // Both loggers are changed after the copy, so sharing in either direction would show up.
  auto child = base->Spawn();
  child->AppendPrefix("child");
  base->AppendPrefix("later");
  EXPECT_EQ(child->prefix_string(), "[8a3f] [p1.web] [child] ");
  EXPECT_EQ(base->prefix_string(), "[8a3f] [p1.web] [later] ");

  auto old = base->ResetPrefixes();
  EXPECT_EQ(old.size(), 3u);
  EXPECT_EQ(base->prefix_string(), "");
  EXPECT_TRUE(base->prefixes().empty());
  EXPECT_EQ(child->prefix_string(), "[8a3f] [p1.web] [child] ");
}

TEST(PrefixedLogger, LinesCarryPrefixesAndCallerPosition) {
  auto l = xlog::New();
  l->AddPrefix({"runID", "8a3f", 0});
  auto proxy = l->Spawn();
  proxy->AddPrefix({"p1.web", "p1.web", 10});
  struct Case {
    std::function<void()> log;
    std::string tag, message;
  };
  // Each lambda writes its own line number here when it runs, so the expected pattern can be built
  // only after c.log() has been called.
  unsigned line = 0;
  std::vector<Case> cases;
  cases.push_back({[&] { line = __LINE__; proxy->Infof("proxy [{}] start success", "p1.web"); },
                   "I", R"(\[8a3f\] \[p1\.web\] proxy \[p1\.web\] start success)"});
  // With no arguments, the percent sign must come out as written.
  cases.push_back({[&] { line = __LINE__; proxy->Warnf("100% done"); }, "W",
                   R"(\[8a3f\] \[p1\.web\] 100% done)"});
  cases.push_back({[&] { line = __LINE__; l->Errorf("err: {}", 3); }, "E", R"(\[8a3f\] err: 3)"});
  // An empty tag marks a level that must print nothing.
  cases.push_back({[&] { line = __LINE__; proxy->Debugf("hidden {}", 1); }, "", ""});
  cases.push_back({[&] { line = __LINE__; proxy->Tracef("hidden"); }, "", ""});
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    c.log();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.tag.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    std::regex want(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)" + c.tag +
                    R"(\] \[tests/xlog_test\.cpp:)" + std::to_string(line) + R"(\] )" + c.message +
                    "\n$");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
  }
}

TEST(PrefixedLogger, ContextCarriesTheLogger) {
  xlog::Context empty;
  auto a = xlog::FromContextSafe(empty);
  a->AppendPrefix("lost");
  EXPECT_EQ(xlog::FromContextSafe(empty)->prefix_string(), "") << "a new logger on every call";

  auto l = xlog::New();
  l->AppendPrefix("kept");
  xlog::Context ctx = xlog::NewContext(empty, l);
  EXPECT_EQ(xlog::FromContextSafe(ctx).get(), l.get());
  EXPECT_EQ(xlog::FromContextSafe(empty)->prefix_string(), "") << "the parent is unchanged";

  auto other = xlog::New();
  // Deriving from a context that already has a logger replaces it in the copy alone; ctx still
  // gives l.
  xlog::Context derived = xlog::NewContext(ctx, other);
  EXPECT_EQ(xlog::FromContextSafe(derived).get(), other.get());
  EXPECT_EQ(xlog::FromContextSafe(ctx).get(), l.get());
}
