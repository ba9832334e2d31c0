// What ends a console token, the sign-in throttle and the upgrade of legacy
// password records, through the program's routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/digest/digest.h"
#include "lib/digest/password.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/system/captcha.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/setup.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::system {
namespace {

namespace ms = model::system;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;

constexpr const char* kAdminPassword = "initial-Pass-1";
constexpr const char* kHeld = "登录失败: 登录失败次数过多，请15分钟后再试";

class SignInGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = ms::EnsureCollections({kAdminPassword, tests::console_env::kSalt});
    ASSERT_TRUE(seeded) << seeded.error();
    // Forwarded addresses count when the peer is the loopback proxy.
    config::Settings s = config::Get();
    auto proxies = config::TrustedProxies::Parse("127.0.0.1");
    ASSERT_TRUE(proxies) << proxies.error();
    s.Proxies = *proxies;
    config::SetForTest(std::move(s));
  }

  // A console user with a record in the current form.
  void AddUser(const std::string& id, const std::string& name, const std::string& password) {
    auto hash = tv::digest::HashPassword(password);
    ASSERT_TRUE(hash);
    env.InsertJson(ms::UserTableName, R"({"_id": {"$oid": ")" + id + R"("}, "username": ")" + name +
                                          R"(", "password": ")" + *hash + R"(", "status": 1})");
  }

  // Signs in from `source` (as the proxy forwards it) with a right captcha,
  // stored for `captcha_source` when that is given.
  Envelope SignIn(const std::string& user, const std::string& password, const std::string& source = "192.0.2.1",
                  const std::string& captcha_source = "") {
    Captchas().Set("7", "1357", captcha_source.empty() ? source : captcha_source);
    return env.Curl("POST", "/api/v1/sys/login",
                    {"-H", "X-Forwarded-For: " + source, "-H", "Content-Type: application/json", "--data-binary",
                     nlohmann::json{{"username", user}, {"password", password}, {"captcha", "1357"}, {"checkKey", 7}}
                         .dump()});
  }
  std::string TokenOf(const std::string& user, const std::string& password) {
    Envelope r = SignIn(user, password);
    EXPECT_EQ(r.code(), 200) << user << ": " << r.raw;
    return r.code() == 200 ? r.result()["token"].get<std::string>() : std::string();
  }
  int Probe(const std::string& token) {
    return env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "", token).code();
  }
  std::string StoredPassword(const std::string& name) {
    auto docs = env.Docs(ms::UserTableName, nlohmann::json{{"username", name}}.dump());
    return docs.size() == 1 ? docs[0]["password"].get<std::string>() : std::string();
  }

  ConsoleEnv env;
};

