// The device list through the admin program's routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::device {
namespace {

using nlohmann::json;
using tests::console_env::ConsoleEnv;

constexpr const char* kAlice = "65e200000000000000000a11";
constexpr const char* kGone = "65e200000000000000000dea";  // an account deleted since

json Date(int64_t ms) { return {{"$date", {{"$numberLong", std::to_string(ms)}}}}; }
json Oid(const std::string& hex) { return {{"$oid", hex}}; }

// Keeps the order of the rows, so comparing the result with a case's codes checks the sorting as
// well as the filter.
std::vector<std::string> Codes(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["deviceCode"]);
  return out;
}

TEST(DeviceList, FiltersAndAccountNames) {
  ConsoleEnv env;
  const std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
  env.InsertJson(tv::model::AccountTableName, json{{"_id", Oid(kAlice)}, {"name", "alice"}}.dump());
  struct Dev {
    const char* code;
    const char* hostname;  // null: the record lacks the field
    const char* os;
    const char* account;
  } devices[] = {
      {"AB12", "host-a", "linux", kAlice},
      {"c3", "h.b", "windows", ""},
      {"d4", "hxb", "linux", kGone},
      {"e5", nullptr, "linux", kAlice},
  };
  // Each device is created one second after the one before it, from 1700000001000 for AB12 to
  // 1700000004000 for e5. Newest first is therefore the reverse of the array, and no two records
  // tie.
  int64_t t = 1700000000000;
  for (const auto& d : devices) {
    json doc = {{"deviceCode", d.code}, {"os", d.os}, {"lastLoginAccountId", d.account}, {"online", true},
                {"createTime", Date(t += 1000)}};
    // For e5 the key is left out altogether; an empty string would be a hostname and would not
    // test the missing field.
    if (d.hostname) doc["hostname"] = d.hostname;
    env.InsertJson(tv::model::DeviceTableName, doc.dump());
  }
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> codes;  // newest first
  } cases[] = {
      {"no filter: a record without hostname is not listed", "", {"d4", "c3", "AB12"}},
      {"hostname is a pattern: the dot matches any character", "hostname=h.b", {"d4", "c3"}},
      {"hostname ignores case", "hostname=HOST", {"AB12"}},
      {"os is exact", "os=linux", {"d4", "AB12"}},
      {"os exact, not a pattern", "os=lin", {}},
      {"deviceCode exact and case-sensitive", "deviceCode=ab12", {}},
      {"lastLoginAccountId exact", std::string("lastLoginAccountId=") + kAlice, {"AB12"}},
      {"paged", "pageNo=2&pageSize=2", {"AB12"}},
  };
  for (const auto& c : cases) {
    auto r = env.Query("GET", "/api/v1/device/list", c.query, token);
    ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
    EXPECT_EQ(Codes(r.result()), c.codes) << c.what;
    // The total leaves out e5 too: four devices are stored and three are counted.
    if (c.query.empty()) EXPECT_EQ(r.body["total"], 3);
  }
  // Unfiltered order is d4, c3, AB12, so the indexes 0, 1 and 2 below stand for a reference to no
  // account, an empty reference and alice.
  auto all = env.Query("GET", "/api/v1/device/list", "", token).result();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["lastLoginAccountName"], "") << "deleted account";
  EXPECT_EQ(all[1]["lastLoginAccountName"], "") << "empty reference";
  EXPECT_EQ(all[2]["lastLoginAccountName"], "alice");
  EXPECT_EQ(all[2]["online"], true);
  // Three refusals at different stages: a negative page number is a parameter error, the unclosed
  // bracket passes as a parameter but fails as a pattern when the list is read, and an empty token
  // is turned away although the query itself is fine.
  EXPECT_EQ(env.Query("GET", "/api/v1/device/list", "pageNo=-1", token).code(), 10000);
  EXPECT_EQ(env.Query("GET", "/api/v1/device/list", "hostname=(", token).code(), 20000);
  EXPECT_EQ(env.Query("GET", "/api/v1/device/list", "", "").code(), 40000) << "token required";
}

}  // namespace
}  // namespace tadmin::controller::device
