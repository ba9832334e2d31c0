// VPN accounts, groups and their links through the admin program's routes
// over tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "lib/digest/password.h"
#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::identity {
namespace {

namespace tm = tv::model;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using nlohmann::json;

// Every request goes through api, which puts the identity prefix before the path. Tests act
// through the routes and then read the collections directly, so they check what was stored and not
// just the reply.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleEnv::EnsureSharedCollections();
  }

  Envelope Call(const std::string& method, const std::string& path, const json& body) {
    return api.Call(method, path, body);
  }
  // Sends its arguments in the query string. The method is a parameter because the DELETE routes
  // take a query as well.
  Envelope Get(const std::string& method, const std::string& path, const std::string& query) {
    return api.Get(method, path, query);
  }
  // The defaults form a body that is accepted: both passwords match, and eight letters is the
  // shortest length allowed.
  static json NewAccount(const std::string& name, const std::string& password = "abcdefgh",
                         const std::string& confirm = "abcdefgh") {
    return {{"name", name}, {"realName", "R " + name}, {"email", name + "@example.com"},
            {"password", password}, {"confirmpassword", confirm}};
  }
  // Creates the account and gives its id.
  std::string Account(const std::string& name, json extra = json::object()) {
    json body = NewAccount(name);
    // Keys in extra replace the defaults of the same name and add new ones, such as
    // selectedGroupId.
    body.update(extra);
    Envelope r = Call("POST", "/account", body);
    EXPECT_EQ(r.code(), 200) << r.raw;
    // Names are stored in lower case and this lookup is exact, so callers pass lower-case names;
    // any other would be created but come back with an empty id.
    auto docs = Docs(tm::AccountTableName, {{"name", name}});
    return docs.empty() ? "" : Id(docs.front());
  }
  // The create route answers null, so the id has to be read from the collection by the group's
  // name.
  std::string Group(const std::string& name) {
    EXPECT_EQ(Call("POST", "/group", {{"name", name}}).code(), 200);
    auto docs = Docs(tm::GroupTableName, {{"name", name}});
    return docs.empty() ? "" : Id(docs.front());
  }
  std::vector<json> Docs(const char* coll, const json& filter = json::object()) { return api.Docs(coll, filter); }
  // The group of each linked account, by account id.
  std::map<std::string, std::string> Links() {
    std::map<std::string, std::string> out;
    // An account has at most one link, so keying by account loses nothing and the size of the map
    // equals the number of links.
    for (const auto& l : Docs(tm::AccountGroupTableName)) out[l["accountId"]] = l["groupId"];
    return out;
  }
  static std::string Id(const json& doc) { return tests::console_env::ConsoleArea::Id(doc); }
  // A stored date as RFC 3339 text (the zero date, which relaxed JSON shows
  // as a number, included).
  static std::string Date(const json& d) {
    const json& v = d["$date"];
    if (v.is_string()) return v;
    // Any other number is returned as its JSON text, so that a failed comparison shows the stored
    // value.
    return v.value("$numberLong", "") == "-62135596800000" ? "0001-01-01T00:00:00Z" : v.dump();
  }

  ConsoleEnv env;
  // Declared after env because it takes env when it is built, and members are initialised in the
  // order of declaration.
  tests::console_env::ConsoleArea api{env, "/api/v1/identity"};
};

