// The console's first steps through the real program: the test build hands
// out a captcha and logs it, the administrator signs in with it, reads the
// permission view and creates a console user, who then signs in too. The
// release program carries no trace of the captcha log.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/main/tests/started_program.h"

namespace {

using tadmin::tests::kAdminPassword;

// Drives the console's HTTP interface as a signed-in user, against the program started with a
// captcha log in the test's directory. `Captcha` requests an image and then finds its digits in
// that log, `SignIn` posts them with the password and returns a token, and `Call` sends the token
// with later requests. Each test begins with its own docstore and program, so it sees the seeded
// data plus what it adds itself. A last test, outside the fixture, searches the two built programs
// for the name of the log's setting.
class ConsoleSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tv::testkit::DocstoreProcess::Start({tadmin::tests::kDbUser, tadmin::tests::kDbPassword, ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    port = tv::testkit::FreeLoopbackPort();
    log = tmp / "captchas.log";
    program = std::make_unique<tv::testkit::Process>(
        tadmin::tests::ProgramArgv(tmp.path(), port, store->Port(), {"ADMIN_TEST_CAPTCHA_LOG=" + log.string()}),
        tmp.path());
    ASSERT_TRUE(tadmin::tests::WaitUntilUp(*program, Base()))
        << "the program did not start: " << program->Out() << program->Err();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Sends `body` as JSON and parses the reply without exceptions: text that is not JSON comes back
  // as a discarded value. A null body is still sent, as the four characters `null`, which is what
  // the GET calls here do.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body,
                      const std::string& token = "") {
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", body.dump()};
    if (!token.empty()) args.insert(args.end(), {"-H", "X-Access-Token: tarnvale-admin-api " + token});
    return nlohmann::json::parse(tv::testkit::Curl(method, Base() + path, args).body, nullptr, false);
  }

  // Asks for a captcha and reads its digits from the program's log.
  std::string Captcha(const std::string& id) {
    auto r = nlohmann::json::parse(tv::testkit::Curl("GET", Base() + "/api/v1/sys/randomImage/" + id).body);
    EXPECT_TRUE(r["result"].get<std::string>().starts_with("data:image/jpg;base64,"));
    std::string digits;
    // A log line is the id, a space and the digits, so `1700000000001 1234` yields `1234`. The
    // space in the comparison keeps an id from matching a longer one that starts with it; if an id
    // occurs twice the last line wins, and with no match the result is empty.
    std::istringstream lines(tv::testkit::ReadFile(log));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(id + " ")) digits = line.substr(id.size() + 1);
    return digits;
  }

  std::string SignIn(const std::string& user, const std::string& password, const std::string& id) {
    // The captcha is requested while this body is being built, so it exists before the login is
    // sent. The same id goes out as text in the image path and as a number in `checkKey`.
    nlohmann::json r = Call("POST", "/api/v1/sys/login",
                            {{"username", user}, {"password", password}, {"captcha", Captcha(id)},
                             {"checkKey", std::stoll(id)}});
    EXPECT_EQ(r["code"], 200) << r.dump();
    return r["result"].value("token", "");
  }

  // Members are destroyed in reverse order: the program goes before the docstore it is connected
  // to, and the directory with its log goes last.
  tv::testkit::TempDir tmp;
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  std::unique_ptr<tv::testkit::Process> program;
  std::filesystem::path log;
  int port = 0;
};

TEST_F(ConsoleSignInTest, AdministratorSignsInAndAddsAUser) {
  const std::string token = SignIn("admin", kAdminPassword, "1700000000001");
  ASSERT_FALSE(token.empty());
  nlohmann::json view = Call("GET", "/api/v1/sys/permission/getUserPermissionByToken", nullptr, token);
  ASSERT_EQ(view["code"], 200) << view.dump();
  EXPECT_EQ(view["result"]["menu"].size(), 10u);

  nlohmann::json add = Call("POST", "/api/v1/sys/user/add",
                            {{"username", "operator"}, {"realname", "Op"}, {"workNo", "7"},
                             {"password", "operator-pw"}, {"confirmpassword", "operator-pw"}},
                            token);
  ASSERT_EQ(add["code"], 200) << add.dump();
  // The new user signs in; the captcha is good for that one sign-in.
  const nlohmann::json form = {{"username", "operator"}, {"password", "operator-pw"},
                               {"captcha", Captcha("1700000000002")}, {"checkKey", 1700000000002}};
  nlohmann::json first = Call("POST", "/api/v1/sys/login", form);
  EXPECT_EQ(first["code"], 200) << first.dump();
  // The request that added this user named no role, so the sign-in succeeds with an empty role
  // code.
  EXPECT_EQ(first["result"]["roleCode"], "");
  // The form is unchanged and its password is right, so the used captcha is what the refusal is
  // about.
  nlohmann::json again = Call("POST", "/api/v1/sys/login", form);
  EXPECT_EQ(again["message"], "登录失败: 验证码错误");
}

