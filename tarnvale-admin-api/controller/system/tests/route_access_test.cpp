// Who reaches which console route: the program's route table against the
// seeded menus, a role that holds only the log pages (日志审计), a user whose
// role names no role, and the built-in administrator.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"
#include "tarnvale-admin-api/router/route_table.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The ids are fixed so that inserted records, tokens and request bodies can name one another. No
// role is stored under kNoSuchRole.
constexpr const char* kAuditRole = "65f000000000000000000a01";
constexpr const char* kAuditor = "65f000000000000000000b01";
constexpr const char* kNobody = "65f000000000000000000b02";
constexpr const char* kNoSuchRole = "65f000000000000000000a09";
// 日志审计 and its three pages.
const std::vector<std::string> kLogMenus = {"6638a21fbdfda1a23c6d37ed", "64f5d583bdfda1370fee39e2",
                                            "6638a7e6bdfda1a23c6d37ee", "6638aa55bdfda1a23c6d37ef"};

// Start has to run first in every test: it creates the console, seeds it, adds the log role with
// its menu links and makes one token per caller. The tests then send requests with As under one of
// these tokens and compare the answer with what the store holds.
class RouteAccessTest : public ::testing::Test {
 protected:
  // Serves `table` (the program's own by default) over the seeded console.
  void Start(const router::RouteTable* table = nullptr) {
    // A null table stands for the program's own routes and handlers; the first test passes a copy
    // with its handlers replaced.
    env = std::make_unique<ConsoleEnv>(table);
    auto seeded = ms::EnsureCollections({"initial-Pass-1", tests::console_env::kSalt});
    // A failure here leaves only Start, so the calling test would go on with empty tokens.
    ASSERT_TRUE(seeded) << seeded.error();
    env->InsertJson(ms::RoleTableName,
                    R"({"_id": {"$oid": ")" + std::string(kAuditRole) + R"("}, "roleName": "审计员", "roleCode": "auditor"})");
    // Links the role to the log menu and its pages; these links are what the role's access is
    // expected to follow.
    for (const auto& menu : kLogMenus)
      env->InsertJson(ms::RoleMenuTableName, Json{{"roleId", kAuditRole}, {"menuId", menu}}.dump());
    admin = ConsoleEnv::TokenFor(ms::kAdminUserId, ms::kSuperAdminRoleId);
    auditor = ConsoleEnv::TokenFor(kAuditor, kAuditRole);
    nobody = ConsoleEnv::TokenFor(kNobody, kNoSuchRole);
  }
  Envelope As(const std::string& who, const std::string& method, const std::string& path, const Json& body = {}) {
    // GET and DELETE calls drop the body; the other methods send an empty object when none is
    // given, never a bare null.
    if (method == "GET" || method == "DELETE") return env->Query(method, path, "", who);
    return env->Json(method, path, body.is_null() ? Json::object() : body, who);
  }
  std::vector<Json> Docs(const char* coll) { return env->Docs(coll); }

  std::unique_ptr<ConsoleEnv> env;
  std::string admin, auditor, nobody;
};

// The routes' own pages for the log role: its three log pages, and the
// account picker of the VPN log page.
const std::set<std::string> kAuditorReaches = {
    "GET /api/v1/audit/account/loginLog", "GET /api/v1/audit/vpn/accessLog", "GET /api/v1/audit/vpn/activeLog",
    "GET /api/v1/audit/admin/loginLog",   "GET /api/v1/audit/admin/operateLog", "GET /api/v1/sys/log/login",
    "GET /api/v1/sys/log/operate",        "GET /api/v1/identity/account"};
const std::set<std::string> kSelfService = {"POST /api/v1/sys/logout", "GET /api/v1/sys/permission/getUserPermissionByToken",
                                            "PUT /api/v1/sys/user/updatePassword"};