TEST_F(IdentityTest, NamesAreStoredInLowerCaseAndStayUnique) {
  // The Ä shows that lowering is not limited to ASCII letters.
  ASSERT_EQ(Call("POST", "/account", NewAccount("ÄnnaBerg")).code(), 200);
  auto docs = Docs(tm::AccountTableName);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["name"], "ännaberg");
  EXPECT_EQ(docs[0]["source"], "local");
  EXPECT_EQ(docs[0]["status"], 1);
  EXPECT_FALSE(docs[0].contains("baseDN"));
  EXPECT_EQ(Date(docs[0]["expireTime"]), "0001-01-01T00:00:00Z") << "no expiry";
  // Differs from the first name in case alone. Both lower to "ännaberg", so the database's unique
  // key refuses it, and the reply has the database code 20000 rather than the parameter code.
  Envelope dup = Call("POST", "/account", NewAccount("ännaBERG"));
  EXPECT_EQ(dup.code(), 20000);
  EXPECT_NE(dup.message().find("E11000"), std::string::npos) << dup.message();
  // An edit lowers the name too; the reset matches the name exactly as sent.
  const std::string id = Id(docs[0]);
  ASSERT_EQ(Call("PUT", "/account", {{"id", id}, {"name", "ÖSTEN"}}).code(), 200);
  EXPECT_EQ(Docs(tm::AccountTableName)[0]["name"], "östen");
  // The edit has just stored this name as "östen". The reset does not lower what it is sent, so
  // the capitals match no account until the name is sent in its stored form.
  json reset = {{"name", "ÖSTEN"}, {"password", "new-pass-1"}, {"confirmpassword", "new-pass-1"}};
  EXPECT_EQ(Call("PUT", "/account/changePassword", reset).message(), "数据库错误: not found");
  reset["name"] = "östen";
  ASSERT_EQ(Call("PUT", "/account/changePassword", reset).code(), 200);
  // Verifies against the stored hash, so the reset must have replaced the password and not merely
  // answered with success.
  EXPECT_EQ(tv::digest::VerifyPassword("new-pass-1", Docs(tm::AccountTableName)[0]["password"].get<std::string>(),
                                       tests::console_env::kAccountSalt),
            tv::digest::PasswordMatch::Yes);
}

