// The console's login and operation log lists, under both of their paths.
#include <fmt/format.h>

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"

namespace tadmin::controller::system {
namespace {

// Seeds three login and three operation records at fixed times and checks which rows, in which
// order, the list routes answer for a query. Both sends a query to the two paths of a list and
// compares the answers before the test looks at one of them. Login records hold the user name
// themselves, but operation records hold only a user id, so their name comes from the user
// collection at reading time. The id here belongs to no user and plays the removed one.
constexpr const char* kGoneUser = "65e2000000000000000000ee";

// Reads the text as local time, as a time in a query is read, so seeds and range ends written
// alike name the same instant in whatever zone the test runs. value() needs a well-formed time.
int64_t LocalMs(const char* text) { return kit::ParseLocalTime(text).value().ms; }

class LogListTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // Made in the store: a request here would leave an operation record.
    auditor = "65e2000000000000000000ad";
    env.InsertJson(ms::UserTableName, R"({"_id":{"$oid":")" + auditor + R"("},"username":"auditor"})");
    // Addresses differ, so they identify the rows. The first and last times serve as exact range
    // ends in the filter cases.
    struct Login {
      const char* user;
      const char* ip;
      const char* message;
      bool success;
      const char* at;
    } logins[] = {
        {"admin", "192.0.2.1", "登录成功", true, "2024-03-01 08:00:00"},
        {"admin", "192.0.2.7", "用户名或密码错误", false, "2024-03-02 09:30:00"},
        {"auditor", "198.51.100.4", "登录成功", true, "2024-03-03 23:59:59"},
    };
    // Doubled braces are literal ones for fmt, and a bool prints as true or false, which is valid
    // JSON without quotes. The milliseconds are quoted because $numberLong takes a string.
    for (const auto& l : logins)
      env.InsertJson(ms::LoginLogTableName,
                     fmt::format(R"({{"userName":"{}","clientIp":"{}","message":"{}","success":{},"createTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                                 l.user, l.ip, l.message, l.success, LocalMs(l.at)));
    // One record each for the administrator, the auditor and the removed user, with different
    // contents and methods, so one row can be told from another by its content.
    struct Op {
      std::string user;
      const char* content;
      const char* method;
      const char* at;
    } ops[] = {
        {ms::kAdminUserId, "新增部门信息", "POST", "2024-03-01 08:00:00"},
        {auditor, "删除部门信息", "DELETE", "2024-03-02 10:00:00"},
        {kGoneUser, "更新部门信息", "PUT", "2024-03-03 12:00:00"},
    };
    for (const auto& o : ops)
      env.InsertJson(ms::OperateLogTableName,
                     fmt::format(R"({{"userId":"{}","clientIp":"203.0.113.9","content":"{}","method":"{}","param":"","url":"/x","costTime":{{"$numberLong":"3"}},"createTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                                 o.user, o.content, o.method, LocalMs(o.at)));
  }

  // Both paths of a list must answer the same; returns the /sys one.
  Envelope Both(const char* sys_path, const char* audit_path, const std::string& query) {
    Envelope a = Get("GET", sys_path, Escaped(query));
    Envelope b = env.Query("GET", std::string("/api/v1/audit") + audit_path, Escaped(query), token);
    // Copies are compared, so the returned answer keeps its timestamp, which may differ between
    // two requests. The is_object tests are needed because erasing by key throws on other JSON
    // types.
    nlohmann::json x = a.body, y = b.body;
    if (x.is_object()) x.erase("timestamp");
    if (y.is_object()) y.erase("timestamp");
    EXPECT_EQ(x, y) << sys_path << "?" << query;
    return a;
  }

  std::string auditor;
};

