// The four jobs: their schedules in a zone other than UTC, one run of each
// against tarnvale-docstore with documents on both sides of each boundary,
// and a run through a started scheduler.
#include "tarnvale-admin-api/service/jobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "lib/cron/tests/cron_time.h"
#include "lib/model/collections.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/store_env.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::service {
namespace {

using namespace std::chrono_literals;
using tv::cron::testing::Show;
using tv::cron::testing::Utc;
using tv::testkit::DateJson;
using tv::testkit::FindJson;
using tv::testkit::InsertJson;

// Milliseconds, the unit of Time::ms, so ages below can be written as multiples.
constexpr int64_t kSec = 1000, kDay = 86400 * kSec;

Time Ms(tv::cron::TimePoint t) {
  return Time{std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()};
}
// The one fixed "now" of the store tests. Rows are planted relative to it and the jobs are given
// it, so results at a boundary do not depend on how long a test takes.
const Time kNow = Ms(Utc("2026-12-15 10:20:30.250"));
// A negative age gives a time in the future: Ago(-kSec) is one second after kNow.
Time Ago(int64_t ms) { return Time{kNow.ms - ms}; }

// Process-wide TZ for one test.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new zone.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restoring tells an unset TZ from an empty one, since the two can select different zones; later
  // tests in the process then see the environment as it was.
  ~LocalZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// China Standard Time, eight hours ahead of UTC all year.
TEST(JobSchedules, FollowTheLocalClockAndStartOneIntervalLate) {
  // POSIX zone strings count westward, so "CST-8" is eight hours east of UTC: 18:00 UTC is 02:00
  // local on the next day.
  LocalZone zone("CST-8");
  struct Case {
    const char* job;
    const char* now;   // UTC
    const char* want;  // UTC
    const char* why;
  } cases[] = {
      {"CronUpdateExpireAccountStatus", "2026-12-15 10:20:30", "2026-12-15 10:25:30", "five minutes after start, not at it"},
      {"CronUpdateOfflineDeviceStatus", "2026-12-15 10:20:30", "2026-12-15 11:20:30", "an hour after start"},
      {"CronClearVPNAuditLog", "2026-12-15 17:30:00", "2026-12-15 18:00:00", "02:00 local is 18:00 UTC"},
      {"CronClearVPNAuditLog", "2026-12-15 18:58:10", "2026-12-15 18:59:00", "every minute of the hour"},
      {"CronClearVPNAuditLog", "2026-12-15 18:59:30", "2026-12-16 18:00:00", "then the next day"},
      {"CronClearSystemRunninLog", "2026-12-15 18:30:00", "2026-12-15 19:00:00", "03:00 local"},
      {"CronClearSystemRunninLog", "2026-12-15 19:00:00", "2026-12-15 19:01:00", "and each minute after"},
  };
  const auto& jobs = Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + ": " + c.why);
    auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.name == c.job; });
    ASSERT_NE(job, jobs.end());
    auto schedule = tv::cron::Parse(job->spec);
    ASSERT_TRUE(schedule) << schedule.error().text;
    // Next looks strictly after the given instant: from 19:00:00 UTC, which itself matches hour 3
    // local, the answer is 19:01:00. From 18:59:30 UTC (02:59:30 local) hour 2 has no full minute
    // left, so the answer is a day later.
    auto next = schedule->Next(Utc(c.now), tv::cron::Zone::Local);
    ASSERT_TRUE(next);
    EXPECT_EQ(Show(*next), c.want);
  }
}

