// The LDAP account source through the admin program's routes, against a
// real slapd (plain and TLS) and tarnvale-docstore.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <bson/bson.h>

#include "lib/ldap/directory.h"
#include "lib/model/collections.h"
#include "lib/model/indexes.h"
#include "lib/mongo/session.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/identity/account_sync.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::identity {
namespace {

using nlohmann::json;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using tv::testkit::SlapdProcess;
namespace tm = tv::model;

// SetUpTestSuite adds the "other" and "empty" units itself. It adds users under ou=people without
// creating that unit, so the server must already hold it when it starts.
const std::string kBase = SlapdProcess::kBaseDn;
const std::string kPeople = "ou=people," + kBase;
const std::string kOther = "ou=other," + kBase;
const std::string kEmpty = "ou=empty," + kBase;

// Builds one LDIF entry. The cn is whatever follows the first "=" of rdn, so "cn=Alice A" gives
// "Alice A". The password is the uid plus "-pw", or "x-pw" without a uid. An empty uid or uac
// leaves the attribute out altogether, which is how the tests get a user without a name and one
// without flags. extra must consist of whole lines ending in a newline, because the blank line
// that closes the entry is appended straight after it.
std::string Person(const std::string& rdn, const std::string& ou, const std::string& uid, const std::string& uac,
                   const std::string& extra = "") {
  std::string s = "dn: " + rdn + "," + ou + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\ncn: " + rdn.substr(rdn.find('=') + 1) +
                  "\nsn: s\nuserPassword: " + (uid.empty() ? "x" : uid) + "-pw\n";
  if (!uid.empty()) s += "uid: " + uid + "\n";
  if (!uac.empty()) s += "userAccountControl: " + uac + "\n";
  return s + extra + "\n";
}

// One slapd serves the whole suite, since the tests only read from it, while env is a member and
// so is built again for each test. What a test stores goes through env. What it changes outside
// env, the sync job and the CA file, is undone in TearDown.
class AccountSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer owns the server until TearDownTestSuite deletes it. A null result leaves its
    // reason in why_, and SetUp then skips the tests with that text.
    slapd_ = SlapdProcess::Start(&why_).release();
    if (!slapd_) return;
    std::string ldif;
    for (const std::string& ou : {std::string("other"), std::string("empty")})
      ldif += "dn: ou=" + ou + "," + kBase + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
    // The flag values differ in the bit worth 2: 512 lacks it, while 514 = 512 + 2 and 66050 =
    // 65536 + 512 + 2 have it. FetchedAccounts expects status 2 for the latter two and status 1
    // for the others, including Bob, who has no flags at all. Bob's uid is written with a capital
    // so that the lower-casing of names shows.
    ldif += Person("cn=Alice A", kPeople, "alice", "512", "mail: alice@example.test\ntelephoneNumber: 555-1\n") +
            Person("cn=Frozen", kPeople, "frozen", "514") + Person("cn=Flags", kPeople, "flags", "66050") +
            Person("cn=Bob B", kPeople, "Bob", "") + Person("cn=No Name", kPeople, "", "512") +
            Person("cn=Carol", kOther, "carol", "512");
    std::string err;
    // A directory without its entries would make the tests fail for the wrong reason, so a failed
    // load drops the server and they skip with the ldapadd text instead.
    if (!slapd_->Add(ldif, &err)) {
      why_ = "ldapadd failed: " + err;
      delete slapd_;
      slapd_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    // A skip here keeps the test body from running, but gtest still calls TearDown, which
    // therefore must not touch slapd_.
    if (!slapd_) GTEST_SKIP() << why_;
    // The import test expects a duplicate-key error when a directory user meets a local account of
    // the same name, so the account indexes must exist before anything is written.
    auto ix = tv::model::EnsureSharedIndexes({tm::AccountTableName});
    ASSERT_TRUE(ix) << ix.error();
    // The certificate cases need slapd's own CA to be accepted; TearDown clears the path again so
    // that it does not reach a later test.
    tv::ldap::SetCaFileForTest(slapd_->CaFile());
  }
  void TearDown() override {
    // the schedule runs on this test's server thread: none may outlive it
    (void)ReplaceSyncJob({}, std::nullopt, {});
    tv::ldap::SetCaFileForTest("");
  }