TEST_F(ConsoleSignInTest, RuleOnSexNarrowsTheUserList) {
  const std::string token = SignIn("admin", kAdminPassword, "1700000000003");
  ASSERT_FALSE(token.empty());
  for (auto [name, sex] : {std::pair{"alice", 2}, std::pair{"bob", 1}}) {
    nlohmann::json add = Call("POST", "/api/v1/sys/user/add",
                              {{"username", name}, {"realname", name}, {"workNo", name}, {"sex", sex},
                               {"password", "member-pw-1"}, {"confirmpassword", "member-pw-1"}},
                              token);
    ASSERT_EQ(add["code"], 200) << add.dump();
  }
  // Returns a set, so the checks do not depend on the order in which the list gives the users.
  auto users = [&] {
    nlohmann::json r = Call("GET", "/api/v1/sys/user/list", nullptr, token);
    EXPECT_EQ(r["code"], 200) << r.dump();
    std::set<std::string> names;
    for (const auto& u : r["result"]) names.insert(u["username"].get<std::string>());
    return names;
  };
  EXPECT_EQ(users(), (std::set<std::string>{"admin", "alice", "bob"}));

  // The rule hangs on the user list's menu; it applies once the role chooses it.
  const std::string menu = "60a46d43d70cf4217af30b3a";
  // The rule's value is a string holding a query operator. On `sex`, `{"$in":[2]}` keeps alice,
  // who was added with 2, and drops bob, who was added with 1.
  nlohmann::json rule = Call("POST", "/api/v1/sys/permission/addPermissionRule",
                             {{"menuId", menu}, {"name", "women only"}, {"field", "sex"}, {"value", R"({"$in":[2]})"},
                              {"status", 1}},
                             token);
  ASSERT_EQ(rule["code"], 200) << rule.dump();
  // The rule is stored but no role has chosen it yet, so the list still has three users.
  EXPECT_EQ(users().size(), 3u);
  nlohmann::json rules = nlohmann::json::parse(
      tv::testkit::Curl("GET", Base() + "/api/v1/sys/permission/getPermissionRule?menuId=" + menu,
                        {"-H", "X-Access-Token: tarnvale-admin-api " + token})
          .body);
  ASSERT_EQ(rules["total"], 1) << rules.dump();
  const std::string rule_id = rules["result"][0]["id"];
  // The role and menu ids can be written out because the start-up data gives them fixed ids, even
  // in a fresh database.
  nlohmann::json chose = Call("POST", "/api/v1/sys/role/dataPerms",
                              {{"menuId", menu}, {"roleId", "5e36ddf74da8ad2e24fb5f51"}, {"dataPermsIds", rule_id}}, token);
  ASSERT_EQ(chose["code"], 200) << chose.dump();
  EXPECT_EQ(users(), (std::set<std::string>{"alice"}));

  // Turned off by an edit without status, it narrows nothing.
  nlohmann::json off = Call("PUT", "/api/v1/sys/permission/editPermissionRule",
                            {{"id", rule_id}, {"value", R"({"$in":[2]})"}}, token);
  ASSERT_EQ(off["code"], 200) << off.dump();
  EXPECT_EQ(users().size(), 3u);
}

// The second search guards the first: finding the name in the test program shows that it would be
// visible in a binary that contains it. The check for an empty read matters too, since an
// unreadable release file would otherwise pass. No docstore is needed, so this runs even where the
// other tests are skipped.
TEST(ReleaseProgram, HasNoCaptchaLog) {
  const std::string release = tv::testkit::ReadFile(std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api");
  ASSERT_FALSE(release.empty());
  EXPECT_EQ(release.find("ADMIN_TEST_CAPTCHA_LOG"), std::string::npos);
  const std::string test = tv::testkit::ReadFile(std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api-test");
  EXPECT_NE(test.find("ADMIN_TEST_CAPTCHA_LOG"), std::string::npos);
}

}  // namespace
