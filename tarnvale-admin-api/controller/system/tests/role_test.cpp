// Roles, their menu links and their user links through the program's routes.
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"

namespace tadmin::controller::system {
namespace {

using Json = nlohmann::json;

// No test here stores menus with these ids. Saving and querying links works on the ids alone, so a
// link may name a menu that has no record.
constexpr const char* kMenuA = "65e20000000000000000000a";
constexpr const char* kMenuB = "65e20000000000000000000b";

// The tests change roles, menu links and user links through the routes and read them back, partly
// through the listing routes and partly straight from the store. AddRole and AddUser return ids
// that the link calls take; MenusOf and UsersOf show a role's links as the console gets them, in
// the order of the answer.
class RoleTest : public SystemTest {
 protected:
  std::string AddRole(const std::string& name, const std::string& code = "") {
    // An omitted code becomes "code-" and the name, so roles with different names never clash on
    // the code.
    Envelope r = Call("POST", "/role/add",
                      {{"roleName", name}, {"roleCode", code.empty() ? "code-" + name : code}, {"desc", "d-" + name}});
    EXPECT_EQ(r.result(), "ok") << r.raw;
    auto docs = Docs(ms::RoleTableName, {{"roleName", name}});
    // An empty id means that the role was not stored or that the name is there more than once.
    return docs.size() == 1 ? Id(docs.front()) : "";
  }
  std::string AddUser(const std::string& name) {
    // The workNo is built from the username, so users added in one test differ in both.
    Envelope r = Call("POST", "/user/add",
                      {{"username", name}, {"realname", "R"}, {"workNo", "W-" + name}, {"password", "abcdefgh"},
                       {"confirmpassword", "abcdefgh"}});
    EXPECT_EQ(r.code(), 200) << r.status << " " << r.raw;
    return Id(Docs(ms::UserTableName, {{"username", name}}).front());
  }
  Json MenusOf(const std::string& role) { return Get("GET", "/permission/queryRolePermission", "roleId=" + role).result(); }
  std::vector<std::string> UsersOf(const std::string& role, const std::string& extra = "") {
    // The query is escaped as a whole because extra may carry a pattern such as "^[ab]", whose
    // characters cannot stand in a URL as they are.
    Envelope r = Get("GET", "/user/userRoleList", Escaped("roleId=" + role + extra));
    EXPECT_EQ(r.code(), 200) << r.raw;
    std::vector<std::string> out;
    for (const auto& u : r.result()) {
      out.push_back(u["username"]);
      // Every listing made through this helper also checks that no password field leaves the
      // server.
      EXPECT_FALSE(u.contains("password"));
    }
    return out;
  }
};

TEST_F(RoleTest, RolesAndTheBuiltInOne) {
  // This removes the seeded roles too, so the two listings can be checked with nothing stored:
  // both give an empty array, not null.
  Clear(ms::RoleTableName);
  EXPECT_EQ(Get("GET", "/role/queryall", "").result(), Json::array());
  Envelope empty = Get("GET", "/role/list", "");
  EXPECT_EQ(empty.body["total"], 0);
  EXPECT_EQ(empty.result(), Json::array());
  // Seeding again brings the built-in role back before the test adds its own, which makes it the
  // oldest of the three.
  ASSERT_TRUE(ms::EnsureCollections({"initial-Pass-1", tests::console_env::kSalt}));

  const std::string auditors = AddRole("Auditors", "audit");
  AddRole("Operators", "operate");
  // No two roles share a code: the sign-in finds the super-administrator by it.
  for (const char* code : {"audit", "system_admin"}) {
    Envelope taken = Call("POST", "/role/add", {{"roleName", std::string("Taken-") + code}, {"roleCode", code}});
    EXPECT_EQ(taken.message(), "参数错误: 角色编码已存在") << code;
    EXPECT_TRUE(Docs(ms::RoleTableName, {{"roleName", std::string("Taken-") + code}}).empty());
  }
  Json stored = Docs(ms::RoleTableName, {{"roleName", "Auditors"}}).front();
  EXPECT_FALSE(stored.contains("inner")) << "a new role is never built-in";
  EXPECT_EQ(stored["createBy"], "");
  Envelope dup = Call("POST", "/role/add", {{"roleName", "Auditors"}, {"roleCode", "x"}});
  // A repeated name is caught by the store's unique index and gives 20000, whereas a repeated code
  // is caught by a check of its own with a parameter message.
  EXPECT_EQ(dup.code(), 20000);
  EXPECT_NE(dup.message().find("duplicate key"), std::string::npos) << dup.message();
  EXPECT_EQ(Call("POST", "/role/add", {{"roleName", "NoCode"}}).code(), 10000);

  std::vector<std::string> names;
  Envelope all = Get("GET", "/role/queryall", "");
  for (const auto& r : all.result()) names.push_back(r["roleName"]);
  // The newest role comes first, so the built-in one is last.
  EXPECT_EQ(names, (std::vector<std::string>{"Operators", "Auditors", "超级管理员"})) << all.raw;
  Envelope page = Get("GET", "/role/list", "roleName=o&pageNo=1&pageSize=1");
  // The filter matches inside the name: both "Operators" and "Auditors" contain an "o". The total
  // counts both, and the page of one holds the newer.
  EXPECT_EQ(page.body["total"], 2);
  ASSERT_EQ(page.result().size(), 1u);
  EXPECT_EQ(page.result()[0]["roleName"], "Operators");

  // Empty values keep what is stored.
  ASSERT_EQ(Call("PUT", "/role/edit", {{"id", auditors}, {"roleName", ""}, {"desc", ""}, {"roleCode", "changed"}}).result(),
            "ok");
  stored = Docs(ms::RoleTableName, {{"_id", {{"$oid", auditors}}}}).front();
  EXPECT_EQ(stored["roleName"], "Auditors");
  EXPECT_EQ(stored["desc"], "d-Auditors");
  EXPECT_EQ(stored["roleCode"], "audit");
  // The code never changes; one naming another role's is refused, its own passes.
  EXPECT_EQ(Call("PUT", "/role/edit", {{"id", auditors}, {"roleName", "X"}, {"roleCode", "system_admin"}}).message(),
            "参数错误: 角色编码已存在");
  // A refused edit applies nothing: the name "X" sent along with the taken code was not stored
  // either.
  EXPECT_EQ(Docs(ms::RoleTableName, {{"_id", {{"$oid", auditors}}}}).front()["roleName"], "Auditors");
  EXPECT_EQ(Call("PUT", "/role/edit", {{"id", auditors}, {"roleCode", "audit"}}).code(), 200);
  ASSERT_EQ(Call("PUT", "/role/edit", {{"id", auditors}, {"roleName", "Readers"}}).code(), 200);
  EXPECT_EQ(Docs(ms::RoleTableName, {{"roleName", "Readers"}}).size(), 1u);
  EXPECT_EQ(Call("PUT", "/role/edit", {{"id", "zz"}}).message(), "参数错误: 数据id非法");
  EXPECT_EQ(Call("PUT", "/role/edit", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");

  // The built-in role is refused and keeps its links; another role takes its
  // menu links along and leaves its user links.
  const size_t seeded = MenusOf(ms::kSuperAdminRoleId).size();
  EXPECT_EQ(Get("DELETE", "/role/delete", std::string("id=") + ms::kSuperAdminRoleId).message(),
            "参数错误: 内置角色不可以删除");
  EXPECT_EQ(MenusOf(ms::kSuperAdminRoleId).size(), seeded);
  ASSERT_EQ(Call("POST", "/permission/saveRolePermission", {{"roleId", auditors}, {"permissionIds", kMenuA}}).code(), 200);
  const std::string user = AddUser("reader");
  ASSERT_EQ(Call("POST", "/user/addSysUserRole", {{"roleId", auditors}, {"userIdList", {user}}}).code(), 200);
  Envelope del = Get("DELETE", "/role/delete", "id=" + auditors);
  ASSERT_EQ(del.code(), 200) << del.raw;
  EXPECT_TRUE(del.result().is_null());
  EXPECT_TRUE(Docs(ms::RoleTableName, {{"roleName", "Readers"}}).empty());
  EXPECT_EQ(MenusOf(auditors), Json::array());
  // One user link still names the deleted role, so code that reads these links must cope with a
  // role that is gone.
  EXPECT_EQ(Docs(ms::UserRoleTableName, {{"roleId", auditors}}).size(), 1u);
  // Deleting the same role again is an error, unlike deleting an unknown menu.
  EXPECT_EQ(Get("DELETE", "/role/delete", "id=" + auditors).message(), "数据库错误: not found");
  EXPECT_EQ(Get("DELETE", "/role/delete", "id=" + auditors.substr(1)).message(), "参数错误: 数据id非法");
}

TEST_F(RoleTest, SaveThenQueryMenuLinks) {
  const std::string role = AddRole("Editors");
  EXPECT_EQ(MenusOf(role), Json::array());
  // The same id as kMenuB in capitals. It is expected back in lower case, so ids are normalised on
  // the way in.
  const std::string upper = "65E20000000000000000000B";
  // The cases run in this order against one role, and each save replaces the links of the one
  // before. The first sends five entries: A, "zz", an empty one, B in capitals and A again; three
  // links remain, in the order sent.
  struct Case {
    const char* what;
    std::vector<std::string> curl;  // how the values are sent
    Json menus;
  } cases[] = {
      {"json: malformed entries skipped, repeats kept",
       {"-H", "Content-Type: application/json", "--data-binary",
        Json{{"roleId", role}, {"permissionIds", std::string(kMenuA) + ",zz,," + upper + "," + kMenuA}}.dump()},
       {kMenuA, kMenuB, kMenuA}},
      {"form body", {"--data-urlencode", "roleId=" + role, "--data-urlencode", std::string("permissionIds=") + kMenuB},
       {kMenuB}},
      {"query string", {"--url-query", "roleId=" + role, "--url-query", std::string("permissionIds=") + kMenuA}, {kMenuA}},
      {"nothing listed leaves no link", {"--data-urlencode", "roleId=" + role}, Json::array()},
  };
  for (const auto& c : cases) {
    // The body format differs by case, so the request is put together here and has to carry the
    // access token itself.
    std::vector<std::string> args = {"-H", "X-Access-Token: " + std::string(config::ProjName) + " " + token};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    Envelope r = env.Curl("POST", "/api/v1/sys/permission/saveRolePermission", args);
    ASSERT_EQ(r.result(), "ok") << c.what << ": " << r.raw;
    // Compared as a list, so order and repeats count. The last case sends no permissionIds at all,
    // which clears the role.
    EXPECT_EQ(MenusOf(role), c.menus) << c.what;
    for (const auto& l : Docs(ms::RoleMenuTableName, {{"roleId", role}}))
      EXPECT_EQ(l["dataPermsIds"], Json::array()) << c.what;
  }
  // The role id is required both for saving and for querying; only the list of menus may be left
  // out.
  EXPECT_EQ(Call("POST", "/permission/saveRolePermission", {{"permissionIds", kMenuA}}).code(), 10000);
  EXPECT_EQ(Get("GET", "/permission/queryRolePermission", "").code(), 10000);
}

TEST_F(RoleTest, UserLinks) {
  const std::string role = AddRole("Support");
  // The users are added in the same order as they are linked later, so the expected listings are
  // newest first by either measure.
  const std::string ann = AddUser("ann"), bob = AddUser("bob"), cat = AddUser("cat");
  // Twice, and once more as repeated form values: one link each.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Call("POST", "/user/addSysUserRole", {{"roleId", role}, {"userIdList", {ann, "zz", bob}}}).result(), "ok");
  Envelope form = env.Curl("POST", "/api/v1/sys/user/addSysUserRole",
                           {"-H", "X-Access-Token: " + std::string(config::ProjName) + " " + token, "--data-urlencode",
                            "roleId=" + role, "--data-urlencode", "userIdList=" + ann, "--data-urlencode",
                            "userIdList=" + cat});
  ASSERT_EQ(form.result(), "ok") << form.raw;
  // Ann and Bob from the JSON calls and Cat from the form make three links; Ann was sent three
  // times and still has one.
  EXPECT_EQ(Docs(ms::UserRoleTableName, {{"roleId", role}}).size(), 3u);
  EXPECT_EQ(Docs(ms::UserRoleTableName, {{"roleId", role}, {"userId", ann}}).size(), 1u);
  // A call without any user succeeds and changes nothing: the listing below still has the three.
  EXPECT_EQ(Call("POST", "/user/addSysUserRole", {{"roleId", role}}).result(), "ok");

  EXPECT_EQ(UsersOf(role), (std::vector<std::string>{"cat", "bob", "ann"}));
  // The username is matched as a regular expression; "^[ab]" lets Ann and Bob through and leaves
  // Cat out.
  EXPECT_EQ(UsersOf(role, "&username=^[ab]"), (std::vector<std::string>{"bob", "ann"}));
  // The second page holds one user, yet the total remains 3.
  EXPECT_EQ(Get("GET", "/user/userRoleList", "roleId=" + role + "&pageNo=2&pageSize=2").body["total"], 3);

  // Removed users are not listed, nor counted.
  ASSERT_EQ(Get("DELETE", "/user/delete", "id=" + cat).code(), 200);
  // Two links that point to no user are written directly: one with a well-formed but unknown id,
  // one with text that is no id. Neither may break the listing.
  env.InsertJson(ms::UserRoleTableName, R"({"userId":"65e2000000000000000000ee","roleId":")" + role + R"("})");
  env.InsertJson(ms::UserRoleTableName, R"({"userId":"not-an-id","roleId":")" + role + R"("})");
  Envelope listed = Get("GET", "/user/userRoleList", "roleId=" + role);
  // The total counts users that exist, not links, so only Ann and Bob are left.
  EXPECT_EQ(listed.body["total"], 2);
  EXPECT_EQ(UsersOf(role), (std::vector<std::string>{"bob", "ann"}));

  EXPECT_EQ(Get("DELETE", "/user/deleteUserRole", "roleId=" + role + "&userId=" + ann).result(), "ok");
  // Removing a single link that is already gone is an error.
  EXPECT_EQ(Get("DELETE", "/user/deleteUserRole", "roleId=" + role + "&userId=" + ann).message(),
            "数据库错误: not found");
  // The batch is more lenient: "zz" is skipped, Ann's missing link is ignored and Bob's is
  // removed. Repeating it with nothing left to remove also answers "ok".
  EXPECT_EQ(Get("DELETE", "/user/deleteUserRoleBatch", "roleId=" + role + "&userIds=zz," + bob + "," + ann).result(), "ok");
  EXPECT_EQ(UsersOf(role), std::vector<std::string>{});
  EXPECT_EQ(Get("DELETE", "/user/deleteUserRoleBatch", "roleId=" + role + "&userIds=" + bob).result(), "ok");
  EXPECT_EQ(Get("DELETE", "/user/deleteUserRole", "roleId=" + role).code(), 10000);
}

}  // namespace
}  // namespace tadmin::controller::system