  // A complete body that the routes accept, which the tests then change key by key.
  // ldapAttributeMap is a string that holds JSON, not a nested object, and base may name several
  // DNs separated by ";".
  static json Settings(const std::string& base = kPeople) {
    return {{"ldapUrl", slapd_->LdapUrl()},
            {"ldapUserName", SlapdProcess::kRootDn},
            {"ldapPassword", slapd_->RootPassword()},
            {"ldapBaseDn", base},
            {"ldapFilter", "(objectClass=inetOrgPerson)"},
            {"ldapAttributeMap", R"({"username":"uid","realName":"cn","email":"mail","phone":"telephoneNumber"})"}};
  }
  Envelope Post(const std::string& path, const json& body) {
    return env.Json("POST", "/api/v1/identity/account/source" + path, body, token);
  }
  // Gives a null value when no account has that name. Indexing such a temporary yields null again
  // instead of throwing, so a polling condition may compare a status before the account exists.
  json Account(const std::string& name) {
    auto docs = env.Docs(tm::AccountTableName, json{{"name", name}}.dump());
    return docs.empty() ? json() : docs.front();
  }
  // Saves a source and gives its id.
  std::string StoredId(const json& settings) {
    // Saved disabled, so neither the directory is contacted nor a job started, and the bind count
    // and the account collection stay as they were. Taking the first document assumes that the
    // test has no other source stored.
    json body = settings;
    body["cron"] = "@every 1h";
    body["enable"] = false;
    EXPECT_EQ(Post("", body).code(), 200);
    auto docs = env.Docs(tm::AccountSourceTableName);
    return docs.empty() ? "" : docs.front()["_id"]["$oid"].get<std::string>();
  }
  // Checks at once and then about every 100 ms, for up to 30 s, and returns as soon as the
  // condition holds. The steady clock keeps a change of the system time from stretching or cutting
  // the wait.
  static bool WaitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      if (done()) return true;
    return false;
  }

  static inline SlapdProcess* slapd_ = nullptr;
  static inline std::string why_;
  ConsoleEnv env;
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

