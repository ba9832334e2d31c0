// Sign-in and the permission view through the admin program's routes, over
// the seeded console collections in tarnvale-docstore.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/digest/digest.h"
#include "lib/jwt/hmac_token.h"
#include "tarnvale-admin-api/controller/system/captcha.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/setup.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::system {
namespace {

namespace ms = model::system;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;

// Signs in through the login route and checks the answer, the token's claims and the login record
// it leaves, then reads the permission view with tokens made directly by TokenFor. SignIn first
// puts a captcha where the route looks for it, so a test can choose a right, wrong or empty
// answer. Login records arrive after the answer, and LogsOf waits for them. The menu tests add
// their own menus and role links to the seeded ones, and the view is built from the role ids
// carried in the token. This password is given to the seeded administrator.
constexpr const char* kAdminPassword = "initial-Pass-1";
constexpr const char* kAdminId = "5db002504da8ad2e24d0052d";
// The seeded administrator's role, and the one that makes a sign-in answer "system_admin".
constexpr const char* kRoleId = "5e36ddf74da8ad2e24fb5f51";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the inserts. It gets the same salt as the hash below, since a password
    // stored under another salt would not match at sign-in.
    auto seeded = ms::EnsureCollections({kAdminPassword, tests::console_env::kSalt});
    ASSERT_TRUE(seeded) << seeded.error();
    // A frozen user and one without roles, both with the password "user-pass-1".
    const std::string hash = tv::digest::Md5Encrypt("user-pass-1", tests::console_env::kSalt);
    // Status 2 is frozen and 1 is active. The second user has no role link until a test adds one.
    env.InsertJson(ms::UserTableName, R"({"_id": {"$oid": "65e200000000000000000001"}, "username": "frozen",
        "password": ")" + hash + R"(", "status": 2})");
    env.InsertJson(ms::UserTableName, R"({"_id": {"$oid": "65e200000000000000000002"}, "username": "loner",
        "password": ")" + hash + R"(", "status": 1})");
  }

  // Signs in with a captcha stored for the attempt.
  Envelope SignIn(const std::string& user, const std::string& password, const std::string& captcha = "2468",
                  const std::string& stored = "2468", const char* check_key = "42") {
    // Stores a fresh captcha on each call, because an attempt may use up the last one. With a null
    // check_key the body has no checkKey and the captcha is stored under "0", the id the route
    // then falls back to. The stored key is text, but the body sends it as a number.
    Captchas().Set(check_key ? check_key : "0", stored, "127.0.0.1");
    nlohmann::json body = {{"username", user}, {"password", password}, {"captcha", captcha}, {"remember_me", true}};
    if (check_key) body["checkKey"] = std::stoll(check_key);
    return env.Json("POST", "/api/v1/sys/login", body, "");
  }

  // The login records of a user name, once `count` of them are in (they are
  // written after the answer).
  std::vector<nlohmann::json> LogsOf(const std::string& user, size_t count) {
    std::vector<nlohmann::json> logs;
    // Tries up to 200 times with 20 ms between, about four seconds, and then returns whatever is
    // there, so callers have to check the size. With a count of 0 the first read is returned at
    // once.
    for (int i = 0; i < 200; ++i) {
      logs = env.Docs(ms::LoginLogTableName, nlohmann::json{{"userName", user}}.dump());
      if (logs.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return logs;
  }

  // The test framework builds a new fixture for each test, so every test has its own environment
  // object.
  ConsoleEnv env;
};

TEST_F(LoginTest, Refusals) {
  const std::string generic = "登录失败: 请检查您的账号或密码";
  // An unknown user and a wrong password get the same answer, while the record keeps the true
  // cause. The frozen state is told only to someone with the right password. The two captcha users
  // do not exist, yet they get the captcha message, which shows that the captcha is checked before
  // the user.
  struct Case {
    const char* what;
    std::string user, password, captcha, stored;
    std::string message;
    const char* logged;  // null: no record
  } cases[] = {
      {"wrong captcha", "c-wrong", "x", "1357", "2468", "登录失败: 验证码错误", nullptr},
      {"empty captcha", "c-empty", "x", "", "2468", "登录失败: 验证码错误", nullptr},
      {"unknown user", "nobody", "x", "2468", "2468", generic, "用户名不存在"},
      {"wrong password", "admin", "wrong-password", "2468", "2468", generic, "密码不正确"},
      {"frozen, right password", "frozen", "user-pass-1", "2468", "2468", "登录失败: 账号被冻结", "账号被冻结"},
      {"frozen, wrong password", "frozen", "nope", "2468", "2468", generic, "密码不正确"},
  };
  for (const auto& c : cases) {
    // Counted before the attempt because "frozen" signs in twice: the second time one record is
    // already there, and the wait has to be for two.
    const size_t before = env.Docs(ms::LoginLogTableName, nlohmann::json{{"userName", c.user}}.dump()).size();
    Envelope r = SignIn(c.user, c.password, c.captcha, c.stored);
    EXPECT_EQ(r.code(), 500) << c.what << ": " << r.raw;
    EXPECT_EQ(r.message(), c.message) << c.what;
    EXPECT_TRUE(r.result().is_null()) << c.what;
    if (!c.logged) continue;
    auto logs = LogsOf(c.user, before + 1);
    ASSERT_EQ(logs.size(), before + 1) << c.what;
    // Takes the last record as the one just written, so it relies on the store listing them in the
    // order of insertion.
    const auto& log = logs.back();
    EXPECT_EQ(log["success"], false) << c.what;
    EXPECT_EQ(log["message"], c.logged) << c.what;
    EXPECT_EQ(log["clientIp"], "127.0.0.1") << c.what;
    EXPECT_TRUE(log["createTime"].contains("$date")) << c.what;
  }
  // The captcha answers left no records.
  EXPECT_TRUE(LogsOf("c-wrong", 0).empty());
  EXPECT_TRUE(LogsOf("c-empty", 0).empty());

  // A binding failure answers 10000 and logs nothing.
  Envelope r = env.Json("POST", "/api/v1/sys/login", {{"username", "admin"}}, "");
  // The password and captcha are missing from the body, so it is refused before any sign-in check.
  EXPECT_EQ(r.code(), 10000);
  EXPECT_TRUE(r.message().starts_with("参数错误: 参数验证失败: [ ")) << r.message();
}

TEST_F(LoginTest, CaptchaIsUsedOnce) {
  // An empty answer leaves the captcha; the right one then passes once.
  EXPECT_EQ(SignIn("admin", kAdminPassword, "", "1234").message(), "登录失败: 验证码错误");
  // Posts directly instead of using SignIn, which would store a new captcha and hide whether the
  // old one is still there. The same holds for the repeated attempts below.
  Envelope ok = env.Json("POST", "/api/v1/sys/login",
                         {{"username", "admin"}, {"password", kAdminPassword}, {"captcha", "1234"}, {"checkKey", 42}}, "");
  EXPECT_EQ(ok.code(), 200) << ok.raw;
  Envelope again = env.Json(
      "POST", "/api/v1/sys/login",
      {{"username", "admin"}, {"password", kAdminPassword}, {"captcha", "1234"}, {"checkKey", 42}}, "");
  EXPECT_EQ(again.message(), "登录失败: 验证码错误");
  // A wrong answer also uses it up.
  EXPECT_EQ(SignIn("admin", kAdminPassword, "9999", "1234").message(), "登录失败: 验证码错误");
  // The right answer comes too late: "9999" was wrong but still removed the captcha.
  Envelope after = env.Json(
      "POST", "/api/v1/sys/login",
      {{"username", "admin"}, {"password", kAdminPassword}, {"captcha", "1234"}, {"checkKey", 42}}, "");
  EXPECT_EQ(after.message(), "登录失败: 验证码错误");
  // Without checkKey the id is "0".
  EXPECT_EQ(SignIn("admin", kAdminPassword, "2468", "2468", nullptr).code(), 200);
}

// The claims of a token the sign-in answered.
nlohmann::json Claims(const std::string& token) {
  // Checks the signature with the environment's key and the expiry against the current time. If
  // that fails, the claims come back as null JSON and the callers' comparisons fail as well.
  auto c = tv::jwt::ParseHS256(token, tests::console_env::kJwtKey, std::time(nullptr));
  EXPECT_TRUE(c) << c.error();
  return c ? *c : nlohmann::json();
}

TEST_F(LoginTest, AdministratorAndUserWithoutRoles) {
  Envelope admin = SignIn("admin", kAdminPassword);
  ASSERT_EQ(admin.code(), 200) << admin.raw;
  const auto& res = admin.result();
  EXPECT_EQ(res["roleCode"], "system_admin");
  EXPECT_EQ(res["userInfo"]["id"], kAdminId);
  EXPECT_EQ(res["userInfo"]["username"], "admin");
  // The stored password hash must not reach the client.
  EXPECT_FALSE(res["userInfo"].contains("password"));
  nlohmann::json claims = Claims(res["token"]);
  EXPECT_EQ(claims["id"], kAdminId);
  EXPECT_EQ(claims["roleIds"], kRoleId);
  // Both claims are in seconds, so a token lasts 72 * 3600 = 259200 seconds from its issue.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["orig_iat"].get<int64_t>(), 72 * 3600);
  auto logs = LogsOf("admin", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["success"], true);
  // A successful sign-in is recorded with an empty message; only refusals carry a text.
  EXPECT_EQ(logs[0]["message"], "");

  // The super-administrator among other roles still gives the code.
  env.InsertJson(ms::UserRoleTableName, R"({"userId": "65e200000000000000000002", "roleId": "65e2000000000000000000aa"})");
  // Added after the other role on purpose: a check of the first role alone would miss it.
  env.InsertJson(ms::UserRoleTableName, R"({"userId": "65e200000000000000000002", "roleId": ")" +
                                            std::string(kRoleId) + R"("})");
  Envelope two = SignIn("loner", "user-pass-1");
  ASSERT_EQ(two.code(), 200) << two.raw;
  EXPECT_EQ(two.result()["roleCode"], "system_admin");
  // The ids are joined by commas in the order the links were added. This is the form in which the
  // permission view later reads them from the token.
  EXPECT_EQ(Claims(two.result()["token"])["roleIds"], std::string("65e2000000000000000000aa,") + kRoleId);
}