TEST_F(LogListTest, LoginLogFilters) {
  // An empty success counts as false, while leaving it out applies no filter. A single
  // createTime[] is ignored; a pair is a range with both ends included, so 08:00:00 to 23:59:59
  // finds all three rows and one second less at each end leaves the middle one. A reversed pair is
  // no error and finds nothing.
  struct Case {
    std::string query;
    int code;
    std::vector<std::string> ips;  // newest first
  } cases[] = {
      {"", 200, {"198.51.100.4", "192.0.2.7", "192.0.2.1"}},
      {"success=", 200, {"192.0.2.7"}},
      {"success=false", 200, {"192.0.2.7"}},
      {"success=true&userName=adm", 200, {"192.0.2.1"}},
      {"clientIp=192.0.2.", 200, {"192.0.2.7", "192.0.2.1"}},
      {"message=成功&pageNo=2&pageSize=1", 200, {"192.0.2.1"}},
      {"createTime[]=2024-03-01 08:00:00", 200, {"198.51.100.4", "192.0.2.7", "192.0.2.1"}},
      {"createTime[]=2024-03-01 08:00:00&createTime[]=2024-03-03 23:59:59", 200,
       {"198.51.100.4", "192.0.2.7", "192.0.2.1"}},
      {"createTime[]=2024-03-01 08:00:01&createTime[]=2024-03-03 23:59:58", 200, {"192.0.2.7"}},
      {"createTime[]=2024-03-03 00:00:00&createTime[]=2024-03-01 00:00:00", 200, {}},
      // The date is checked before the store sees the broken pattern.
      {"createTime[]=2024-02-30 00:00:00&createTime[]=2024-03-01 00:00:00&userName=(", 10000, {}},
      {"userName=(", 20000, {}},
      {"success=maybe", 10000, {}},
      {"pageNo=-1", 10000, {}},
  };
  for (const auto& c : cases) {
    Envelope r = Both("/log/login", "/admin/loginLog", c.query);
    ASSERT_EQ(r.code(), c.code) << c.query << ": " << r.raw;
    // A refused query is judged by its code alone.
    if (c.code != 200) continue;
    std::vector<std::string> ips;
    for (const auto& row : r.result()) {
      ips.push_back(row["clientIp"]);
      EXPECT_TRUE(row.contains("id")) << "login rows carry their id as id";
    }
    EXPECT_EQ(ips, c.ips) << c.query;
  }
  // The total counts all matches, not the page: two successful logins, though page 2 of size 1
  // holds one row.
  EXPECT_EQ(Get("GET", "/log/login", "message=成功&pageNo=2&pageSize=1").body["total"], 2);
}

TEST_F(LogListTest, OperateLogFilters) {
  // userName goes through the user collection: "^a" finds admin and auditor, but the removed
  // user's record cannot be found by name. The method must match exactly, so "put" finds nothing.
  // With pageSize=-1 one row comes back although all three match.
  struct Case {
    std::string query;
    std::vector<std::string> contents;  // newest first
  } cases[] = {
      {"", {"更新部门信息", "删除部门信息", "新增部门信息"}},
      {"userName=aud", {"删除部门信息"}},
      {"userName=^a", {"删除部门信息", "新增部门信息"}},
      {"userName=nobody", {}},
      {"method=PUT", {"更新部门信息"}},
      {"method=put", {}},
      {"content=部门&clientIp=203.0.113.9&pageSize=-1", {"更新部门信息"}},
      {"createTime[]=2024-03-02 00:00:00&createTime[]=2024-03-02 10:00:00", {"删除部门信息"}},
  };
  for (const auto& c : cases) {
    Envelope r = Both("/log/operate", "/admin/operateLog", c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.raw;
    std::vector<std::string> contents;
    for (const auto& row : r.result()) contents.push_back(row["content"]);
    EXPECT_EQ(contents, c.contents) << c.query;
  }
  Envelope all = Get("GET", "/log/operate", "");
  // Stops here on a wrong count, since the rows are indexed below.
  ASSERT_EQ(all.result().size(), 3u);
  EXPECT_EQ(all.body["total"], 3);
  const nlohmann::json& gone = all.result()[0];
  EXPECT_TRUE(gone.contains("_id")) << "operation rows carry their id as _id";
  EXPECT_FALSE(gone.contains("id"));
  // The newest record is the removed user's, hence row 0; the row stays in the list with an empty
  // name instead of being dropped.
  EXPECT_EQ(gone["userName"], "") << "a removed user has no name";
  EXPECT_EQ(all.result()[1]["userName"], "auditor");
  EXPECT_EQ(all.result()[2]["userName"], "admin");
  EXPECT_EQ(Get("GET", "/log/operate", "userName=nobody").body["total"], 0);
  // Malformed times are refused on this route too, with the parameter code.
  EXPECT_EQ(Get("GET", "/log/operate", Escaped("createTime[]=2024-3-01 00:00:00&createTime[]=x")).code(), 10000);
}

}  // namespace
}  // namespace tadmin::controller::system
