// The own client's JSON API on the built gateway: accounts, devices and
// portal records in tarnvale-docstore, directory accounts in slapd, every
// request made by curl.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/digest/digest.h"
#include "lib/model/account.h"
#include "lib/model/collections.h"
#include "lib/model/device.h"
#include "lib/model/policy.h"
#include "lib/model/portal.h"
#include "lib/model/setting.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/utils/internal_ip.h"
#include "tarnvale-vpn-server/internal/utils/token.h"

namespace {

namespace fs = std::filesystem;
namespace mongo = tvpn::internal::common::mongo;
namespace model = tv::model;
using nlohmann::json;
using nlohmann::ordered_json;
using tv::record::ObjectId;
using tv::record::Time;
using tv::testkit::Curl;
using tv::testkit::CurlResult;
using tv::testkit::Process;
using tv::testkit::TempDir;
using tv::testkit::SlapdProcess;

const std::string kBinary = std::string(TV_BINARY_DIR) + "/bin/tarnvale-vpn-server";
constexpr const char* kDbUser = "gateway";
constexpr const char* kDbPassword = "db-secret";
// The gateway gets this salt in its .env and Account() hashes with it. The two must agree, or none
// of the seeded passwords would match.
constexpr const char* kSalt = "0123456789abcdef0123456789abcdef";
// The gateway signs and checks its tokens with this key, so the test can make tokens the gateway
// accepts and read the ones it issues.
constexpr const char* kJwtKey = "own-client-test-key";
const std::string kPeople = std::string("ou=people,") + SlapdProcess::kBaseDn;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ordered_json keeps the order of the text, so comparing these lists checks the order of the
// fields in the answer as well as their names.
std::vector<std::string> Keys(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The user fields in the order in which the answers carry them. Password is among them, and the
// tests expect it to be blank.
const std::vector<std::string> kUserInfoKeys = {"id",     "name",     "realName",   "phone",  "email",
                                                "source", "baseDN",   "password",   "expireTime",
                                                "status", "createTime", "updateTime"};

// Gives each test its own docstore, gateway process and ports, so no state passes between tests.
// Tests seed records straight into the database, call the gateway over HTTPS and read the database
// again to see what it wrote. Members are destroyed in reverse order: the gateway goes first, then
// its working directory, then the docstore it uses.
class OwnClientApi : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, so the tests can rely on a
  // gateway that is up and a database that is connected.
  void SetUp() override {
    if (!fs::exists(kBinary)) GTEST_SKIP() << "no gateway binary at " << kBinary;
    auto db = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
    ASSERT_TRUE(db) << db.error();
    docstore_ = std::move(*db);
    port_ = static_cast<uint16_t>(tv::testkit::FreeLoopbackPort());
    std::string env = fmt::format(
        "VPN_SERVER_PORT={}\nCOMPANY_NAME=Acme\nVPN_API_SECRET=0123456789abcdef\n"
        "VPN_ACCOUNT_PASSWORD_SALT={}\nVPN_JWT_SECRET_KEY={}\n"
        "MONGO_HOST=127.0.0.1\nMONGO_PORT={}\nMONGO_USERNAME={}\nMONGO_PASSWORD={}\nMONGO_DATABASE=gw\n",
        port_, kSalt, kJwtKey, docstore_->Port(), kDbUser, kDbPassword);
    // The internal admin API listens too: a port of its own, so tests run side by side.
    env += fmt::format("VPN_API_PORT={}\n", tv::testkit::FreeLoopbackPort());
    // Written before the process starts, since the gateway is configured through this file in its
    // working directory.
    tv::testkit::WriteFile(work_ / ".env", env);
    gateway_ = std::make_unique<Process>(std::vector<std::string>{kBinary}, work_.path());
    ASSERT_TRUE(gateway_->WaitForOutput(fmt::format("vpn server :{}\n", port_), std::chrono::seconds(30)))
        << gateway_->Out() << gateway_->Err();
    // The test process opens its own connection to the gateway's database. Insert and Find are
    // static and work through this process-wide session, so they cannot be used before this point.
    auto c = mongo::Connect({docstore_->UrlWithLogin(kDbUser, kDbPassword, "gw"), "gw", 30, 10});
    ASSERT_TRUE(c) << c.error();
  }

  // An empty token or body leaves out the matching header or data altogether, which is how the "no
  // token" cases are made. JSON bodies are sent as text/plain.
  CurlResult Api(const std::string& method, const std::string& path, const std::string& token = "",
                 const std::string& body = "") {
    std::vector<std::string> extra;
    if (!token.empty()) extra.insert(extra.end(), {"-H", "X-Access-Token: " + token});
    if (!body.empty()) extra.insert(extra.end(), {"-H", "Content-Type: text/plain", "--data-binary", body});
    return Curl(method, fmt::format("https://127.0.0.1:{}/api/v1{}", port_, path), extra);
  }

  // A reply that is not JSON becomes null instead of a discarded value. Looking up "code" in null
  // gives null, so the caller's comparison fails with a message rather than an exception.
  static ordered_json Body(const CurlResult& r) {
    auto j = ordered_json::parse(r.body, nullptr, false);
    return j.is_discarded() ? ordered_json() : j;
  }

  // Stores any record type that has an Id and a ToBson, and returns the id as hex for use in other
  // records. The record is taken by value, so filling in a missing id does not touch the caller's
  // copy.
  template <class R>
  static std::string Insert(const char* coll, R r) {
    if (r.Id.Empty()) r.Id = ObjectId::Generate();
    mongo::Doc d;
    tv::record::ToBson(r, d.get());
    auto ok = mongo::InsertOne(coll, d.get());
    // EXPECT is used because ASSERT needs a void function. After a failed write the id is still
    // returned and the test goes on.
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
    return r.Id.Hex();
  }

  // The collection's documents matching a JSON filter, as relaxed extended JSON.
  static std::vector<json> Find(const char* coll, const json& filter) {
    bson_error_t err;
    mongo::Doc f(bson_new_from_json(reinterpret_cast<const uint8_t*>(filter.dump().data()),
                                    static_cast<ssize_t>(filter.dump().size()), &err));
    // A failed query gives an empty list, just like a query without matches. Checks that expect
    // nothing therefore mean most next to one that does find a record.
    auto docs = mongo::FindAll(coll, f.get());
    std::vector<json> out;
    if (!docs) return out;
    for (const auto& d : *docs) {
      // The relaxed form writes integers as plain JSON numbers, so a stored status can be compared
      // with 1 directly. The text belongs to the caller and has to be freed.
      char* text = bson_as_relaxed_extended_json(d.get(), nullptr);
      out.push_back(json::parse(text));
      bson_free(text);
    }
    return out;
  }

  // The login-log entries of a device code, waiting for the background writer.
  static std::vector<json> LoginLogs(const std::string& device_code, size_t want) {
    std::vector<json> logs;
    // Polls up to 200 times with 50 ms between, about 10 seconds. When time runs out it returns
    // what it has, so callers check the size themselves.
    for (int i = 0; i < 200; ++i) {
      logs = Find(model::LoginLogTableName, {{"deviceCode", device_code}});
      if (logs.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return logs;
  }

  // Stores the password in the older salted MD5 form, which a successful login later replaces.
  // Status 1 is an enabled account; the tests use 2 for a frozen one. Local is the default source,
  // and directory accounts pass "ldap" with their base DN.
  std::string Account(const std::string& name, const std::string& password, int64_t status = 1,
                      const std::string& source = "local", const std::string& base_dn = "") {
    return Insert(model::AccountTableName,
                  model::Account{.Name = name, .RealName = name + " real", .Email = name + "@example.test",
                                 .Source = source, .BaseDN = base_dn, .Password = tv::digest::Md5Encrypt(password, kSalt),
                                 .Status = status, .CreateTime = Time::Now(), .UpdateTime = Time::Now()});
  }
  // Ties a device to an account, with status 1 for enabled and 0 for disabled. The host name is
  // the same for each record made here, which the test with the unique index depends on.
  static void Authorise(const std::string& account_id, const std::string& device_code, int64_t status) {
    Insert(model::AccountDeviceAuthTableName,
           model::AccountDeviceAuth{.AccountId = account_id, .DeviceCode = device_code, .Hostname = "stored-host",
                                    .Status = status});
  }
  // Makes a token without logging in. An earlier `issued` gives one that is partly used up or
  // expired, and another `key` gives one whose signature the gateway must refuse. The default time
  // is taken anew at each call.
  static std::string Token(const std::string& account_id, const std::string& device_code,
                           int64_t issued = UnixNow(), const std::string& key = kJwtKey) {
    return tvpn::internal::utils::CreateTokenWith(account_id, device_code, key, issued);
  }

  // A complete login request. Apart from name, password, device code and host name the values are
  // fixed, and the tests look for some of them in the device record later.
  static std::string LoginBody(const std::string& user, const std::string& password, const std::string& device,
                               const std::string& hostname = "laptop") {
    return json{{"username", user},        {"password", password},       {"deviceCode", device},
                {"hostname", hostname},    {"os", "linux"},              {"kernelVersion", "6.1.0"},
                {"kernelArch", "x86_64"},  {"platform", "debian"},       {"platformFamily", "debian"},
                {"platformVersion", "12"}}
        .dump();
  }

  // A successful login answer for the account, with a token for the device.
  void ExpectLoginAnswer(ordered_json body, const std::string& account_id, const std::string& name,
                         const std::string& device, const std::string& what) {
    // A failed ASSERT leaves only this helper, not the test that called it. The body is passed by
    // value because the lookups on it are not const.
    ASSERT_EQ(body["code"], 200) << what << ": " << body.dump();
    const auto& result = body["result"];
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"systemInfo", "token", "userInfo"})) << what;
    // The expected address comes from the gateway's own helper, run on the same machine, so it
    // holds whatever interfaces the host has. Without an internal address the field is an empty
    // string.
    auto ip = tvpn::internal::utils::GetInternalIp();
    EXPECT_EQ(result["systemInfo"], ordered_json({{"internalAddr", ip ? fmt::format("{}:{}", *ip, port_) : ""}}));
    EXPECT_EQ(Keys(result["userInfo"]), kUserInfoKeys) << what;
    EXPECT_EQ(result["userInfo"]["id"], account_id) << what;
    EXPECT_EQ(result["userInfo"]["name"], name) << what;
    EXPECT_EQ(result["userInfo"]["password"], "") << what;
    // Account() sets no expiry, and an unset time is shown as the first day of year 1.
    EXPECT_EQ(result["userInfo"]["expireTime"], "0001-01-01T00:00:00Z") << what;
    // The token is opened with the shared key, which proves that the gateway signed it and shows
    // whom it names.
    auto claims = tvpn::internal::utils::ParseTokenWith(result["token"].get<std::string>(), kJwtKey, UnixNow());
    ASSERT_TRUE(claims) << what << ": " << claims.error();
    EXPECT_EQ(claims->AccountId, account_id) << what;
    EXPECT_EQ(claims->DeviceCode, device) << what;
    // A new token lives 30 days, 2,592,000 seconds. The 60 seconds of slack cover the time between
    // issue and check.
    EXPECT_NEAR(claims->ExpiresAt, UnixNow() + 30 * 24 * 3600, 60) << what;
  }