TEST_F(LoginTest, NoRolesSeeOnlyTheButtonList) {
  // Buttons: one linked and on, one linked and off, one not linked.
  for (const char* row : {R"("_id": {"$oid": "65e300000000000000000001"}, "name": "b1", "perms": "user:add", "permsType": 1, "permsStatus": 1, "sortNo": 2)",
                          R"("_id": {"$oid": "65e300000000000000000002"}, "name": "b2", "perms": "user:edit", "permsType": 2, "permsStatus": 0, "sortNo": 1)",
                          R"("_id": {"$oid": "65e300000000000000000003"}, "name": "b3", "perms": "user:del", "permsType": 1, "permsStatus": 1, "sortNo": 3)"})
    env.InsertJson(ms::MenuTableName, std::string("{") + row + R"(, "menuType": 2, "parentId": "60a46d43d70cf4217af30b3a"})");
  // Links the first two buttons to the administrator's role. The third stays unlinked, so being
  // linked and being switched on can be told apart.
  for (const char* menu : {"65e300000000000000000001", "65e300000000000000000002"})
    env.InsertJson(ms::RoleMenuTableName, std::string(R"({"roleId": ")") + kRoleId + R"(", "menuId": ")" + menu + R"("})");
  // Ordered by sortNo and not by insertion: edit has 1, add 2 and del 3, though add went in first.
  // Buttons that are off or unlinked belong to this list too.
  const nlohmann::json all = nlohmann::json::parse(R"([{"action": "user:edit", "type": 2, "status": 0},
      {"action": "user:add", "type": 1, "status": 1}, {"action": "user:del", "type": 1, "status": 1}])");

  Envelope loner = SignIn("loner", "user-pass-1");
  ASSERT_EQ(loner.code(), 200) << loner.raw;
  EXPECT_EQ(loner.result()["roleCode"], "");
  const std::string token = loner.result()["token"];
  EXPECT_EQ(Claims(token)["roleIds"], "");
  Envelope view = env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "", token);
  ASSERT_EQ(view.code(), 200) << view.raw;
  // A user without roles gets empty arrays, not null, and still sees the complete button list.
  EXPECT_EQ(view.result()["menu"], nlohmann::json::array());
  EXPECT_EQ(view.result()["myAuth"], nlohmann::json::array());
  EXPECT_EQ(view.result()["allAuth"], all);

  // "zz" is no valid id; it is skipped, and the role after it still counts.
  Envelope mine = env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "",
                            ConsoleEnv::TokenFor(kAdminId, std::string("zz,") + kRoleId));
  ASSERT_EQ(mine.code(), 200) << mine.raw;
  // Of the three buttons just one passes both conditions: user:edit is linked but off, and
  // user:del is on but not linked.
  EXPECT_EQ(mine.result()["myAuth"], nlohmann::json::parse(R"([{"action": "user:add", "type": 1, "status": 1}])"));
  EXPECT_EQ(mine.result()["allAuth"], all);
}