TEST_F(SignInGuardTest, TokensEndWithWhatShouldEndThem) {
  const std::string admin = TokenOf("admin", kAdminPassword);
  struct Case {
    const char* what;
    std::function<void(const std::string& id, const std::string& token)> act;
    const char* next_password;  // a fresh sign-in afterwards works with it; null: none may
  } cases[] = {
      {"sign-out",
       [&](const std::string&, const std::string& token) {
         EXPECT_EQ(env.Query("POST", "/api/v1/sys/logout", "", token).result(), "ok");
       },
       "user-pass-1"},
      {"frozen",
       [&](const std::string& id, const std::string&) {
         EXPECT_EQ(env.Json("PUT", "/api/v1/sys/user/frozenBatch", {{"ids", id}, {"status", 2}}, admin).code(), 200);
       },
       nullptr},
      {"deleted",
       [&](const std::string& id, const std::string&) {
         EXPECT_EQ(env.Query("DELETE", "/api/v1/sys/user/delete", "id=" + id, admin).code(), 200);
       },
       nullptr},
      {"own password change",
       [&](const std::string&, const std::string& token) {
         Envelope r = env.Json("PUT", "/api/v1/sys/user/updatePassword",
                               {{"oldpassword", "user-pass-1"}, {"password", "user-pass-2"},
                                {"confirmpassword", "user-pass-2"}},
                               token);
         EXPECT_EQ(r.code(), 200) << r.raw;
       },
       "user-pass-2"},
      {"administrator's reset",
       [&](const std::string&, const std::string&) {
         Envelope r = env.Json("PUT", "/api/v1/sys/user/changePassword",
                               {{"username", "u-administrator-s-reset"}, {"password", "user-pass-3"},
                                {"confirmpassword", "user-pass-3"}},
                               admin);
         EXPECT_EQ(r.code(), 200) << r.raw;
       },
       "user-pass-3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "65e2000000000000000001" + std::to_string(10 + n++);
    std::string name = std::string("u-") + c.what;
    for (char& ch : name)
      if (ch == ' ' || ch == '\'') ch = '-';
    AddUser(id, name, "user-pass-1");
    const std::string token = TokenOf(name, "user-pass-1");
    const std::string other = TokenOf(name, "user-pass-1");  // a second console of the same user
    ASSERT_EQ(Probe(token), 200) << c.what;
    c.act(id, token);
    EXPECT_EQ(Probe(token), 40000) << c.what;
    EXPECT_EQ(Probe(other), 40000) << c.what;
    Envelope body = env.Query("GET", "/api/v1/sys/permission/getUserPermissionByToken", "", token);
    EXPECT_EQ(body.message(), "没有访问权限: 登录已失效，请重新登录") << c.what;
    if (c.next_password) {
      // Signing in right after works, with the password in force.
      const std::string fresh = TokenOf(name, c.next_password);
      EXPECT_EQ(Probe(fresh), 200) << c.what;
    }
  }
  // A validly signed token naming nobody.
  for (const char* id : {"65e2000000000000000001ff", "not-an-id", ""}) {
    auto t = middleware::CreateToken(id, "");
    ASSERT_TRUE(t);
    EXPECT_EQ(Probe(t->token), 40000) << id;
  }
  // The administrator's own token outlived all of it.
  EXPECT_EQ(Probe(admin), 200);
}

TEST_F(SignInGuardTest, ThrottlePerNameAndSource) {
  AddUser("65e200000000000000000201", "carol", "carol-pass-1");
  // Five wrong passwords for one name from one address hold that pair,
  // even for the right password, and without checking it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SignIn("carol", "wrong", "198.51.100.7").code(), 500);
  EXPECT_EQ(SignIn("carol", "carol-pass-1", "198.51.100.7").message(), kHeld);
  // Another name from that address, and that name from another, go on.
  EXPECT_EQ(SignIn("admin", kAdminPassword, "198.51.100.7").code(), 200);
  EXPECT_EQ(SignIn("carol", "carol-pass-1", "198.51.100.8").code(), 200);

  // Thirty failures from one address over many names hold the address.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(SignIn("guess" + std::to_string(i % 10), "wrong", "203.0.113.9").code(), 500);
  EXPECT_EQ(SignIn("admin", kAdminPassword, "203.0.113.9").message(), kHeld);
  EXPECT_EQ(SignIn("admin", kAdminPassword, "203.0.113.10").code(), 200);

  // A name longer than any user's is refused before the captcha.
  const std::string long_name(300, 'n');
  EXPECT_EQ(SignIn(long_name, "wrong", "203.0.113.11").message(), "登录失败: 请检查您的账号或密码");

  // Held and over-long attempts write nothing: once the thirty failures of
  // the held address are in the log, it holds no other record of it.
  std::vector<nlohmann::json> logs;
  for (int i = 0; i < 200 && logs.size() < 30; ++i) {
    logs = env.Docs(ms::LoginLogTableName, nlohmann::json{{"clientIp", "203.0.113.9"}}.dump());
    if (logs.size() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  logs = env.Docs(ms::LoginLogTableName, nlohmann::json{{"clientIp", "203.0.113.9"}}.dump());
  EXPECT_EQ(logs.size(), 30u);
  for (const auto& l : logs) EXPECT_NE(l["userName"], "admin");
  EXPECT_TRUE(env.Docs(ms::LoginLogTableName, nlohmann::json{{"message", "登录失败次数过多，请15分钟后再试"}}.dump()).empty());
  EXPECT_TRUE(env.Docs(ms::LoginLogTableName, nlohmann::json{{"clientIp", "203.0.113.11"}}.dump()).empty());

  // Without a trusted proxy the peer is the source: the header is no way out.
  config::Settings s = config::Get();
  s.Proxies = {};
  config::SetForTest(std::move(s));
  auto from_peer = [&](const std::string& forwarded, const std::string& password) {
    return SignIn("carol", password, forwarded, "127.0.0.1");
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(from_peer("198.51.100." + std::to_string(50 + i), "wrong").message(), "登录失败: 请检查您的账号或密码");
  EXPECT_EQ(from_peer("198.51.100.99", "carol-pass-1").message(), kHeld);
}

TEST_F(SignInGuardTest, LegacyRecordIsUpgradedOnSignIn) {
  env.InsertJson(ms::UserTableName, R"({"_id": {"$oid": "65e200000000000000000301"}, "username": "old",
      "password": ")" + tv::digest::Md5Encrypt("old-pass-1", tests::console_env::kSalt) + R"(", "status": 1})");
  EXPECT_EQ(SignIn("old", "wrong-pass").code(), 500);
  EXPECT_EQ(StoredPassword("old"), tv::digest::Md5Encrypt("old-pass-1", tests::console_env::kSalt))
      << "a failure rewrote it";
  EXPECT_EQ(SignIn("old", "old-pass-1").code(), 200);
  const std::string now = StoredPassword("old");
  EXPECT_TRUE(now.starts_with("$scrypt$ln=15,r=8,p=1$")) << now;
  EXPECT_EQ(tv::digest::VerifyPassword("old-pass-1", now, tests::console_env::kSalt), tv::digest::PasswordMatch::Yes);
  EXPECT_EQ(SignIn("old", "old-pass-1").code(), 200);
  EXPECT_EQ(StoredPassword("old"), now) << "a current record is left as it is";
}

TEST_F(SignInGuardTest, CaptchaIdsAreIntegersKeptPerSource) {
  for (const char* bad : {"abc", "12x", "1.5", "99999999999999999999"}) {
    Envelope r = env.Query("GET", std::string("/api/v1/sys/randomImage/") + bad, "", "");
    EXPECT_EQ(r.code(), 10000) << bad;
  }
  EXPECT_EQ(env.Query("GET", "/api/v1/sys/randomImage/1700000000123", "", "").code(), 200);
  // A captcha stored for one address does not pass from another.
  Captchas().Set("8", "2468", "198.51.100.20");
  Envelope r = env.Curl("POST", "/api/v1/sys/login",
                        {"-H", "X-Forwarded-For: 198.51.100.21", "-H", "Content-Type: application/json",
                         "--data-binary",
                         R"({"username": "admin", "password": "initial-Pass-1", "captcha": "2468", "checkKey": 8})"});
  EXPECT_EQ(r.message(), "登录失败: 验证码错误");
}

}  // namespace
}  // namespace tadmin::controller::system