TEST_F(AccountSourceTest, TrialChecksInOrder) {
  const std::string id = StoredId(Settings());
  ASSERT_FALSE(id.empty());
  // Taken after the source is stored and before the first case, so the difference checked after
  // the loop counts the trials' binds alone. The bad maps, the ldapi URL and the certificate
  // mismatch must add nothing to it: they have to be refused before a bind is sent.
  const int root_binds = slapd_->BindCount(SlapdProcess::kRootDn);
  // Starts from fresh valid settings on each call, so the cases do not affect one another. A key
  // that Settings lacks, such as id, is added.
  auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
    json s = Settings();
    for (const auto& [k, v] : changes) s[k] = v;
    return s;
  };
  // The empty-password cases vary one condition at a time. The stored password stands in when the
  // id is known and both the URL and the service account equal the stored ones; changing either
  // asks for a password. An unknown id gets past that question and ends in the "empty password"
  // text instead.
  struct Case {
    const char* what;
    json body;
    std::string message;  // exact, or a prefix ending in "*"; empty: success
  } cases[] = {
      {"wrong service password", with({{"ldapPassword", "nope"}}), "参数错误: Invalid credentials*"},
      {"empty password without id", with({{"ldapPassword", ""}}), "参数错误: 请填写ldap用户的密码"},
      {"empty password, stored source: its password", with({{"ldapPassword", ""}, {"id", id}}), ""},
      {"empty password, stored source, another server",
       with({{"ldapPassword", ""}, {"id", id}, {"ldapUrl", slapd_->LdapsUrl()}}), "参数错误: 请填写ldap用户的密码"},
      {"empty password, stored source, another service account",
       with({{"ldapPassword", ""}, {"id", id}, {"ldapUserName", "cn=x," + kBase}}), "参数错误: 请填写ldap用户的密码"},
      {"empty password, no such source: refused before any bind",
       with({{"ldapPassword", ""}, {"id", "65e2000000000000000000ff"}}), "参数错误: empty password*"},
      {"map without username", with({{"ldapAttributeMap", R"({"realName":"cn"})"}}),
       "参数错误: 属性映射必须要设置username属性"},
      {"map with an empty username", with({{"ldapAttributeMap", R"({"username":"","realName":"cn"})"}}),
       "参数错误: 属性映射必须要设置username属性"},
      {"map not JSON", with({{"ldapAttributeMap", "uid"}}), "参数错误: 属性映射必须要设置username属性"},
      {"map without realName", with({{"ldapAttributeMap", R"({"username":"uid"})"}}),
       "参数错误: 属性映射必须要设置realName属性"},
      {"the password check comes before the map check", with({{"ldapPassword", ""}, {"ldapAttributeMap", "{}"}}),
       "参数错误: 请填写ldap用户的密码"},
      {"a base that does not exist", with({{"ldapBaseDn", "ou=nosuch," + kBase}}), "参数错误: No such object*"},
      {"only ldap and ldaps", with({{"ldapUrl", "ldapi:///"}}), "参数错误: unsupported directory URL scheme*"},
      {"ldaps with the test CA", with({{"ldapUrl", slapd_->LdapsUrl()}}), ""},
      {"ldaps to a name the certificate lacks", with({{"ldapUrl", slapd_->LdapsUrl("localhost")}}), "参数错误: *"},
      {"a required key missing", with({{"ldapFilter", ""}}), "参数错误: *"},
  };
  for (const auto& c : cases) {
    Envelope r = Post("/testSetting", c.body);
    if (c.message.empty()) {
      EXPECT_EQ(r.code(), 200) << c.what << ": " << r.raw;
    } else if (c.message.back() == '*') {
      // The star is cut from the expected text and the reply is cut to the same length, so detail
      // that the directory adds after it does not matter. A bare "参数错误: *" thus checks just the
      // kind of error.
      EXPECT_EQ(r.message().substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1))
          << c.what << ": " << r.raw;
    } else {
      EXPECT_EQ(r.message(), c.message) << c.what;
    }
  }
  // Binds as the service account: the wrong password, the reused one, the
  // missing base and ldaps; no refused case sent an empty password.
  EXPECT_EQ(slapd_->BindCount(SlapdProcess::kRootDn) - root_binds, 4);
  EXPECT_TRUE(env.Docs(tm::AccountTableName).empty()) << "a trial writes nothing";
  // A search that matches nobody answers with a null result, not with an empty array.
  EXPECT_TRUE(Post("/testSetting", with({{"ldapFilter", "(uid=nobody)"}})).result().is_null());
}

TEST_F(AccountSourceTest, FetchedAccounts) {
  // The string comes out as " ou=other,… ;ou=people,…  ", with blanks at both ends and before the
  // separator. Putting the other unit first makes carol the first row, which tells the written
  // order from an alphabetical one.
  json s = Settings(" " + kOther + " ;" + kPeople + "  ");
  Envelope r = Post("/testSetting", s);
  ASSERT_EQ(r.code(), 200) << r.raw;
  struct Want {
    std::string realName, email, phone, baseDN;
    int status;
  };
  std::map<std::string, Want> want = {
      {"alice", {"Alice A", "alice@example.test", "555-1", kPeople, 1}},
      {"frozen", {"Frozen", "", "", kPeople, 2}},
      {"flags", {"Flags", "", "", kPeople, 2}},  // 66050 has the disabled bit too
      {"bob", {"Bob B", "", "", kPeople, 1}},    // lower-cased; no userAccountControl
  };  // the entry without uid is skipped
  // Six users lie under the two bases. The one without a uid drops out, which leaves carol and the
  // four in the table.
  ASSERT_EQ(r.result().size(), want.size() + 1) << r.raw;
  EXPECT_EQ(r.result()[0]["name"], "carol") << "the bases in the order written";
  EXPECT_EQ(r.result()[0]["baseDN"], kOther) << "trimmed";
  for (size_t i = 1; i < r.result().size(); ++i) {
    const json& a = r.result()[i];
    // Checked first because indexing the map would silently insert an empty entry for an
    // unexpected name. As each match is erased below, a user returned twice also fails here.
    ASSERT_TRUE(want.contains(a["name"])) << a.dump();
    const Want& w = want[a["name"]];
    EXPECT_EQ(a["realName"], w.realName) << a.dump();
    EXPECT_EQ(a["email"], w.email) << a.dump();
    EXPECT_EQ(a["phone"], w.phone) << a.dump();
    EXPECT_EQ(a["baseDN"], w.baseDN) << a.dump();
    EXPECT_EQ(a["status"], w.status) << a.dump();
    EXPECT_EQ(a["source"], "ldap");
    EXPECT_FALSE(a.contains("password"));
    want.erase(a["name"]);
  }
  // Attribute names match exactly as the directory returns them.
  s["ldapAttributeMap"] = R"({"username":"uid","realName":"CN"})";
  // The map names "CN" while the directory returns "cn". The map passes its check, because
  // realName is set, and the mismatch shows up as an empty value in a row that is still listed.
  r = Post("/testSetting", s);
  ASSERT_EQ(r.code(), 200) << r.raw;
  EXPECT_EQ(r.result()[0]["realName"], "");
  EXPECT_EQ(r.result()[0]["name"], "carol");
}