TEST(JobSchedules, ARefusedSpecificationEndsStartUp) {
  boost::asio::io_context io;  // not run: no thread for the death test to fork past
  // Four fields where five are required, so parsing refuses it and the empty body is not reached.
  Job bad{"bad", "* 2 * *", [](tv::mongo::Copy&) {}};
  auto r = Schedule(io.get_executor(), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected 5 fields"), std::string::npos) << r.error();
  // The exit happens in a child process, so the test program goes on. The pattern also checks that
  // the logger puts its date and time before the parser's text.
  EXPECT_EXIT(ScheduleOrExit(io.get_executor(), bad), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} expected 5 fields");
}

// Gives each test a fresh database, and skips the test with the reason when the store cannot be
// set up.
class JobRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tv::testkit::UseFreshDatabase(); !why.empty()) GTEST_SKIP() << why;
    db_.emplace();
  }
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  void Plant(const char* coll, const std::string& json) {
    auto r = InsertJson(coll, json);
    ASSERT_TRUE(r) << r.error() << " in " << json;
  }
  // The names of the documents left, in stored order.
  std::vector<std::string> Names(const char* coll, const std::string& filter = "{}") {
    std::vector<std::string> out;
    for (const auto& d : FindJson(coll, filter)) out.push_back(d["name"]);
    return out;
  }
  std::optional<tv::mongo::Copy> db_;  // made once the session is connected
};

// One row differs from the matching case in each respect: the zero time, the exact boundary, a
// future time and other statuses. A single changed document is expected.
TEST_F(JobRunTest, ExpiredActiveAccountsAreFrozen) {
  struct Row {
    const char* name;
    Time expire;
    int status, want;
  } rows[] = {
      {"expired a second ago", Ago(kSec), 1, 2},
      {"never expires", Time{}, 1, 1},
      {"expires now: not yet", kNow, 1, 1},
      {"expires in a second", Ago(-kSec), 1, 1},
      {"already frozen", Ago(kSec), 2, 2},
      {"another status", Ago(kSec), 3, 3},
  };
  for (const auto& r : rows)
    Plant(tv::model::AccountTableName,
          fmt::format(R"({{"name":"{}","expireTime":{},"status":{}}})", r.name, DateJson(r.expire.ms), r.status));
  auto changed = UpdateExpireAccountStatus(*db_, kNow);
  ASSERT_TRUE(changed) << changed.error().text;
  // The row already at status 2 has also expired, so a filter without the status test would give a
  // higher count.
  EXPECT_EQ(*changed, 1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto docs = FindJson(tv::model::AccountTableName, fmt::format(R"({{"name":"{}"}})", r.name));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["status"], r.want);
  }
}

// Puts rows on both sides of the strict limit: 180 s exactly stays online, 181 s goes offline. The
// device already offline is old enough to match by time, so the count of 1 shows that the online
// flag is tested too.
TEST_F(JobRunTest, DevicesSilentForMoreThan180SecondsGoOffline) {
  struct Row {
    const char* name;
    Time heartbeat;
    bool online, want;
  } rows[] = {
      {"exactly 180 s", Ago(180 * kSec), true, true},
      {"181 s", Ago(181 * kSec), true, false},
      {"fresh", kNow, true, true},
      {"already offline", Ago(3600 * kSec), false, false},
  };
  for (const auto& r : rows)
    Plant(tv::model::DeviceTableName, fmt::format(R"({{"name":"{}","heartbeatTime":{},"online":{}}})", r.name,
                                                  DateJson(r.heartbeat.ms), r.online));
  auto changed = UpdateOfflineDeviceStatus(*db_, kNow);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(*changed, 1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto docs = FindJson(tv::model::DeviceTableName, fmt::format(R"({{"name":"{}"}})", r.name));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["online"], r.want);
  }
}