  std::unique_ptr<tv::testkit::DocstoreProcess> docstore_;
  TempDir work_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

// The validator's message for a missing field, with the name in it twice. Required("OS") gives
// "Key: 'OS' Error:Field validation for 'OS' failed on the 'required' tag".
std::string Required(const char* field) {
  return fmt::format("Key: '{0}' Error:Field validation for '{0}' failed on the 'required' tag", field);
}

TEST_F(OwnClientApi, Preflight) {
  // No token, no body: the preamble answers before anything is read.
  struct Case {
    // `allow` is the whole header value, the route's own method followed by OPTIONS, so a route
    // that announced a further method would fail.
    std::string path, allow;
  } cases[] = {
      {"/user/login/account", "POST,OPTIONS"}, {"/user/login/auto", "GET,OPTIONS"},
      {"/user/password/update", "PUT,OPTIONS"}, {"/device/heartbeat", "GET,OPTIONS"},
      {"/portal/category/list", "GET,OPTIONS"}, {"/portal/application/list", "GET,OPTIONS"},
      {"/vpn/auth", "POST,OPTIONS"},           {"/vpn/tunnel", "CONNECT,OPTIONS"},
  };
  for (const auto& c : cases) {
    auto r = Api("OPTIONS", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "*") << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.allow) << c.path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "SAMEORIGIN") << c.path;
    // A method the route does not take is refused by the router.
    EXPECT_EQ(Api("DELETE", c.path).status, 405) << c.path;
  }
}