TEST_F(AccountSourceTest, ImportUpsertsAndFreezes) {
  // The import finds carol in the other unit, where this local account already holds the name.
  env.InsertJson(tm::AccountTableName, R"({"name":"carol","source":"local","status":1})");
  // A clash with a local account stops the import at that entry; nothing is frozen.
  env.InsertJson(tm::AccountTableName, R"({"name":"gone","source":"ldap","status":1})");
  // The people unit comes first, so alice is already written when carol fails, and she stays: the
  // import is not rolled back. "gone" is missing from the directory but keeps status 1, which
  // shows that freezing comes after the whole list has been written.
  Envelope r = Post("/import", Settings(kPeople + ";" + kOther));
  EXPECT_EQ(r.code(), 20000);
  EXPECT_TRUE(r.message().starts_with("数据库错误: 导入过程出现错误: carol 账号导入出错 ")) << r.message();
  EXPECT_NE(r.message().find("duplicate key"), std::string::npos) << r.message();
  EXPECT_EQ(Account("alice")["status"], 1);
  EXPECT_EQ(Account("gone")["status"], 1);
  EXPECT_EQ(Account("carol")["source"], "local");

  // A clean import: upserts by name, zero expiry, the disabled ones frozen, the gone one frozen.
  ASSERT_EQ(Post("/import", Settings()).code(), 200);
  json alice = Account("alice");
  EXPECT_EQ(alice["status"], 1);
  EXPECT_EQ(alice["baseDN"], kPeople);
  // This is 0001-01-01T00:00:00Z in milliseconds before 1970. Relaxed extended JSON writes dates
  // outside the years 1970 to 9999 as numbers, hence $numberLong instead of a text.
  EXPECT_EQ(alice["expireTime"]["$date"], json({{"$numberLong", "-62135596800000"}})) << "the zero date";
  EXPECT_FALSE(alice.contains("password"));
  EXPECT_EQ(Account("frozen")["status"], 2);
  EXPECT_EQ(Account("flags")["status"], 2);
  EXPECT_EQ(Account("gone")["status"], 2);
  // This import did not search carol's unit, so she was missing from its result just like "gone".
  // Her source, "local", is what keeps her from being frozen.
  EXPECT_EQ(Account("carol")["status"], 1) << "local accounts are never frozen";
  // Copied now because alice is read again after the next import, and the two creation times are
  // compared then.
  const json created = alice["createTime"];

  // A console freeze and an expiry last only until the next import.
  tv::mongo::Doc filter(bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"name":"alice"})"), -1, nullptr));
  // Written straight to the collection, so the next import meets an account with a changed status
  // and expiry. The length -1 tells libbson that the JSON text ends at its NUL.
  tv::mongo::Doc update(bson_new_from_json(
      reinterpret_cast<const uint8_t*>(R"({"$set":{"status":2,"expireTime":{"$date":"2030-01-01T00:00:00Z"}}})"), -1,
      nullptr));
  ASSERT_TRUE(tv::mongo::UpdateOne(tm::AccountTableName, filter.get(), update.get(), false));
  ASSERT_EQ(Post("/import", Settings()).code(), 200);
  alice = Account("alice");
  EXPECT_EQ(alice["status"], 1);
  EXPECT_EQ(alice["expireTime"]["$date"], json({{"$numberLong", "-62135596800000"}})) << "the zero date";
  EXPECT_EQ(alice["createTime"], created) << "createTime only on insert";
  EXPECT_EQ(env.Docs(tm::AccountTableName, R"({"name":"alice"})").size(), 1u);

  // An empty result freezes every directory account.
  ASSERT_EQ(Post("/import", Settings(kEmpty)).code(), 200);
  // The empty unit exists, so the search succeeds with no rows. That counts as a valid answer
  // meaning that nobody is left, unlike a directory error, which the last part of this test
  // checks.
  EXPECT_EQ(env.Docs(tm::AccountTableName, R"({"source":"ldap","status":1})").size(), 0u);
  EXPECT_EQ(Account("carol")["status"], 1);
  // Wrong service credentials fail before any account is written, so the reply carries the
  // parameter code 10000, where the carol clash gave the database code 20000.
  json wrong = Settings();
  wrong["ldapPassword"] = "nope";
  Envelope refused = Post("/import", wrong);
  EXPECT_EQ(refused.code(), 10000) << "a directory error on import is not the database's";
  EXPECT_TRUE(refused.message().starts_with("参数错误: 导入过程出现错误: Invalid credentials")) << refused.message();
}

