// Starts tarnvale-docstore and the admin program, seeds what the dashboard
// draws, and runs the browser script (node's test runner, playwright-core,
// Debian's chromium) against them. Screenshots land in the test's artifact folder.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_service_double/relay_service_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::testkit::Process;
using tv::testkit::TempDir;

const std::string kAdmin = TV_ADMIN_PROGRAM;
const std::string kChromium = "/usr/bin/chromium";
const fs::path kWork = TV_CONSOLE_WORK;
const fs::path kArtifacts = fs::path(TV_BINARY_DIR) / "tests" / "console_browser_artifacts";
constexpr const char* kDbUser = "console";
constexpr const char* kDbPassword = "console-db-secret";
constexpr const char* kDatabase = "consoletest";
constexpr const char* kAdminPassword = "Console-Admin-1";
// Stored as the account's _id and repeated as plain text in the accountId fields of the other
// records, which is what ties them to dash-user. It must stay 24 hex digits to parse as an $oid.
constexpr const char* kDashAccountId = "6650a1b2c3d4e5f601234567";
constexpr const char* kRelayToken = "console-relay-secret";
constexpr const char* kSmsCode = "246810";  // the code the management double expects

// Skips the leading "v" and lets atoi stop at the first dot, so "v18.19.0" gives 18. A failed run
// or unexpected output gives 0, which MissingPeer treats as too old.
int NodeMajor() {
  auto r = tv::testkit::Run({"node", "--version"});
  if (r.exit_code != 0 || r.out.size() < 2 || r.out[0] != 'v') return 0;
  return std::atoi(r.out.c_str() + 1);
}

// Returns the first missing requirement as a readable reason, or an empty string when the test can
// run.
std::string MissingPeer() {
  if (!fs::exists(kAdmin)) return "no admin program at " + kAdmin;
  if (!fs::exists(kChromium)) return "no chromium at " + kChromium + " (scripts/install-deps.sh installs it)";
  if (NodeMajor() < 18) return "playwright-core needs Node.js 18 or later";
  if (!fs::exists(kWork / "node_modules" / "playwright-core")) return "no playwright-core in " + kWork.string();
  if (!fs::exists(kWork / "dist" / "index.html")) return "no built console bundle in " + kWork.string();
  return "";
}