// On this route the X-Access-Token header decides who logs in and from which device. The XML body
// has to be there, but its name and password play no part.
TEST_F(OwnClientApi, XmlTokenLogin) {
  // Gives vera one enabled and one disabled device. "dev-new" in the table has no record at all,
  // which is the third state to tell apart.
  const std::string id = Account("vera", "vera-pw");
  Authorise(id, "dev-on", 1);
  Authorise(id, "dev-off", 0);
  Insert(model::SettingTableName, model::Setting{.Banner = "welcome"});
  // The policy's security mode holds for the token login as for the password one.
  const std::string guarded = Account("sam", "sam-pw");
  Authorise(guarded, "dev-sam", 1);
  Insert(model::PolicyTableName, model::Policy{.Name = "sam", .Type = "account", .SourceId = guarded,
                                               .Enable = true, .SecurityMode = true});
  // Names a user that does not exist with a password that fits nobody, so a login can succeed only
  // through the token.
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\">"
      "<auth><username>someone-else</username><password>x</password></auth></config-auth>";
  // Sends the same XML each time and varies only the token and the client name, so differences
  // between the answers come from those two.
  auto post = [&](const std::string& token, const std::string& agent = "Tarnvale Linux") {
    std::vector<std::string> extra = {"-A", agent, "-H", "X-Aggregate-Auth: 1", "-H", "X-Transcend-Version: 1",
                                      "--data-binary", reply};
    if (!token.empty()) extra.insert(extra.end(), {"-H", "X-Access-Token: " + token});
    return Curl("POST", fmt::format("https://127.0.0.1:{}/api/v1/vpn/auth", port_), extra);
  };
  // An empty `in_body` stands for an empty answer. Refusals come in two kinds: a bad client name
  // or token gives an HTTP error, while a disabled device or security mode gives 200 with the
  // reason in the XML. The first row has a valid token, so its 403 can come only from the client
  // name.
  struct Case {
    const char* what;
    std::string token, agent;
    int status;
    std::string in_body;
  } cases[] = {
      {"no client words", Token(id, "dev-on"), "curl/8", 403, "error request"},
      {"no token", "", "Tarnvale Linux", 400, ""},
      {"token of another key", Token(id, "dev-on", UnixNow(), "other-key"), "Tarnvale Linux", 400, ""},
      {"unknown account", Token(ObjectId::Generate().Hex(), "dev-on"), "Tarnvale Linux", 400, ""},
      {"device never logged in", Token(id, "dev-new"), "Tarnvale Linux", 400, ""},
      {"device disabled", Token(id, "dev-off"), "Tarnvale Linux", 200, "设备未启用"},
      {"device enabled", Token(id, "dev-on"), "Tarnvale Linux", 200, "<session-token>"},
      {"security mode", Token(guarded, "dev-sam"), "Tarnvale Linux", 200, "安全增强模式开启"},
  };
  for (const auto& c : cases) {
    auto r = post(c.token, c.agent);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.in_body.empty()) EXPECT_EQ(r.body, "") << c.what;
    else EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.what << ": " << r.body;
  }

  // Records only for the disabled device and the login, under the stored
  // name and the token's device; the name in the request is not used.
  std::vector<json> logs;
  // The entries are written in the background, so this waits up to 100 times 50 ms, about 5
  // seconds, for the two that are due.
  for (int i = 0; i < 100 && logs.size() < 2; ++i) {
    logs = Find(model::ActiveLogTableName, {{"accountName", "vera"}});
    if (logs.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Exactly two: vera's refused requests for an unknown device or with a foreign key leave no
  // entry under her name. Sam's row is kept out by the filter.
  ASSERT_EQ(logs.size(), 2u);
  std::map<std::string, json> by_device;
  for (const auto& l : logs) by_device[l.value("deviceCode", "")] = l;
  ASSERT_TRUE(by_device.count("dev-off") && by_device.count("dev-on"));
  EXPECT_EQ(by_device["dev-off"]["status"], 0);
  EXPECT_EQ(by_device["dev-off"]["info"], "设备未启用");
  EXPECT_EQ(by_device["dev-on"]["status"], 1);
  for (const auto& [device, l] : by_device) EXPECT_EQ(l["accountName"], "vera") << device;
}

// Walks the password login through malformed, refused and successful requests, then checks what
// each left in the authorisation, device and login-log collections.
TEST_F(OwnClientApi, PasswordLogin) {
  const std::string alice = Account("alice", "alice-pass-1");
  Account("frank", "frank-pass-1", 2);
  const std::string bob = Account("bob", "bob-pass-1");
  // Bob's two devices differ only in status, so the different answers for them come from the
  // device and not from the password.
  Authorise(bob, "dev-off", 0);
  Authorise(bob, "dev-on", 1);

  // An empty `message` means success, except with code 10000, where only the general prefix is
  // checked because the rest is the parser's own text. An empty `log` means an entry for a
  // success, and "-" means no entry at all. Wrong password, frozen account and unknown name get
  // the same reply; the stored log message is more exact.
  struct Case {
    const char* what;
    std::string body;
    std::string message;  // "" for success
    int code;
    std::string log;      // log message; "-" for no entry
  } cases[] = {
      {"not JSON", "{username", "", 10000, "-"},
      {"hostname missing", json{{"username", "alice"}, {"password", "x"}, {"deviceCode", "d-nohost"}, {"os", "l"}}.dump(),
       "参数错误: " + Required("Hostname"), 10000, "-"},
      {"name, device code and os missing: one line each",
       json{{"password", "x"}, {"hostname", "h"}, {"deviceCode", ""}}.dump(),
       "参数错误: " + Required("AccountName") + "\n" + Required("DeviceCode") + "\n" + Required("OS"), 10000, "-"},
      {"wrong password", LoginBody("alice", "wrong", "d-wrong"), "登录失败: 用户名或密码错误", 500, "密码错误"},
      {"frozen account", LoginBody("frank", "frank-pass-1", "d-frozen"), "登录失败: 用户名或密码错误", 500,
       "账号已过期或已冻结"},
      {"name typed in capitals", LoginBody("ALICE", "alice-pass-1", "d-caps"), "登录失败: 用户名或密码错误", 500,
       "账号已过期或已冻结"},
      {"disabled device", LoginBody("bob", "bob-pass-1", "dev-off"), "登录失败: 此设备已经被禁用，无法登录", 500,
       "设备被禁用"},
      {"known enabled device", LoginBody("bob", "bob-pass-1", "dev-on", "bob-box"), "", 200, ""},
      {"first login of a device", LoginBody("alice", "alice-pass-1", "d-new", "alice-box"), "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", "/user/login/account", "", c.body);
    auto body = Body(r);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST,OPTIONS") << c.what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.what;
    EXPECT_EQ(body["code"], c.code) << c.what << ": " << r.body;
    // Success and failure share one envelope, with the same five fields in the same order.
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message", "result", "success", "timestamp"}));
    // Only the row that is not JSON has this combination. Other failures are compared in full and
    // must carry a null result.
    if (c.code == 10000 && c.message.empty()) {
      EXPECT_TRUE(body["message"].get<std::string>().starts_with("参数错误: ")) << c.what << ": " << r.body;
    } else if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message) << c.what;
      EXPECT_TRUE(body["result"].is_null()) << c.what;
    }
  }
  // Uses a device code outside the table. Its log entry is the last one due, and the log checks
  // below wait for it.
  ExpectLoginAnswer(Body(Api("POST", "/user/login/account", "", LoginBody("alice", "alice-pass-1", "d-new2"))),
                    alice, "alice", "d-new2", "login answer");

  // The first login created the authorisation, enabled, with the posted description.
  auto auth = Find(model::AccountDeviceAuthTableName, {{"accountId", alice}, {"deviceCode", "d-new"}});
  ASSERT_EQ(auth.size(), 1u);
  // Nobody approved this device: the first login with the right password enabled it by itself.
  EXPECT_EQ(auth[0]["status"], 1);
  EXPECT_EQ(auth[0]["hostname"], "alice-box");
  EXPECT_TRUE(auth[0].contains("createTime"));
  // The device record holds the login's description and presence.
  auto dev = Find(model::DeviceTableName, {{"deviceCode", "dev-on"}});
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0]["online"], true);
  // The stored authorisation for this device says "stored-host", so "bob-box" shows that the
  // device record follows the login request.
  EXPECT_EQ(dev[0]["hostname"], "bob-box");
  EXPECT_EQ(dev[0]["platformVersion"], "12");
  EXPECT_EQ(dev[0]["lastLoginAccountId"], bob);
  EXPECT_TRUE(Find(model::DeviceTableName, {{"deviceCode", "dev-off"}}).empty()) << "a refused device is not stored";

  // Log entries, once the writer caught up with the last login.
  ASSERT_EQ(LoginLogs("d-new2", 1).size(), 1u);
  for (const auto& c : cases) {
    // Finds the log entries through the posted device code. A body that does not parse or has an
    // empty code cannot be looked up and is passed over.
    std::string device = json::parse(c.body, nullptr, false).is_discarded()
                             ? "" : json::parse(c.body).value("deviceCode", std::string());
    if (device.empty()) continue;
    auto logs = Find(model::LoginLogTableName, {{"deviceCode", device}});
    if (c.log == "-") {
      EXPECT_TRUE(logs.empty()) << c.what;
      continue;
    }
    // One entry per attempt, since each device code occurs in a single row.
    ASSERT_EQ(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0]["success"], c.log.empty()) << c.what;
    EXPECT_EQ(logs[0]["message"], c.log) << c.what;
    EXPECT_EQ(logs[0]["method"], "account") << c.what;
    EXPECT_EQ(logs[0]["clientIp"], "127.0.0.1") << c.what;
    // The log keeps the name as typed, so the attempt in capitals is stored as "ALICE" and not
    // under the account's own name.
    EXPECT_EQ(logs[0]["accountName"], json::parse(c.body)["username"]) << c.what;
  }
}

