// The dashboard through the admin program's routes over tarnvale-docstore
// (the overview with the gateway's own internal admin API as its peer), and
// the connected-time walk on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/model/collections.h"
#include "lib/mongo/session.h"
#include "lib/testkit/docstore_process.h"
#include "tarnvale-admin-api/controller/dashboard/dashboard.h"
#include "tests/console_env/console_env.h"
#include "tests/gateway_api_double/gateway_api_double.h"

namespace tadmin::controller::dashboard {
namespace {

using namespace std::chrono;
using nlohmann::json;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using GatewayApi = tests::gateway_api_double::GatewayApiDouble;
using tv::record::Time;
namespace tm = tv::model;

constexpr int64_t kMin = 60'000;
constexpr int64_t k0900 = 1709283600000;  // 2024-03-01 09:00:00 UTC

json Date(int64_t ms) { return {{"$date", {{"$numberLong", std::to_string(ms)}}}}; }

// The server's zone is 5 hours west of UTC in these tests: the trend's day
// cut must not follow it.
class ZoneEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "TST+5", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

// Local text of a UTC instant in the test zone.
std::string Local(int64_t ms) {
  std::time_t t = ms / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
std::string PeriodQuery(int64_t from, int64_t to) {
  auto esc = [](std::string s) { return s.replace(10, 1, "%20"); };
  return "start=" + esc(Local(from)) + "&end=" + esc(Local(to));
}

TEST(ConnectedTime, Walk) {
  const Time start{k0900};
  const auto end = system_clock::time_point(milliseconds(k0900 + 300 * kMin));
  struct Rec {
    const char* account;
    int64_t status;
    int64_t minute;  // after 09:00
  };
  struct Case {
    const char* what;
    std::vector<Rec> oldest_first;
    std::vector<std::pair<std::string, minutes>> want;
  } cases[] = {
      {"open, close, close again: the second close adds nothing", {{"a", 2, 60}, {"a", 3, 80}, {"a", 3, 100}},
       {{"a", 20min}}},
      {"open, open, close: the clock restarts at the later open", {{"a", 2, 60}, {"a", 2, 90}, {"a", 3, 120}},
       {{"a", 30min}}},
      {"a close without an open counts from the period start", {{"a", 3, 5}}, {{"a", 5min}}},
      {"still open counts to the reference time", {{"a", 2, 240}}, {{"a", 60min}}},
      {"an account with only closes after closes has 0 and is listed", {{"b", 3, 10}, {"a", 2, 10}, {"a", 3, 20}},
       {{"b", 10min}, {"a", 10min}}},
      {"the empty id is an account like any other", {{"", 2, 0}, {"", 3, 50}, {"x", 2, 299}},
       {{"", 50min}, {"x", 1min}}},
  };
  for (const auto& c : cases) {
    std::vector<ConnectRecord> newest_first;
    for (auto it = c.oldest_first.rbegin(); it != c.oldest_first.rend(); ++it)
      newest_first.push_back({it->account, it->status, Time{k0900 + it->minute * kMin}});
    auto got = ConnectedTime(newest_first, start, end);
    std::vector<std::pair<std::string, minutes>> mins;
    for (const auto& [id, d] : got) mins.emplace_back(id, duration_cast<minutes>(d));
    EXPECT_EQ(mins, c.want) << c.what;
  }
}

class DashboardTest : public ::testing::Test {
 protected:
  void Log(const std::string& account, int status, int64_t ms) {
    env.InsertJson(tm::ActiveLogTableName,
                   json{{"accountId", account}, {"accountName", "n"}, {"status", status}, {"createTime", Date(ms)}}
                       .dump());
  }
  json Get(const std::string& path, const std::string& query) {
    auto r = env.Query("GET", "/api/v1/dashboard/platform/" + path, query, token);
    EXPECT_EQ(r.code(), 200) << r.raw;
    return r.result();
  }
  ConsoleEnv env;
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

TEST_F(DashboardTest, TrendCutsDaysAtMidnightUtcPlus8) {
  const int64_t cut = 1709308800000;  // 2024-03-01 16:00:00 UTC = 2024-03-02 00:00 UTC+8
  const std::string a = "65e200000000000000000a11", b = "65e200000000000000000b0b";
  Log(a, 1, cut - 1);           // 2024-03-01 in UTC+8
  Log(b, 0, cut - 60'000);      // every status counts
  Log(a, 2, cut);               // 2024-03-02
  Log(a, 3, cut + 30 * kMin);   // the same account once per day
  Log("", 1, cut + 40 * kMin);  // no account: left out
  Log(b, 1, cut + 24 * 60 * kMin);  // 2024-03-03, outside a period ending there

  EXPECT_EQ(Get("activeAccountTrend", "start=2024-02-01%2000:00:00&end=2024-02-02%2000:00:00"), json::array());
  json rows = Get("activeAccountTrend", PeriodQuery(cut - 60 * kMin, cut + 24 * 60 * kMin));
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["date"], "2024-03-01");
  auto ids = rows[0]["accountIds"].get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(rows[1]["date"], "2024-03-02");
  EXPECT_EQ(rows[1]["accountIds"], json::array({a}));
  EXPECT_EQ(rows[1].begin().key(), "accountIds");

  struct Bad {
    const char* query;
  } bad[] = {{"start=2024-02-30%2000:00:00"}, {"end=yesterday"}, {"start=2024-03-01T00:00:00"}};
  for (const auto& c : bad) {
    auto r = env.Query("GET", "/api/v1/dashboard/platform/activeAccountTrend", c.query, token);
    EXPECT_EQ(r.code(), 10000) << c.query << ": " << r.raw;
  }
  // a fraction after the seconds is accepted; a start after the end is an empty period
  EXPECT_EQ(Get("activeAccountTrend", "start=2024-03-01%2000:00:00.5&end=2024-03-01%2000:00:00.25"),
            json::array());
}

TEST_F(DashboardTest, TopTenWalk) {
  const int64_t start = k0900, end = k0900 + 120 * kMin;
  for (int i = 0; i < 11; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "65e2000000000000000000%02d", i);
    env.InsertJson(tm::AccountTableName, json{{"_id", {{"$oid", id}}}, {"name", "acc" + std::to_string(i)}}.dump());
    Log(id, 2, start + 10 * kMin);
    Log(id, 3, start + (11 + i) * kMin);  // acc0 has 1, acc10 has 11 minutes
  }
  Log("", 2, start);  // the longest has no account: it takes a place and gives no row
  Log("", 3, start + 100 * kMin);
  Log("65e2000000000000000000ff", 3, start + 30 * kMin);   // closed since the period start, no such account
  Log("65e2000000000000000000e0", 3, end);                  // at the end: outside, else 2 hours
  Log("65e2000000000000000000e1", 1, start + 90 * kMin);    // not a tunnel record

  json rows = Get("activeAccountTop10", PeriodQuery(start, end));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r["accountName"], r["duration"]);
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "30m0s"}, {"acc10", "11m0s"}, {"acc9", "10m0s"}, {"acc8", "9m0s"}, {"acc7", "8m0s"},
      {"acc6", "7m0s"}, {"acc5", "6m0s"}, {"acc4", "5m0s"}, {"acc3", "4m0s"}};
  EXPECT_EQ(got, want) << rows.dump();

