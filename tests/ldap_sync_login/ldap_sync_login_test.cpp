// Directory accounts imported through the built admin program log in at the
// built gateway with their directory passwords: both programs on one
// tarnvale-docstore, the directory in slapd, every request made by curl.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/middleware/auth.h"

namespace {

using nlohmann::json;
using tv::testkit::Curl;
using tv::testkit::Process;
using tv::testkit::SlapdProcess;

constexpr const char* kDbUser = "tarnvale";
constexpr const char* kDbPassword = "db-secret";
// Both programs are given this same salt under the same variable name.
constexpr const char* kAccountSalt = "0123456789abcdef0123456789abcdef";
// The admin program gets this as its token key and the test signs with it too, which spares the
// test a console login.
constexpr const char* kConsoleKey = "console-key-for-test";
constexpr const char* kAdminId = "5db002504da8ad2e24d0052d";  // the built-in administrator
const std::string kBin = std::string(TV_BINARY_DIR) + "/bin/";
const std::string kPeople = std::string("ou=people,") + SlapdProcess::kBaseDn;

// Builds one LDIF entry. The blank line at the end closes it, so results can be joined and added
// in one go. For `uac`, 512 is a normal account and 514 is the same with the disabled bit (2) set.
std::string Person(const std::string& uid, const std::string& password, const std::string& uac) {
  return "dn: uid=" + uid + "," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\nuid: " + uid +
         "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: " + password + "\nuserAccountControl: " + uac + "\n\n";
}

// LDIF wants values with non-ASCII bytes in base64 after a double colon. Three bytes make 24 bits,
// read as four 6-bit indexes: "Man" is 0x4d616e and gives "TWFu". One byte left over ends in "==",
// two in "=".
std::string Base64(std::string_view in) {
  static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t comes first because a plain char such as 0xc3 may be negative, and its
    // sign bits would spoil the other bytes of n.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    // Shifts bind tighter than &, so this reads as (n >> 18) & 63.
    out += kAbc[n >> 18 & 63];
    out += kAbc[n >> 12 & 63];
    out += i + 1 < in.size() ? kAbc[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAbc[n & 63] : '=';
  }
  return out;
}

TEST(LdapSyncLogin, ImportedDirectoryAccountLogsInAtTheGateway) {
  std::string why;
  auto slapd = SlapdProcess::Start(&why);
  if (!slapd) GTEST_SKIP() << why;
  // A login name longer than any sign-in takes (256 bytes), a two-byte
  // character across the 32nd byte where the log line cuts it.
  const std::string shown = "long" + std::string(27, 'x');
  // The prefix has 4 + 27 = 31 bytes, so the two-byte character fills the 32nd and 33rd. A plain
  // cut after 32 bytes would split it. The whole name has 31 + 2 + 300 = 333 bytes.
  const std::string too_long = shown + "\xc3\xbc" + std::string(300, 'y');
  const std::string long_entry = "dn: cn=long," + kPeople +
                                 "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\nuid:: " + Base64(too_long) +
                                 "\ncn: long\nsn: long\nuserPassword: long-dir-pw\nuserAccountControl: 512\n\n";
  ASSERT_TRUE(slapd->Add(Person("dave", "dave-dir-pw", "512") + Person("ivy", "ivy-dir-pw", "514") + long_entry, &why))
      << why;
  auto store = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  ASSERT_TRUE(store) << store.error();
  tv::testkit::TempDir work;

  // The admin program.
  const int admin_port = tv::testkit::FreeLoopbackPort();
  // `env -i` drops the inherited environment, so settings of the calling shell cannot leak in, and
  // `-C` sets the working directory.
  std::vector<std::string> argv = {"env", "-i", "-C", work.path().string(), "PATH=/usr/bin:/bin",
                                   "MONGOC_DISABLE_SHM=1", "ADMIN_SERVER_HOST=127.0.0.1",
                                   "ADMIN_SERVER_PORT=" + std::to_string(admin_port),
                                   std::string("ADMIN_JWT_SECRET_KEY=") + kConsoleKey,
                                   "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678",
                                   std::string("VPN_ACCOUNT_PASSWORD_SALT=") + kAccountSalt,
                                   "VPN_API_SECRET=0123456789abcdef", "ADMIN_INITIAL_PASSWORD=Initial-Pa55",
                                   "MONGO_HOST=127.0.0.1", "MONGO_PORT=" + std::to_string((*store)->Port()),
                                   std::string("MONGO_USERNAME=") + kDbUser,
                                   std::string("MONGO_PASSWORD=") + kDbPassword, "MONGO_DATABASE=tarnvale",
                                   "UPLOAD_FILE_PATH=" + (work / "static").string(), kBin + "tarnvale-admin-api"};
  Process admin(argv, work.path());
  const std::string console = "http://127.0.0.1:" + std::to_string(admin_port);
  bool up = false;
  // Sleeps at most 400 times 50 ms, 20 seconds in all, plus the time the requests take, each
  // limited to 2 seconds.
  for (int i = 0; i < 400 && !up; ++i) {
    up = Curl("GET", console + "/api/v1/status", {"--max-time", "2"}).status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << admin.Out() << admin.Err();

  // The gateway on the same database.
  tv::testkit::TempDir gw;
  const int gw_port = tv::testkit::FreeLoopbackPort();
  // The gateway takes its settings from a .env file in its working directory, so the file has to
  // be there before the process starts. Database, login and account salt match those of the admin
  // program.
  tv::testkit::WriteFile(
      gw / ".env",
      fmt::format("VPN_SERVER_PORT={}\nVPN_API_PORT={}\nCOMPANY_NAME=Acme\nVPN_API_SECRET=0123456789abcdef\n"
                  "VPN_ACCOUNT_PASSWORD_SALT={}\nVPN_JWT_SECRET_KEY=gw-key\nMONGO_HOST=127.0.0.1\nMONGO_PORT={}\n"
                  "MONGO_USERNAME={}\nMONGO_PASSWORD={}\nMONGO_DATABASE=tarnvale\n",
                  gw_port, tv::testkit::FreeLoopbackPort(), kAccountSalt, (*store)->Port(), kDbUser,
                  kDbPassword));
  Process gateway({kBin + "tarnvale-vpn-server"}, gw.path());
  ASSERT_TRUE(gateway.WaitForOutput(fmt::format("vpn server :{}\n", gw_port), std::chrono::seconds(30)))
      << gateway.Out() << gateway.Err();

  // The console saves the source and imports it.
  tadmin::middleware::InitAuth(tadmin::middleware::DefaultAuth(kConsoleKey));
  // InitAuth has to run first, because it sets the key this token is signed with. The running
  // admin program accepts the token since it was started with the same key.
  auto token = tadmin::middleware::CreateToken(kAdminId, "");
  ASSERT_TRUE(token) << token.error();
  // `path` is appended to the source endpoint, so an empty one saves and "/import" imports. With
  // `false` as last argument the parser returns a discarded value for a reply that is not JSON
  // instead of throwing.
  auto post = [&](const std::string& path, const json& body) {
    auto r = Curl("POST", console + "/api/v1/identity/account/source" + path,
                  {"-H", "Content-Type: application/json", "-H", "X-Access-Token: tarnvale-admin-api " + token->token,
                   "--data-binary", body.dump()});
    return json::parse(r.body, nullptr, false);
  };
  // The attribute map is itself JSON text inside a string: account names come from uid, real names
  // from cn.
  json source = {{"ldapUrl", slapd->LdapUrl()},
                 {"ldapUserName", SlapdProcess::kRootDn},
                 {"ldapPassword", slapd->RootPassword()},
                 {"ldapBaseDn", kPeople},
                 {"ldapFilter", "(objectClass=inetOrgPerson)"},
                 {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"},
                 {"cron", "0 0 3 * * *"},
                 {"enable", true}};
  json saved = post("", source);
  ASSERT_EQ(saved["code"], 200) << saved.dump();
  // The import request carries the same connection settings without the two scheduling fields.
  source.erase("cron");
  source.erase("enable");
  json imported = post("/import", source);
  ASSERT_EQ(imported["code"], 200) << imported.dump();
  // The over-long name is skipped, named by its first bytes only.
  auto list = Curl("GET", console + "/api/v1/identity/account?pageSize=0",
                   {"-H", "X-Access-Token: tarnvale-admin-api " + token->token});
  json accounts = json::parse(list.body, nullptr, false);
  ASSERT_EQ(accounts["code"], 200) << list.body;
  std::set<std::string> names;
  for (const json& a : accounts["result"]) names.insert(a["name"].get<std::string>());
  // The comparison is exact: ivy is imported although disabled in the directory, and the over-long
  // name is absent.
  EXPECT_EQ(names, (std::set<std::string>{"dave", "ivy"}));
  const std::string err = admin.Err();
  // The quoted part is the 31 bytes before the two-byte character, so the cut falls back to a
  // character boundary. The next two checks want the full length, 333, in the message and no run
  // of 40 y, which would mean that the tail was printed.
  EXPECT_NE(err.find("\"" + shown + "\"..."), std::string::npos) << err;
  EXPECT_NE(err.find(std::to_string(too_long.size())), std::string::npos) << err;
  EXPECT_EQ(err.find(std::string(40, 'y')), std::string::npos) << err;

  // Each user gets a device code of its own, such as "dev-dave", which no earlier step has
  // registered.
  auto login = [&](const std::string& user, const std::string& password) {
    json body = {{"username", user}, {"password", password}, {"deviceCode", "dev-" + user}, {"hostname", "h"},
                 {"os", "linux"}};
    auto r = Curl("POST", fmt::format("https://127.0.0.1:{}/api/v1/user/login/account", gw_port),
                  {"-H", "Content-Type: text/plain", "--data-binary", body.dump()});
    return json::parse(r.body, nullptr, false);
  };
  json ok = login("dave", "dave-dir-pw");
  EXPECT_EQ(ok["code"], 200) << ok.dump();
  EXPECT_EQ(ok["result"]["userInfo"]["source"], "ldap") << ok.dump();
  // A wrong password and a disabled account both answer 500. Ivy's password is the right one, so
  // only her state can be the cause.
  EXPECT_EQ(login("dave", "wrong")["code"], 500);
  EXPECT_EQ(login("ivy", "ivy-dir-pw")["code"], 500) << "imported frozen (514)";
}

}  // namespace