TEST_F(LoginTest, PermissionTreeOfTheSeededRole) {
  Envelope view = env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "",
                            ConsoleEnv::TokenFor(kAdminId, kRoleId));
  ASSERT_EQ(view.code(), 200) << view.raw;
  const auto& menu = view.result()["menu"];
  std::vector<std::string> tops;
  // Starts below the first menu's sortNo so that it passes; equal numbers are allowed as well.
  double last = -1;
  const nlohmann::json* application = nullptr;
  for (const auto& m : menu) {
    tops.push_back(m["name"]);
    EXPECT_EQ(m["menuType"], 0);
    EXPECT_GE(m["sortNo"].get<double>(), last) << "top menus out of sortNo order";
    last = m["sortNo"];
    // Points into the answer held by view, so view must stay alive and unchanged until the
    // children are read.
    if (m["name"] == "application") application = &m;
  }
  // Every seeded top menu is linked, hidden ones included.
  EXPECT_EQ(tops.size(), 10u);
  EXPECT_NE(std::find(tops.begin(), tops.end(), "isystem-user"), tops.end());
  EXPECT_EQ(menu[0]["name"], "dashboard-analysis");
  // A leaf has no children key at all, so a reader must test for it before going down.
  EXPECT_FALSE(menu[0].contains("children")) << "a leaf shows an empty children list";
  // "portal-acl" has no link: the application menu shows its two other children.
  ASSERT_NE(application, nullptr);
  std::vector<std::string> kids;
  for (const auto& k : (*application)["children"]) kids.push_back(k["name"]);
  // Compared in order, so this fixes the sequence of the children as well as their number.
  EXPECT_EQ(kids, (std::vector<std::string>{"portal-category-list", "portal-application-list"}));

  // A role linked to a sub-menu without its top menu sees no menu.
  env.InsertJson(ms::RoleMenuTableName, R"({"roleId": "65e2000000000000000000bb", "menuId": "654b31d2a54d758f12499759"})");
  // No step creates this user: the role id in the token is enough for the view.
  Envelope sub = env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "",
                           ConsoleEnv::TokenFor("65e2000000000000000000cc", "65e2000000000000000000bb"));
  ASSERT_EQ(sub.code(), 200) << sub.raw;
  // A sub-menu is shown below its parent and is not moved up to the top when the parent is not
  // linked.
  EXPECT_EQ(sub.result()["menu"], nlohmann::json::array());

  // QueryUserRole: the links of a user, an empty list for an unknown one.
  EXPECT_EQ(env.Query("GET", "/api/v1/sys/user/queryUserRole", std::string("userid=") + kAdminId, ConsoleEnv::TokenFor(kAdminId)).result(),
            nlohmann::json::array({kRoleId}));
  // A user id without links is not an error here; the answer is an empty array.
  EXPECT_EQ(env.Query("GET", "/api/v1/sys/user/queryUserRole", "userid=65e2000000000000000000ff", ConsoleEnv::TokenFor(kAdminId)).result(),
            nlohmann::json::array());
  EXPECT_EQ(env.Query("POST", "/api/v1/sys/logout", "", ConsoleEnv::TokenFor(kAdminId)).result(), "ok");
  // Without a token the view is refused with 40000, unlike the user without roles, who gets an
  // empty menu.
  EXPECT_EQ(env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "", "").code(), 40000);
}

}  // namespace
}  // namespace tadmin::controller::system