// One connect-and-close pair per day for the last three days, so the trend
// has points and the top ten a name; devices, authorisations and the audit
// lists get a few rows each.
void SeedGatewayRecords(const std::string& url) {
  // libmongoc must be initialised before any other call to it.
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  ASSERT_NE(client, nullptr);
  bson_error_t err;
  // Parses extended JSON, so $oid and $date wrappers become real ObjectId and date values rather
  // than nested documents. The ASSERT leaves only this lambda: a record that does not parse is
  // reported as a failure and the later inserts still run.
  auto insert = [&](const char* coll, const std::string& json) {
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
    ASSERT_NE(doc, nullptr) << err.message << " in " << json;
    mongoc_collection_t* c = mongoc_client_get_collection(client, kDatabase, coll);
    EXPECT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err)) << err.message;
    mongoc_collection_destroy(c);
    bson_destroy(doc);
  };
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  insert("Identity_Account",
         fmt::format(R"({{"_id":{{"$oid":"{}"}},"name":"dash-user","realName":"Dash","phone":"","email":"dash@example.com",)"
                     R"("source":"local","baseDN":"","password":"","expireTime":{{"$date":{{"$numberLong":"-62135596800000"}}}},)"
                     R"("status":1,"createTime":{{"$date":{{"$numberLong":"{}"}}}},"updateTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                     kDashAccountId, now_ms - 86400000LL * 5, now_ms - 86400000LL * 5));
  // Each tunnel opens at noon UTC+8 of its day, so its close stays on that
  // day whatever the hour the test runs (the trend cuts days there).
  const int64_t kDay = 86400000LL, kUtc8 = 28800000LL;
  // Midnight of the current UTC+8 day, as UTC milliseconds: shift forward eight hours, cut to a
  // whole day, shift back. At 20:00 UTC the shifted time is 04:00 on the next date, which cuts to
  // 00:00 and comes back as 16:00 UTC.
  const int64_t today_utc8 = (now_ms + kUtc8) / kDay * kDay - kUtc8;
  for (int day = 3; day >= 1; --day) {
    const int64_t open = today_utc8 - kDay * day + kDay / 2;
    // Status 2 is the open and 3 the close. The tunnel lasts 30 minutes times day, so the one from
    // three days ago runs 12:00 to 13:30 and yesterday's 12:00 to 12:30, giving every day a
    // different length.
    for (auto [status, at] : {std::pair<int, int64_t>{2, open}, std::pair<int, int64_t>{3, open + 1800000LL * day}}) {
      insert("VPN_ActiveLog",
             fmt::format(R"({{"accountName":"dash-user","accountId":"{}","ipAddr":"192.0.2.10","remoteAddr":"198.51.100.7",)"
                         R"("osName":"linux","clientName":"openconnect","clientVersion":"9","deviceType":"pc",)"
                         R"("platformVersion":"","status":{},"info":"","createTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                         kDashAccountId, status, at));
    }
  }
  // A refused sign-in carries no account: the trend leaves it out.
  insert("VPN_ActiveLog",
         fmt::format(R"({{"accountName":"ghost","accountId":"","ipAddr":"","remoteAddr":"198.51.100.9","osName":"linux",)"
                     R"("clientName":"openconnect","clientVersion":"9","deviceType":"pc","platformVersion":"","status":0,)"
                     R"("info":"password wrong","createTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                     now_ms - 86400000LL * 2 + 60000));

  // What the gateway writes about devices and the own client's sign-ins.
  auto date = [](int64_t ms) { return fmt::format(R"({{"$date":{{"$numberLong":"{}"}}}})", ms); };
  // A bare run of JSON members shared by the device and authorisation records. It goes in as a
  // format argument, so its text is copied as it stands and would need no doubled braces.
  const std::string device_fields =
      R"("os":"linux","kernelVersion":"6.1.0","kernelArch":"x86_64","platform":"debian","platformFamily":"debian",)"
      R"("platformVersion":"12")";
  // One device online with a heartbeat of now and a last account, and below it one offline, last
  // heard an hour ago and with no account, so both states appear in the list.
  insert("Device", fmt::format(R"({{"deviceCode":"DEV-ALPHA-0001","hostname":"alpha-host",{},"online":true,)"
                               R"("lastLoginAccountId":"{}","heartbeatTime":{},"updateTime":{},"createTime":{}}})",
                               device_fields, kDashAccountId, date(now_ms), date(now_ms), date(now_ms - 7200000)));
  insert("Device", fmt::format(R"({{"deviceCode":"DEV-BETA-0002","hostname":"beta-host",{},"online":false,)"
                               R"("lastLoginAccountId":"","heartbeatTime":{},"updateTime":{},"createTime":{}}})",
                               device_fields, date(now_ms - 3600000), date(now_ms - 3600000), date(now_ms - 3600000)));
  // The ages equal those of the devices' own createTime, so each authorisation dates from the
  // moment its device first appeared.
  for (auto [code, host, age] : {std::tuple{"DEV-ALPHA-0001", "alpha-host", 7200000LL},
                                 std::tuple{"DEV-BETA-0002", "beta-host", 3600000LL}}) {
    insert("Account_DeviceAuth",
           fmt::format(R"({{"accountId":"{}","deviceCode":"{}","hostname":"{}",{},"status":1,"updateTime":{},)"
                       R"("createTime":{}}})",
                       kDashAccountId, code, host, device_fields, date(now_ms - age), date(now_ms - age)));
  }
  // Two successes with a failure between them, at 120, 90 and 60 minutes ago. fmt prints the bool
  // as true or false, which is why success stands unquoted in the JSON.
  for (auto [success, method, message, age] :
       {std::tuple{true, "account", "", 7200000LL}, std::tuple{false, "account", "密码错误", 5400000LL},
        std::tuple{true, "auto", "", 3600000LL}}) {
    insert("Account_LoginLog",
           fmt::format(R"({{"accountName":"dash-user","phone":"","deviceCode":"DEV-ALPHA-0001","clientIp":"198.51.100.7",)"
                       R"("message":"{}","success":{},"method":"{}","createTime":{}}})",
                       message, success, method, date(now_ms - age)));
  }
  // The protocol field is derived from accessProto: 1 gives 17 and anything else 6, so the port
  // 443 row stores 6 and the port 53 row 17. Only the first row has a host name in info.
  for (auto [dst, port, proto, info] :
       {std::tuple{"203.0.113.80", 443, 3, "intranet.example.com"}, std::tuple{"203.0.113.53", 53, 1, ""}}) {
    insert("VPN_AccessLog",
           fmt::format(R"({{"accountId":"{}","protocol":{},"srcIp":"192.0.2.10","srcPort":0,"dstIp":"{}","dstPort":{},)"
                       R"("accessProto":{},"info":"{}","createTime":{}}})",
                       kDashAccountId, proto == 1 ? 17 : 6, dst, port, proto, info, date(now_ms - 600000)));
  }
  mongoc_client_destroy(client);
}