TEST_F(OwnClientApi, FailedAuthorisationWriteFailsTheLogin) {
  // A unique index that the new authorisation breaks makes its write fail.
  const std::string carol = Account("carol", "carol-pass-1");
  // Puts the host name "stored-host" into the collection through another account's device, so that
  // a second record with that name breaks the index.
  Authorise(Account("other", "x"), "elsewhere", 1);
  mongo::Copy copy;
  mongo::Doc keys(BCON_NEW("hostname", BCON_INT32(1)));
  ASSERT_TRUE(mongo::CreateIndex(copy, model::AccountDeviceAuthTableName, "hostname_unique", keys.get(), true));

  // Name and password are right and the device is new, so the gateway tries to store an
  // authorisation with the host name that is already taken.
  auto body = Body(Api("POST", "/user/login/account", "", LoginBody("carol", "carol-pass-1", "d-dup", "stored-host")));
  EXPECT_EQ(body["code"], 500) << body.dump();
  // E11000 is MongoDB's code for a duplicate key, so the refusal comes from the failed write and
  // not from a password check.
  EXPECT_NE(body["message"].get<std::string>().find("E11000"), std::string::npos) << body.dump();
  EXPECT_TRUE(body["result"].is_null());
  // The login stops at the failed write: neither a device record nor an authorisation is left
  // behind, but the attempt is still logged.
  EXPECT_TRUE(Find(model::DeviceTableName, {{"deviceCode", "d-dup"}}).empty());
  EXPECT_TRUE(Find(model::AccountDeviceAuthTableName, {{"accountId", carol}}).empty());
  auto logs = LoginLogs("d-dup", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["success"], false);
  EXPECT_NE(logs[0]["message"].get<std::string>().find("E11000"), std::string::npos);
}

// Covers the login that repeats an earlier one by token: who is refused and why, which refusals
// reach the login log, and what a success changes in the device record.
TEST_F(OwnClientApi, TokenLogin) {
  const std::string dan = Account("dan", "dan-pass-1");
  const std::string frozen = Account("ice", "ice-pass-1", 2);
  Authorise(dan, "d-ok", 1);
  Authorise(dan, "d-off", 0);
  Authorise(frozen, "d-ice", 1);
  // The device as the password login described it.
  Insert(model::DeviceTableName, model::AccountDeviceAuth{.DeviceCode = "d-ok", .Hostname = "described"});
  // A well-formed id that no account has, so the lookup itself fails and not the reading of the
  // id.
  const std::string unknown = ObjectId::Generate().Hex();

  // Messages are compared as prefixes, since some go on with changing text. The expired token was
  // issued 31 days ago and lives 30, so it is one day over and the message begins with "expired by
  // 24h". Only refusals after the account was found and enabled leave a log entry, hence "-" for
  // unknown and frozen accounts.
  struct Case {
    const char* what;
    std::string token;
    std::string message;  // prefix of the message; "" for success
    std::string log;      // "-": no entry
    std::string device;
  } cases[] = {
      {"no token", "", "参数错误: token不存在", "-", ""},
      {"not a token", "abc", "参数错误: token contains an invalid number of segments", "-", ""},
      {"another key", Token(dan, "d-key", UnixNow(), "other-key"), "参数错误: signature is invalid", "-", "d-key"},
      {"expired", Token(dan, "d-old", UnixNow() - 31 * 24 * 3600), "参数错误: token is expired by 24h", "-", "d-old"},
      {"unknown account", Token(unknown, "d-who"), "参数错误: 账号标识非法", "-", "d-who"},
      {"frozen account", Token(frozen, "d-ice"), "参数错误: 账号标识非法", "-", "d-ice"},
      {"no authorisation", Token(dan, "d-gone"), "参数错误: 设备标识非法", "设备标识非法", "d-gone"},
      {"disabled device", Token(dan, "d-off"), "参数错误: 设备未启用", "设备未启用", "d-off"},
      {"valid", Token(dan, "d-ok", UnixNow() - 3600), "", "", "d-ok"},
  };
  for (const auto& c : cases) {
    auto r = Api("GET", "/user/login/auto", c.token);
    auto body = Body(r);
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,OPTIONS") << c.what;
    if (c.message.empty()) {
      // The token sent was issued an hour ago. The helper allows only 60 seconds around 30 days
      // from now, so passing back the old token would fail; the answer has to hold a new one.
      ExpectLoginAnswer(body, dan, "dan", c.device, c.what);
      continue;
    }
    EXPECT_EQ(body["code"], 10000) << c.what << ": " << r.body;
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << c.what << ": " << r.body;
  }
  // The gateway's own output names the account id and the device that failed.
  EXPECT_NE(gateway_->Out().find("账号标识非法: " + unknown + " d-who not found\n"), std::string::npos)
      << gateway_->Out();

  // Presence only: the stored description stays.
  auto dev = Find(model::DeviceTableName, {{"deviceCode", "d-ok"}});
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0]["hostname"], "described");
  EXPECT_EQ(dev[0]["online"], true);
  EXPECT_EQ(dev[0]["lastLoginAccountId"], dan);
  EXPECT_TRUE(dev[0].contains("heartbeatTime"));

  // The valid row is the last request sent, so once its entry has arrived the loop below can read
  // the log without waiting again.
  ASSERT_EQ(LoginLogs("d-ok", 1).size(), 1u);
  for (const auto& c : cases) {
    if (c.device.empty()) continue;
    auto logs = Find(model::LoginLogTableName, {{"deviceCode", c.device}});
    if (c.log == "-") {
      EXPECT_TRUE(logs.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0]["message"], c.log) << c.what;
    // Empty `log` text marks the successful row, so the flag has to be true there and false for
    // the two logged refusals.
    EXPECT_EQ(logs[0]["success"], c.log.empty()) << c.what;
    EXPECT_EQ(logs[0]["method"], "auto") << c.what;
    EXPECT_EQ(logs[0]["accountName"], "dan") << c.what;
  }
}