TEST_F(IdentityTest, PasswordRules) {
  // Length is counted without the outer blanks: " abcdefg " has nine characters but counts as
  // seven and is refused. The hash still covers the text as sent, so "  abcdefgh " must later be
  // given with its blanks. "abc" against "ABC" breaks both rules and reports the mismatch, which
  // fixes the order of the checks.
  struct Case {
    const char* what;
    std::string password, confirm;
    std::string message;  // empty: created
  } cases[] = {
      {"seven letters between blanks", " abcdefg ", " abcdefg ", "参数错误: 密码长度不能低于8位"},
      {"eight letters", "abcdefgh", "abcdefgh", ""},
      {"blanks kept in the hash", "  abcdefgh ", "  abcdefgh ", ""},
      {"confirmation differs in case, checked before the length", "abc", "ABC", "参数错误: 两次输入的密码不一样"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Gives pw0 to pw3, a fresh name for each case, so that none can fail on a duplicate.
    const std::string name = "pw" + std::to_string(n++);
    Envelope r = Call("POST", "/account", NewAccount(name, c.password, c.confirm));
    auto docs = Docs(tm::AccountTableName, {{"name", name}});
    if (c.message.empty()) {
      ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
      ASSERT_EQ(docs.size(), 1u) << c.what;
      EXPECT_EQ(tv::digest::VerifyPassword(c.password, docs[0]["password"].get<std::string>(),
                                           tests::console_env::kAccountSalt),
                tv::digest::PasswordMatch::Yes)
          << c.what;
    } else {
      EXPECT_EQ(r.message(), c.message) << c.what;
      EXPECT_TRUE(docs.empty()) << c.what;
    }
    // Always resets pw1, the account made by the second case. In the first round it does not exist
    // yet, but the length rule refuses the password before the missing account could matter.
    json reset = {{"name", "pw1"}, {"password", c.password}, {"confirmpassword", c.confirm}};
    EXPECT_EQ(Call("PUT", "/account/changePassword", reset).message(), c.message.empty() ? "OK" : c.message)
        << c.what << ": the reset applies the same rules";
  }
  json missing = NewAccount("pwx");
  // The email is a required field, so leaving it out is a parameter error even though the
  // passwords are fine.
  missing.erase("email");
  EXPECT_EQ(Call("POST", "/account", missing).code(), 10000);
}

// A name longer than any login takes could never sign in: refused when given.
TEST_F(IdentityTest, NamesNoLoginCouldTakeAreRefused) {
  // The limit lies at 256 bytes and includes it: 256 is created and 257 refused. The edit must
  // apply the same limit, or a valid account could be renamed past it.
  const std::string longest(256, 'a'), over(257, 'a');
  ASSERT_EQ(Call("POST", "/account", NewAccount(longest)).code(), 200);
  EXPECT_EQ(Call("POST", "/account", NewAccount(over)).message(), "参数错误: 登录名不能超过256字节");
  EXPECT_TRUE(Docs(tm::AccountTableName, {{"name", over}}).empty());
  const std::string id = Id(Docs(tm::AccountTableName, {{"name", longest}})[0]);
  EXPECT_EQ(Call("PUT", "/account", {{"id", id}, {"name", over}}).message(), "参数错误: 登录名不能超过256字节");
  EXPECT_EQ(Docs(tm::AccountTableName, {{"name", longest}}).size(), 1u) << "the edit wrote nothing";
}

TEST_F(IdentityTest, CreateAndUpdate) {
  const std::string group = Group("staff");
  std::string upper = group;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A sent id is not used; the group reference is stored in lower case.
  const std::string a = Account("ann", {{"id", "65e2000000000000000000aa"}, {"selectedGroupId", upper},
                                        {"expireTime", "2030-01-02T03:04:05+08:00"}, {"phone", "123"}});
  EXPECT_NE(a, "65e2000000000000000000aa");
  // The link must hold the id as the group's own document gives it. Kept in capitals, it would not
  // match in later lookups by group.
  EXPECT_EQ(Links(), (std::map<std::string, std::string>{{a, group}}));
  auto acc = Docs(tm::AccountTableName)[0];
  // 03:04:05 at +08:00 is eight hours earlier in UTC, which falls on the day before.
  EXPECT_EQ(Date(acc["expireTime"]), "2030-01-01T19:04:05Z");
  json bad = NewAccount("bad");
  bad["expireTime"] = "tomorrow";
  EXPECT_EQ(Call("POST", "/account", bad).code(), 10000);
  // The bad group reference does not stop the creation: Account expects 200, and just the link is
  // left out.
  const std::string b = Account("bob", {{"selectedGroupId", "not-an-id"}});
  EXPECT_EQ(Links().count(b), 0u) << "an invalid group id links nothing";

  // The cases run in order on the same account. An edit keeps realName when it is empty, but
  // clears the phone, the expiry and the group link when they are absent, so a client has to send
  // those again to keep them. The second case restores the link that the refused update below must
  // then leave alone.
  struct Case {
    const char* what;
    json body;
    std::string realName, phone, expire;
    bool linked;
  } cases[] = {
      {"empty realName kept, phone and expiry cleared, group link removed", {{"id", a}, {"realName", ""}},
       "R ann", "", "0001-01-01T00:00:00Z", false},
      {"fields written, group linked again", {{"id", a}, {"realName", "Ann B"}, {"phone", "9"},
       {"expireTime", "2031-01-01T00:00:00Z"}, {"selectedGroupId", group}}, "Ann B", "9", "2031-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    Envelope r = Call("PUT", "/account", c.body);
    ASSERT_EQ(r.code(), 200) << c.what << ": " << r.raw;
    // Neither body sends a name, so finding the account as "ann" also shows that an absent name is
    // kept.
    auto doc = Docs(tm::AccountTableName, {{"name", "ann"}})[0];
    EXPECT_EQ(doc["realName"], c.realName) << c.what;
    EXPECT_EQ(doc["phone"], c.phone) << c.what;
    EXPECT_EQ(Date(doc["expireTime"]), c.expire) << c.what;
    EXPECT_EQ(doc["status"], 1) << c.what;
    EXPECT_EQ(Links().count(a), c.linked ? 1u : 0u) << c.what;
  }
  // Dropping one character leaves 23 hex digits, which is no valid id. That is a parameter error,
  // while the well-formed but unknown id further down gets as far as the database.
  EXPECT_EQ(Call("PUT", "/account", {{"id", a.substr(1)}, {"realName", "x"}}).message(), "参数错误: 数据id非法");
  EXPECT_EQ(Links().count(a), 1u) << "a refused update writes nothing";
  EXPECT_EQ(Call("PUT", "/account", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
}

TEST_F(IdentityTest, IdListsFreezeAndDelete) {
  const std::string a = Account("a1"), b = Account("b1"), c = Account("c1");
  // Takes the first match without a check, so the name must exist. The return type is deduced as a
  // plain value, so the status is copied out before the temporary list is gone.
  auto status = [&](const std::string& name) { return Docs(tm::AccountTableName, {{"name", name}})[0]["status"]; };
  // Frozen states add up over the cases, as nothing unfreezes in between: a1 stays at 2 after the
  // first one. Malformed and empty entries are skipped, and a list without one valid id still
  // succeeds.
  struct Case {
    const char* what;
    std::string ids;
    int a, b;  // status after the freeze
  } cases[] = {
      {"a malformed and an empty entry around one valid id", "zz,," + a + ",", 2, 1},
      {"only malformed entries", "zz,123", 2, 1},
      {"upper-case hex", [&] {
         std::string u = b;
         for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }(), 2, 2},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(Call("PUT", "/account/frozen", {{"ids", k.ids}}).code(), 200) << k.what;
    EXPECT_EQ(status("a1"), k.a) << k.what;
    EXPECT_EQ(status("b1"), k.b) << k.what;
  }
  ASSERT_EQ(Call("PUT", "/account/unfrozen", {{"ids", a + "," + b}}).code(), 200);
  EXPECT_EQ(status("a1"), 1);
  EXPECT_EQ(status("b1"), 1);

  // The list by status: frozen only, or all for 0; never a password.
  ASSERT_EQ(Call("PUT", "/account/frozen", {{"ids", c}}).code(), 200);
  // Rows come newest first. With two rows to a page, the three names containing "1" fill the first
  // page with c1 and b1, which leaves a1 alone on the second.
  for (auto [query, names] : {std::pair<std::string, std::vector<std::string>>{"status=2", {"c1"}},
                              {"status=0", {"c1", "b1", "a1"}},
                              {"name=1&pageNo=2&pageSize=2", {"a1"}}}) {
    Envelope r = Get("GET", "/account", query);
    ASSERT_EQ(r.code(), 200) << r.raw;
    std::vector<std::string> got;
    for (const auto& row : r.result()) {
      got.push_back(row["name"]);
      // The key is present but blank, so even the hash is not given out.
      EXPECT_EQ(row["password"], "") << query;
    }
    EXPECT_EQ(got, names) << query;
  }
  // As with freezing, a malformed id is skipped and the call succeeds, having deleted nothing.
  EXPECT_EQ(Get("DELETE", "/account", "ids=zz").code(), 200);
  EXPECT_EQ(Docs(tm::AccountTableName).size(), 3u);
}

TEST_F(IdentityTest, DeleteCascade) {
  // Both accounts share one group, so a deletion that went by group instead of by account would
  // take the kept one's link too.
  const std::string group = Group("ops");
  const std::string gone = Account("gone", {{"selectedGroupId", group}});
  const std::string kept = Account("kept", {{"selectedGroupId", group}});
  // A policy names its owner by type and sourceId. The group's policy has to survive, because
  // deleting a member does not delete the group.
  for (const auto& [name, type, source] : {std::tuple{"p-gone", "account", gone}, std::tuple{"p-kept", "account", kept},
                                          std::tuple{"p-group", "group", group}})
    env.InsertJson(tm::PolicyTableName,
                   json{{"name", name}, {"type", type}, {"sourceId", source}}.dump());
  env.InsertJson(tm::IpMapTableName, json{{"ipAddr", "192.0.2.10"}, {"macAddr", "m1"}, {"accountId", gone}}.dump());
  env.InsertJson(tm::IpMapTableName, json{{"ipAddr", "192.0.2.11"}, {"macAddr", "m2"}, {"accountId", kept}}.dump());

  ASSERT_EQ(Get("DELETE", "/account", "ids=" + gone).code(), 200);
  std::vector<std::string> policies, maps;
  for (const auto& p : Docs(tm::PolicyTableName)) policies.push_back(p["name"]);
  for (const auto& m : Docs(tm::IpMapTableName)) maps.push_back(m["ipAddr"]);
  // Compares whole lists in insertion order, so a missing policy and one too many both fail.
  EXPECT_EQ(policies, (std::vector<std::string>{"p-kept", "p-group"}));
  EXPECT_EQ(maps, (std::vector<std::string>{"192.0.2.11"}));
  EXPECT_EQ(Links(), (std::map<std::string, std::string>{{kept, group}}));
  EXPECT_EQ(Docs(tm::AccountTableName).size(), 1u);
}

TEST_F(IdentityTest, GroupOfAnAccountAndDanglingLinks) {
  const std::string group = Group("dev");
  const std::string a = Account("linked", {{"selectedGroupId", group}});
  // A well-formed id that belongs to no group. The account is linked to it all the same, unlike
  // with a malformed id, which links nothing.
  const std::string dangling = "65e2000000000000000000dd";
  const std::string b = Account("dangling", {{"selectedGroupId", dangling}});
  const std::string c = Account("alone");
  Envelope list = Get("GET", "/account", "");
  ASSERT_EQ(list.body["total"], 3);
  std::map<std::string, std::pair<std::string, std::string>> groups;
  for (const auto& row : list.result()) groups[row["name"]] = {row["groupId"], row["groupName"]};
  EXPECT_EQ(groups["linked"], std::pair(group, std::string("dev")));
  // The list shows the id from the link even when no group answers to it, and leaves the name
  // blank. An account without a link has both blank.
  EXPECT_EQ(groups["dangling"], std::pair(dangling, std::string()));
  EXPECT_EQ(groups["alone"], std::pair(std::string(), std::string()));

  EXPECT_EQ(Get("GET", "/account/group", "accountId=" + a).result(), group);
  // Having no link is reported as not found, not as an empty id.
  EXPECT_EQ(Get("GET", "/account/group", "accountId=" + c).message(), "数据库错误: not found");
  (void)b;
}

TEST_F(IdentityTest, LinkValidation) {
  const std::string g1 = Group("g1"), g2 = Group("g2");
  const std::string a = Account("a"), b = Account("b"), c = Account("c");
  // Puts c into the second group first, so that one of the cases can run into an account that is
  // already taken.
  ASSERT_EQ(Call("POST", "/group/account/link", {{"groupId", g2}, {"accountIds", {c}}}).code(), 200);
  // The links column is the state after all cases so far, not the effect of one. Ids are checked
  // before the first write, so an invalid second entry leaves a unlinked. A clash shows up during
  // the writes: for the list a, c, b the link of a stays, c fails because it is in g2, and b is
  // never reached.
  struct Case {
    const char* what;
    json body;
    std::string message;
    std::map<std::string, std::string> links;  // after the call
  } cases[] = {
      {"bad group id", {{"groupId", "g1"}, {"accountIds", {a}}}, "参数错误: 分组 g1 不合法", {{c, g2}}},
      {"second entry invalid: nothing written", {{"groupId", g1}, {"accountIds", {a, "x1"}}},
       "参数错误: 用户 x1 不合法", {{c, g2}}},
      {"empty list links nothing", {{"groupId", g1}, {"accountIds", json::array()}}, "OK", {{c, g2}}},
      {"an account of another group stops the loop; earlier links stay", {{"groupId", g1}, {"accountIds", {a, c, b}}},
       "", {{a, g1}, {c, g2}}},
      {"linking again refreshes", {{"groupId", g1}, {"accountIds", {a, b}}}, "OK", {{a, g1}, {b, g1}, {c, g2}}},
  };
  for (const auto& k : cases) {
    Envelope r = Call("POST", "/group/account/link", k.body);
    // An empty message stands for the duplicate-key error, whose full text comes from the
    // database; the code and the E11000 mark are checked instead.
    if (k.message.empty()) {
      EXPECT_EQ(r.code(), 20000) << k.what << ": " << r.raw;
      EXPECT_NE(r.message().find("E11000"), std::string::npos) << k.what;
    } else {
      EXPECT_EQ(r.message(), k.message) << k.what;
    }
    EXPECT_EQ(Links(), k.links) << k.what;
  }
  EXPECT_EQ(Call("POST", "/group/account/link", {{"groupId", g1}}).code(), 10000) << "accountIds is required";

  // The accounts of a group; removal by a comma list with every entry checked.
  Envelope members = Get("GET", "/group/account", "groupId=" + g1);
  // The account c counts towards the other group, so a and b are the members.
  EXPECT_EQ(members.body["total"], 2);
  for (const auto& row : members.result()) EXPECT_EQ(row["password"], "");
  // Removal refuses the whole list for one bad entry, where freezing skips it. The message has two
  // blanks in a row because the entry it quotes is empty.
  EXPECT_EQ(Get("DELETE", "/group/account/link", "groupId=" + g1 + "&accountIds=" + a + ",").message(),
            "参数错误:  不合法") << "a trailing comma is an empty entry";
  EXPECT_EQ(Get("DELETE", "/group/account/link", "groupId=zz&accountIds=" + a).message(), "参数错误: zz 不合法");
  // Both refused calls named the valid id of a, so three remaining links show that nothing was
  // removed before the check.
  EXPECT_EQ(Links().size(), 3u);
  // Links are removed by the pair of group and account. A well-formed id from another group
  // matches nothing and is no error.
  ASSERT_EQ(Get("DELETE", "/group/account/link", "groupId=" + g1 + "&accountIds=" + a + "," + c).code(), 200);
  EXPECT_EQ(Links(), (std::map<std::string, std::string>{{b, g1}, {c, g2}})) << "c is in another group: kept";
}

TEST_F(IdentityTest, GroupLifeCycle) {
  const std::string g = Group("team");
  EXPECT_NE(Call("POST", "/group", {{"name", "team"}}).message().find("E11000"), std::string::npos);
  const std::string other = Group("other");
  // Stores a description so that the later edit, which leaves desc out, has something to clear.
  ASSERT_EQ(Call("PUT", "/group", {{"id", g}, {"desc", "d"}}).code(), 200);
  EXPECT_EQ(Call("PUT", "/group", {{"id", g}, {"name", "other"}}).code(), 20000) << "a taken name";
  ASSERT_EQ(Call("PUT", "/group", {{"id", g}, {"name", ""}}).code(), 200);
  auto doc = Docs(tm::GroupTableName, {{"name", "team"}});
  ASSERT_EQ(doc.size(), 1u) << "an empty name keeps the name";
  EXPECT_EQ(doc[0]["desc"], "") << "an absent desc clears it";
  // The pattern is a regular expression. "other" contains a t as well, so a plain substring search
  // would have counted two.
  EXPECT_EQ(Get("GET", "/group", "name=^t").body["total"], 1);

  const std::string a = Account("member", {{"selectedGroupId", g}});
  env.InsertJson(tm::PolicyTableName, json{{"name", "gp"}, {"type", "group"}, {"sourceId", g}}.dump());
  // Belongs to the second group, so a deletion that went by type alone would take it as well and
  // fail the count below.
  env.InsertJson(tm::PolicyTableName, json{{"name", "op"}, {"type", "group"}, {"sourceId", other}}.dump());
  EXPECT_EQ(Get("DELETE", "/group", "id=" + g.substr(1)).message(), "参数错误: 数据id非法");
  ASSERT_EQ(Get("DELETE", "/group", "id=" + g).code(), 200);
  EXPECT_EQ(Docs(tm::PolicyTableName).size(), 1u);
  // The links must go with the group, or the member would be left pointing at an id without a
  // group.
  EXPECT_TRUE(Links().empty());
  EXPECT_EQ(Docs(tm::AccountTableName).size(), 1u) << "the account stays";
  EXPECT_EQ(Get("GET", "/account", "").result()[0]["groupName"], "");
  // Deleting an unknown group is an error, while the account route accepts a list that matches
  // nothing.
  EXPECT_EQ(Get("DELETE", "/group", "id=" + g).message(), "数据库错误: not found");
  (void)a;
}

}  // namespace
}  // namespace tadmin::controller::identity