TEST_F(AccountSourceTest, SaveSchedulesAndReplaces) {
  // A schedule has six fields with the seconds first, so the usual five-field form is refused, and
  // the refused save must leave no document behind.
  json s = Settings();
  s["enable"] = true;
  s["cron"] = "* * * * *";
  Envelope r = Post("", s);
  EXPECT_EQ(r.code(), 10000) << "five fields: " << r.raw;
  EXPECT_TRUE(env.Docs(tm::AccountSourceTableName).empty());

  json off = Settings();
  // Nothing is expected to answer on this port, so an attempt to reach the directory would fail
  // the save. The document stored here is the one that the enabled save below must update instead
  // of adding a second.
  off["ldapUrl"] = "ldap://127.0.0.1:1";
  off["cron"] = "not a schedule";
  off["enable"] = false;
  ASSERT_EQ(Post("", off).code(), 200) << "disabled: neither the directory nor the schedule is tried";
  EXPECT_FALSE(RunningSyncForTest());

  // Enabled without an id: the one stored document is updated. The first
  // schedule is far off, so an account here could only come from the save.
  s["cron"] = "0 0 0 1 1 *";
  // The filter lets alice through and nobody else, so bob staying absent after a run shows that
  // the job uses the saved filter. The schedule above it means midnight on 1 January.
  s["ldapFilter"] = "(uid=alice)";
  ASSERT_EQ(Post("", s).code(), 200);
  auto docs = env.Docs(tm::AccountSourceTableName);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["ldapPassword"], slapd_->RootPassword());
  EXPECT_TRUE(env.Docs(tm::AccountTableName).empty()) << "no import at once";

  // Every second: the schedule imports.
  s["cron"] = "* * * * * *";
  ASSERT_EQ(Post("", s).code(), 200);
  ASSERT_EQ(env.Docs(tm::AccountSourceTableName).size(), 1u);
  // The job runs on its own thread of time, so the test polls for its effect instead of expecting
  // it when the save returns.
  EXPECT_TRUE(WaitFor([&] { return !Account("alice").is_null(); })) << "the schedule imported";
  EXPECT_TRUE(Account("bob").is_null());

  // The source as the console reads it: no password.
  Envelope got = env.Query("GET", "/api/v1/identity/account/source", "", token);
  ASSERT_EQ(got.code(), 200);
  EXPECT_EQ(got.result()["ldapPassword"], "");
  EXPECT_EQ(got.result()["ldapFilter"], "(uid=alice)");
  // Searches the whole raw reply, so the password may not turn up under another key either.
  EXPECT_EQ(got.raw.find(slapd_->RootPassword()), std::string::npos);

  // A second save with the id and no password keeps the stored one and
  // replaces the job: bob is imported, alice frozen and left frozen.
  json second = s;
  // The id names the source saved above. The URL and service account are unchanged, as the reuse
  // of the stored password requires.
  second["id"] = docs[0]["_id"]["$oid"];
  second["ldapPassword"] = "";
  second["ldapFilter"] = "(uid=bob)";
  ASSERT_EQ(Post("", second).code(), 200);
  // The job must already be replaced when the save replies. The assertion also guards the two
  // lines below, which would otherwise read through an empty result.
  ASSERT_TRUE(RunningSyncForTest());
  EXPECT_EQ(RunningSyncForTest()->ldapFilter, "(uid=bob)");
  // The running job must carry the stored password, not the empty one that was sent; otherwise its
  // later binds would fail.
  EXPECT_EQ(RunningSyncForTest()->ldapPassword, slapd_->RootPassword());
  EXPECT_EQ(env.Docs(tm::AccountSourceTableName)[0]["ldapPassword"], slapd_->RootPassword());
  // The new filter no longer returns alice, so the same import that brings bob in also freezes
  // her.
  ASSERT_TRUE(WaitFor([&] { return !Account("bob").is_null() && Account("alice")["status"] == 2; }));
  // Read once bob exists. A later updateTime then proves another run, which gives an old job that
  // was still alive the time to set alice back to status 1.
  const json bob_seen = Account("bob")["updateTime"];
  ASSERT_TRUE(WaitFor([&] { return Account("bob")["updateTime"] != bob_seen; })) << "the new job runs again";
  EXPECT_EQ(Account("alice")["status"], 2) << "the first job no longer runs";

  // Saving disabled stops the schedule.
  second["enable"] = false;
  ASSERT_EQ(Post("", second).code(), 200);
  EXPECT_FALSE(RunningSyncForTest());
  // Disabling stops the job but keeps the document, so the source can be enabled again by its id.
  EXPECT_EQ(env.Docs(tm::AccountSourceTableName).size(), 1u);
}