// Covers changing a password by token, both for an account kept in the database and for one kept
// in the directory, and the order in which bad requests are refused.
TEST_F(OwnClientApi, PasswordChange) {
  std::string why;
  auto slapd = SlapdProcess::Start(&why);
  if (!slapd) GTEST_SKIP() << why;
  ASSERT_TRUE(slapd->Add("dn: uid=dora," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\n"
                         "uid: dora\ncn: dora\nsn: dora\nuserPassword: dora-pw\n\n",
                         &why))
      << why;
  // The gateway finds the directory through this record. Its address and password belong to the
  // slapd started above, and the map says that uid holds the account name.
  Insert(model::AccountSourceTableName,
         model::AccountSource{.LdapUrl = slapd->LdapUrl(), .LdapUserName = SlapdProcess::kRootDn,
                              .LdapPassword = slapd->RootPassword(), .LdapFilter = "(objectClass=inetOrgPerson)",
                              .LdapAttributeMap = R"({"username":"uid"})"});
  const std::string eve = Account("eve", "eve-old-pass");
  const std::string frozen = Account("ice", "ice-old-pass", 2);
  const std::string radius = Account("rad", "rad-old-pass", 1, "radius");
  const std::string dora = Account("dora", "unused", 1, "ldap", kPeople);
  // Has a database record that claims the directory as its source but was never added to slapd, so
  // the change can fail only at the directory.
  const std::string ghost = Account("ghost", "unused", 1, "ldap", kPeople);
  // All five may use device "d", so a refusal in the table comes from the account or the password
  // and not from a missing authorisation.
  for (const std::string& id : {eve, frozen, radius, dora, ghost}) Authorise(id, "d", 1);
  Authorise(eve, "d-blocked", 0);
  auto pw = [](const std::string& p, const std::string& confirm) {
    return json{{"password", p}, {"confirmPassword", confirm}}.dump();
  };

  // The two rows with unfit passwords send no token and still hear about the password, so the body
  // is checked before the token. Three letters with eight blanks make 11 characters but count as
  // too short, so the length is taken without the blanks around it. The accepted " new-pw12 "
  // shows that those blanks are still part of the password.
  struct Case {
    const char* what;
    std::string token, body, message;  // message "" for success
  } cases[] = {
      {"not JSON", Token(eve, "d"), "[", "参数错误: "},
      {"confirmation missing", Token(eve, "d"), R"({"password":"abcdefgh"})", "参数错误: " + Required("ConfirmPassword")},
      {"passwords differ, no token", "", pw("abcdefgh", "abcdefgX"), "参数错误: 两次输入的密码不一样"},
      {"three characters padded with blanks", "", pw("abc        ", "abc        "), "参数错误: 密码长度不能低于8位"},
      {"no token", "", pw("abcdefgh", "abcdefgh"), "参数错误: token不存在"},
      {"token of another key", Token(eve, "d", UnixNow(), "other"), pw("abcdefgh", "abcdefgh"),
       "参数错误: signature is invalid"},
      {"frozen account", Token(frozen, "d"), pw("abcdefgh", "abcdefgh"), "参数错误: 账号标识非法"},
      {"device blocked", Token(eve, "d-blocked"), pw("abcdefgh", "abcdefgh"), "参数错误: 设备未启用"},
      {"device never logged in", Token(eve, "d-unknown"), pw("abcdefgh", "abcdefgh"), "参数错误: 设备标识非法"},
      {"source that keeps no password", Token(radius, "d"), pw("abcdefgh", "abcdefgh"), "参数错误: 此账号无法修改密码"},
      {"directory account not in the directory", Token(ghost, "d"), pw("abcdefgh", "abcdefgh"), "参数错误: 用户不存在"},
      {"local, blanks kept", Token(eve, "d"), pw(" new-pw12 ", " new-pw12 "), ""},
      {"directory account", Token(dora, "d"), pw("dora-new1", "dora-new1"), ""},
  };
  for (const auto& c : cases) {
    auto r = Api("PUT", "/user/password/update", c.token, c.body);
    auto body = Body(r);
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "PUT,OPTIONS") << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(body["code"], 200) << c.what << ": " << r.body;
      // The field must be there and be null. A missing field would look the same in a plain
      // lookup, so both are checked.
      EXPECT_TRUE(body.contains("result") && body["result"].is_null()) << c.what;
      continue;
    }
    EXPECT_EQ(body["code"], 10000) << c.what << ": " << r.body;
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << c.what << ": " << r.body;
  }

  // The local account logs in with the new password, blanks and all.
  auto login = [&](const std::string& password) {
    return Body(Api("POST", "/user/login/account", "", LoginBody("eve", password, "eve-dev")))["code"];
  };
  EXPECT_EQ(login(" new-pw12 "), 200);
  EXPECT_EQ(login("new-pw12"), 500);
  EXPECT_EQ(login("eve-old-pass"), 500);
  auto eve_stored = Find(model::AccountTableName, {{"name", "eve"}});
  ASSERT_EQ(eve_stored.size(), 1u);
  // The change stores the newer scrypt form, not the MD5 that Account() wrote. The prefix spells
  // out the cost: ln=15 means N = 32768, with r = 8 and p = 1.
  EXPECT_TRUE(eve_stored[0]["password"].get<std::string>().starts_with("$scrypt$ln=15,r=8,p=1$"))
      << eve_stored[0]["password"];

  // The directory got the new password as its password attribute; the
  // account collection was not written.
  EXPECT_NE(slapd->Search("uid=dora," + kPeople, "(objectClass=*)", "unicodePwd")
                .find("unicodePwd:: IgBkAG8AcgBhAC0AbgBlAHcAMQAiAA==\n"),
            std::string::npos);
  auto stored = Find(model::AccountTableName, {{"name", "dora"}});
  ASSERT_EQ(stored.size(), 1u);
  // Still the hash that Account() stored, so changing a directory password leaves no second copy
  // in the database.
  EXPECT_EQ(stored[0]["password"], tv::digest::Md5Encrypt("unused", kSalt));
}

