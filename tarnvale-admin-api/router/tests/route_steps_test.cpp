// The operation log and the data-permission step through the real engine
// and route table over sockets, with curl as the console and
// tarnvale-docstore as the store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/server.h"
#include "lib/mongo/with_copy.h"
#include "lib/record/record.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/store_env.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/router/engine.h"
#include "tarnvale-admin-api/utils/data_perms.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::router::fixture {
const tv::embed::Tree& Console();
}

namespace tadmin::router {
namespace {

namespace asio = boost::asio;
namespace sys = model::system;
using json = nlohmann::json;
using tv::testkit::Curl;
using tv::testkit::CurlResult;
using tv::testkit::FindJson;
using tv::testkit::InsertJson;

constexpr const char* kUser = "5db002504da8ad2e24d0052d";
constexpr const char* kMenu = "65a000000000000000000001";
// The token's own record, which the token check needs; the list leaves it out.
constexpr const char* kSignedIn = "signed-in";
constexpr const char* kRole = "65a0000000000000000000a1";
constexpr const char* kOtherRole = "65a0000000000000000000a2";

// The user list as the console's handler reads it: the filter joined with
// the step's condition, the names found and the condition itself.
asio::awaitable<void> ListUsers(tv::http::Context& c) {
  // Null when nothing restricts the request; shown is then empty, which the tests read as no
  // condition.
  const bson_t* cond = utils::DataPerms(c);
  const std::string shown = cond ? tv::record::CanonicalJson(cond) : "";
  // Shared with the job, so the filter lives as long as any copy of the lambda that reads it.
  auto filter = std::make_shared<tv::mongo::Doc>(utils::QueryWithDataPerms(tv::mongo::Doc(), c));
  auto job = [filter](tv::mongo::Copy& db) { return tv::mongo::FindAll(db, sys::UserTableName, filter->get()); };
  auto users = co_await tv::mongo::WithCopy(job);
  if (!users) {
    utils::ResponseError(tv::resp::kCodeDatabase, users.error().text, c);
    co_return;
  }
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& u : *users) {
    std::string name = json::parse(tv::record::CanonicalJson(u.get()))["username"].get<std::string>();
    // The signed-in user would match an unrestricted list; leaving it out keeps the expected names
    // to admin, bob and carol.
    if (name != kSignedIn) names.push_back(std::move(name));
  }
  utils::ResponseOk({{"users", names}, {"condition", shown}}, c);
}

// Wires two logged routes and one with a data rule into a real engine and gives the tests helpers
// to plant records and read answers. The handlers do little, so what a test sees comes mainly from
// the steps around them.
class RouteStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    if (auto why = tv::testkit::UseFreshDatabase(); !why.empty()) GTEST_SKIP() << why;
    // The token check finds the token's user, signed in and not frozen.
    auto user = tv::testkit::InsertJson(
        "System_User", R"({"_id": {"$oid": ")" + std::string(kUser) + R"("}, "username": ")" + kSignedIn + R"(", "status": 1})");
    ASSERT_TRUE(user) << user.error();
    config::SetForTest(config::Settings{});  // no trusted proxy
    // Has to come before both uses: TokenCheck() and CreateToken are given no auth object here, so
    // both rest on this one.
    middleware::InitAuth(middleware::DefaultAuth("route-steps-key"));

