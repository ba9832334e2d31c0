// The access audit and the connection log through the admin program's
// routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::vpn {
namespace {

using nlohmann::json;
using tests::console_env::ConsoleEnv;
namespace tm = tv::model;

// AccessAudit stores an account for kAlice and none for kGone, so rows pointing at kGone stand for
// a deleted account.
constexpr const char* kAlice = "65e200000000000000000a11";
constexpr const char* kGone = "65e200000000000000000dea";

// Extended JSON carries the 64-bit milliseconds as a string under $numberLong, so the store
// receives a real date and not a number.
json Date(int64_t ms) { return {{"$date", {{"$numberLong", std::to_string(ms)}}}}; }

class VpnLogsTest : public ::testing::Test {
 protected:
  // The helper returns a value, so it cannot use ASSERT. On a bad status it records the failure
  // and returns no rows, instead of converting an error body into a list.
  std::vector<json> Rows(const std::string& path, const std::string& query, const char* what) {
    auto r = env.Query("GET", "/api/v1/audit/vpn/" + path, query, token);
    EXPECT_EQ(r.code(), 200) << what << ": " << r.raw;
    return r.code() == 200 ? r.result().get<std::vector<json>>() : std::vector<json>{};
  }
  ConsoleEnv env;
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

TEST_F(VpnLogsTest, AccessAudit) {
  env.InsertJson(tm::AccountTableName, json{{"_id", {{"$oid", kAlice}}}, {"name", "alice"}}.dump());
  struct Rec {
    const char* src;
    const char* account;
    const char* info;
  } recs[] = {
      {"192.0.2.1", kAlice, "example.com"},
      {"192.0.2.10", kGone, "www.example.org"},
      {"192x0y2z1", kAlice, ""},
      {"198.51.100.9", "", "Example.NET"},
  };
  // Each record is stamped one second after the one before, from 1700000001000 to 1700000004000.
  // Newest first is therefore the reverse of the insertion order.
  int64_t t = 1700000000000;
  for (const auto& r : recs)
    env.InsertJson(tm::AccessLogTableName,
                   json{{"accountId", r.account}, {"protocol", 6}, {"srcIp", r.src}, {"srcPort", 0},
                        {"dstIp", "203.0.113.5"}, {"dstPort", 443}, {"accessProto", 3}, {"info", r.info},
                        {"createTime", Date(t += 1000)}}
                       .dump());
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> srcs;  // newest first
  } cases[] = {
      {"all", "", {"198.51.100.9", "192x0y2z1", "192.0.2.10", "192.0.2.1"}},
      {"srcIp pattern: longer addresses and any character for a dot", "srcIp=192.0.2.1",
       {"192x0y2z1", "192.0.2.10", "192.0.2.1"}},
      {"info pattern ignores case", "info=example.net", {"198.51.100.9"}},
      {"accountId exact, a deleted account still matches", std::string("accountId=") + kGone, {"192.0.2.10"}},
      {"dstIp pattern", "dstIp=203.0.113.5", {"198.51.100.9", "192x0y2z1", "192.0.2.10", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& row : Rows("accessLog", c.query, c.what)) got.push_back(row["srcIp"]);
    EXPECT_EQ(got, c.srcs) << c.what;
  }
  // Row 0 is the last record inserted, with an empty account id. Row 1 belongs to alice and row 2
  // to the deleted account.
  auto rows = Rows("accessLog", "", "names");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]["accountName"], "alice");
  EXPECT_EQ(rows[2]["accountName"], "") << "deleted account";
  EXPECT_EQ(rows[0]["accountName"], "") << "empty reference";
  EXPECT_EQ(rows[1]["dstPort"], 443);
  // An unclosed parenthesis is not a valid pattern. It is answered with 20000, unlike the 10000
  // that a malformed status gets in the connection log.
  EXPECT_EQ(env.Query("GET", "/api/v1/audit/vpn/accessLog", "srcIp=(", token).code(), 20000);
}

TEST_F(VpnLogsTest, ConnectionLog) {
  struct Rec {
    const char* name;
    int status;
  } recs[] = {{"alice", 0}, {"alice", 1}, {"bob", 2}, {"alice", 3}, {"bob", 0}};
  int64_t t = 1700000000000;
  for (const auto& r : recs)
    env.InsertJson(tm::ActiveLogTableName, json{{"accountName", r.name}, {"accountId", kAlice}, {"status", r.status},
                                                {"deviceCode", "dev-1"}, {"info", ""},
                                                {"createTime", Date(t += 1000)}}
                                               .dump());
  // Status 0 is a real value, so leaving the filter out must differ from sending 0: no status
  // gives five rows, while "status=0" and "status=" give two. Filters combine, so ALI with status
  // 3 leaves one of alice's three rows.
  struct Case {
    const char* what;
    std::string query;
    std::vector<int> statuses;  // newest first
  } cases[] = {
      {"all", "", {0, 3, 2, 1, 0}},
      {"status 0: failed sign-ins only", "status=0", {0, 0}},
      {"status sent empty is 0", "status=", {0, 0}},
      {"groupName changes nothing", "groupName=zzz", {0, 3, 2, 1, 0}},
      {"accountName pattern", "accountName=ALI&status=3", {3}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& row : Rows("activeLog", c.query, c.what)) got.push_back(row["status"]);
    EXPECT_EQ(got, c.statuses) << c.what;
  }
  // One record has status 3, so at(0) is that row; with no rows it would throw. The group keys are
  // answered empty although the record was stored without them, and the stored deviceCode is left
  // out.
  json row = Rows("activeLog", "status=3", "keys").at(0);
  EXPECT_EQ(row["groupName"], "");
  EXPECT_EQ(row["groupId"], "");
  EXPECT_FALSE(row.contains("deviceCode")) << row.dump();
  EXPECT_EQ(env.Query("GET", "/api/v1/audit/vpn/activeLog", "status=x", token).code(), 10000);
}

}  // namespace
}  // namespace tadmin::controller::vpn