// The XML login of a name and password, from `source` (a loopback address).
CurlResult XmlLogin(uint16_t port, const std::string& name, const std::string& password,
                    const std::string& source = "127.0.0.1") {
  // Name and password go into the XML as they are, so callers must pass text without characters
  // such as < or &.
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\"><auth><username>" +
      name + "</username><password>" + password + "</password></auth></config-auth>";
  return Curl("POST", fmt::format("https://127.0.0.1:{}/", port),
              {"--interface", source, "-A", "OpenConnect", "-H", "X-Aggregate-Auth: 1", "-H",
               "X-Transcend-Version: 1", "--data-binary", reply});
}

// Failures are counted per pair of name and address and also per address. The steps use separate
// loopback addresses so that the counts of one do not reach into the next.
TEST_F(OwnClientApi, GuessingIsThrottled) {
  const std::string held = "登录失败次数过多，请15分钟后再试";
  const std::string gina = Account("gina", "gina-pass-1");
  Authorise(gina, "g-dev", 1);
  Account("hana", "hana-pass-1");
  Insert(model::SettingTableName, model::Setting{.Banner = "welcome"});
  // The JSON login with a source address of choice, which Api() does not offer. The device code is
  // the same throughout.
  auto login = [&](const std::string& name, const std::string& password, const std::string& source) {
    return Body(Curl("POST", fmt::format("https://127.0.0.1:{}/api/v1/user/login/account", port_),
                     {"--interface", source, "-H", "Content-Type: text/plain", "--data-binary",
                      LoginBody(name, password, "g-dev")}));
  };

  // Five wrong passwords for one name from one address hold that pair on
  // both login paths, the right password included.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("gina", "wrong", "127.0.0.1")["code"], 500);
  auto refused = login("gina", "gina-pass-1", "127.0.0.1");
  EXPECT_EQ(refused["code"], 500);
  EXPECT_EQ(refused["message"], "登录失败: " + held);
  EXPECT_NE(XmlLogin(port_, "gina", "gina-pass-1").body.find(held), std::string::npos);
  // The password change is refused for the held pair too.
  const std::string pw = json{{"password", "gina-pass-2"}, {"confirmPassword", "gina-pass-2"}}.dump();
  auto change = Body(Api("PUT", "/user/password/update", Token(gina, "g-dev"), pw));
  EXPECT_EQ(change["message"], "参数错误: " + held) << change.dump();
  // Another name from that address and that name from another go on.
  EXPECT_EQ(login("hana", "hana-pass-1", "127.0.0.1")["code"], 200);
  EXPECT_EQ(login("gina", "gina-pass-1", "127.0.0.2")["code"], 200);

  // The XML login counts alike: five wrong there hold the pair.
  for (int i = 0; i < 5; ++i) EXPECT_NE(XmlLogin(port_, "hana", "wrong", "127.0.0.4").body.find("用户名或密码错误"), std::string::npos);
  EXPECT_NE(XmlLogin(port_, "hana", "hana-pass-1", "127.0.0.4").body.find(held), std::string::npos);
  // Hana still gets in from another address, so here too the hold is on the pair.
  EXPECT_NE(XmlLogin(port_, "hana", "hana-pass-1", "127.0.0.5").body.find("<session-token>"), std::string::npos);

  // Thirty failures from one address, over any names and both paths, hold the address.
  for (int i = 0; i < 15; ++i) login("nobody" + std::to_string(i % 5), "wrong", "127.0.0.3");
  for (int i = 0; i < 15; ++i) XmlLogin(port_, "ghost" + std::to_string(i % 5), "wrong", "127.0.0.3");
  // Gina has no failure from this address, so the refusal must come from the count of the address.
  EXPECT_EQ(login("gina", "gina-pass-1", "127.0.0.3")["message"], "登录失败: " + held);
  EXPECT_EQ(login("gina", "gina-pass-1", "127.0.0.2")["code"], 200);

  // A name longer than any account's is refused on both paths before anything is checked.
  const std::string long_name(300, 'n');
  // The answer is the same as for a wrong password, so it does not tell the client that the length
  // was the reason.
  EXPECT_EQ(login(long_name, "wrong", "127.0.0.6")["message"], "登录失败: 用户名或密码错误");
  EXPECT_NE(XmlLogin(port_, long_name, "wrong", "127.0.0.6").body.find("用户名或密码错误"), std::string::npos);

  // Held and over-long attempts write nothing: once the records of two later
  // failures are in, neither log holds one of theirs.
  login("marker", "wrong", "127.0.0.7");
  XmlLogin(port_, "marker", "wrong", "127.0.0.7");
  std::vector<json> markers, active_markers;
  for (int i = 0; i < 100 && (markers.empty() || active_markers.empty()); ++i) {
    markers = Find(model::LoginLogTableName, {{"accountName", "marker"}});
    active_markers = Find(model::ActiveLogTableName, {{"accountName", "marker"}});
    if (markers.empty() || active_markers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With both markers found, the queries below are known to work and the writer has passed the
  // earlier attempts, so an empty result means that nothing was written.
  ASSERT_EQ(markers.size(), 1u);
  ASSERT_EQ(active_markers.size(), 1u);
  EXPECT_EQ(Find(model::LoginLogTableName, {{"message", held}}).size(), 0u);
  EXPECT_EQ(Find(model::ActiveLogTableName, {{"info", held}}).size(), 0u);
  EXPECT_EQ(Find(model::LoginLogTableName, {{"clientIp", "127.0.0.6"}}).size(), 0u);
  EXPECT_EQ(Find(model::ActiveLogTableName, {{"accountName", long_name}}).size(), 0u);
}

// Accounts start with the salted MD5 form. The gateway can only hash a password anew while it has
// the plain text, so the change of form takes place during a login that succeeds.
TEST_F(OwnClientApi, LegacyRecordsAreUpgradedOnLogin) {
  Account("ivy", "ivy-pass-1");
  Account("jon", "jon-pass-1");
  Insert(model::SettingTableName, model::Setting{.Banner = "welcome"});
  // Returns an empty string unless exactly one account has the name, so a lost or doubled record
  // fails the comparisons below.
  auto stored = [&](const std::string& name) {
    auto docs = Find(model::AccountTableName, {{"name", name}});
    return docs.size() == 1 ? docs[0]["password"].get<std::string>() : std::string();
  };
  // A wrong password leaves the record; the right one rewrites it, on
  // either login path, and the new form logs in again.
  EXPECT_EQ(Body(Api("POST", "/user/login/account", "", LoginBody("ivy", "wrong", "i-dev")))["code"], 500);
  EXPECT_EQ(stored("ivy"), tv::digest::Md5Encrypt("ivy-pass-1", kSalt));
  EXPECT_EQ(Body(Api("POST", "/user/login/account", "", LoginBody("ivy", "ivy-pass-1", "i-dev")))["code"], 200);
  EXPECT_TRUE(stored("ivy").starts_with("$scrypt$ln=15,r=8,p=1$")) << stored("ivy");
  // This login is checked against the scrypt record that the one before it wrote, not against the
  // MD5 form.
  EXPECT_EQ(Body(Api("POST", "/user/login/account", "", LoginBody("ivy", "ivy-pass-1", "i-dev")))["code"], 200);

  EXPECT_NE(XmlLogin(port_, "jon", "jon-pass-1").body.find("<session-token>"), std::string::npos);
  // Kept so that the record can be compared after a second login.
  const std::string jon = stored("jon");
  EXPECT_TRUE(jon.starts_with("$scrypt$ln=15,r=8,p=1$")) << jon;
  EXPECT_NE(XmlLogin(port_, "jon", "jon-pass-1").body.find("<session-token>"), std::string::npos);
  EXPECT_EQ(stored("jon"), jon) << "a current record is left as it is";
  // The new form must also refuse: a check that let everything through would pass the steps above.
  EXPECT_NE(XmlLogin(port_, "jon", "wrong").body.find("用户名或密码错误"), std::string::npos);
}

// A heartbeat checks the token, marks the device as online and, when the token nears its end,
// hands out a new one. The rows cover the refusals, both sides of the renewal limit and a device
// without a record.
TEST_F(OwnClientApi, Heartbeat) {
  const std::string gil = Account("gil", "gil-pass-1");
  const std::string frozen = Account("ice", "ice-pass-1", 2);
  Authorise(gil, "d-hb", 1);
  Authorise(gil, "d-off", 0);
  Authorise(gil, "d-new", 1);
  Authorise(frozen, "d-ice", 1);
  const Time old = Time::FromUnixSeconds(UnixNow() - 3600);
  // Gives the disabled device an older record without presence fields, so a refused heartbeat that
  // wrote anyway would show.
  Insert(model::DeviceTableName,
         model::AccountDeviceAuth{.DeviceCode = "d-off", .Hostname = "kept", .UpdateTime = old, .CreateTime = old});
  const int64_t day = 24 * 3600, life = 30 * day;

  // The tokens are dated back from now: issued 30 - 6 = 24 days ago leaves 6 days. A token with 8
  // days left is not renewed and one with 6 is, so the limit lies between them. The expired one is
  // 5 seconds past its life.
  struct Case {
    const char* what;
    std::string token;
    std::string message;  // "" for success
    bool renewed;
  } cases[] = {
      {"no token", "", "参数错误: token不存在", false},
      {"expired", Token(gil, "d-hb", UnixNow() - life - 5), "参数错误: token is expired by ", false},
      {"frozen account", Token(frozen, "d-ice"), "参数错误: 账号标识非法", false},
      {"no authorisation", Token(gil, "d-none"), "参数错误: 设备标识非法", false},
      {"disabled device", Token(gil, "d-off"), "参数错误: 设备未启用", false},
      {"8 days left", Token(gil, "d-hb", UnixNow() - life + 8 * day), "", false},
      {"6 days left", Token(gil, "d-hb", UnixNow() - life + 6 * day), "", true},
      {"device record missing", Token(gil, "d-new"), "", false},
  };
  for (const auto& c : cases) {
    auto r = Api("GET", "/device/heartbeat", c.token);
    auto body = Body(r);
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,OPTIONS") << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(body["code"], 10000) << c.what << ": " << r.body;
      EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << c.what << ": " << r.body;
      continue;
    }
    ASSERT_EQ(body["code"], 200) << c.what << ": " << r.body;
    if (!c.renewed) {
      // No new token is due, so the answer is a plain success with null as the result.
      EXPECT_TRUE(body.contains("result") && body["result"].is_null()) << c.what << ": " << r.body;
      continue;
    }
    EXPECT_EQ(Keys(body["result"]), (std::vector<std::string>{"token", "userInfo"})) << c.what;
    EXPECT_EQ(Keys(body["result"]["userInfo"]), kUserInfoKeys);
    EXPECT_EQ(body["result"]["userInfo"]["password"], "");
    auto claims = tvpn::internal::utils::ParseTokenWith(body["result"]["token"].get<std::string>(), kJwtKey, UnixNow());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->AccountId, gil);
    EXPECT_EQ(claims->DeviceCode, "d-hb");
    // The token sent had 6 days left. An expiry a full 30 days from now shows that the new one
    // starts afresh and does not copy the old end.
    EXPECT_NEAR(claims->ExpiresAt, UnixNow() + life, 60);
  }
  EXPECT_NE(gateway_->Out().find("设备标识非法: " + gil + " d-none not found\n"), std::string::npos)
      << gateway_->Out();

  auto dev = Find(model::DeviceTableName, {{"deviceCode", "d-hb"}});
  // Two rows sent heartbeats for this device, and the second updated the record the first had made
  // instead of adding another.
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0]["online"], true);
  EXPECT_EQ(dev[0]["lastLoginAccountId"], gil);
  // The disabled device's record was left as it was.
  auto off = Find(model::DeviceTableName, {{"deviceCode", "d-off"}});
  ASSERT_EQ(off.size(), 1u);
  // The field may be missing or false; both mean that the refused heartbeat did not mark the
  // device as present.
  EXPECT_FALSE(off[0].contains("online") && off[0]["online"] == true);
  EXPECT_FALSE(off[0].contains("heartbeatTime"));
  // A missing device record comes back with presence alone.
  auto fresh = Find(model::DeviceTableName, {{"deviceCode", "d-new"}});
  ASSERT_EQ(fresh.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = fresh[0].begin(); it != fresh[0].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The list is exact, so a field such as hostname, even an empty one, would fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "createTime", "deviceCode", "heartbeatTime",
                                            "lastLoginAccountId", "online"}));
  // The empty filter matches each entry of the collection. No step of this test logs in, so
  // nothing may be there.
  EXPECT_TRUE(Find(model::LoginLogTableName, json::object()).empty()) << "heartbeats write no login log";
}

