// A store failure at any step of a login, in each of the four login routes:
// the answer is the service being unavailable, one line names the error,
// the attempt is recorded as a database failure, and no session is left.
#include <bson/bson.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/digest/password.h"
#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/core/tests/gateway_fixture.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/store_fault.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/utils/token.h"

namespace tvpn::internal::core {
namespace {

namespace mongo = common::mongo;
namespace fault = model::testing;
using tv::testkit::Curl;
using namespace tv::model::collections;

// Written as the account's `_id` through `$oid`, and as a plain string in the group link, the
// device authorisation and the token. It is also the name expected in the printed line when a
// token login fails before the account has been read, so these uses must stay the same value.
constexpr const char* kAccountId = "5f1e2d3c4b5a69788796a5b4";
constexpr const char* kGroupId = "6a1e2d3c4b5a69788796a5b4";
constexpr const char* kAgent = "OpenConnect-e2e";

// An ASSERT in here leaves only this helper, so SetUp goes on with its next statement. The fatal
// failure is still on record, and gtest then does not run the test body on half-filled
// collections.
void Insert(const char* coll, const std::string& json) {
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
  ASSERT_TRUE(doc) << err.message << ": " << json;
  mongo::Doc d(doc);
  auto r = mongo::InsertOne(coll, d.get());
  ASSERT_TRUE(r) << r.error().text;
}

// The records of a collection whose key holds the value, once there are at
// least `want` of them (records are written off the answer's path).
template <class R>
std::vector<R> Records(const char* coll, const char* key, const std::string& value, size_t want) {
  // Polls up to 50 times with 100 ms between rounds, so about 5 s plus the queries' own time. When
  // that runs out, the last round's records are returned even if fewer than `want`, and there may
  // also be more than `want`: callers check the size themselves.
  std::vector<R> out;
  for (int i = 0; i < 50; ++i) {
    mongo::Doc filter;
    bson_append_utf8(filter.get(), key, -1, value.data(), static_cast<int>(value.size()));
    auto docs = mongo::FindAll(coll, filter.get());
    // Each round starts afresh, otherwise records already seen would be counted again. A failed
    // query leaves the list empty and counts as a round that found nothing.
    out.clear();
    if (docs)
      for (const auto& d : *docs) out.push_back(tv::record::FromBson<R>(d.get()));
    if (out.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// One account, dave, set up so that every route can log him in: a local password for the XML and
// password logins, and a token plus an authorised device for the other two. A refusal in a case
// then comes from the injected failure and not from missing data.
class LoginOutageTest : public GatewayTest {
 protected:
  void SetUp() override {
    std::string why;
    store_ = model::testing::Docstore::Start(&why);
    if (!store_) GTEST_SKIP() << why;
    store_->ConnectFresh();
    StartGateway();
    auto hash = tv::digest::HashPassword("dave-pw");
    ASSERT_TRUE(hash) << hash.error();
    // No policy of the account, a group link without a group policy and a
    // default policy: the aggregate reads the link and the policies.
    Insert(AccountTableName,
           fmt::format(R"({{"_id":{{"$oid":"{}"}},"name":"dave","password":"{}","source":"local","status":1}})",
                       kAccountId, *hash));
    Insert(AccountGroupTableName, fmt::format(R"({{"accountId":"{}","groupId":"{}"}})", kAccountId, kGroupId));
    Insert(PolicyTableName, R"({"type":"default","sourceId":"","name":"d","enable":true})");
    Insert(SettingTableName, R"({"banner":"Welcome","homePage":"home"})");
    // With dev1 already authorised, a password login from it finds its authorisation and the token
    // logins are let in. A device code not listed here takes the other path, where the
    // authorisation is written.
    Insert(AccountDeviceAuthTableName,
           fmt::format(R"({{"accountId":"{}","deviceCode":"dev1","status":1}})", kAccountId));
    auto token = utils::CreateToken(kAccountId, "dev1");
    ASSERT_TRUE(token) << token.error();
    token_ = *token;
  }
  // A failure armed for one test must not reach the next. The loop clears its own; this covers a
  // test that ends early, and it does not touch `store_`, which is null after a skip.
  void TearDown() override { fault::ClearStoreFault(); }

  // The name and password are sent in both forms; `with_token` only adds the header, and the
  // caller picks the path that goes with it.
  tv::testkit::CurlResult XmlLogin(const std::string& path, bool with_token) {
    const std::string body =
        R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-reply" aggregate-auth-version="2">)"
        R"(<auth><username>dave</username><password>dave-pw</password></auth></config-auth>)";
    std::vector<std::string> extra = {"-A", kAgent, "-H", "X-Aggregate-Auth: 1", "-H", "X-Transcend-Version: 1",
                                      "--data-binary", body};
    if (with_token) extra.insert(extra.end(), {"-H", "X-Access-Token: " + token_});
    return Curl("POST", base + path, extra);
  }
  tv::testkit::CurlResult PasswordLogin(const std::string& device) {
    const std::string body = nlohmann::json{{"username", "dave"}, {"password", "dave-pw"}, {"deviceCode", device},
                                            {"hostname", "h"}, {"os", "linux"}}
                                 .dump();
    return Curl("POST", base + "/api/v1/user/login/account", {"--data-binary", body});
  }
  tv::testkit::CurlResult AutoLogin() {
    return Curl("GET", base + "/api/v1/user/login/auto", {"-H", "X-Access-Token: " + token_});
  }

  std::unique_ptr<model::testing::Docstore> store_;
  std::string token_;
};

// Five values for four routes: PasswordNewDevice is the password route again, with a device code
// that has no authorisation yet.
enum class Route { Xml, XmlToken, Password, PasswordNewDevice, Auto };

TEST_F(LoginOutageTest, EveryStepAnswersTheSameAndLeavesNoSession) {
  struct Case {
    const char* step;
    Route route;
    const char* collection;
    // How many calls on the collection succeed before one fails. The new device's row has 1: its
    // authorisation is first looked up, which must pass, and then written, which fails.
    int pass;
    const char* who;  // as the printed line names the login
    // Read only for the password and auto routes. It is false where the token's account could not
    // be read: no account name was known, so no entry can be looked for under "dave".
    bool logged;      // the own client's login log has an entry
  } cases[] = {
      {"XML: password check", Route::Xml, AccountTableName, 0, "dave", true},
      {"XML: the group link", Route::Xml, AccountGroupTableName, 0, "dave", true},
      {"XML: the policies", Route::Xml, PolicyTableName, 0, "dave", true},
      {"XML: settings", Route::Xml, SettingTableName, 0, "dave", true},
      {"token XML: the token's account", Route::XmlToken, AccountTableName, 0, kAccountId, true},
      {"token XML: the device's authorisation", Route::XmlToken, AccountDeviceAuthTableName, 0, "dave", true},
      {"token XML: policy", Route::XmlToken, PolicyTableName, 0, "dave", true},
      {"token XML: settings", Route::XmlToken, SettingTableName, 0, "dave", true},
      {"password: password check", Route::Password, AccountTableName, 0, "dave", true},
      {"password: the device's authorisation", Route::Password, AccountDeviceAuthTableName, 0, "dave", true},
      {"password: a new device's authorisation written", Route::PasswordNewDevice, AccountDeviceAuthTableName,
       1, "dave", true},
      {"password: the device record written", Route::Password, DeviceTableName, 0, "dave", true},
      {"auto: the token's account", Route::Auto, AccountTableName, 0, kAccountId, false},
      {"auto: the device's authorisation", Route::Auto, AccountDeviceAuthTableName, 0, "dave", true},
  };
  // Unhurt, every route logs in: each step below is on its way.
  const size_t before = session::SessionCount();
  // These four logins also set the baseline for the loop: the two XML ones each leave a session
  // and a connection record, while the own client's two open no session. Hence `before + 2` here
  // and `xml_failed + 2` further down.
  EXPECT_NE(XmlLogin("/", false).body.find("session-token"), std::string::npos);
  EXPECT_NE(XmlLogin("/api/v1/vpn/auth", true).body.find("session-token"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(PasswordLogin("dev1").body).value("code", -1), 200);
  EXPECT_EQ(nlohmann::json::parse(AutoLogin().body).value("code", -1), 200);
  const size_t sessions = session::SessionCount();
  EXPECT_EQ(sessions, before + 2);

  int n = 0;
  size_t xml_failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new name for each case, so the device is unknown when its row comes: the 11th case logs in
    // from "new-dev11". A name used before could already be authorised, and the write would not be
    // reached.
    const std::string device = "new-dev" + std::to_string(++n);
    // Armed just before the single request and cleared right after it, so that reading the records
    // back and the next case meet a working store.
    fault::FailCollection(c.collection, c.pass);
    ::testing::internal::CaptureStderr();
    tv::testkit::CurlResult r;
    switch (c.route) {
      case Route::Xml: r = XmlLogin("/", false); break;
      case Route::XmlToken: r = XmlLogin("/api/v1/vpn/auth", true); break;
      case Route::Password: r = PasswordLogin("dev1"); break;
      case Route::PasswordNewDevice: r = PasswordLogin(device); break;
      case Route::Auto: r = AutoLogin(); break;
    }
    // The gateway runs in this process, so its line lands in the captured output. Capture ends
    // before the checks, which keeps their own messages visible.
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Tells a step that was never reached from one that was reached and answered wrongly; the
    // checks below could not tell these apart.
    EXPECT_TRUE(fault::StoreFaultFired()) << "the step was not reached";
    fault::ClearStoreFault();

    // The HTTP status is 200 for a refused login too; the refusal is in the body, as `param1` in
    // the XML or as `code` 500 in the JSON.
    EXPECT_EQ(r.status, 200) << r.body;
    if (c.route == Route::Xml || c.route == Route::XmlToken) {
      EXPECT_NE(r.body.find(R"(param1="服务暂不可用，请稍后重试")"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("session-token"), std::string::npos) << r.body;
      // The attempt's record: refused, as a database failure.
      ++xml_failed;
      // The count grows by one with each XML case: the first expects 3 records, the eighth 10.
      // Waiting for the full number keeps an earlier case's record from being taken for this
      // one's, and the exact comparison after it also catches a login recorded twice.
      auto refused = Records<model::ActiveLog>(ActiveLogTableName, "remoteAddr", "127.0.0.1", xml_failed + 2);
      ASSERT_EQ(refused.size(), xml_failed + 2) << "one record per failed login, besides the two logins";
      EXPECT_EQ(refused.back().Status, model::ActiveStatusRefused);
      // `rfind` from position 0 tests for a prefix: the error's opening words are fixed, what
      // follows them is left open.
      EXPECT_EQ(refused.back().Info.rfind("数据库不可用: No suitable servers found", 0), 0u) << refused.back().Info;
    } else {
      auto answer = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(answer.value("code", -1), 500) << r.body;
      EXPECT_EQ(answer.value("message", ""), "登录失败: 服务暂不可用，请稍后重试") << r.body;
      if (c.logged) {
        // The flush is what makes the last entry this case's own. Earlier cases leave entries for
        // dave as well, so waiting for at least one would be satisfied at once by an old one.
        ASSERT_TRUE(model::FlushRecords(std::chrono::seconds(10)));
        auto entries = Records<model::LoginLog>(LoginLogTableName, "accountName", "dave", 1);
        ASSERT_FALSE(entries.empty());
        EXPECT_FALSE(entries.back().Success);
        EXPECT_EQ(entries.back().Message.rfind("数据库不可用: No suitable servers found", 0), 0u)
            << entries.back().Message;
      }
    }
    EXPECT_NE(lines.find(fmt::format("login of {}: database unavailable: No suitable servers found", c.who)),
              std::string::npos)
        << lines;
    // Compared with the count after the unhurt logins, whose two sessions stay open throughout.
    // Checked in each case, so a leftover session is reported under the step that caused it.
    EXPECT_EQ(session::SessionCount(), sessions) << "a failed login left a session";
  }
}

}  // namespace
}  // namespace tvpn::internal::core