// A directory that never answers: the trial and the import answer its
// time-out within the limits (shortened here), and a sync every second
// against a stopped slapd waits for the directory's pool while signed-in
// routes answer as usual. A request held by the directory would wait for
// curl's limit (60 s); one that is not takes well under a second on an idle
// machine, so the bounds between leave room for a loaded one.
TEST_F(AccountSourceTest, SilentDirectory) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr auto kNotHeld = 10s;
  config::Settings limits = config::Get();
  // The reply text quotes the limit, so timed_out below must change together with these values.
  limits.LdapConnectLimit = 300ms;
  limits.LdapOperationLimit = 300ms;
  config::SetForTest(limits);
  // Must stay alive through both timed calls, since its port is the one in the URL.
  tv::testkit::SilentPort silent;
  json mute = Settings();
  mute["ldapUrl"] = "ldap://127.0.0.1:" + std::to_string(silent.port());
  // Calls curl directly instead of through Post, so that the test sets the 60 s limit itself and
  // measures the whole request. It returns the reply together with the time taken.
  auto timed = [&](const std::string& path, const json& body) {
    const auto start = Clock::now();
    Envelope r = env.Curl("POST", "/api/v1/identity/account/source" + path,
                          {"--max-time", "60", "-H", std::string("X-Access-Token: ") + config::ProjName + " " + token,
                           "-H", "Content-Type: application/json", "--data-binary", body.dump()});
    return std::pair{r, Clock::now() - start};
  };
  const std::string timed_out = "Timed out: no answer from the directory within 300 ms";
  auto [trial, trial_took] = timed("/testSetting", mute);
  EXPECT_EQ(trial.message(), "参数错误: " + timed_out);
  EXPECT_LT(trial_took, kNotHeld);
  auto [import, import_took] = timed("/import", mute);
  EXPECT_EQ(import.message(), "参数错误: 导入过程出现错误: " + timed_out);
  EXPECT_LT(import_took, kNotHeld);

  auto list = [&] {
    const auto start = Clock::now();
    Envelope r = env.Curl("GET", "/api/v1/identity/account?pageNo=1&pageSize=1",
                          {"--max-time", "60", "-H", std::string("X-Access-Token: ") + config::ProjName + " " + token});
    return std::pair{r, Clock::now() - start};
  };
  // Measured while slapd still answers, as the yardstick for this machine's usual speed.
  const auto [first, alone] = list();
  EXPECT_EQ(first.code(), 200);
  // The stopped directory now holds each sync's thread until it goes on.
  limits.LdapConnectLimit = limits.LdapOperationLimit = 300s;
  // With 300 s limits no sync can time out within the 4 s window below, so the syncs stay blocked
  // for as long as the lists are measured.
  config::SetForTest(limits);
  json every = Settings();
  every["cron"] = "* * * * * *";
  every["enable"] = true;
  // Saved before slapd is stopped: an enabled save tries the directory itself, so it would hang on
  // a stopped one.
  ASSERT_EQ(Post("", every).code(), 200);
  ASSERT_TRUE(tv::testkit::StopProcess(slapd_->Pid()));
  Clock::duration slowest{};
  for (auto until = Clock::now() + 4s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    const auto [r, took] = list();
    slowest = std::max(slowest, took);
    // Must not be a fatal assertion: that would leave the test here with slapd still stopped, and
    // the tests after it share that process.
    EXPECT_EQ(r.code(), 200);
  }
  // Resumed before the verdict, so that the waiting syncs can finish and TearDown can end the job.
  tv::testkit::ContinueProcess(slapd_->Pid());
  // The bound is 5 s or ten times the undisturbed request, whichever is longer: 20 ms gives 5 s,
  // 0.8 s gives 8 s. The template argument is needed because the two durations have different
  // types.
  EXPECT_LT(slowest, std::max<Clock::duration>(kNotHeld / 2, 10 * alone))
      << "a signed-in list waited for the stopped directory; before it stopped one took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms";
}

