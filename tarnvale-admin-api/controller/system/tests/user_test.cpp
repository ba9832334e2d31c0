// Console users, uploads and the duplicate-value check through the admin
// program's routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/digest/digest.h"
#include "lib/digest/password.h"
#include "tarnvale-admin-api/controller/system/captcha.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/setup.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::system {
namespace {

namespace fs = std::filesystem;
namespace ms = model::system;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;

// These two ids go into the caller's token in SetUp. ListIsNarrowedByTheCallersDataRules links its
// rule to this same role, so changing the role here without the token would leave the rule without
// effect.
constexpr const char* kAdminId = "5db002504da8ad2e24d0052d";
constexpr const char* kRoleId = "5e36ddf74da8ad2e24fb5f51";

// googletest builds a new fixture object for each test. The exact name lists in ListFilters count
// on a store whose sole user at the start is the seeded administrator.
class UserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = ms::EnsureCollections({"initial-Pass-1", tests::console_env::kSalt});
    // A fatal failure here keeps the test body from running, so a failed seeding shows up once,
    // with its own error, and not as a string of route failures.
    ASSERT_TRUE(seeded) << seeded.error();
    token = ConsoleEnv::TokenFor(kAdminId, kRoleId);
  }

  // Sends the administrator's token. Tests that need another caller, or none, go to env.Json or
  // env.Query directly.
  Envelope Call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    return env.Json(method, "/api/v1/sys" + path, body, token);
  }
  // The method is a parameter because the DELETE routes take their ids in the query as well.
  Envelope Get(const std::string& method, const std::string& path, const std::string& query) {
    return env.Query(method, "/api/v1/sys" + path, query, token);
  }
  // Reads the store and not the list route, whose rows leave the password out. An unknown name
  // gives a null value, which the tests use as proof that nothing was written or that a record is
  // gone.
  nlohmann::json User(const std::string& name) {
    auto docs = env.Docs(ms::UserTableName, nlohmann::json{{"username", name}}.dump());
    return docs.empty() ? nlohmann::json() : docs.front();
  }
  // Needs a record that exists: on the null that User returns for an unknown name, the lookup on a
  // const value throws.
  static std::string Id(const nlohmann::json& doc) { return doc["_id"]["$oid"]; }
  // Keeps the order in which the store returns the links. Callers compare whole vectors, so order
  // and duplicates count.
  std::vector<std::string> RolesOf(const std::string& user_id) {
    std::vector<std::string> out;
    for (const auto& l : env.Docs(ms::UserRoleTableName, nlohmann::json{{"userId", user_id}}.dump()))
      out.push_back(l["roleId"]);
    return out;
  }
  // Stores the captcha anew before posting, under the id sent as checkKey and for the loopback
  // address the request comes from, so an earlier attempt cannot spoil this one. Failures add up
  // in the sign-in throttle: SignInGuardTest shows five wrong passwords for one name from one
  // address blocking the right one too, so keep a test below that.
  Envelope SignIn(const std::string& user, const std::string& password) {
    Captchas().Set("7", "1111", "127.0.0.1");
    return env.Json("POST", "/api/v1/sys/login",
                    {{"username", user}, {"password", password}, {"captcha", "1111"}, {"checkKey", 7}}, "");
  }
  // Carries the keys that creation requires and leaves out status, sex and roles, so tests see the
  // defaults unless they add them. The work number follows the name, which lets ListFilters find
  // bob by "W-b".
  nlohmann::json NewUser(const std::string& name, const std::string& password, const std::string& confirm) {
    return {{"username", name}, {"realname", "R"}, {"workNo", "W-" + name}, {"password", password},
            {"confirmpassword", confirm}};
  }

  ConsoleEnv env;
  std::string token;
};

