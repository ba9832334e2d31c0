/*
 * Checks the logger at two levels. FormatLine is given a fixed moment in a pinned time zone and
 * compared as exact text, while the logging calls run for real with standard output captured and
 * are matched against a pattern, since their time is not known beforehand. The caller's line
 * number is recorded by the same source line that logs, so the expected position follows when the
 * code moves.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/log/write_logger.h"

namespace zlog = tadmin::common::zel::pkg::util::log;
using zlog::Level;

namespace {

// Lines are local time; pin the zone so the text is exact.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. An empty
    // optional means TZ was not set at all, which TearDown restores by unsetting it.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so the change is made to take effect here.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

// The capture works on the file descriptor, so it also sees the logger's direct write calls, which
// bypass stdio. Threads started by the body must be joined inside it, or their output could come
// after the capture has ended.
std::string Capture(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

// Puts a backslash before each regex special character, so a message matches only itself: "braces
// {} stay" becomes "braces \{\} stay". In the replacement, $& stands for the matched character.
std::string Quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

const std::string kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

}  // namespace

TEST_F(UtcZone, LineFormat) {
  using namespace std::chrono;
  // 2026-03-04 05:06:07.089 UTC
  auto when = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};
  struct Case {
    Level level;
    std::string file;
    unsigned line;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::Info, "/src/common/zel/client/service.cpp", 42, "login to server success",
       "2026-03-04 05:06:07.089 [I] [client/service.cpp:42] login to server success\n"},
      {Level::Warn, "proxy/proxy.cpp", 7, "x", "2026-03-04 05:06:07.089 [W] [proxy/proxy.cpp:7] x\n"},
      // fewer than two elements: the whole path
      {Level::Error, "main.cpp", 1, "", "2026-03-04 05:06:07.089 [E] [main.cpp:1] \n"},
      {Level::Debug, "/main.cpp", 3, "d", "2026-03-04 05:06:07.089 [D] [/main.cpp:3] d\n"},
      {Level::Trace, "a/b/c/d.cpp", 9, "t", "2026-03-04 05:06:07.089 [T] [c/d.cpp:9] t\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zlog::FormatLine(c.level, when, c.file, c.line, c.message), c.want) << c.file;
  }
  // every field keeps its width
  auto early = sys_days{year{2001} / 1 / 2} + milliseconds{5};
  EXPECT_EQ(zlog::FormatLine(Level::Info, early, "x/y.cpp", 1, "m"),
            "2001-01-02 00:00:00.005 [I] [x/y.cpp:1] m\n");
}

TEST(Logger, LevelsArgumentsAndCallerPosition) {
  struct Case {
    std::function<void()> log;
    std::string tag;      // empty: nothing is written
    std::string message;  // as it must appear
  };
  // Shared by reference with the lambdas below. Each sets it just before logging, on one source
  // line, so __LINE__ equals the position the logger records; splitting such a line would break
  // the match.
  unsigned line = 0;
  std::vector<Case> cases;
  cases.push_back({[&] { line = __LINE__; zlog::Infof("100% done"); }, "I", "100% done"});
  cases.push_back({[&] { line = __LINE__; zlog::Infof("braces {} stay"); }, "I", "braces {} stay"});
  cases.push_back({[&] { line = __LINE__; zlog::Warnf("port {} of {}", 80, "web"); }, "W", "port 80 of web"});
  cases.push_back({[&] { line = __LINE__; zlog::Errorf("err: {}", std::string("EOF")); }, "E", "err: EOF"});
  // The format only views this temporary string, which lives until the end of the full expression
  // and so outlasts the call.
  cases.push_back({[&] { line = __LINE__; zlog::Infof(std::string("a runtime text 5%")); }, "I", "a runtime text 5%"});
  // fmt::runtime selects the constructor without the compile-time check, as the text is not a
  // constant.
  cases.push_back({[&] { line = __LINE__; zlog::Infof(fmt::runtime(std::string("late {}")), 7); }, "I", "late 7"});
  cases.push_back({[&] { line = __LINE__; zlog::Debugf("debug {}", 1); }, "", ""});
  cases.push_back({[&] { line = __LINE__; zlog::Tracef("trace"); }, "", ""});
  for (const auto& c : cases) {
    std::string out = Capture(c.log);
    if (c.tag.empty()) {
      EXPECT_EQ(out, "") << "debug and trace are below the fixed level";
      continue;
    }
    // Built after Capture has run, when line holds this case's value. regex_match must cover the
    // whole output, so a second line would fail too.
    std::regex want("^" + kTime + " \\[" + c.tag + "\\] \\[tests/log_test\\.cpp:" +
                    std::to_string(line) + "\\] " + Quote(c.message) + "\n$");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
  }
}

TEST(WriteLogger, TrailingNewlinesDroppedFullLengthReturned) {
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"proxy error\n\n", "proxy error"},
      {"no newline", "no newline"},
      {"inner\nline\n", "inner\nline"},  // only trailing ones go
      {"50% {} \n", "50% {} "},      // written as given, no formatting
  };
  auto w = zlog::NewWriteLogger(zlog::WarnLevel);
  for (const auto& c : cases) {
    std::size_t n = 0;
    unsigned line = 0;
    std::string out = Capture([&] { line = __LINE__; n = w.Write(c.input); });
    // The length counts the dropped newlines: "proxy error\n\n" logs 11 characters and returns 13.
    EXPECT_EQ(n, c.input.size());
    std::regex want("^" + kTime + " \\[W\\] \\[tests/log_test\\.cpp:" + std::to_string(line) +
                    "\\] " + Quote(c.message) + "\n$");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
  }
  auto quiet = zlog::NewWriteLogger(Level::Debug);
  // A level that is not written still reports both bytes as taken, so the caller cannot tell the
  // difference.
  EXPECT_EQ(Capture([&] { EXPECT_EQ(quiet.Write("x\n"), 2u); }), "");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 6, kLines = 300;
  std::string out = Capture([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) zlog::Infof("thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    }
    // Joined within the captured body, so all the lines are out before the capture is read.
    for (auto& th : threads) th.join();
  });
  std::istringstream in(out);
  // The single \d for the thread suffices while kThreads is at most 10. A torn or mixed line fails
  // this pattern.
  std::regex want("^" + kTime + R"( \[I\] \[tests/log_test\.cpp:\d+\] thread \d line \d+ x{200}$)");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, want)) << l.substr(0, 120);
  }
  // 6 threads of 300 lines make 1800; the count catches lost lines, which the pattern alone would
  // not.
  EXPECT_EQ(count, kThreads * kLines);
}