TEST_F(JobRunTest, LogsOlderThanTheirRetentionAreRemoved) {
  const std::string access = tv::model::AccessLogTableName;
  const std::vector<const char*> system_logs = {tv::model::ActiveLogTableName, model::system::LoginLogTableName,
                                                model::system::OperateLogTableName, tv::model::LoginLogTableName};
  struct Row {
    const char* name;
    int64_t age_ms;
    bool kept;
  };
  // An age equal to the limit is kept, because the filter asks for createTime strictly before now
  // minus 30 days.
  const std::vector<Row> access_rows = {
      {"30 days and a second", 30 * kDay + kSec, false}, {"exactly 30 days", 30 * kDay, true}, {"29 days", 29 * kDay, true}};
  const std::vector<Row> system_rows = {
      {"91 days", 91 * kDay, false}, {"exactly 90 days", 90 * kDay, true}, {"89 days", 89 * kDay, true}};
  auto plant = [&](const char* coll, const std::vector<Row>& rows) {
    for (const auto& r : rows)
      Plant(coll, fmt::format(R"({{"name":"{}","createTime":{}}})", r.name, DateJson(Ago(r.age_ms).ms)));
  };
  auto kept = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.kept) out.push_back(r.name);
    return out;
  };
  plant(access.c_str(), access_rows);
  for (const char* coll : system_logs) plant(coll, system_rows);
  // Access records are not the running logs' business, and the reverse.
  plant(system_logs[0], access_rows);

  // Runs before the 90-day clean-up, with the other collections already filled, so the later
  // checks would also show it removing records from the wrong one.
  auto audit = ClearVPNAuditLog(*db_, kNow);
  ASSERT_TRUE(audit) << audit.error().text;
  EXPECT_EQ(Names(access.c_str()), kept(access_rows));

  // Counts clock reads while returning the same instant, so the cut-off stays fixed for the
  // boundary rows.
  int reads = 0;
  auto running = ClearSystemRunninLog(*db_, [&] {
    ++reads;
    return kNow;
  });
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_EQ(reads, 4) << "the clock is read for each collection";
  for (const char* coll : system_logs) {
    SCOPED_TRACE(coll);
    std::vector<std::string> want = kept(system_rows);
    // The first collection also got the access rows. Even the oldest of them, 30 days and a
    // second, is well inside 90 days, so all three must survive. The pointer comparison works
    // because coll is copied from this same vector.
    if (coll == system_logs[0]) want.insert(want.end(), {"29 days", "30 days and a second", "exactly 30 days"});
    auto names = Names(coll);
    // Stored order follows planting and the expected list is put together in another order, so
    // both are sorted before comparing.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

// A job on a started scheduler runs its body on a working session copy:
// the clock stands just before a full minute, so "* * * * *" fires at once.
TEST_F(JobRunTest, AScheduledRunReachesTheStore) {
  // Declared before the scheduler, so it is destroyed after it and the executor stays usable for
  // the scheduler's whole life.
  tv::testkit::IoThread io(1);
  const auto real0 = std::chrono::system_clock::now();
  const auto fake0 = Utc("2026-12-15 10:20:59.800");
  // Shared with the job body, so the promise lives as long as any copy of the body does. It can be
  // set only once: a second firing is a minute away, beyond the ten-second wait.
  auto ran = std::make_shared<std::promise<void>>();
  Job job{"probe", "* * * * *", [ran](tv::mongo::Copy& db) {
            (void)UpdateOfflineDeviceStatus(db, kNow);
            ran->set_value();
          }};
  Plant(tv::model::DeviceTableName, fmt::format(R"({{"name":"old","heartbeatTime":{},"online":true}})",
                                                DateJson(Ago(3600 * kSec).ms)));
  // The clock starts at 10:20:59.800 and moves at real speed, so 10:21:00 comes about 200 ms
  // later. The lambda copies both start times and so does not depend on this scope.
  auto scheduler = Schedule(io.io().get_executor(), job, [=] { return fake0 + (std::chrono::system_clock::now() - real0); });
  ASSERT_TRUE(scheduler) << scheduler.error();
  // The body sets the promise after its update returns, so once this is ready the device can be
  // read back without a race.
  ASSERT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
  (*scheduler)->Stop();
  auto docs = FindJson(tv::model::DeviceTableName);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["online"], false);
}

}  // namespace
}  // namespace tadmin::service