    auto add = [this](tv::http::Context& c) -> asio::awaitable<void> {
      ++handled_;
      // With exceptions turned off, a body that does not parse gives a discarded value, and got is
      // false instead of a throw.
      utils::ResponseOk({{"got", json::parse(c.req.body, nullptr, false).is_object()}}, c);
      co_return;
    };
    auto refuse = [this](tv::http::Context& c) -> asio::awaitable<void> {
      ++handled_;
      utils::ResponseError(tv::resp::kCodeParam, "no such mapping", c);
      co_return;
    };
    RouteTable table;
    table.groups = {{"/api/v1/sys",
                     {{"POST", "/user/add", add, SelfService(), Log("新增管理系统的用户信息")},
                      {"DELETE", "/client/proxy", refuse, SelfService(), Log("删除内网端口映射")},
                      {"GET", "/user/list", ListUsers, SelfService(), DataRule("system/UserList")}}}};
    auto engine = NewEngine(table, {&fixture::Console(), "/upload/", tmp_.path().string(), middleware::TokenCheck()});
    auto s = tv::http::Server::Listen(io_.io(), "127.0.0.1:0", engine, {});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->Start([](std::string) {});
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  // The roles go into the claim only; what the data step applies comes from the stored role links.
  // On failure the result is empty, because ASSERT cannot be used in a function that returns a
  // value.
  std::string Token(const std::string& roles) {
    auto t = middleware::CreateToken(kUser, roles);
    EXPECT_TRUE(t);
    return t ? "tarnvale-admin-api " + t->token : "";
  }
  // Errors also come as HTTP 200, so callers compare the code inside the body.
  json Envelope(const CurlResult& r) {
    EXPECT_EQ(r.status, 200) << r.err << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j;
  }
  void Plant(const char* coll, const std::string& doc) {
    auto r = InsertJson(coll, doc);
    ASSERT_TRUE(r) << r.error() << " in " << doc;
  }
  void Clear(const char* coll) {
    tv::mongo::Copy db;
    ASSERT_TRUE(tv::mongo::DeleteMany(db, coll, tv::mongo::Doc().get()));
  }
  // Operation records are written after the answer: wait for them to land.
  std::vector<json> OperateLogs(size_t want) {
    std::vector<json> logs;
    // Sleeps at most 500 * 10 ms = 5 s in all and then returns what is there, so the caller's size
    // check reports a shortfall. Stopping at want or more lets a surplus record already written
    // show up too.
    for (int i = 0; i < 500; ++i) {
      logs = FindJson(sys::OperateLogTableName);
      if (logs.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs;
  }

  // Members are destroyed from the last one up: the server goes first, then its I/O thread, and
  // only then the counter and folder that handlers may use.
  tv::testkit::TempDir tmp_;
  std::atomic<int> handled_{0};
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::string base_;
};

TEST_F(RouteStepsTest, ChangingRoutesLeaveOneMaskedRecordAfterTheAnswer) {
  const std::string token = Token(kRole);
  const std::string body = R"({"username":"a","password":"x","confirmpassword":"x"})";
  const std::vector<std::string> json_body = {"-H", "Content-Type: application/json", "--data-binary"};

  // Refused before the log: no token, and a body over the bound.
  auto no_token = Envelope(Curl("POST", base_ + "/api/v1/sys/user/add", {"-H", "Content-Type: application/json",
                                                                        "--data-binary", body}));
  EXPECT_EQ(no_token["code"], 40000);
  // 1048576 letters plus the 8 bytes of JSON around them make 1048584 bytes, just over 1 MiB.
  tv::testkit::WriteFile(tmp_ / "big.json", R"({"a":")" + std::string(1 << 20, 'x') + R"("})");
  // The leading @ makes curl read the body from the file; a megabyte is too long for a single
  // command-line argument on Linux.
  auto big = Envelope(Curl("POST", base_ + "/api/v1/sys/user/add",
                           {"-H", "X-Access-Token: " + token, "-H", "Content-Type: application/json",
                            "--data-binary", "@" + (tmp_ / "big.json").string()}));
  EXPECT_EQ(big["code"], 10000);
  EXPECT_EQ(big["message"], "参数错误: 请求体超过 1 MiB");
  // Both refusals came before the handler. The count of exactly two records further down shows
  // that they were not logged either.
  EXPECT_EQ(handled_, 0);

  const auto before = tv::record::Time::Now();
  auto added = Envelope(Curl("POST", base_ + "/api/v1/sys/user/add",
                             {"-H", "X-Access-Token: " + token, "-H", "Content-Type: application/json",
                              "--data-binary", body}));
  EXPECT_EQ(added["code"], 200);
  EXPECT_EQ(added["result"]["got"], true) << "the handler binds the very body the log read";
  // The repeated ids must survive in the logged url, while the value of code is masked.
  auto removed = Envelope(Curl("DELETE", base_ + "/api/v1/sys/client/proxy?ids=a&ids=b&code=123456",
                               {"-H", "X-Access-Token: " + token}));
  EXPECT_EQ(removed["code"], 10000);

  auto logs = OperateLogs(2);
  ASSERT_EQ(logs.size(), 2u);
  // The records may land in either order. Sorting by method, descending, puts POST before DELETE.
  std::sort(logs.begin(), logs.end(), [](const json& a, const json& b) { return a["method"] > b["method"]; });
  const json& post = logs[0];
  EXPECT_EQ(post["userId"], kUser);
  EXPECT_EQ(post["clientIp"], "127.0.0.1");
  EXPECT_EQ(post["content"], "新增管理系统的用户信息");
  EXPECT_EQ(post["method"], "POST");
  // Both password fields are masked, while username and the order of the keys stay as sent.
  EXPECT_EQ(post["param"], R"({"username":"a","password":"******","confirmpassword":"******"})");
  EXPECT_EQ(post["url"], "/api/v1/sys/user/add");
  const json& del = logs[1];
  EXPECT_EQ(del["content"], "删除内网端口映射") << "an error answer is logged like a success";
  EXPECT_EQ(del["method"], "DELETE");
  // A request without a body logs an empty param; its query is kept in url.
  EXPECT_EQ(del["param"], "");
  EXPECT_EQ(del["url"], "/api/v1/sys/client/proxy?ids=a&ids=b&code=******");

  // Stored types: a 64-bit cost and a date made after the handler.
  auto docs = tv::mongo::FindAll(sys::OperateLogTableName, tv::mongo::Doc().get());
  ASSERT_TRUE(docs);
  for (const auto& d : *docs) {
    auto canonical = json::parse(tv::record::CanonicalJson(d.get()));
    EXPECT_TRUE(canonical["costTime"].contains("$numberLong")) << canonical.dump();
    const auto created = std::stoll(canonical["createTime"]["$date"]["$numberLong"].get<std::string>());
    EXPECT_GE(created, before.ms);
  }
}

TEST_F(RouteStepsTest, DataPermissionRulesNarrowTheUserList) {
  // value is JSON text kept in a string: "admin" with its quotes is a string, 1 is a number, and a
  // bare abc does not parse. Status 1 is enabled, 0 disabled.
  struct Rule {
    const char* id;
    const char* field;
    const char* value;
    int status;
  };
  // The planted state comes first, then the expected answer. menu decides whether the page has a
  // menu record at all; links attach rule ids to a role on that menu.
  struct Case {
    const char* name;
    bool menu;
    std::vector<std::pair<const char*, std::vector<std::string>>> links;  // role, rule ids
    std::vector<Rule> rules;
    std::vector<const char*> roles;  // the user's role links
    int code;
    std::vector<std::string> users;
    std::string condition;
  };
  const std::vector<std::string> everyone = {"admin", "bob", "carol"};
  const Rule name_rule{"65a0000000000000000000b1", "username", R"("admin")", 1};
  const Rule status_rule{"65a0000000000000000000b2", "status", "1", 1};
  const Rule off_rule{"65a0000000000000000000b3", "username", R"("carol")", 0};
  // name_rule is linked through both roles but appears once, and "not-an-id" adds nothing. admin
  // matches by name and bob by status 1, while carol has status 2 and matches neither.
  const std::string two_rules =
      R"({ "$or" : [ { "username" : "admin" }, { "status" : { "$numberDouble" : "1.0" } } ] })";
  const std::vector<const char*> both = {kRole, kOtherRole}, one = {kRole};
  // An empty condition has two readings: with code 200 the list was unrestricted, with 510 it was
  // refused and the condition is not compared.
  const std::vector<Case> cases = {
      {"no menu for the page: not restricted", false, {{kRole, {name_rule.id}}}, {name_rule}, one, 200, everyone, ""},
      {"only disabled rules: no condition", true, {{kRole, {off_rule.id}}}, {off_rule}, one, 200, everyone, ""},
      {"two enabled rules: either matches, numbers as doubles", true,
       {{kRole, {name_rule.id, "not-an-id", status_rule.id}}, {kOtherRole, {name_rule.id}}},
       {name_rule, status_rule, off_rule}, both, 200, {"admin", "bob"}, two_rules},
      {"links of other roles do not apply", true, {{kOtherRole, {name_rule.id}}}, {name_rule}, one, 200, everyone, ""},
      {"a user without roles: no links", true, {{kRole, {name_rule.id}}}, {name_rule}, {}, 200, everyone, ""},
      {"operators act as operators", true, {{kRole, {"65a0000000000000000000b4"}}},
       {{"65a0000000000000000000b4", "username", R"({"$in":["bob","carol"]})", 1}}, one, 200, {"bob", "carol"},
       R"({ "$or" : [ { "username" : { "$in" : [ "bob", "carol" ] } } ] })"},
      {"a value that is not JSON refuses the list", true, {{kRole, {"65a0000000000000000000b5"}}},
       {{"65a0000000000000000000b5", "username", "abc", 1}}, one, 510, {}, ""},
      {"$where never reaches the store", true, {{kRole, {"65a0000000000000000000b6"}}},
       {{"65a0000000000000000000b6", "username", R"({"$where":"true"})", 1}}, one, 510, {}, ""},
      {"an operator as the field is refused", true, {{kRole, {"65a0000000000000000000b7"}}},
       {{"65a0000000000000000000b7", "$expr", R"({"$eq":[1,1]})", 1}}, one, 510, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each starts by emptying the collections it uses; a leftover
    // rule or role link would change the next result.
    for (const char* coll : {sys::MenuTableName, sys::RoleMenuTableName, sys::DataPermsTableName, sys::UserTableName,
                             sys::UserRoleTableName})
      Clear(coll);
    for (const char* role : c.roles)
      Plant(sys::UserRoleTableName, fmt::format(R"({{"userId":"{}","roleId":"{}"}})", kUser, role));
    // The clearing took the token's user as well; without this record the token check would refuse
    // the request.
    Plant(sys::UserTableName,
          fmt::format(R"({{"_id":{{"$oid":"{}"}},"username":"{}","status":1}})", kUser, kSignedIn));
    // Of the three, bob alone has status 1, so status_rule picks just him.
    for (const char* u : {"admin", "bob", "carol"})
      Plant(sys::UserTableName, fmt::format(R"({{"username":"{}","status":{}}})", u, u == std::string("bob") ? 1 : 2));
    // component equals the name given to DataRule on the list route, which ties the page to its
    // rules.
    if (c.menu)
      Plant(sys::MenuTableName, fmt::format(R"({{"_id":{{"$oid":"{}"}},"component":"system/UserList","menuType":1}})", kMenu));
    for (const auto& [role, ids] : c.links)
      Plant(sys::RoleMenuTableName,
            fmt::format(R"({{"roleId":"{}","menuId":"{}","dataPermsIds":{}}})", role, kMenu, json(ids).dump()));
    // dump() turns field and value into quoted JSON strings, so a value such as "admin" is stored
    // with its own quotes, as text that is parsed only when the rule is applied.
    for (const auto& r : c.rules)
      Plant(sys::DataPermsTableName, fmt::format(R"({{"_id":{{"$oid":"{}"}},"field":{},"value":{},"status":{}}})",
                                                 r.id, json(r.field).dump(), json(r.value).dump(), r.status));

    // The token's claim names both roles: only the links count.
    auto j = Envelope(Curl("GET", base_ + "/api/v1/sys/user/list",
                           {"-H", "X-Access-Token: " + Token(std::string(kRole) + "," + kOtherRole)}));
    EXPECT_EQ(j["code"], c.code) << j.dump();
    // A refused list has no result to read, and the bad rules share one message that does not say
    // which rule failed.
    if (c.code != 200) {
      EXPECT_EQ(j["message"], "未授权操作: 您无权操作相关数据");
      continue;
    }
    auto users = j["result"]["users"].get<std::vector<std::string>>();
    // The query asks for no order, so sorting makes the comparison independent of the store's.
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(j["result"]["condition"], c.condition);
  }
}

}  // namespace
}  // namespace tadmin::router
