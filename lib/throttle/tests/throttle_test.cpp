/*
 * Drives the throttle table through a clock that the tests move by hand, so a hold of fifteen
 * minutes passes without waiting. The counting rules are written as cases made of steps: a case
 * gets a fresh clock and table, and its steps run in order on that shared state. Other tests cover
 * the time left, the cap and expiry of entries, and how addresses collapse into source keys.
 * Unless a test sets its own limits, the numbers follow the defaults: five failures per pair,
 * thirty per source, 900 seconds for both window and hold.
 */
#include "lib/throttle/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::throttle {
namespace {

using namespace std::chrono;

// The function from fn() refers to this object, so the clock must outlive the table and stay where
// it is; a change to now is seen at the table's next call.
struct FakeClock {
  // Starts far above the clock's epoch, which is the held_until of an entry that was never held,
  // so such an entry reads as free.
  steady_clock::time_point now{hours(1000)};
  Table::Clock fn() {
    return [this] { return now; };
  }
};

// One step of a case: advance the clock, then fail / succeed / expect.
struct Step {
  // Applied once, before the step acts, not once per repetition.
  seconds advance{0};
  enum { Fail, Succeed, Expect } what;
  const char* source;
  const char* name;
  // Repeats a Fail or Succeed at the same instant; an Expect checks once whatever this says.
  int times = 1;
  // An Expect that leaves this out asserts that the attempt is not held.
  bool held = false;  // for Expect
  int failures = -1;  // for Expect, when not negative: the pair's failures in the window
};

struct Case {
  // Names the case in a failure message.
  const char* what;
  std::vector<Step> steps;
};

// Two cases traced. Window: four failures at second 0 and one at 900 count as one, since an age
// equal to the window is already out; three more at 901 make four, and the next makes five and
// holds the pair. Source: seven names with four failures each make 28 and leave the source open,
// and two more reach thirty although no name has five. Clearing a pair between rounds leaves that
// count of 28 + 2 unchanged.
TEST(Table, CountsPairsAndSourcesOverTheWindow) {
  const Case cases[] = {
      {"four failures leave the pair open",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 4},
        {.what = Step::Expect, .source = "a", .name = "u", .failures = 4},
        {.what = Step::Expect, .source = "a", .name = "v", .failures = 0}}},
      {"the fifth holds the pair, not other names or sources",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 5},
        {.what = Step::Expect, .source = "a", .name = "u", .held = true},
        {.what = Step::Expect, .source = "a", .name = "v"},
        {.what = Step::Expect, .source = "b", .name = "u"}}},
      {"a hold lasts fifteen minutes",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 5},
        {.advance = seconds(899), .what = Step::Expect, .source = "a", .name = "u", .held = true},
        {.advance = seconds(1), .what = Step::Expect, .source = "a", .name = "u"}}},
      {"failures older than the window drop out",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 4},
        {.advance = seconds(900), .what = Step::Fail, .source = "a", .name = "u"},
        {.what = Step::Expect, .source = "a", .name = "u", .failures = 1},
        {.advance = seconds(1), .what = Step::Fail, .source = "a", .name = "u", .times = 3},
        {.what = Step::Expect, .source = "a", .name = "u"},
        {.what = Step::Fail, .source = "a", .name = "u"},
        {.what = Step::Expect, .source = "a", .name = "u", .held = true}}},
      {"a success clears the pair",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "u"},
        {.what = Step::Expect, .source = "a", .name = "u", .failures = 0},
        {.what = Step::Fail, .source = "a", .name = "u", .times = 4},
        {.what = Step::Expect, .source = "a", .name = "u"}}},
      {"thirty failures over many names hold the source for every name",
       {{.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n2", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n3", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n4", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n5", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n6", .times = 4},
        {.what = Step::Fail, .source = "a", .name = "n7", .times = 4},
        {.what = Step::Expect, .source = "a", .name = "fresh"},
        {.what = Step::Fail, .source = "a", .name = "n8", .times = 2},
        {.what = Step::Expect, .source = "a", .name = "fresh", .held = true},
        {.what = Step::Expect, .source = "b", .name = "n1"}}},
      {"a success does not clear the source",
       {{.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 4},
        {.what = Step::Succeed, .source = "a", .name = "n1"},
        {.what = Step::Fail, .source = "a", .name = "n1", .times = 2},
        {.what = Step::Expect, .source = "a", .name = "n1", .held = true}}},
      {"failures while held are not counted and do not extend it",
       {{.what = Step::Fail, .source = "a", .name = "u", .times = 5},
        {.advance = seconds(600), .what = Step::Fail, .source = "a", .name = "u", .times = 10},
        {.advance = seconds(300), .what = Step::Expect, .source = "a", .name = "u"}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Table t({}, clock.fn());
    // Index of the step within its case, from 0, used only in the failure message.
    int i = 0;
    for (const Step& s : c.steps) {
      clock.now += s.advance;
      for (int k = 0; k < s.times; ++k) {
        if (s.what == Step::Fail) t.Failed(s.source, s.name);
        if (s.what == Step::Succeed) t.Succeeded(s.source, s.name);
      }
      if (s.what == Step::Expect) {
        // Compares only whether time is left; exact lengths are checked in ReportsTheTimeLeft.
        EXPECT_EQ(t.Held(s.source, s.name) > seconds(0), s.held) << c.what << ", step " << i;
        // A negative number means the step says nothing about the count, while zero is a real
        // expectation.
        if (s.failures >= 0) EXPECT_EQ(t.Failures(s.source, s.name), s.failures) << c.what << ", step " << i;
      }
      ++i;
    }
  }
}

// The fifth failure starts a hold of 900 seconds; 60 seconds later 840 are left, exactly 14
// minutes. A single second still reads as one minute, so the message does not ask for a wait of
// zero.
TEST(Table, ReportsTheTimeLeft) {
  FakeClock clock;
  Table t({}, clock.fn());
  for (int k = 0; k < 5; ++k) t.Failed("a", "u");
  clock.now += seconds(60);
  EXPECT_EQ(t.Held("a", "u"), seconds(840));
  EXPECT_EQ(HeldMessage(t.Held("a", "u")), "登录失败次数过多，请14分钟后再试");
  EXPECT_EQ(HeldMessage(seconds(1)), "登录失败次数过多，请1分钟后再试");
}

TEST(Table, MemoryStaysBounded) {
  FakeClock clock;
  Table t({.max_entries = 100}, clock.fn());
  // A flood of names from many sources stays within the cap.
  for (int i = 0; i < 5000; ++i) t.Failed("s" + std::to_string(i % 300), "name" + std::to_string(i));
  // The cap holds for pairs and sources separately, hence twice 100. The flood has 5000 different
  // names and 300 sources, so both tables run over it.
  EXPECT_LE(t.Entries(), 200u);
  // Long names are cut in the key, so they cost no more than a short one.
  t.Failed("x", std::string(1 << 20, 'n'));
  // Once idle longer than the window and hold, entries go at the next call.
  clock.now += seconds(901);
  (void)t.Held("y", "z");
  // An entry must be idle for more than 900 seconds, not just reach them, so the clock moved by
  // 901. Zero also shows that asking about an unknown source adds no entry.
  EXPECT_EQ(t.Entries(), 0u);
}

// An IPv6 source counts by its /64: a guesser holding a site's prefix holds
// one source, not billions; IPv4, mapped or not, counts by the address.
TEST(SourceKey, IPv6ByItsPrefix) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:DB8:1:2:0:0:0:1", "2001:db8:1:2::9", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"not an address", "not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.a) == SourceKey(c.b), c.same) << c.a << " / " << c.b;
  // The held source is the /64 whichever of its addresses fails.
  Table t({.per_source = 2});
  // Each pair fails only once, far from its limit of five, so the hold on a third address with a
  // third name can come only from the source's count of two.
  t.Failed("2001:db8:1:2::1", "a");
  t.Failed("2001:db8:1:2::2", "b");
  EXPECT_GT(t.Held("2001:db8:1:2::3", "c").count(), 0);
  // The neighbouring /64 has a key of its own with no failures.
  EXPECT_EQ(t.Held("2001:db8:1:3::1", "c").count(), 0);
}

}  // namespace
}  // namespace tv::throttle
