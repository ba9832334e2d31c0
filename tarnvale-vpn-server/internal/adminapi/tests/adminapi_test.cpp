// The internal admin API over real HTTP: curl as the caller, a signer of the
// test's own, and sessions made through the registry on a tarnvale-docstore.
#include "tarnvale-vpn-server/internal/adminapi/adminapi.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/model/collections.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/tests/session_test_env.h"

namespace tvpn::internal::adminapi {
namespace {

using namespace session::test_env;
using tv::testkit::Curl;
using tv::testkit::CurlResult;
using namespace tv::model::collections;

constexpr const char* kSecret = "0123456789abcdef";
constexpr const char* kAppId = "tarnvale-admin-api";

std::string Md5Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The server's clock stands still on a whole second, so the window edges
// do not depend on how fast curl runs.
const int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
std::chrono::system_clock::time_point FixedClock() { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }

// How the admin program signs: path, "?", the query as sent, the body, the secret.
std::string Sign(std::string_view path_and_query, std::string_view body = {}, std::string_view secret = kSecret) {
  return Md5Hex(std::string(path_and_query) + std::string(body) + std::string(secret));
}

// A fresh nonce each call, as the admin program sends.
std::string Nonce() { return tv::record::ObjectId::Generate().Hex(); }

std::string Query(int64_t ts, std::string_view app_id = kAppId, std::string_view nonce = {}) {
  return fmt::format("appId={}&nonce={}&timestamp={}", app_id, nonce.empty() ? Nonce() : std::string(nonce), ts);
}

class AdminApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    TVPN_REQUIRE_STORE();
    auto cfg = BaseSettings();
    config::SetForTest(cfg);
    ASSERT_TRUE(session::BuildIpPool(cfg));
    DeleteAll(IpMapTableName);
    DeleteAll(ActiveLogTableName);
    auto server = Listen(io_.io(), "127.0.0.1:0", kSecret, FixedClock);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->Start([](std::string) {});
    base_ = fmt::format("http://127.0.0.1:{}", server_->Port());
  }
  void TearDown() override {
    for (auto& s : made_) Await(session::CloseSess(s->Token, 0));
  }

  std::shared_ptr<session::Session> Login() {
    auto s = session::NewSession();
    s->AccountId = tv::record::ObjectId::Generate().Hex();
    s->AccountName = "user-" + s->AccountId.substr(18);
    s->MacAddr = fmt::format("02:00:00:00:{}:{}", s->AccountId.substr(20, 2), s->AccountId.substr(22, 2));
    s->UniqueMac = true;
    s->OSName = "Linux";
    s->ClientName = "OpenConnect";
    s->ClientVersion = "9.12";
    made_.push_back(s);
    return s;
  }
  std::shared_ptr<session::ConnSession> Tunnel(const std::shared_ptr<session::Session>& s) {
    auto conn = Await(s->NewConn());
    EXPECT_TRUE(conn);
    if (conn) {
      conn->SetIfName("tun3");
      conn->SetMtu("1400");
      std::lock_guard l(s->mux);
      conn->RemoteAddr = "192.0.2.7";
    }
    return conn;
  }

  // A request signed as the admin program signs it.
  CurlResult Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    const std::string pq = fmt::format("{}?{}", path, Query(kNow));
    std::vector<std::string> extra = {"-H", "Sign: " + Sign(pq, method == "POST" ? body : "")};
    if (!body.empty()) extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", std::string(body)});
    return Curl(method, base_ + pq, extra);
  }
  nlohmann::json Envelope(const CurlResult& r) {
    EXPECT_EQ(r.status, 200) << r.err << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  std::vector<json> Closing(const std::string& account) {
    return Find(ActiveLogTableName, {{"accountId", account}, {"status", 3}});
  }

  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::string base_;
  std::vector<std::shared_ptr<session::Session>> made_;
};

// --- signature --------------------------------------------------------------

struct SignCase {
  const char* name;
  std::string method;
  std::string query;        // sent as is
  std::string signed_query; // what the signer covered; empty: the sent query
  std::string body;         // sent
  std::string signed_body;  // what the signer covered
  std::string sign;         // empty: the correct signature; "-": no header
  int code;                 // 200 when accepted
  std::string message;
};