// A directory with more users than its size limit, bound as an ordinary
// account: the import pages past the limit and writes every user.
TEST(AccountSourcePaging, ImportPastTheSizeLimit) {
  // slapd exempts its root DN from size limits, so binding as root would never meet the limit. The
  // reader lies outside ou=people, so the import does not count it as a user.
  std::string ldif = "dn: cn=reader," + kBase + "\nobjectClass: inetOrgPerson\ncn: reader\nsn: r\nuserPassword: reader-pw\n\n";
  for (int i = 0; i < 1200; ++i)
    ldif += Person("cn=User " + std::to_string(i), kPeople, "user" + std::to_string(i), "512");
  std::string why;
  // The 1200 users are twelve times the limit of 100, so one unpaged search could not return them
  // all. This test has its own server because the suite's slapd is started without these options.
  auto slapd = SlapdProcess::Start(&why, {.size_limit = 100, .paged_past_limit = true, .ldif = ldif});
  if (!slapd) GTEST_SKIP() << why;
  ConsoleEnv env;
  auto ix = tv::model::EnsureSharedIndexes({tm::AccountTableName});
  ASSERT_TRUE(ix) << ix.error();
  // The map leaves out email and phone, since username and realName are the required entries.
  json s = {{"ldapUrl", slapd->LdapUrl()},
            {"ldapUserName", "cn=reader," + kBase},
            {"ldapPassword", "reader-pw"},
            {"ldapBaseDn", kPeople},
            {"ldapFilter", "(objectClass=inetOrgPerson)"},
            {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"}};
  Envelope r = env.Json("POST", "/api/v1/identity/account/source/import", s, ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d"));
  ASSERT_EQ(r.code(), 200) << r.raw;
  // Counting active accounts checks two things at once: all users were written, and the freezing
  // step took none of them for missing.
  EXPECT_EQ(env.Docs(tm::AccountTableName, R"({"source":"ldap","status":1})").size(), 1200u);
}

}  // namespace
}  // namespace tadmin::controller::identity