TEST_F(UserTest, PasswordRules) {
  // The length rule counts bytes after trimming blanks, but not tabs. "  abc   " is 2 + 3 + 3 = 8
  // bytes and is refused, since 3 remain; a tab and seven letters are 8 bytes and pass. With "abc"
  // and "ABC" both rules are broken, and the message shows that the confirmation is compared
  // first.
  struct Case {
    const char* what;
    std::string password, confirm;
    std::string message;  // empty: created
  } cases[] = {
      {"eight after two blanks", "  abcdefgh", "  abcdefgh", ""},
      {"three letters padded to eight bytes", "  abc   ", "  abc   ", "参数错误: 密码长度不能低于8位"},
      {"confirmation in another case", "abcdefgh", "ABCDEFGH", "参数错误: 两次输入的密码不一样"},
      {"case differs and too short: the confirmation first", "abc", "ABC", "参数错误: 两次输入的密码不一样"},
      {"tab is not trimmed", "\tabcdefg", "\tabcdefg", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number advances for refused cases too, so pw0 is the first row's user, which is created.
    // The over-long edit below relies on that.
    const std::string name = "pw" + std::to_string(n++);
    Envelope r = Call("POST", "/user/add", NewUser(name, c.password, c.confirm));
    if (c.message.empty()) {
      ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
      EXPECT_EQ(r.result(), "ok");
      nlohmann::json u = User(name);
      // Trimming serves the length check alone: the stored hash must match the password with its
      // leading blanks, and so must the sign-in below.
      EXPECT_EQ(tv::digest::VerifyPassword(c.password, u["password"].get<std::string>(), tests::console_env::kSalt),
                tv::digest::PasswordMatch::Yes)
          << c.what << ": hashed untrimmed";
      // NewUser sends no status, so 1 is the value creation fills in.
      EXPECT_EQ(u["status"], 1) << c.what;
      EXPECT_EQ(SignIn(name, c.password).code(), 200) << c.what;
    } else {
      EXPECT_EQ(r.message(), c.message) << c.what;
      EXPECT_TRUE(User(name).is_null()) << c.what << ": written";
    }
  }
  // A name longer than any sign-in takes is refused, on creation and edit.
  const std::string over(257, 'u');
  // 257 bytes is one above the limit named in the message.
  EXPECT_EQ(Call("POST", "/user/add", NewUser(over, "abcdefgh", "abcdefgh")).message(),
            "参数错误: 登录名不能超过256字节");
  EXPECT_TRUE(User(over).is_null());
  // The id is that of a real user, so the name's length is the one thing left to object to.
  EXPECT_EQ(Call("PUT", "/user/edit", {{"id", Id(User("pw0"))}, {"username", over}}).message(),
            "参数错误: 登录名不能超过256字节");
  // A taken name answers the store's duplicate-key text.
  Envelope dup = Call("POST", "/user/add", NewUser("admin", "abcdefgh", "abcdefgh"));
  EXPECT_EQ(dup.code(), 20000);
  EXPECT_NE(dup.message().find("duplicate key"), std::string::npos) << dup.message();
  // Missing required keys fail the binding.
  nlohmann::json partial = NewUser("pwx", "abcdefgh", "abcdefgh");
  // Removes the key itself; an empty text would test something else.
  partial.erase("workNo");
  EXPECT_EQ(Call("POST", "/user/add", partial).code(), 10000);
}

TEST_F(UserTest, CreateIgnoresTheSentIdAndLinksValidRoles) {
  // Upper-case hex on purpose: the link is expected to hold the lower-case form.
  const std::string upper_role = "65E2000000000000000000AA";
  nlohmann::json body = NewUser("linked", "abcdefgh", "abcdefgh");
  body["id"] = "";  // an empty id must not become the stored one
  // Splits into "zz", the upper-case id, an empty entry and kRoleId. The first and third are
  // dropped, and the other two become links in the order sent.
  body["selectedroles"] = std::string("zz,") + upper_role + ",," + kRoleId;
  body["status"] = 2;
  body["sex"] = 1;
  ASSERT_EQ(Call("POST", "/user/add", body).code(), 200);
  body["username"] = "linked2";
  body["workNo"] = "W2";
  // An id that belongs to an existing user must be ignored just as the empty one is; the new
  // record gets its own.
  body["id"] = kAdminId;
  ASSERT_EQ(Call("POST", "/user/add", body).code(), 200);
  nlohmann::json u = User("linked"), u2 = User("linked2");
  // A generated object id has the $oid form, whereas a stored empty text would not.
  ASSERT_TRUE(u["_id"].contains("$oid"));
  EXPECT_NE(Id(u2), kAdminId);
  EXPECT_EQ(u["status"], 2);
  EXPECT_EQ(u["sex"], 1);
  EXPECT_EQ(RolesOf(Id(u)), (std::vector<std::string>{"65e2000000000000000000aa", kRoleId}));
}

// The rows edit one user in turn and each starts from what the one before left, so they cannot be
// reordered. Sex goes 2, 2, 0, 0, 0 and desc goes "d", "", "x", "", "". The links stay at kRoleId
// until "zz" empties them, and the last row sets two.
TEST_F(UserTest, EditTable) {
  ASSERT_EQ(Call("POST", "/user/add", NewUser("ed", "abcdefgh", "abcdefgh")).code(), 200);
  const std::string id = Id(User("ed"));
  // Gives sex, desc and the links values that differ from empty, so the first row can tell a kept
  // field from a cleared one.
  ASSERT_EQ(Call("PUT", "/user/edit", {{"id", id}, {"sex", 2}, {"desc", "d"}, {"selectedroles", kRoleId}}).code(), 200);
  struct Case {
    const char* what;
    nlohmann::json body;
    int64_t sex;
    std::string desc;
    std::vector<std::string> roles;
  } cases[] = {
      {"sex absent keeps it; desc absent clears it; empty roles keep the links",
       {{"id", id}, {"selectedroles", ""}}, 2, "", {kRoleId}},
      {"sex 0 is written", {{"id", id}, {"sex", 0}, {"desc", "x"}}, 0, "x", {kRoleId}},
      {"a malformed role entry replaces the links by none", {{"id", id}, {"selectedroles", "zz"}}, 0, "", {}},
      {"roles replaced", {{"id", id}, {"selectedroles", std::string(kRoleId) + ",65e2000000000000000000aa"}}, 0, "",
       {kRoleId, "65e2000000000000000000aa"}},
  };
  for (const auto& c : cases) {
    Envelope r = Call("PUT", "/user/edit", c.body);
    ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
    EXPECT_EQ(r.result(), "userId[" + id + "] update success");
    nlohmann::json u = User("ed");
    EXPECT_EQ(u["sex"], c.sex) << c.what;
    EXPECT_EQ(u["desc"], c.desc) << c.what;
    // No row sends a username, and it survives, unlike desc, which is cleared when absent.
    EXPECT_EQ(u["username"], "ed") << c.what;
    EXPECT_EQ(RolesOf(id), c.roles) << c.what;
  }
  // Dropping one character leaves 23, so the id is refused for its form. The next call has a
  // well-formed id that no user holds, which gets as far as the store.
  EXPECT_EQ(Call("PUT", "/user/edit", {{"id", id.substr(1)}, {"username", "x"}}).message(), "参数错误: 数据id非法");
  EXPECT_EQ(Call("PUT", "/user/edit", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
  EXPECT_EQ(Call("PUT", "/user/edit", {{"id", id}, {"username", "admin"}}).code(), 20000) << "a taken name";
  EXPECT_EQ(Call("PUT", "/user/edit", {{"id", id}, {"sex", "1"}}).code(), 10000) << "a text for a number";
}

TEST_F(UserTest, StatusRemovalAndPasswords) {
  for (const char* n : {"u1", "u2", "u3"})
    ASSERT_EQ(Call("POST", "/user/add", NewUser(n, "abcdefgh", "abcdefgh")).code(), 200);
  const std::string u1 = Id(User("u1")), u2 = Id(User("u2")), u3 = Id(User("u3"));
  // Gives u2 a link, so that the check after its removal has something to find gone.
  ASSERT_EQ(Call("PUT", "/user/edit", {{"id", u2}, {"selectedroles", kRoleId}}).code(), 200);

  // Without status the users are set to 0 and can no longer sign in.
  ASSERT_EQ(Call("PUT", "/user/frozenBatch", {{"ids", "zz," + u1}}).code(), 200);
  EXPECT_EQ(User("u1")["status"], 0);
  EXPECT_EQ(SignIn("u1", "abcdefgh").message(), "登录失败: 账号被冻结");
  ASSERT_EQ(Call("PUT", "/user/frozenBatch", {{"ids", u1}, {"status", 1}}).code(), 200);
  EXPECT_EQ(SignIn("u1", "abcdefgh").code(), 200);
  EXPECT_EQ(Call("PUT", "/user/frozenBatch", {{"ids", "zz"}}).code(), 200) << "no valid id is no failure";

  // The administrator resets a password; the user changes it again.
  EXPECT_EQ(Call("PUT", "/user/changePassword", {{"username", "nobody"}, {"password", "12345678"}, {"confirmpassword", "12345678"}}).message(),
            "数据库错误: not found");
  ASSERT_EQ(Call("PUT", "/user/changePassword", {{"username", "u3"}, {"password", "reset-pw-1"}, {"confirmpassword", "reset-pw-1"}}).code(), 200);
  EXPECT_EQ(SignIn("u3", "abcdefgh").code(), 500);
  // Issued after the reset above, because a reset ends the tokens a user already holds. The user's
  // own change does the same, so the refused attempts come before the one that succeeds.
  const std::string own = ConsoleEnv::TokenFor(u3);
  auto self = [&](const char* old, const char* pw, const char* confirm) {
    return env.Json("PUT", "/api/v1/sys/user/updatePassword",
                    {{"oldpassword", old}, {"password", pw}, {"confirmpassword", confirm}}, own);
  };
  EXPECT_EQ(self("wrong-old-1", "new-pass-1", "new-pass-1").message(), "参数错误: 原密码不正确");
  EXPECT_EQ(self("wrong-old-1", "short", "short").message(), "参数错误: 密码长度不能低于8位") << "length before old password";
  ASSERT_EQ(self("reset-pw-1", "new-pass-1", "new-pass-1").code(), 200);
  EXPECT_EQ(SignIn("u3", "reset-pw-1").code(), 500);
  EXPECT_EQ(SignIn("u3", "new-pass-1").code(), 200);
  // The answer is the one for an ended sign-in, not a password message: the token is turned away
  // before the wrong old password matters.
  EXPECT_EQ(env.Json("PUT", "/api/v1/sys/user/updatePassword",
                     {{"oldpassword", "x"}, {"password", "new-pass-1"}, {"confirmpassword", "new-pass-1"}},
                     ConsoleEnv::TokenFor("not-an-id"))
                .message(),
            "没有访问权限: 登录已失效，请重新登录");

  // Removal: the links go first; an unknown id answers not found.
  EXPECT_EQ(Get("DELETE", "/user/delete", "id=65e2000000000000000000ff").message(), "数据库错误: not found");
  // Cuts the id to 22 characters, which fails on its form before any lookup.
  EXPECT_EQ(Get("DELETE", "/user/delete", "id=" + u2.substr(2)).message(), "参数错误: 数据id非法");
  ASSERT_EQ(Get("DELETE", "/user/delete", "id=" + u2).code(), 200);
  EXPECT_TRUE(User("u2").is_null());
  EXPECT_TRUE(RolesOf(u2).empty());
  // Malformed and empty entries are skipped and the rest are still removed.
  ASSERT_EQ(Get("DELETE", "/user/deleteBatch", "ids=zz,," + u1 + "," + u3).code(), 200);
  EXPECT_TRUE(User("u1").is_null());
  EXPECT_TRUE(User("u3").is_null());
  // Guards against a batch that removes more than the ids it was given.
  EXPECT_FALSE(User("admin").is_null());
}

TEST_F(UserTest, ListFilters) {
  for (const char* n : {"alice", "alan", "bob"})
    ASSERT_EQ(Call("POST", "/user/add", NewUser(n, "abcdefgh", "abcdefgh")).code(), 200);
  // Gives the status filter a user on each side: bob at 0, the others at 1.
  ASSERT_EQ(Call("PUT", "/user/frozenBatch", {{"ids", Id(User("bob"))}, {"status", 0}}).code(), 200);
  // The text filters match part of the value, and username works as a pattern that ignores case:
  // "A.I" finds "ali" in alice and nothing in alan or admin. The new users have no sex, so sex=1
  // leaves the administrator.
  struct Case {
    const char* query;
    std::vector<std::string> names;  // newest first
  } cases[] = {
      {"", {"bob", "alan", "alice", "admin"}},
      {"username=al", {"alan", "alice"}},
      {"username=A.I", {"alice"}},
      {"status=1&pageNo=1&pageSize=2", {"alan", "alice"}},
      {"status=0", {"bob"}},
      {"sex=1", {"admin"}},
      {"workNo=W-b", {"bob"}},
  };
  for (const auto& c : cases) {
    Envelope r = Get("GET", "/user/list", c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.raw;
    std::vector<std::string> names;
    for (const auto& row : r.result()) {
      names.push_back(row["username"]);
      EXPECT_FALSE(row.contains("password")) << c.query;
    }
    EXPECT_EQ(names, c.names) << c.query;
  }
  // The total counts matches before paging: alan, alice and admin make 3, while the page holds 2.
  EXPECT_EQ(Get("GET", "/user/list", "status=1&pageSize=2").body["total"], 3);
}

// The program's own list route carries the data-permission step: a rule
// linked to the caller's role on the user page narrows it, beside the filters.
TEST_F(UserTest, ListIsNarrowedByTheCallersDataRules) {
  for (const char* n : {"alice", "bob"})
    ASSERT_EQ(Call("POST", "/user/add", NewUser(n, "abcdefgh", "abcdefgh")).code(), 200);
  const std::string user_menu = "60a46d43d70cf4217af30b3a";  // seeded, component "system/UserList"
  const std::string rule = "65a3000000000000000000c1";
  // The rule's value is a text that itself contains JSON, hence the escaped quotes. It admits the
  // usernames admin and bob.
  env.InsertJson(ms::DataPermsTableName, R"({"_id": {"$oid": ")" + rule +
                                             R"("}, "field": "username", "value": "{\"$in\": [\"admin\", \"bob\"]}", "status": 1})");
  env.InsertJson(ms::RoleMenuTableName, nlohmann::json{{"roleId", kRoleId}, {"menuId", user_menu},
                                                       {"dataPermsIds", {rule}}}.dump());
  // Takes the caller's token as a parameter, since Get would send the administrator's each time.
  auto names = [&](const std::string& query, const std::string& caller) {
    Envelope r = env.Query("GET", "/api/v1/sys/user/list", query, caller);
    std::vector<std::string> out;
    for (const auto& row : r.result()) out.push_back(row["username"]);
    return out;
  };
  EXPECT_EQ(names("", token), (std::vector<std::string>{"bob", "admin"}));
  // Filter and rule must both hold: "b" matches bob, whom the rule admits.
  EXPECT_EQ(names("username=b", token), (std::vector<std::string>{"bob"}));
  // A caller reaching the page through another role: that role's link has no rule.
  const std::string other_role = "65b3000000000000000000e1";
  env.InsertJson(ms::RoleMenuTableName, nlohmann::json{{"roleId", other_role}, {"menuId", user_menu},
                                                       {"dataPermsIds", nlohmann::json::array()}}.dump());
  const std::string other = ConsoleEnv::TokenFor("65b3000000000000000000d1", other_role);
  // The same query under two roles shows that the rule follows the role and not the page: alice
  // appears here and is missing for the administrator.
  EXPECT_EQ(names("username=a", other), (std::vector<std::string>{"alice", "admin"}));
  EXPECT_EQ(names("username=a", token), (std::vector<std::string>{"admin"}));
}

TEST_F(UserTest, UploadTable) {
  // The eight bytes of the PNG signature, followed by filler that is no real picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-picture";
  const std::string gif = "GIF89a-picture";
  // The content must fit the extension, which is taken from the sent name with its case kept. In
  // "a.b/c" the dot stands before the slash, so there is no extension. The large file comes to 5 ×
  // 1048576 + 1 = 5242881 bytes, one above 5 MiB, with a valid signature so that its size is what
  // refuses it.
  struct Case {
    const char* what;
    std::string filename, content;
    bool stored;
    std::string ext;
  } cases[] = {
      {"png", "photo.png", png, true, ".png"},
      {"upper-case extension", "PHOTO.JPG", "\xFF\xD8\xFF\xE0jpeg", true, ".JPG"},
      {"a name that is only the extension", ".png", png, true, ".png"},
      {"gif content named png", "photo.png", gif, false, ""},
      {"svg", "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", false, ""},
      {"html", "page.html", "<html><script>alert(1)</script></html>", false, ""},
      {"no extension", "a.b/c", png, false, ""},
      {"too large", "big.png", png + std::string((5 << 20) - png.size() + 1, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    tv::testkit::TempDir tmp;
    // The name on disk stays the same for each row; the one under test is sent in the form's
    // filename part.
    const fs::path file = tmp / "upload.bin";
    tv::testkit::WriteFile(file, c.content);
    // Files stored by earlier rows stay in the directory, so the check compares the count before
    // and after, not a fixed number.
    const size_t before = std::distance(fs::directory_iterator(env.UploadDir()), fs::directory_iterator());
    Envelope r = env.Curl("POST", "/api/v1/sys/common/upload",
                          {"-H", "X-Access-Token: tarnvale-admin-api " + token, "-F",
                           "file=@" + file.string() + ";filename=" + c.filename});
    const size_t after = std::distance(fs::directory_iterator(env.UploadDir()), fs::directory_iterator());
    if (!c.stored) {
      EXPECT_EQ(r.message(), "参数错误: 图片上传失败") << c.what << ": " << r.raw;
      EXPECT_EQ(after, before) << c.what << ": a refused upload wrote a file";
      continue;
    }
    ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
    const std::string url = r.result();
    ASSERT_TRUE(url.starts_with("/upload/")) << url;
    // 8 is the length of "/upload/". What remains is a 32-character name plus the extension, 36
    // for ".png", so the sent name does not survive.
    const std::string name = url.substr(8);
    EXPECT_EQ(name.size(), 32 + c.ext.size()) << url;
    EXPECT_TRUE(name.ends_with(c.ext)) << url;
    EXPECT_EQ(after, before + 1) << c.what;
    EXPECT_EQ(tv::testkit::ReadFile(env.UploadDir() / name), c.content) << c.what;
    auto served = tv::testkit::Curl("GET", env.Base() + url);
    EXPECT_EQ(served.body, c.content) << c.what;
    // Tells browsers to keep to the declared type and not guess one from the content.
    EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  }
  // No file part fails the binding.
  Envelope none = env.Curl("POST", "/api/v1/sys/common/upload",
                           {"-H", "X-Access-Token: tarnvale-admin-api " + token, "-F", "file=just text"});
  EXPECT_EQ(none.code(), 10000);
}

TEST_F(UserTest, DuplicateCheck) {
  ASSERT_EQ(Call("POST", "/user/add", NewUser("taken", "abcdefgh", "abcdefgh")).code(), 200);
  const std::string taken = Id(User("taken"));
  // dataId names the record being edited, and a value counts as taken when a different record
  // holds it. "taken" is therefore refused for the administrator's id and free for its owner's.
  // Collection and field must also be a pair the route supports.
  struct Case {
    const char* what;
    std::string query;
    std::string message;  // empty: free
  } cases[] = {
      {"held by another", "tableName=System_User&fieldName=username&fieldVal=taken&dataId=" + std::string(kAdminId),
       "参数错误: 该值不可用，系统中已存在!"},
      {"held by the record itself", "tableName=System_User&fieldName=username&fieldVal=taken&dataId=" + taken, ""},
      {"free value", "tableName=System_User&fieldName=workNo&fieldVal=none&dataId=" + taken, ""},
      {"23-character id", "tableName=System_User&fieldName=username&fieldVal=taken&dataId=" + taken.substr(1),
       "参数错误: 数据id非法"},
      {"field not checkable", "tableName=System_User&fieldName=password&fieldVal=x&dataId=" + taken,
       "参数错误: 不支持校验该字段"},
      {"collection not checkable", "tableName=System_LoginLog&fieldName=userName&fieldVal=x&dataId=" + taken,
       "参数错误: 不支持校验该字段"},
      {"account names", "tableName=Identity_Account&fieldName=name&fieldVal=x&dataId=" + taken, ""},
  };
  for (const auto& c : cases) {
    Envelope r = Get("GET", "/duplicate/check", c.query);
    if (c.message.empty()) {
      EXPECT_EQ(r.code(), 200) << c.what << ": " << r.raw;
      // A free value answers with a null result, not the "ok" that creation gives.
      EXPECT_TRUE(r.result().is_null()) << c.what;
    } else {
      EXPECT_EQ(r.message(), c.message) << c.what;
    }
  }
  // Without dataId the request fails the binding, with another code than a malformed id gets.
  EXPECT_EQ(Get("GET", "/duplicate/check", "tableName=System_User&fieldName=username&fieldVal=x").code(), 10000);
}

}  // namespace
}  // namespace tadmin::controller::system