TEST_F(AdminApiTest, SignatureTable) {
  const int64_t now = kNow;
  const std::string path = "/v1/adminapi/session/online";
  const std::string body = R"({"token":"nobody"})";
  const std::string ok = "OK";
  const std::string window = "未授权操作: 请求时间窗口存在问题";
  const std::string format = "未授权操作: 请求时间格式存在问题";
  const std::string bad_sign = "参数错误: 请求签名不合法，请检查请求参数";
  const std::vector<SignCase> cases = {
      {"fresh request", "GET", Query(now), "", "", "", "", 200, ok},
      {"179 seconds old passes", "GET", Query(now - 179), "", "", "", "", 200, ok},
      {"180 seconds old passes", "GET", Query(now - 180), "", "", "", "", 200, ok},
      {"180 seconds ahead passes", "GET", Query(now + 180), "", "", "", "", 200, ok},
      {"181 seconds old is stale", "GET", Query(now - 181), "", "", "", "", 510, window},
      {"181 seconds ahead is refused too", "GET", Query(now + 181), "", "", "", "", 510, window},
      {"an hour ahead is refused", "GET", Query(now + 3600), "", "", "", "", 510, window},
      {"timestamp missing", "GET", "appId=tarnvale-admin-api&nonce=" + Nonce(), "", "", "", "", 510, format},
      {"fractional timestamp", "GET", fmt::format("appId={}&timestamp={}.5", kAppId, now), "", "", "", "", 510, format},
      {"timestamp past 64 bits", "GET", fmt::format("appId={}&timestamp=99999999999999999999", kAppId), "", "", "", "", 510, format},
      {"appId missing", "GET", fmt::format("timestamp={}", now), "", "", "", "", 510, "未授权操作: 应用标识不能为空"},
      {"wrong appId", "GET", Query(now, "other-app"), "", "", "", "", 10000, "参数错误: 应用标识不存在，请核实是否接入"},
      {"stale and wrong appId: the time is tested first", "GET", Query(now - 500, "other-app"), "", "", "", "", 510, window},
      {"escaped appId is decoded", "GET", fmt::format("appId=tarnvale%2Dadmin%2Dapi&nonce={}&timestamp={}", Nonce(), now), "", "", "", "", 200, ok},
      {"nonce missing", "GET", fmt::format("appId={}&timestamp={}", kAppId, now), "", "", "", "", 510, "未授权操作: 请求随机数不能为空"},
      {"nonce longer than 64", "GET", Query(now, kAppId, std::string(65, 'a')), "", "", "", "", 510, "未授权操作: 请求随机数格式存在问题"},
      {"upper-case signature", "GET", Query(now), "", "", "", "UPPER", 10000, bad_sign},
      {"no Sign header", "GET", Query(now), "", "", "", "-", 10000, bad_sign},
      {"signed with another secret", "GET", Query(now), "", "", "", "other", 10000, bad_sign},
      {"nonce changed after signing", "GET", Query(now, kAppId, "65a1b2c3d4e5f60718293a4b"),
       Query(now, kAppId, "65a1b2c3d4e5f60718293a4c"), "", "", "", 10000, bad_sign},
      {"query in another order, signed as sent", "GET",
       fmt::format("timestamp={}&appId={}&nonce={}", now, kAppId, Nonce()), "", "", "", "", 200, ok},
      {"GET body is not signed", "GET", Query(now), "", body, "", "", 200, ok},
      {"POST body changed by one byte", "POST", Query(now), "", R"({"token":"nobodz"})", body, "", 10000, bad_sign},
      {"POST body not covered", "POST", Query(now), "", body, "", "", 10000, bad_sign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = c.method == "POST" ? "/v1/adminapi/session/disconnect" : path;
    const std::string signed_pq = route + "?" + (c.signed_query.empty() ? c.query : c.signed_query);
    std::string sign = Sign(signed_pq, c.signed_body);
    if (c.sign == "UPPER") {
      for (auto& ch : sign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (c.sign == "other") {
      sign = Sign(signed_pq, c.signed_body, "fedcba9876543210");
    }
    std::vector<std::string> extra;
    if (c.sign != "-") extra = {"-H", "Sign: " + sign};
    if (!c.body.empty()) extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
    auto r = Curl(c.method, base_ + route + "?" + c.query, extra);
    auto j = Envelope(r);
    EXPECT_EQ(j["code"], c.code) << r.body;
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["success"], c.code == 200);
    if (c.code != 200) EXPECT_TRUE(j["result"].is_null());
  }
}

TEST_F(AdminApiTest, AcceptedPostReachesTheHandlerWithTheSignedBody) {
  auto s = Login();
  const std::string body = fmt::format(R"({{"token":"{}","extra":1}})", s->Token);
  auto j = Envelope(Call("POST", "/v1/adminapi/session/disconnect", body));
  EXPECT_EQ(j["success"], true);
  EXPECT_FALSE(session::Token2Sess(s->Token));
}

// A request captured on the wire and sent again, byte for byte, inside its
// window: the first run drops the tunnel, the replay changes nothing.
TEST_F(AdminApiTest, ReplayedRequestIsRefused) {
  auto s = Login();
  ASSERT_TRUE(Tunnel(s));
  const std::string body = fmt::format(R"({{"token":"{}"}})", s->Token);
  const std::string pq = "/v1/adminapi/session/reconnect?" + Query(kNow);
  const std::vector<std::string> captured = {"-H", "Sign: " + Sign(pq, body), "-H", "Content-Type: application/json",
                                             "--data-binary", body};
  auto first = Envelope(Curl("POST", base_ + pq, captured));
  EXPECT_EQ(first["success"], true) << first.dump();
  EXPECT_FALSE(s->IsActive);
  ASSERT_TRUE(Tunnel(s));  // the client comes back

  const std::string replayed = "未授权操作: 请求已使用过，不能重放";
  auto again = Envelope(Curl("POST", base_ + pq, captured));
  EXPECT_EQ(again["code"], 510) << again.dump();
  EXPECT_EQ(again["message"], replayed);
  EXPECT_TRUE(s->IsActive) << "the replay reached the handler";

  // The nonce is what is spent: another request signed with it is refused too.
  const std::string nonce = middleware::QueryValue(pq.substr(pq.find('?') + 1), "nonce");
  const std::string online = "/v1/adminapi/session/online?" + Query(kNow - 60, kAppId, nonce);
  auto reused = Envelope(Curl("GET", base_ + online, {"-H", "Sign: " + Sign(online)}));
  EXPECT_EQ(reused["message"], replayed) << reused.dump();
  // A refused signature spends no nonce.
  const std::string fresh = "/v1/adminapi/session/online?" + Query(kNow, kAppId, Nonce());
  EXPECT_EQ(Envelope(Curl("GET", base_ + fresh, {"-H", "Sign: 0"}))["code"], 10000);
  EXPECT_EQ(Envelope(Curl("GET", base_ + fresh, {"-H", "Sign: " + Sign(fresh)}))["success"], true);
}

// --- online list ------------------------------------------------------------

TEST_F(AdminApiTest, OnlineListIsAnEmptyArrayWithoutTunnels) {
  Login();  // logged in, no tunnel: not listed
  auto r = Call("GET", "/v1/adminapi/session/online");
  EXPECT_NE(r.body.find(R"("result":[])"), std::string::npos) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(AdminApiTest, OnlineRowHasEveryMemberInOrder) {
  auto s = Login();
  auto conn = Tunnel(s);
  ASSERT_TRUE(conn);
  Await(conn->RateLimit(1536 * session::BandwidthPeriodSec, true));
  conn->RateTick();

  auto j = Envelope(Call("GET", "/v1/adminapi/session/online"));
  ASSERT_EQ(j["result"].size(), 1u) << j.dump();
  // nlohmann::json sorts keys; the order is read from the raw text.
  auto r = Call("GET", "/v1/adminapi/session/online");
  const std::vector<std::string> order = {"token", "accountId", "macAddr", "uniqueMac", "ip", "remoteAddr",
                                          "tunName", "mtu", "osName", "clientName", "clientVersion",
                                          "deviceCode", "bandwidthUp", "bandwidthDown", "bandwidthUpAll",
                                          "bandwidthDownAll", "updateTime", "onlineTime", "machineKey",
                                          "createTime"};
  size_t at = 0;
  for (const auto& key : order) {
    auto p = r.body.find("\"" + key + "\":", at);
    ASSERT_NE(p, std::string::npos) << key << " missing or out of order in " << r.body;
    at = p;
  }
  const auto& x = j["result"][0];
  EXPECT_EQ(x["token"], s->Token);
  EXPECT_EQ(x["accountId"], s->AccountId);
  EXPECT_EQ(x["macAddr"], s->MacAddr);
  EXPECT_EQ(x["uniqueMac"], true);
  EXPECT_EQ(x["ip"], conn->IpText());
  EXPECT_EQ(x["remoteAddr"], "192.0.2.7");
  EXPECT_EQ(x["tunName"], "tun3");
  EXPECT_EQ(x["mtu"], 1400);
  EXPECT_EQ(x["clientName"], "OpenConnect");
  EXPECT_EQ(x["deviceCode"], "");
  EXPECT_EQ(x["bandwidthUp"], "1.50 KB/s");
  EXPECT_EQ(x["bandwidthDown"], "0.00 B/s");
  EXPECT_EQ(x["bandwidthUpAll"], "15.00 KB");
  EXPECT_EQ(x["bandwidthDownAll"], "0.00 B");
  EXPECT_EQ(x["machineKey"], "");
  EXPECT_EQ(x["createTime"], "0001-01-01T00:00:00Z");
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(x["onlineTime"].get<std::string>(), rfc3339)) << x["onlineTime"];
  EXPECT_TRUE(std::regex_match(x["updateTime"].get<std::string>(), rfc3339)) << x["updateTime"];
}

// --- disconnect and reconnect -----------------------------------------------

TEST_F(AdminApiTest, DisconnectEndsTheSessionWithTheAdministratorCode) {
  auto s = Login();
  ASSERT_TRUE(Tunnel(s));
  auto j = Envelope(Call("POST", "/v1/adminapi/session/disconnect", fmt::format(R"({{"token":"{}"}})", s->Token)));
  EXPECT_EQ(j["success"], true);
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_FALSE(session::Token2Sess(s->Token));
  EXPECT_FALSE(session::SToken2Sess(s->Cookie()));
  auto recs = Closing(s->AccountId);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["info"], "账号被管理员踢下线");
}

TEST_F(AdminApiTest, DisconnectWithoutTunnelOrOfNobody) {
  auto idle = Login();
  auto live = Login();
  ASSERT_TRUE(Tunnel(live));
  auto j = Envelope(Call("POST", "/v1/adminapi/session/disconnect", R"({"token":"no-such-session"})"));
  EXPECT_EQ(j["success"], true);
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_TRUE(session::Token2Sess(live->Token));
  EXPECT_TRUE(live->IsActive);

  Envelope(Call("POST", "/v1/adminapi/session/disconnect", fmt::format(R"({{"token":"{}"}})", idle->Token)));
  EXPECT_FALSE(session::Token2Sess(idle->Token));
  EXPECT_TRUE(Closing(idle->AccountId).empty());
}

TEST_F(AdminApiTest, ReconnectDropsOnlyTheTunnel) {
  auto s = Login();
  ASSERT_TRUE(Tunnel(s));
  auto j = Envelope(Call("POST", "/v1/adminapi/session/reconnect", fmt::format(R"({{"token":"{}"}})", s->Token)));
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(session::Token2Sess(s->Token), s);
  EXPECT_FALSE(s->IsActive);
  auto online = Envelope(Call("GET", "/v1/adminapi/session/online"));
  EXPECT_TRUE(online["result"].empty());
  auto recs = Closing(s->AccountId);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["info"], "用户掉线");
  // The same cookie opens a new tunnel.
  EXPECT_TRUE(Tunnel(s));
}

