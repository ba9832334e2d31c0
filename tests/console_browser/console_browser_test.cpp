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

#include "lib/testkit/testkit.h"
#include "lib/testsupport/docstore_process.h"
#include "lib/testsupport/slapd_process.h"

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
constexpr const char* kDashAccountId = "6650a1b2c3d4e5f601234567";

int NodeMajor() {
  auto r = tv::testkit::Run({"node", "--version"});
  if (r.exit_code != 0 || r.out.size() < 2 || r.out[0] != 'v') return 0;
  return std::atoi(r.out.c_str() + 1);
}

std::string MissingPeer() {
  if (!fs::exists(kAdmin)) return "no admin program at " + kAdmin;
  if (!fs::exists(kChromium)) return "no chromium at " + kChromium + " (scripts/install-deps.sh installs it)";
  if (NodeMajor() < 18) return "playwright-core needs Node.js 18 or later";
  if (!fs::exists(kWork / "node_modules" / "playwright-core")) return "no playwright-core in " + kWork.string();
  if (!fs::exists(kWork / "dist" / "index.html")) return "no built console bundle in " + kWork.string();
  return "";
}

// One connect-and-close pair per day for the last three days, so the trend
// has points and the top ten a name.
void SeedDashboard(const std::string& url) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  ASSERT_NE(client, nullptr);
  bson_error_t err;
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
  for (int day = 3; day >= 1; --day) {
    const int64_t open = now_ms - 86400000LL * day;
    for (auto [status, at] : {std::pair<int, int64_t>{2, open}, std::pair<int, int64_t>{3, open + 1800000LL * day}}) {
      insert("VPN_ActiveLog",
             fmt::format(R"({{"accountName":"dash-user","accountId":"{}","ipAddr":"192.0.2.10","remoteAddr":"198.51.100.7",)"
                         R"("osName":"linux","clientName":"openconnect","clientVersion":"9","deviceType":"pc",)"
                         R"("platformVersion":"","status":{},"info":"","createTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
                         kDashAccountId, status, at));
    }
  }
  mongoc_client_destroy(client);
}

TEST(ConsoleBrowser, SignInMenusPagesAndSignOut) {
  if (auto why = MissingPeer(); !why.empty()) GTEST_SKIP() << why;

  auto db = tv::testsupport::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  ASSERT_TRUE(db) << db.error();
  SeedDashboard((*db)->UrlWithLogin(kDbUser, kDbPassword, kDatabase));

  TempDir work;
  const int port = tv::testsupport::FreeLoopbackPort();
  // No gateway runs: its admin API port is a free one that nobody listens on,
  // so live sessions and the overview answer the connection error.
  const int gateway_api_port = tv::testsupport::FreeLoopbackPort();
  const fs::path captcha_log = work / "captcha.log";
  tv::testkit::WriteFile(
      work / ".env",
      fmt::format("ADMIN_SERVER_PORT={}\nMONGO_HOST=127.0.0.1\nMONGO_PORT={}\nMONGO_USERNAME={}\nMONGO_PASSWORD={}\n"
                  "MONGO_DATABASE={}\nADMIN_JWT_SECRET_KEY=console-browser-test-key\n"
                  "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678\nVPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef\n"
                  "VPN_API_SECRET=0123456789abcdef\nVPN_INTERNAL_IP=127.0.0.1\nVPN_API_PORT={}\n"
                  "ADMIN_INITIAL_PASSWORD={}\nUPLOAD_FILE_PATH={}\nADMIN_TEST_CAPTCHA_LOG={}\n",
                  port, (*db)->Port(), kDbUser, kDbPassword, kDatabase, gateway_api_port, kAdminPassword,
                  (work / "upload").string(), captcha_log.string()));
  Process admin({kAdmin}, work.path());
  ASSERT_TRUE(admin.started());
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    auto r = tv::testkit::Curl("GET", base + "/api/v1/status");
    up = r.status == 200 && r.body.starts_with("tarnvale-admin");
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << admin.Out() << admin.Err();

  fs::create_directories(kArtifacts);
  setenv("CONSOLE_URL", base.c_str(), 1);
  setenv("CONSOLE_DIST", (kWork / "dist").c_str(), 1);
  setenv("CONSOLE_NODE_MODULES", (kWork / "node_modules").c_str(), 1);
  setenv("CONSOLE_ARTIFACTS", kArtifacts.c_str(), 1);
  setenv("CONSOLE_PROFILE", (work / "chromium-profile").c_str(), 1);
  setenv("CONSOLE_CAPTCHA_LOG", captcha_log.c_str(), 1);
  setenv("CONSOLE_ADMIN_PASSWORD", kAdminPassword, 1);
  setenv("CONSOLE_DASH_ACCOUNT", "dash-user", 1);
  auto run = tv::testkit::Run({"node", "--test", "--test-reporter=spec", TV_CONSOLE_SCRIPT}, {}, 280s);
  std::cout << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0) << "admin program output:\n" << admin.Out() << admin.Err();
}

}  // namespace