// Covers both portal lists: the order of the rows, the shape of the answer, the filter by
// category, and who may read them.
TEST_F(OwnClientApi, PortalLists) {
  const std::string hal = Account("hal", "hal-pass-1");
  const std::string frozen = Account("ice", "ice-pass-1", 2);
  Authorise(hal, "d-p", 1);
  Authorise(hal, "d-off", 0);
  Authorise(frozen, "d-ice", 1);
  const std::string token = Token(hal, "d-p");

  // Nothing published yet: null, not [].
  for (const char* path : {"/portal/category/list", "/portal/application/list"}) {
    auto body = Body(Api("GET", path, token));
    EXPECT_EQ(body["code"], 200) << path;
    EXPECT_TRUE(body.contains("result") && body["result"].is_null()) << path;
  }

  // A fixed moment, so the formatted text can be compared to the second: it is
  // 2023-11-14T22:13:20Z, as expected further down.
  const Time t = Time::FromUnixSeconds(1700000000);
  // The sort values run against the order of insertion: tools has 2, docs 1 and empty 3, so a list
  // in stored order would not pass.
  const std::string tools = Insert(model::CategoryTableName, model::Category{.Name = "tools", .Sort = 2, .CreateTime = t});
  const std::string docs = Insert(model::CategoryTableName, model::Category{.Name = "docs", .Desc = "<read>", .Sort = 1});
  const std::string empty = Insert(model::CategoryTableName, model::Category{.Name = "empty", .Sort = 3});
  // Two switches and a small config are set and the rest left alone, which lets the checks tell
  // set values from defaults.
  model::SecurityPolicy marked{.WatermarkEnable = true, .WatermarkConfig = json{{"text", "x"}}, .CopyDisable = true};
  const std::string wiki = Insert(model::ApplicationTableName,
                                  model::Application{.Name = "wiki", .Url = "https://wiki", .Sort = 5, .Security = marked});
  const std::string git = Insert(model::ApplicationTableName, model::Application{.Name = "git", .Sort = 1});
  const std::string mail = Insert(model::ApplicationTableName, model::Application{.Name = "mail", .Sort = 3});
  // Links wiki to tools twice and docs to an id that cannot be one, so a list has to drop repeats
  // and get past a broken link without failing.
  for (auto [cat, app] : std::vector<std::pair<std::string, std::string>>{
           {tools, git}, {tools, wiki}, {tools, wiki}, {docs, wiki}, {docs, "not-an-id"}}) {
    Insert(model::ApplicationCategoryTableName, model::ApplicationCategory{.CategoryId = cat, .ApplicationId = app});
  }

  // A null result gives an empty list here, so an empty answer is checked for null separately
  // below.
  auto names = [](const ordered_json& result) {
    std::vector<std::string> out;
    if (result.is_array())
      for (const auto& row : result) out.push_back(row["name"]);
    return out;
  };
  auto categories = Body(Api("GET", "/portal/category/list", token));
  // Sorted by the sort value: 1, 2, 3.
  EXPECT_EQ(names(categories["result"]), (std::vector<std::string>{"docs", "tools", "empty"}));
  EXPECT_EQ(Keys(categories["result"][0]),
            (std::vector<std::string>{"id", "name", "desc", "sort", "createTime", "updateTime"}));
  EXPECT_EQ(categories["result"][1]["id"], tools);
  EXPECT_EQ(categories["result"][1]["createTime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(categories["result"][0]["desc"], "<read>");

  // An empty `names` expects null rather than an empty array, the same for a category without
  // links as for one that does not exist.
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> names;  // empty: result null
  } cases[] = {
      {"every application", "", {"git", "mail", "wiki"}},
      {"linked twice, listed once", "?categoryId=" + tools, {"git", "wiki"}},
      {"in a second category too; a bad link skipped", "?categoryId=" + docs, {"wiki"}},
      {"category without links", "?categoryId=" + empty, {}},
      {"unknown category", "?categoryId=" + ObjectId::Generate().Hex(), {}},
      {"empty value is no filter", "?categoryId=", {"git", "mail", "wiki"}},
  };
  for (const auto& c : cases) {
    auto body = Body(Api("GET", "/portal/application/list" + c.query, token));
    ASSERT_EQ(body["code"], 200) << c.what;
    if (c.names.empty()) {
      EXPECT_TRUE(body.contains("result") && body["result"].is_null()) << c.what << ": " << body.dump();
    } else {
      EXPECT_EQ(names(body["result"]), c.names) << c.what;
    }
  }
  // The rows come in sort order 1, 3, 5, so index 2 is wiki, the one with a security policy, and
  // index 0 is git, stored without one.
  auto apps = Body(Api("GET", "/portal/application/list", token))["result"];
  EXPECT_EQ(Keys(apps[2]), (std::vector<std::string>{"id", "name", "desc", "url", "icon", "sort", "securityPolicy",
                                                    "createTime", "updateTime"}));
  EXPECT_EQ(apps[2]["id"], wiki);
  EXPECT_EQ(Keys(apps[2]["securityPolicy"]),
            (std::vector<std::string>{"watermarkEnable", "watermarkConfig", "debugDisable", "browserDisable",
                                      "copyDisable", "contextMenuDisable"}));
  EXPECT_EQ(apps[2]["securityPolicy"]["watermarkEnable"], true);
  EXPECT_EQ(apps[2]["securityPolicy"]["watermarkConfig"], ordered_json({{"text", "x"}}));
  EXPECT_EQ(apps[2]["securityPolicy"]["copyDisable"], true);
  // An application without a policy still answers with the object, and its config is null.
  EXPECT_TRUE(apps[0]["securityPolicy"]["watermarkConfig"].is_null());
  // An object id has 12 bytes, so its hex form has 24 characters.
  EXPECT_EQ(mail.size(), 24u);

  // Only valid tokens of enabled accounts on enabled devices see the portal.
  struct Refusal {
    const char* what;
    std::string token, message;
  } refusals[] = {
      {"no token", "", "参数错误: token不存在"},
      {"another key", Token(hal, "d-p", UnixNow(), "other"), "参数错误: signature is invalid"},
      {"frozen account", Token(frozen, "d-ice"), "参数错误: 账号标识非法"},
      {"disabled device", Token(hal, "d-off"), "参数错误: 设备未启用"},
      {"unknown device", Token(hal, "d-unknown"), "参数错误: 设备标识非法"},
  };
  // Both lists must refuse in the same way. The messages are compared in full here, not by prefix.
  for (const auto& c : refusals) {
    for (const char* path : {"/portal/category/list", "/portal/application/list"}) {
      auto r = Api("GET", path, c.token);
      auto body = Body(r);
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,OPTIONS") << c.what;
      EXPECT_EQ(body["code"], 10000) << c.what << " " << path;
      EXPECT_EQ(body["message"], c.message) << c.what << " " << path;
    }
  }
}

}  // namespace