TEST_F(RouteAccessTest, EveryRouteOfTheTableByRole) {
  // The program's table with every handler replaced by one that counts: the
  // answer shows whether the check let the call through to its handler.
  static std::atomic<int> handled{0};
  router::RouteTable table = router::Table();
  for (auto& g : table.groups)
    for (auto& r : g.routes)
      r.handler = [](tv::http::Context& c) -> asio::awaitable<void> {
        // The counter is static, so the lambda needs no capture. In a coroutine that matters:
        // captures live in the lambda object, not in the coroutine's own frame.
        ++handled;
        utils::ResponseOk("handled", c);
        co_return;
      };
  Start(&table);
  struct Who {
    const char* name;
    std::string user, token;
  };
  // The user id is kept beside the token because operation records name the user, and the counts
  // below are compared by it.
  const Who callers[] = {{"administrator", ms::kAdminUserId, admin}, {"log role", kAuditor, auditor},
                         {"no role", kNobody, nobody}};
  std::map<std::string, int> logged;  // operation records each caller's calls leave
  size_t logged_all = 0;
  for (const auto& g : table.groups) {
    for (const auto& r : g.routes) {
      // Built exactly like the entries of the two sets above and like the text of the refusal, so
      // a route added to the table is covered without a change here.
      const std::string route = r.method + " " + g.prefix + r.path;
      for (const Who& w : callers) {
        SCOPED_TRACE(route + " as " + w.name);
        // The administrator reaches every route, everyone reaches the self-service ones, and the
        // log role also reaches its own pages. A new route is thus expected to be refused to the
        // other two callers until it is listed.
        const bool reaches = w.token == admin || kSelfService.contains(route) ||
                             (w.token == auditor && kAuditorReaches.contains(route));
        // Calls run one after another, so a change in the counter belongs to this call alone.
        const int before = handled;
        Envelope e = As(w.token, r.method, g.prefix + r.path);
        if (reaches) {
          EXPECT_EQ(e.code(), 200) << e.raw;
          EXPECT_EQ(handled, before + 1);
          // Only routes marked for the operation log are counted, and only when the call got
          // through. A caller without such a call gets no entry, which keeps the map comparable
          // with the one built from the records.
          if (r.step.kind == router::RouteStep::Kind::kOperateLog) ++logged[w.user], ++logged_all;
        } else {
          EXPECT_EQ(e.code(), 510) << e.raw;
          EXPECT_EQ(e.message(), "未授权操作: " + route);
          EXPECT_EQ(handled, before) << "the handler ran";
        }
      }
    }
  }
  // Operation records land after the answer; a refused call leaves none.
  std::vector<Json> logs;
  // Waits up to 500 rounds of 10 ms, about five seconds, and stops once the expected number of
  // records is there.
  for (int i = 0; i < 500 && logs.size() < logged_all; ++i) {
    logs = Docs(ms::OperateLogTableName);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, int> writers;
  for (const auto& l : logs) ++writers[l["userId"].get<std::string>()];
  // Compared per user, so a record under the wrong caller shows even when the total is right.
  EXPECT_EQ(writers, logged);
  EXPECT_EQ(logged[kAuditor], 1) << "its own password change";
}

TEST_F(RouteAccessTest, EscalationsAreRefusedAndRoleChangesCountAtTheNextRequest) {
  // The program's own handlers run here, so a call that slipped through could really change the
  // data.
  Start();
  // The collections that the calls below would change, together with the operation log, where a
  // refused call may not leave a record either.
  const std::vector<const char*> guarded = {ms::UserTableName,     ms::UserRoleTableName,      ms::RoleTableName,
                                            ms::RoleMenuTableName, ms::MenuTableName,          ms::DataPermsTableName,
                                            tv::model::AccountTableName, tv::model::PolicyTableName,
                                            tv::model::SettingTableName,
                                            ms::OperateLogTableName};
  // Copies whole records instead of counting them, so an edit in place is noticed as well as an
  // added or removed record.
  auto snapshot = [&] {
    std::vector<std::vector<Json>> out;
    for (const char* coll : guarded) out.push_back(Docs(coll));
    return out;
  };
  const auto before = snapshot();
  struct Call {
    const char* method;
    const char* path;
    Json body;
  };
  // Each call is one that the log role holds no menu for: gaining roles or menus, changing other
  // people's passwords and accounts, VPN settings. The last one only reads, since reading is
  // refused in the same way.
  const std::vector<Call> escalations = {
      {"POST", "/api/v1/sys/user/addSysUserRole", {{"roleId", ms::kSuperAdminRoleId}, {"userIdList", {kAuditor}}}},
      {"POST", "/api/v1/sys/permission/saveRolePermission", {{"roleId", kAuditRole}, {"permissionIds", "60a46d43d70cf4217af30b3a"}}},
      {"POST", "/api/v1/sys/role/add", {{"roleName", "mine"}, {"roleCode", "system_admin"}}},
      {"PUT", "/api/v1/sys/user/changePassword", {{"username", "admin"}, {"password", "Taken-0ver"}, {"confirmpassword", "Taken-0ver"}}},
      {"PUT", "/api/v1/sys/user/edit", {{"id", kAuditor}, {"selectedroles", ms::kSuperAdminRoleId}}},
      {"POST", "/api/v1/sys/permission/add", {{"menuType", 0}, {"meta", {{"title", "x"}}}, {"path", "/x"}, {"component", "x/X"}}},
      {"POST", "/api/v1/sys/permission/addPermissionRule", {{"menuId", kLogMenus[1]}, {"name", "n"}, {"field", "f"}, {"value", "1"}}},
      {"POST", "/api/v1/identity/account", {{"name", "intruder"}, {"password", "Intruder-1"}}},
      {"PUT", "/api/v1/identity/account/unfrozen", {{"ids", {"65f000000000000000000c01"}}}},
      {"PUT", "/api/v1/identity/account/changePassword", {{"id", "65f000000000000000000c01"}, {"password", "Other-pass-1"}}},
      {"POST", "/api/v1/vpn/session/disconnect", {{"token", "someone-else"}}},
      {"POST", "/api/v1/vpn/policy", {{"groupId", ""}, {"accountId", ""}}},
      {"POST", "/api/v1/vpn/setting", {{"banner", "taken"}}},
      {"GET", "/api/v1/identity/account/source", {}},
  };
  for (const auto& c : escalations) {
    Envelope e = As(auditor, c.method, c.path, c.body);
    EXPECT_EQ(e.code(), 510) << c.path << ": " << e.raw;
    EXPECT_EQ(e.message(), std::string("未授权操作: ") + c.method + " " + c.path);
  }
  EXPECT_EQ(snapshot(), before) << "a refused call wrote something";

  // Its own pages and the view of them.
  EXPECT_EQ(As(auditor, "GET", "/api/v1/audit/vpn/accessLog").code(), 200);
  Envelope view = As(auditor, "GET", "/api/v1/sys/permission/getUserPermissionByToken");
  ASSERT_EQ(view.code(), 200) << view.raw;
  // The four linked menus come back as one tree: the log menu as the only root with its three
  // pages below it.
  ASSERT_EQ(view.result()["menu"].size(), 1u) << view.raw;
  EXPECT_EQ(view.result()["menu"][0]["meta"]["title"], "日志审计");
  EXPECT_EQ(view.result()["menu"][0]["children"].size(), 3u);

  // The role taken away: the same token reaches nothing of it from the next request on.
  Envelope removed = env->Query("DELETE", "/api/v1/sys/user/deleteUserRole",
                                std::string("roleId=") + kAuditRole + "&userId=" + kAuditor, admin);
  ASSERT_EQ(removed.result(), "ok") << removed.raw;
  // The token itself is unchanged, so the check must look up the user's roles on each request and
  // not trust what was true when the token was made.
  EXPECT_EQ(As(auditor, "GET", "/api/v1/audit/vpn/accessLog").code(), 510);
  // The route for one's own menus still answers without any role, with an empty array.
  EXPECT_EQ(As(auditor, "GET", "/api/v1/sys/permission/getUserPermissionByToken").result()["menu"], Json::array());

  // Given back with the account pages in place of the logs: both changes count at once.
  ASSERT_EQ(As(admin, "POST", "/api/v1/sys/user/addSysUserRole", {{"roleId", kAuditRole}, {"userIdList", {kAuditor}}})
                .result(),
            "ok");
  // Saving replaces the whole list of links, so the log pages go in the same call that adds the
  // account pages.
  ASSERT_EQ(As(admin, "POST", "/api/v1/sys/permission/saveRolePermission",
               {{"roleId", kAuditRole}, {"permissionIds", "654b315ea54d758f12499758,654b31d2a54d758f12499759"}})
                .result(),
            "ok");
  EXPECT_EQ(As(auditor, "GET", "/api/v1/identity/account").code(), 200);
  // The role is back, but its log links are not, so the page that worked at the start is refused
  // now.
  EXPECT_EQ(As(auditor, "GET", "/api/v1/audit/vpn/accessLog").code(), 510);
  EXPECT_EQ(As(auditor, "GET", "/api/v1/identity/group/account").code(), 510) << "a sibling page stays out of reach";
}

}  // namespace
}  // namespace tadmin::controller::system