  // Open with no close: to the end of a past period, to now in a period ending in the future.
  Log("65e200000000000000000003", 2, end - 5 * kMin);
  rows = Get("activeAccountTop10", PeriodQuery(end - 10 * kMin, end));
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["duration"], "5m0s");
  const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  Log("65e200000000000000000004", 2, now - 3600'000);
  rows = Get("activeAccountTop10", PeriodQuery(now - 2 * 3600'000, now + 24 * 3600'000));
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  std::string d = rows[0]["duration"];
  EXPECT_TRUE(d.starts_with("1h0m")) << d;
  EXPECT_EQ(Get("activeAccountTop10", "start=2020-01-01%2000:00:00&end=2020-01-02%2000:00:00"), json::array());
}

TEST_F(DashboardTest, OverviewCountsAndTheGatewaySessions) {
  GatewayApi gateway;
  int n = 0;
  for (int status : {1, 2, 1})
    env.InsertJson(tm::AccountTableName, json{{"name", "acc" + std::to_string(n++)}, {"status", status}}.dump());
  for (const char* ip : {"192.0.2.20", "192.0.2.21"})
    env.InsertJson(tm::IpMapTableName, json{{"ipAddr", ip}, {"accountId", "65e2000000000000000000a1"}}.dump());
  // every row of the gateway counts, also one without a valid account id;
  // each tunnel adds its own allocation
  gateway.Live("65e2000000000000000000a1");
  gateway.Live("");
  ASSERT_EQ(env.Docs(tm::IpMapTableName).size(), 4u);
  auto overview = [&] { return env.Query("GET", "/api/v1/dashboard/platform/overview", "", token); };

  Envelope up = overview();
  ASSERT_EQ(up.code(), 200) << up.raw;
  EXPECT_EQ(up.result().dump(), R"({"accountCount":2,"ipMapCount":4,"sessionCount":2})");
  EXPECT_FALSE(up.body.contains("total"));

  struct Case {
    const char* what;
    std::string base, secret;
    std::string message_start;
  } cases[] = {
      {"the gateway refuses the signature", gateway.Base(), "fedcba9876543210",
       "参数错误: 参数错误: 请求签名不合法，请检查请求参数"},
      {"the gateway is down", gateway.DeadBase(), GatewayApi::kSecret, "参数错误: 网关连接失败: "},
  };
  for (const auto& c : cases) {
    GatewayApi::PointAt(c.base, c.secret.c_str());
    Envelope r = overview();
    EXPECT_EQ(r.code(), 10000) << c.what << ": " << r.raw;
    EXPECT_TRUE(r.message().starts_with(c.message_start)) << c.what << ": " << r.message();
    EXPECT_TRUE(r.result().is_null()) << c.what << ": no figures";
  }

  // A store that fails is answered, not shown as a zero count.
  GatewayApi::PointAt(gateway.Base(), GatewayApi::kSecret);
  auto spare = tv::testkit::DocstoreProcess::Start();
  ASSERT_TRUE(spare) << spare.error();
  ASSERT_TRUE(tv::mongo::Connect({(*spare)->Url("spare"), "spare", 2, 50}));
  (*spare)->Kill();
  Envelope down = overview();
  EXPECT_EQ(down.code(), 20000) << down.raw;
  EXPECT_TRUE(down.result().is_null()) << down.raw;
}

}  // namespace
}  // namespace tadmin::controller::dashboard
