// Device authorisations and the client login log through the admin
// program's routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::account {
namespace {

using nlohmann::json;
using tests::console_env::ConsoleEnv;
namespace tm = tv::model;

constexpr const char* kAlice = "65e200000000000000000a11";
constexpr const char* kAlison = "65e200000000000000000a12";
constexpr const char* kBob = "65e200000000000000000b0b";

json Date(int64_t ms) { return {{"$date", {{"$numberLong", std::to_string(ms)}}}}; }
json Oid(const std::string& hex) { return {{"$oid", hex}}; }
int64_t Local(const char* text) { return kit::ParseLocalTime(text)->ms; }

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, name] : {std::pair{kAlice, "alice"}, {kAlison, "alison"}, {kBob, "bob"}})
      env.InsertJson(tm::AccountTableName, json{{"_id", Oid(id)}, {"name", name}}.dump());
  }
  std::vector<std::string> Column(const std::string& path, const std::string& query, const char* key,
                                  const char* what) {
    auto r = env.Query("GET", path, query, token);
    EXPECT_EQ(r.code(), 200) << what << ": " << r.raw;
    std::vector<std::string> out;
    if (r.code() == 200)
      for (const auto& row : r.result()) out.push_back(row.value(key, "<absent>"));
    return out;
  }
  ConsoleEnv env;
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

TEST_F(AccountTest, DeviceAuthorisationList) {
  struct Auth {
    const char* id;
    const char* account;
    const char* code;  // null: no deviceCode field
  } auths[] = {
      {"65e2000000000000000000c1", kAlice, "XYZ-abc-1"},
      {"65e2000000000000000000c2", kBob, "other"},
      {"65e2000000000000000000c3", kAlison, nullptr},
      {"65e2000000000000000000c4", "65e200000000000000000dea", "gone-1"},
  };
  int64_t t = 1700000000000;
  for (const auto& a : auths) {
    json doc = {{"_id", Oid(a.id)}, {"accountId", a.account}, {"status", 1}, {"createTime", Date(t += 1000)}};
    if (a.code) doc["deviceCode"] = a.code;
    env.InsertJson(tm::AccountDeviceAuthTableName, doc.dump());
  }
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> names;  // the rows' accountName, newest first
  } cases[] = {
      {"no filter lists records without deviceCode too", "", {"", "alison", "bob", "alice"}},
      {"deviceCode pattern ignores case", "deviceCode=ABC", {"alice"}},
      {"an empty deviceCode adds nothing", "deviceCode=", {"", "alison", "bob", "alice"}},
      {"accountName matching two accounts", "accountName=^ali", {"alison", "alice"}},
      {"accountName matching none", "accountName=nobody", {}},
      {"both filters", "accountName=ali&deviceCode=xyz", {"alice"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Column("/api/v1/device/auth", c.query, "accountName", c.what), c.names) << c.what;
  EXPECT_EQ(env.Query("GET", "/api/v1/device/auth", "accountName=nobody", token).body["total"], 0);
}

TEST_F(AccountTest, EnableAndDisable) {
  const std::string id = "65e2000000000000000000c1";
  env.InsertJson(tm::AccountDeviceAuthTableName,
                 json{{"_id", Oid(id)}, {"accountId", kAlice}, {"deviceCode", "d"}, {"status", 1},
                      {"updateTime", Date(1000)}}
                     .dump());
  auto stored = [&] { return env.Docs(tm::AccountDeviceAuthTableName).at(0); };
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/auth/disable", 0}, {"/auth/disable", 0}, {"/auth/enable", 1}};
  json before = stored()["updateTime"];
  for (const auto& c : cases) {
    auto r = env.Query("GET", std::string("/api/v1/device") + c.path, "id=" + id, token);
    ASSERT_EQ(r.code(), 200) << c.path << ": " << r.raw;
    EXPECT_TRUE(r.result().is_null());
    EXPECT_EQ(stored()["status"], c.status) << c.path;
    EXPECT_NE(stored()["updateTime"], before) << c.path << ": updateTime renewed, also when unchanged";
    before = stored()["updateTime"];
  }
  EXPECT_EQ(env.Query("GET", "/api/v1/device/auth/disable", "id=" + id.substr(1), token).message(),
            "参数错误: 数据id非法");
  EXPECT_EQ(env.Query("GET", "/api/v1/device/auth/disable", "id=65e2000000000000000000ff", token).message(),
            "数据库错误: not found");
  EXPECT_EQ(env.Query("GET", "/api/v1/device/auth/enable", "", token).code(), 10000);
  EXPECT_EQ(stored()["status"], 1) << "refusals write nothing";
}

TEST_F(AccountTest, ClientLoginLogFilters) {
  struct Log {
    const char* name;
    const char* ip;
    const char* method;
    bool success;
    const char* message;
    const char* at;
  } logs[] = {
      {"alice", "192.0.2.1", "account", true, "", "2024-03-01 08:00:00"},
      {"alice", "192.0.2.10", "auto", true, "", "2024-03-02 08:00:00"},
      {"bob", "198.51.100.7", "account", false, "密码错误", "2024-03-03 08:00:00"},
  };
  for (const auto& l : logs)
    env.InsertJson(tm::LoginLogTableName, json{{"accountName", l.name}, {"phone", ""}, {"deviceCode", "dev"},
                                               {"clientIp", l.ip}, {"message", l.message},
                                               {"success", l.success}, {"method", l.method},
                                               {"createTime", Date(Local(l.at))}}
                                              .dump());
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> ips;  // newest first
  } cases[] = {
      {"all", "", {"198.51.100.7", "192.0.2.10", "192.0.2.1"}},
      {"an empty phone lists every record", "phone=", {"198.51.100.7", "192.0.2.10", "192.0.2.1"}},
      {"a phone finds nothing: the gateway never fills it", "phone=1", {}},
      {"method auto", "method=auto", {"192.0.2.10"}},
      {"success=false", "success=false", {"198.51.100.7"}},
      {"success sent empty means false", "success=", {"198.51.100.7"}},
      {"clientIp is a pattern", "clientIp=192.0.2.1", {"192.0.2.10", "192.0.2.1"}},
      {"message pattern", "message=%E5%AF%86%E7%A0%81", {"198.51.100.7"}},
      {"a range includes both ends", "createTime[]=2024-03-01%2008:00:00&createTime[]=2024-03-02%2008:00:00",
       {"192.0.2.10", "192.0.2.1"}},
      {"one text gives no range", "createTime[]=2024-03-03%2000:00:00", {"198.51.100.7", "192.0.2.10", "192.0.2.1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Column("/api/v1/audit/account/loginLog", c.query, "clientIp", c.what), c.ips) << c.what;
  auto bad = env.Query("GET", "/api/v1/audit/account/loginLog",
                       "createTime[]=2024-02-30%2000:00:00&createTime[]=2024-03-02%2000:00:00", token);
  EXPECT_EQ(bad.code(), 10000) << bad.raw;
  EXPECT_EQ(env.Query("GET", "/api/v1/audit/account/loginLog", "success=maybe", token).code(), 10000);
  auto row = env.Query("GET", "/api/v1/audit/account/loginLog", "method=auto", token).result().at(0);
  EXPECT_TRUE(row.contains("_id")) << row.dump();
  EXPECT_EQ(row["success"], true);
}

}  // namespace
}  // namespace tadmin::controller::account
