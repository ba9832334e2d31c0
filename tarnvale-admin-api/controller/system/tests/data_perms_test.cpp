// Data-permission rules: the value check, the rule's life cycle with the
// menu's flag and the roles' choices, through the program's routes.
#include <fmt/format.h>

#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"

namespace tadmin::controller::system {
namespace {

using Json = nlohmann::json;

// Sends rule requests through the routes and then reads the store, so a check covers both the
// answer and what was written. Menu and Rules read collections directly, while Chosen asks the
// role route, because its null and [] answers are part of what is tested. The first test runs a
// table of field and value pairs against menu ids of their own. The second carries one role, one
// menu and one rule id from step to step, so its calls cannot be reordered: the link must exist
// before a choice, and the rule before its edit and deletion.
constexpr const char* kUserListMenu = "60a46d43d70cf4217af30b3a";  // "system/UserList"
constexpr const char* kNotAQuery = "未授权操作: 字段值必须是mongo查询语句的json格式";

class DataPermsTest : public SystemTest {
 protected:
  // front() is taken without a size check, so the id has to name a stored menu. The document is
  // read afresh on each call, which lets a test see ruleFlag change after a request.
  Json Menu(const std::string& id) { return Docs(ms::MenuTableName, {{"_id", {{"$oid", id}}}}).front(); }
  Json Rules(const std::string& menu) {
    // Starts as an empty array because a default Json is null, and the check after deletion
    // compares with Json::array(); a menu without rules would otherwise not match it.
    Json out = Json::array();
    for (const auto& r : Docs(ms::DataPermsTableName, {{"menuId", menu}})) out.push_back(r);
    return out;
  }
  Json Chosen(const std::string& role, const std::string& menu) {
    Envelope r = Get("GET", "/role/dataPerms", "menuId=" + menu + "&roleId=" + role);
    EXPECT_EQ(r.code(), 200) << r.raw;
    return r.result();
  }
};

TEST_F(DataPermsTest, ValueAndFieldChecks) {
  // Accepted values range over scalars, null, arrays, surrounding blanks and several operators, so
  // any JSON passes unless it holds a refused operator. "1 2" fails because text is left after the
  // first value, and $expr fails although it sits inside an accepted $in. A dotted field such as
  // meta.title is fine, but an empty segment (a..b) or a leading $ is not.
  struct Case {
    std::string field, value;
    bool accepted;
  } cases[] = {
      {"sex", R"({"$in":[1,2]})", true},
      {"sex", "[1]", true},
      {"username", R"("admin")", true},
      {"status", " 1 ", true},
      {"status", "true", true},
      {"status", "false", true},
      {"desc", "null", true},
      {"username", R"({"$regex":"^a","$options":"i"})", true},
      {"meta.title", R"({"$exists":true,"$ne":""})", true},
      {"status", R"({"$gte":1,"$lte":2,"$gt":0,"$lt":3,"$eq":1,"$nin":[4]})", true},
      {"sex", "", false},
      {"sex", "abc", false},
      {"sex", R"({"$in":)", false},
      {"sex", "1 2", false},
      {"sex", R"({"$where":"this.sex"})", false},
      {"sex", R"({"$not":{"$eq":1}})", false},
      {"sex", R"({"$in":[{"$expr":1}]})", false},
      {"$where", "1", false},
      {"a..b", "1", false},
      {"$or", R"([{"sex":1}])", false},
  };
  // Gives each case its own menu id: two hex digits, 00 to 13 for the 20 cases, complete the 24
  // that an id needs. A menu takes one rule, so a shared id would make later accepted cases
  // collide and would blur the counts.
  int n = 0;
  for (const auto& c : cases) {
    // A well-formed menu id that names no menu: an accepted rule is stored
    // and the missing menu answers "not found".
    const std::string menu = fmt::format("65e2000000000000000001{:02x}", n++);
    Envelope r = Call("POST", "/permission/addPermissionRule",
                      {{"menuId", menu}, {"name", "r"}, {"field", c.field}, {"value", c.value}, {"status", 1}});
    const std::string what = c.field + " " + c.value;
    if (c.accepted) {
      // The error does not mean that nothing was written: the rule goes in before the menu is
      // looked up, and it stays there when the menu is missing.
      EXPECT_EQ(r.message(), "数据库错误: not found") << what;
      ASSERT_EQ(Rules(menu).size(), 1u) << what;
      // Parsing is a check and no rewrite: " 1 " keeps its blanks in the store.
      EXPECT_EQ(Rules(menu)[0]["value"], c.value) << what << ": stored as posted";
    } else {
      EXPECT_EQ(r.message(), kNotAQuery) << what;
      EXPECT_EQ(Rules(menu).size(), 0u) << what;
    }
  }
  // The value is checked before the menu id.
  EXPECT_EQ(Call("POST", "/permission/addPermissionRule", {{"menuId", "zz"}, {"name", "r"}, {"field", "f"}, {"value", "x"}})
                .message(),
            kNotAQuery);
  // Same bad menu id as in the call before, now with a value that parses, so the id error can
  // surface. Together the two calls fix the order of the checks.
  EXPECT_EQ(Call("POST", "/permission/addPermissionRule", {{"menuId", "zz"}, {"name", "r"}, {"field", "f"}, {"value", "1"}})
                .message(),
            "参数错误: 数据id非法");
  EXPECT_EQ(Call("POST", "/permission/addPermissionRule", {{"menuId", kUserListMenu}, {"name", "r"}, {"value", "1"}}).code(),
            10000)
      << "a field is required";
}

TEST_F(DataPermsTest, LifeCycle) {
  const std::string role = ms::kSuperAdminRoleId;
  // Without a link the role has chosen nothing (null) and cannot choose.
  ASSERT_EQ(Call("POST", "/permission/saveRolePermission", {{"roleId", role}, {"permissionIds", ""}}).code(), 200);
  EXPECT_EQ(Chosen(role, kUserListMenu), (Json{{"allDataPerms", Json::array()}, {"roleDataPerms", nullptr}}));
  EXPECT_EQ(Call("POST", "/role/dataPerms", {{"menuId", kUserListMenu}, {"roleId", role}, {"dataPermsIds", ""}}).message(),
            "没有访问权限: 请先保存角色菜单权限!");

  ASSERT_EQ(Call("POST", "/permission/addPermissionRule",
                 {{"menuId", kUserListMenu}, {"name", "Women"}, {"field", "sex"}, {"value", "2"}, {"status", 1}})
                .result(),
            "ok");
  EXPECT_EQ(Menu(kUserListMenu)["ruleFlag"], 1);
  // Later steps use this id for the choice, the edits and the deletion.
  const std::string rule = Id(Rules(kUserListMenu)[0]);
  Envelope second = Call("POST", "/permission/addPermissionRule",
                         {{"menuId", kUserListMenu}, {"name", "Men"}, {"field", "sex"}, {"value", "1"}});
  EXPECT_EQ(second.code(), 20000) << "one rule per menu";
  // The refused insert must leave the flag as the first rule set it.
  EXPECT_EQ(Menu(kUserListMenu)["ruleFlag"], 1);

  // Filters are patterns that ignore case: "wom" finds "Women", and "^2$" shows that anchors work
  // on the value. "^men" finds nothing because "Men" was refused; without the anchor it would
  // match inside "Women".
  struct ListCase {
    std::string query;
    int total;
  } lists[] = {{"menuId=" + std::string(kUserListMenu), 1}, {"menuId=" + std::string(kUserListMenu) + "&name=wom", 1},
               {"menuId=" + std::string(kUserListMenu) + "&value=^2$", 1},
               {"menuId=" + std::string(kUserListMenu) + "&name=^men", 0}, {"menuId=65e2000000000000000000ff", 0}};
  for (const auto& l : lists) {
    Envelope r = Get("GET", "/permission/getPermissionRule", l.query);
    EXPECT_EQ(r.body["total"], l.total) << l.query << ": " << r.raw;
  }

  // The link starts empty ([] rather than null); choices keep valid ids only.
  ASSERT_EQ(Call("POST", "/permission/saveRolePermission", {{"roleId", role}, {"permissionIds", kUserListMenu}}).code(), 200);
  Json chosen = Chosen(role, kUserListMenu);
  EXPECT_EQ(chosen["roleDataPerms"], Json::array());
  ASSERT_EQ(chosen["allDataPerms"].size(), 1u);
  EXPECT_EQ(chosen["allDataPerms"][0]["id"], rule);
  // Posts the choice as a url-encoded form instead of the JSON body that Call sends, so the route
  // has to bind both. The list is split at the comma and "zz", being no id, is dropped without an
  // error, which leaves just the rule.
  Envelope choose = env.Curl("POST", "/api/v1/sys/role/dataPerms",
                             {"-H", "X-Access-Token: tarnvale-admin-api " + token, "--data-urlencode",
                              std::string("menuId=") + kUserListMenu, "--data-urlencode", "roleId=" + role,
                              "--data-urlencode", "dataPermsIds=zz," + rule});
  ASSERT_EQ(choose.result(), "ok") << choose.raw;
  EXPECT_EQ(Chosen(role, kUserListMenu)["roleDataPerms"], Json::array({rule}));

  // Edits: no status turns the rule off, an empty name keeps it, the value is always checked.
  Envelope edit = Call("PUT", "/permission/editPermissionRule", {{"id", rule}, {"name", ""}, {"value", R"({"$in":[2]})"}});
  ASSERT_EQ(edit.result(), "dataPermsId[" + rule + "] update success") << edit.raw;
  Json stored = Rules(kUserListMenu)[0];
  // The rule was added with status 1, so the 0 comes from this edit, while the field, also left
  // out, keeps "sex".
  EXPECT_EQ(stored["status"], 0);
  EXPECT_EQ(stored["name"], "Women");
  EXPECT_EQ(stored["field"], "sex");
  EXPECT_EQ(stored["value"], R"({"$in":[2]})");
  // A missing value is refused just as the empty string is when adding, so an edit that only
  // renames must send the value again.
  EXPECT_EQ(Call("PUT", "/permission/editPermissionRule", {{"id", rule}, {"name", "x"}}).message(), kNotAQuery);
  EXPECT_EQ(Call("PUT", "/permission/editPermissionRule", {{"id", rule}, {"value", R"({"$where":"1"})"}}).message(),
            kNotAQuery);
  EXPECT_EQ(Call("PUT", "/permission/editPermissionRule", {{"id", rule}, {"field", "$x"}, {"value", "1"}}).message(),
            kNotAQuery);
  EXPECT_EQ(Call("PUT", "/permission/editPermissionRule", {{"id", "zz"}, {"value", "1"}}).message(), "参数错误: 数据id非法");
  EXPECT_EQ(Call("PUT", "/permission/editPermissionRule", {{"id", "65e2000000000000000000ff"}, {"value", "1"}}).message(),
            "数据库错误: not found");

  // Deleting the menu's only rule pulls it from the link and clears the flag.
  Envelope del = Get("DELETE", "/permission/deletePermissionRule", "id=" + rule);
  ASSERT_EQ(del.result(), "ok") << del.raw;
  EXPECT_EQ(Rules(kUserListMenu), Json::array());
  EXPECT_EQ(Menu(kUserListMenu)["ruleFlag"], 0);
  // An empty array and not null: the role's link to the menu survives, and only the rule's id is
  // taken out of it.
  EXPECT_EQ(Chosen(role, kUserListMenu)["roleDataPerms"], Json::array());
  // The rule is really removed, so a second deletion finds nothing, unlike a department, which can
  // be deleted twice.
  EXPECT_EQ(Get("DELETE", "/permission/deletePermissionRule", "id=" + rule).message(), "数据库错误: not found");
  EXPECT_EQ(Get("DELETE", "/permission/deletePermissionRule", "id=zz").message(), "参数错误: 数据id非法");
}

}  // namespace
}  // namespace tadmin::controller::system
