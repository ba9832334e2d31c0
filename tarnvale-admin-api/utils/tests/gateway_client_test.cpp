// The signed gateway client against the gateway's own internal admin API
// (the double on 127.0.0.1, sessions put in its registry by hand), and
// against a recording server that shows the bytes sent.
#include "tarnvale-admin-api/utils/gateway_client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/digest/digest.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/store_env.h"
#include "tarnvale-admin-api/config/config.h"
#include "tests/gateway_api_double/gateway_api_double.h"

namespace tadmin::utils {
namespace {

namespace asio = boost::asio;
namespace gw = tests::gateway_api_double::gw;
using tests::gateway_api_double::GatewayApiDouble;

// The double's own secret, so that signatures made by the client match there unless a case swaps
// it.
constexpr const char* kSecret = GatewayApiDouble::kSecret;

// Read once at start-up and then fixed, so the offsets in the timestamp case are exact to the
// second however slowly the test runs.
const int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

// Points the three session endpoints at one base address, so a case can redirect the client by
// changing only that.
config::Settings AdminSettings(const std::string& base, const char* secret = kSecret) {
  config::Settings s;
  s.AppSecret = secret;
  s.GetVpnOnlineSessionApi = base + "/v1/adminapi/session/online";
  s.DisconnectVpnSessionApi = base + "/v1/adminapi/session/disconnect";
  s.ReconnectVpnSessionApi = base + "/v1/adminapi/session/reconnect";
  return s;
}

// Runs the coroutine on the I/O thread and blocks the test thread until it ends; an exception
// comes out of get(). Calling it from the I/O thread itself would wait for ever.
template <class T>
T Call(asio::io_context& io, asio::awaitable<T> aw) {
  return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

// Puts a gateway double and the client on the same secret and clock. Settings and clock are
// process-wide, so SetUp sets both again for each test.
class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable database the tests are skipped, not failed.
    if (auto why = tv::testkit::UseFreshDatabase(); !why.empty()) GTEST_SKIP() << why;
    // The gateway's clock stands on kNow; the client's too unless a case moves it.
    gateway_.emplace([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    base_ = gateway_->Base();
    ASSERT_FALSE(base_.empty());
    config::SetForTest(AdminSettings(base_));
    SetGatewayClockForTest([] { return kNow; });
  }
  void TearDown() override {
    // Runs after a skipped SetUp too; gateway_ is then still empty and the reset does nothing.
    SetGatewayClockForTest({});
    gateway_.reset();
  }

  // A new id is generated for each login. The client name is set by hand because the list test
  // expects it back.
  std::shared_ptr<gw::Session> Login(std::string token = {}) {
    auto s = gateway_->Login(tv::record::ObjectId::Generate().Hex(), std::move(token));
    s->ClientName = "OpenConnect";
    return s;
  }
  // Gives the tunnel the values the list test looks for. The result is null when the double opens
  // no tunnel, so callers assert it.
  std::shared_ptr<gw::ConnSession> Tunnel(const std::shared_ptr<gw::Session>& s) {
    auto conn = gateway_->Tunnel(s);
    if (conn) {
      conn->SetIfName("tun7");
      conn->SetMtu("1400");
      // The address is written under the session's lock because the gateway works on another
      // thread.
      std::lock_guard l(s->mux);
      conn->RemoteAddr = "203.0.113.9";
    }
    return conn;
  }

  // Declared first and so destroyed last: the gateway goes while its I/O thread still exists.
  tv::testkit::IoThread io_;
  std::optional<GatewayApiDouble> gateway_;
  std::string base_;
};

// Walks through the life of two sessions: listed with live tunnels, then one dropped and the other
// ended. The order matters, as the list needs both tunnels up.
TEST_F(GatewayClientTest, OnlineListDisconnectAndReconnect) {
  auto none = Call(io_.io(), GetVpnOnlineSession());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << "no tunnel: an empty list, not an error";

  auto live = Login();
  auto other = Login();
  ASSERT_TRUE(Tunnel(live));
  ASSERT_TRUE(Tunnel(other));
  auto rows = Call(io_.io(), GetVpnOnlineSession());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Picks the row by token, so the test does not depend on the order of the list.
  const auto& row = (*rows)[0].Token == live->Token ? (*rows)[0] : (*rows)[1];
  EXPECT_EQ(row.Token, live->Token);
  EXPECT_EQ(row.AccountId, live->AccountId);
  EXPECT_EQ(row.MacAddr, live->MacAddr);
  EXPECT_EQ(row.RemoteAddr, "203.0.113.9");
  EXPECT_EQ(row.TunName, "tun7");
  // The tunnel was given the text "1400"; the row carries it as a number.
  EXPECT_EQ(row.Mtu, 1400);
  EXPECT_EQ(row.ClientName, "OpenConnect");
  EXPECT_EQ(row.GroupId, "");
  EXPECT_FALSE(row.OnlineTime.IsZero());
  // Checks the JSON form, where deviceCode must be missing altogether and not merely empty.
  EXPECT_FALSE(tv::record::ToJson(row).contains("deviceCode"));

  auto dropped = Call(io_.io(), ReconnectVpnSession(other->Token));
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(gw::Token2Sess(other->Token), other) << "reconnect keeps the session";
  // The session is still found by its token but no longer active: only its tunnel went.
  EXPECT_FALSE(other->IsActive);

  auto ended = Call(io_.io(), DisconnectVpnSession(live->Token));
  ASSERT_TRUE(ended) << ended.error();
  // Disconnect, unlike reconnect, removes the session from the registry.
  EXPECT_FALSE(gw::Token2Sess(live->Token));

  auto nobody = Call(io_.io(), DisconnectVpnSession("no-such-session"));
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_TRUE(*nobody);
}

// The body is signed as sent: "&" travels as \u0026 and the gateway still
// accepts the signature and finds the session.
TEST_F(GatewayClientTest, TokenWithAmpersandIsSignedEscaped) {
  auto s = Login("a&b<c>d");
  auto ended = Call(io_.io(), DisconnectVpnSession(s->Token));
  ASSERT_TRUE(ended) << ended.error();
  // The lookup uses the plain token: the gateway must have decoded the escapes to find and remove
  // this session.
  EXPECT_FALSE(gw::Token2Sess("a&b<c>d"));
}

// Each case sets settings and clock anew, so nothing carries over from the one before. The clocks
// 179 and 181 seconds behind lie on either side of the gateway's limit.
TEST_F(GatewayClientTest, RefusalsAndFailuresAreErrors) {
  struct Case {
    const char* name;
    config::Settings settings;
    int64_t clock;
    std::string says;  // the whole error, or its start when it ends in "*"
  };
  // Port 0 lets the system choose a free port. Closing the acceptor afterwards leaves an address
  // where nothing listens, so the connection is refused.
  asio::ip::tcp::acceptor gone(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = fmt::format("http://127.0.0.1:{}", gone.local_endpoint().port());
  gone.close();
  auto bad_url = AdminSettings(base_);
  // "%zz" is no valid percent escape, so parsing fails before there is anything to connect to.
  bad_url.GetVpnOnlineSessionApi = "http://127.0.0.1:8090/v1/%zz";
  const std::vector<Case> cases = {
      {"stale timestamp", AdminSettings(base_), kNow - 181, "未授权操作: 请求时间窗口存在问题"},
      {"179 seconds behind passes", AdminSettings(base_), kNow - 179, ""},
      {"another secret", AdminSettings(base_, "fedcba9876543210"), kNow, "参数错误: 请求签名不合法，请检查请求参数"},
      {"gateway not listening", AdminSettings(closed), kNow, "网关连接失败: *"},
      {"URL from the settings does not parse", bad_url, kNow, "parse \"http://127.0.0.1:8090/v1/%zz\": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::SetForTest(c.settings);
    SetGatewayClockForTest([t = c.clock] { return t; });
    auto r = Call(io_.io(), GetVpnOnlineSession());
    // An empty text marks the case that must succeed.
    if (c.says.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    // The star stands for wording that varies, such as the system's own connection error; the part
    // before it must match exactly.
    if (c.says.ends_with('*'))
      EXPECT_TRUE(r.error().starts_with(c.says.substr(0, c.says.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.says);
    // Checked for every refused case: neither secret nor the unreachable address may appear in a
    // text meant for the console.
    EXPECT_EQ(r.error().find(kSecret), std::string::npos);
    EXPECT_EQ(r.error().find("fedcba9876543210"), std::string::npos);
    EXPECT_EQ(r.error().find(closed), std::string::npos) << "no internal URL";
  }
}

// A gateway that takes the connection and never answers: each call says so
// after its 10 s, and an ending or a drop that it may still happen.
TEST_F(GatewayClientTest, ASilentGatewayIsSaidNotToAnswerInTime) {
  // The socket listens, so the system completes the connection by itself and the request can be
  // sent, but no answer comes.
  asio::ip::tcp::acceptor silent(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  config::SetForTest(AdminSettings(fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port())));
  // All three are started before the first get(), so their time-outs run side by side: about 10
  // seconds in all, not 30.
  auto list = asio::co_spawn(io_.io(), GetVpnOnlineSession(), asio::use_future);
  auto ended = asio::co_spawn(io_.io(), DisconnectVpnSession("t"), asio::use_future);
  auto dropped = asio::co_spawn(io_.io(), ReconnectVpnSession("t"), asio::use_future);
  auto l = list.get();
  auto e = ended.get();
  auto d = dropped.get();
  ASSERT_FALSE(l);
  ASSERT_FALSE(e);
  ASSERT_FALSE(d);
  // The list changes nothing at the gateway, so its text lacks the warning that the other two
  // carry.
  EXPECT_EQ(l.error(), "网关未在 10 秒内应答");
  EXPECT_EQ(e.error(), "网关未在 10 秒内应答，断开可能仍会执行");
  EXPECT_EQ(d.error(), "网关未在 10 秒内应答，重连可能仍会执行");
}

// --- the bytes on the wire ---------------------------------------------------

struct Seen {
  // One request as the server received it, kept as raw text so that escapes and parameter order
  // can be compared.
  std::string method, path, query, body, sign, content_type;
};

// Replaces the gateway by a server that notes each request and gives whatever answer the test has
// set. It checks no signature and needs no database.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<tv::http::Router>();
    r->HandlePrefix({"GET", "POST"}, "/v1/adminapi/", [this](tv::http::Context& c) -> asio::awaitable<void> {
      // The handler runs on the I/O thread, while the test reads the list from its own.
      std::lock_guard lock(mu_);
      seen_.push_back({c.req.method, c.req.path, c.req.query, c.req.body, std::string(c.req.headers.Get("Sign")),
                       std::string(c.req.headers.Get("Content-Type"))});
      c.res.status = status_;
      c.res.body = answer_;
      co_return;
    });
    // Port 0 again takes a free port; the settings below are built from the one actually given.
    auto s = tv::http::Server::Listen(io_.io(), "127.0.0.1:0", r, {});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->Start([](std::string) {});
    config::SetForTest(AdminSettings(fmt::format("http://127.0.0.1:{}", server_->Port())));
  }
  void TearDown() override { SetGatewayClockForTest({}); }

  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Status and answer are set apart from each other, so a test can pair an error status with a
  // success envelope.
  int status_ = 200;
  std::string answer_ = R"({"code":200,"message":"OK","result":null,"success":true,"timestamp":1})";
};

// Checks the exact form of two calls with the same token, then recomputes each signature from what
// arrived.
TEST_F(RecordingTest, SortedQueryFreshNonceAndSignatureOverTheBytesSent) {
  // With equal timestamps, the queries can differ only by their nonce.
  SetGatewayClockForTest([] { return int64_t{1765000000}; });  // both calls in the same second
  ASSERT_TRUE(Call(io_.io(), DisconnectVpnSession("x&y")));
  ASSERT_TRUE(Call(io_.io(), ReconnectVpnSession("x&y")));
  ASSERT_EQ(seen_.size(), 2u);
  std::vector<std::string> nonces;
  for (const auto& s : seen_) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.content_type, "application/json");
    // In the raw string the ampersand is expected as the six characters of its JSON escape, not as
    // the character itself.
    EXPECT_EQ(s.body, R"({"token":"x\u0026y"})");
    // The parameters stand in alphabetical order, which leaves the nonce as the only unknown part
    // between prefix and suffix.
    const std::string prefix = "appId=tarnvale-admin-api&nonce=", suffix = "&timestamp=1765000000";
    ASSERT_TRUE(s.query.starts_with(prefix) && s.query.ends_with(suffix)) << s.query;
    // What is left between the two: a query of 76 characters less 31 and 21 gives the 24 of the
    // nonce. The assertion above must come first, or the length could wrap around.
    const std::string nonce = s.query.substr(prefix.size(), s.query.size() - prefix.size() - suffix.size());
    // Reading the nonce and writing it out again must give the same text, which rules out capital
    // letters.
    EXPECT_TRUE(tv::record::IsObjectIdHex(nonce) && tv::record::ObjectId::FromHex(nonce)->Hex() == nonce)
        << "24 lowercase hexadecimal characters: " << nonce;
    nonces.push_back(nonce);
    // Computed over the received path, query and body, so any difference between the signed and
    // the sent bytes shows here.
    EXPECT_EQ(s.sign, tv::digest::Md5Encrypt(s.path + "?" + s.query + s.body, kSecret));
  }
  EXPECT_EQ(seen_[0].path, "/v1/adminapi/session/disconnect");
  EXPECT_EQ(seen_[1].path, "/v1/adminapi/session/reconnect");
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(seen_[0].sign, seen_[1].sign);
}

// Sends every answer to a call that reads a list and to one that does not; both must reach the
// same verdict with the same text.
TEST_F(RecordingTest, RepliesAreJudgedBySuccessWhateverTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string error;  // empty: success
  } cases[] = {
      {"500 with a success envelope", 500, R"({"success":true,"code":200,"message":"OK","result":[]})", ""},
      {"200 with success false", 200, R"({"success":false,"code":10000,"message":"参数错误: x","result":null})",
       "参数错误: x"},
      {"500 with success false", 500, R"({"success":false,"code":510,"message":"未授权操作: y"})", "未授权操作: y"},
      {"not JSON", 404, "404 page not found", "the gateway's answer (HTTP 404) is not JSON"},
      {"JSON of another shape", 200, R"({"success":"yes"})", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    answer_ = c.answer;
    // The list call goes first in each round; the checks on the first recorded request after the
    // loop rely on that.
    auto list = Call(io_.io(), GetVpnOnlineSession());
    auto ended = Call(io_.io(), DisconnectVpnSession("t"));
    if (c.error.empty()) {
      EXPECT_TRUE(list) << list.error();
      EXPECT_TRUE(ended) << ended.error();
      continue;
    }
    ASSERT_FALSE(list);
    ASSERT_FALSE(ended);
    // The star accepts any error text here; the next check still wants both calls to give the same
    // one.
    if (c.error != "*") EXPECT_EQ(list.error(), c.error);
    EXPECT_EQ(ended.error(), list.error());
  }
  // The first request is the list call of the first case: a GET with no body and so no content
  // type.
  EXPECT_EQ(seen_.front().method, "GET");
  EXPECT_EQ(seen_.front().body, "");
  EXPECT_EQ(seen_.front().content_type, "");
}

}  // namespace
}  // namespace tadmin::utils