TEST_F(AdminApiTest, SessionControlBodyMustBind) {
  struct Case {
    const char* name;
    std::string body;
    std::string message_prefix;
  };
  const std::string required =
      "参数错误: 参数验证失败: [ Key: 'Token' Error:Field validation for 'Token' failed on the 'required' tag ]";
  const std::vector<Case> cases = {
      {"no token member", R"({"other":"x"})", required},
      {"empty token", R"({"token":""})", required},
      {"not JSON", "token=abc", "参数错误: 参数验证失败: [ "},
  };
  auto live = Login();
  ASSERT_TRUE(Tunnel(live));
  for (const auto& route : {"/v1/adminapi/session/disconnect", "/v1/adminapi/session/reconnect"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      auto j = Envelope(Call("POST", route, c.body));
      EXPECT_EQ(j["code"], 10000);
      EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.message_prefix)) << j["message"];
    }
  }
  EXPECT_TRUE(live->IsActive);
}

// --- cross-origin layer and unknown routes ----------------------------------

TEST_F(AdminApiTest, PreflightNeedsNoSignature) {
  auto r = Curl("OPTIONS", base_ + "/v1/adminapi/session/disconnect",
                {"-H", "Origin: http://console.example", "-H", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,HEAD,DELETE");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
  EXPECT_EQ(r.body, "");
}

TEST_F(AdminApiTest, OutsideTheTableIsNotFound) {
  struct Case {
    const char* name;
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET", "/v1/adminapi/session/all"},
      {"known path, wrong method", "GET", "/v1/adminapi/session/disconnect"},
      {"trailing slash", "GET", "/v1/adminapi/session/online/"},
      {"same-origin OPTIONS is no preflight", "OPTIONS", "/v1/adminapi/session/online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"-H", "Origin: http://console.example"};
    if (c.method == "OPTIONS") extra = {"-H", "Origin: " + base_};
    auto r = Curl(c.method, base_ + c.path, extra);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    if (c.method != "OPTIONS") EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
}

}  // namespace
}  // namespace tvpn::internal::adminapi