const std::string kPeople = std::string("ou=people,") + tv::testkit::SlapdProcess::kBaseDn;

// Builds one LDIF entry. The blank line at the end separates entries, so results can be joined
// into a single Add. The password follows from the uid: carol gets carol-dir-pw.
std::string Person(const std::string& uid, const std::string& name, const std::string& uac) {
  return "dn: uid=" + uid + "," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\nuid: " + uid +
         "\ncn: " + name + "\nsn: " + uid + "\nmail: " + uid + "@example.com\nuserPassword: " + uid +
         "-dir-pw\nuserAccountControl: " + uac + "\n\n";
}

TEST(ConsoleBrowser, SignInMenusPagesAndSignOut) {
  // Checked before anything starts, so a machine without the browser tools skips the test instead
  // of failing it.
  if (auto why = MissingPeer(); !why.empty()) GTEST_SKIP() << why;

  // The relay management service (its double) and the relay server its record names, so the
  // port-mapping page has mappings to keep and the tunnel something to log in to.
  tv::testkit::IoThread io;
  // The relay has to be started before the service double is built, because its port goes into the
  // record that the service hands out.
  tests::relay_double::RelayDouble relay{io.io().get_executor(), {.tls = tests::relay_double::TlsOptions{}, .mux = true}};
  ASSERT_TRUE(relay.Start());
  tests::relay_service_double::RelayServiceDouble relay_service(
      io.io(), {.ServerAddr = "127.0.0.1", .ServerPort = relay.Port(), .ProductCode = "console-test", .Token = kRelayToken});
  // The same constant reaches the script as CONSOLE_SMS_CODE, so both sides agree on the code.
  relay_service.SetSmsCode(kSmsCode);
  // Declared after the doubles, so gone before them: the I/O threads end once
  // the admin program has gone, and the doubles' tasks never run on while
  // the doubles are destroyed.
  struct StopIo {
    tv::testkit::IoThread& io;
    ~StopIo() { io.Stop(); }
  } stop_io{io};

  auto db = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  ASSERT_TRUE(db) << db.error();
  // Seeded before the admin program starts, so the records are there from its first query.
  SeedGatewayRecords((*db)->UrlWithLogin(kDbUser, kDbPassword, kDatabase));

  // The directory for the account-source page; without slapd that case says why it does not run.
  std::string why;
  // Slapd is optional: if it does not start, why goes to the script and the rest of the test goes
  // on. Once it runs, though, a failed Add ends the test. The two people differ in
  // userAccountControl, 512 against 514.
  auto slapd = tv::testkit::SlapdProcess::Start(&why);
  if (slapd) {
    ASSERT_TRUE(slapd->Add(Person("carol", "Carol Dir", "512") + Person("erin", "Erin Dir", "514"), &why))
        << why;
    setenv("CONSOLE_LDAP_URL", slapd->LdapUrl().c_str(), 1);
    setenv("CONSOLE_LDAP_BIND_DN", tv::testkit::SlapdProcess::kRootDn, 1);
    setenv("CONSOLE_LDAP_PASSWORD", slapd->RootPassword().c_str(), 1);
    setenv("CONSOLE_LDAP_BASE", kPeople.c_str(), 1);
  } else {
    setenv("CONSOLE_LDAP_MISSING", why.c_str(), 1);
  }


  TempDir work;
  const int port = tv::testkit::FreeLoopbackPort();
  // No gateway runs: its admin API port is a free one that nobody listens on,
  // so live sessions and the overview answer the connection error.
  const int gateway_api_port = tv::testkit::FreeLoopbackPort();
  const fs::path captcha_log = work / "captcha.log";
  // Written before the program starts, since its settings are merged from this file at start-up.
  // The port and the captcha log path given here must match the CONSOLE_URL and
  // CONSOLE_CAPTCHA_LOG values set for the script below.
  tv::testkit::WriteFile(
      work / ".env",
      fmt::format("ADMIN_SERVER_PORT={}\nMONGO_HOST=127.0.0.1\nMONGO_PORT={}\nMONGO_USERNAME={}\nMONGO_PASSWORD={}\n"
                  "MONGO_DATABASE={}\nADMIN_JWT_SECRET_KEY=console-browser-test-key\n"
                  "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678\nVPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef\n"
                  "VPN_API_SECRET=0123456789abcdef\nVPN_INTERNAL_IP=127.0.0.1\nVPN_API_PORT={}\n"
                  "ADMIN_INITIAL_PASSWORD={}\nUPLOAD_FILE_PATH={}\nADMIN_TEST_CAPTCHA_LOG={}\nADMIN_RELAY_SERVICE_URL={}\n",
                  port, (*db)->Port(), kDbUser, kDbPassword, kDatabase, gateway_api_port, kAdminPassword,
                  (work / "upload").string(), captcha_log.string(), relay_service.Base()));
  // Declared after work, so it is destroyed first and the program does not outlive its directory
  // object.
  Process admin({kAdmin}, work.path());
  ASSERT_TRUE(admin.started());
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  bool up = false;
  // Polls up to 300 times with 100 ms between tries, so about 30 seconds plus the time of the
  // requests. Checking the start of the body as well as the status makes sure that it is the admin
  // program answering.
  for (int i = 0; i < 300 && !up; ++i) {
    auto r = tv::testkit::Curl("GET", base + "/api/v1/status");
    up = r.status == 200 && r.body.starts_with("tarnvale-admin");
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << admin.Out() << admin.Err();

  // Lies in the build tree rather than in work, so the screenshots outlast the temporary
  // directory. An existing folder is no error.
  fs::create_directories(kArtifacts);
  // The settings reach the script through the environment. setenv copies its value, so passing
  // c_str() of a temporary path is fine, and the final 1 replaces a value left in the caller's
  // shell.
  setenv("CONSOLE_URL", base.c_str(), 1);
  setenv("CONSOLE_DIST", (kWork / "dist").c_str(), 1);
  setenv("CONSOLE_NODE_MODULES", (kWork / "node_modules").c_str(), 1);
  setenv("CONSOLE_ARTIFACTS", kArtifacts.c_str(), 1);
  setenv("CONSOLE_PROFILE", (work / "chromium-profile").c_str(), 1);
  setenv("CONSOLE_CAPTCHA_LOG", captcha_log.c_str(), 1);
  setenv("CONSOLE_ADMIN_PASSWORD", kAdminPassword, 1);
  setenv("CONSOLE_DASH_ACCOUNT", "dash-user", 1);
  setenv("CONSOLE_SMS_CODE", kSmsCode, 1);
  std::vector<std::string> argv = {"node", "--test", "--test-reporter=spec"};
  // Narrows a run to matching cases: CONSOLE_TEST_ONLY=relay adds --test-name-pattern=relay. It
  // has to come before the script path, since node passes what follows the path to the script.
  if (const char* only = getenv("CONSOLE_TEST_ONLY")) argv.push_back(std::string("--test-name-pattern=") + only);
  argv.push_back(TV_CONSOLE_SCRIPT);
  // Allows the whole script 14 minutes. Its output is printed whether it passes or not.
  auto run = tv::testkit::Run(argv, {}, 840s);
  std::cout << run.out << run.err;
  // Node's test runner exits non-zero when a case fails. The admin program's output is added only
  // then.
  EXPECT_EQ(run.exit_code, 0) << "admin program output:\n" << admin.Out() << admin.Err();
}

}  // namespace
