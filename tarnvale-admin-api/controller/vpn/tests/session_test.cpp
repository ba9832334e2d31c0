// Live tunnels through the admin program's routes against the gateway's own
// internal admin API, served here on 127.0.0.1 with sessions put in its
// registry by hand; both programs on one tarnvale-docstore.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/http/server.h"
#include "lib/model/collections.h"
#include "lib/testkit/io_thread.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/testing/console_env.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/adminapi/adminapi.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tadmin::controller::vpn {
namespace {

namespace asio = boost::asio;
namespace gw = tvpn::internal::session;
using testing::ConsoleArea;
using testing::ConsoleEnv;
using testing::Envelope;
using nlohmann::json;

constexpr const char* kSecret = "0123456789abcdef";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpn::config::Settings g;
    g.Ipv4CIDR = "192.0.2.0/24";
    g.Ipv4Gateway = "192.0.2.1";
    g.Ipv4Start = "192.0.2.10";
    g.Ipv4End = "192.0.2.250";
    g.MaxClient = 20;
    g.MaxAccountClient = 3;
    g.Mtu = 1400;
    g.SessionTimeout = 3600;
    tvpn::config::SetForTest(g);
    ASSERT_TRUE(gw::BuildIpPool(g));
    auto server = tvpn::internal::adminapi::Listen(io_.io(), "127.0.0.1:0", kSecret);
    ASSERT_TRUE(server) << server.error();
    gateway_ = std::move(*server);
    gateway_->Start([](std::string) {});
    PointAt(fmt::format("http://127.0.0.1:{}", gateway_->Port()), kSecret);
  }
  void TearDown() override {
    for (auto& s : made_) Await(gw::CloseSess(s->Token, 0));
  }

  // The admin program's settings, aimed at a gateway.
  static void PointAt(const std::string& base, const char* secret) {
    config::Settings s = config::Get();
    s.AppSecret = secret;
    s.GetVpnOnlineSessionApi = base + "/v1/adminapi/session/online";
    s.DisconnectVpnSessionApi = base + "/v1/adminapi/session/disconnect";
    s.ReconnectVpnSessionApi = base + "/v1/adminapi/session/reconnect";
    config::SetForTest(std::move(s));
  }
  template <class T>
  T Await(asio::awaitable<T> aw) {
    return asio::co_spawn(io_.io(), std::move(aw), asio::use_future).get();
  }
  // A session of that account with a tunnel; its address from the pool.
  std::shared_ptr<gw::Session> Live(const std::string& account) {
    auto s = gw::NewSession();
    s->AccountId = account;
    s->MacAddr = fmt::format("02:00:00:00:00:{:02x}", made_.size() + 16);
    made_.push_back(s);
    auto conn = Await(s->NewConn());
    EXPECT_TRUE(conn);
    return s;
  }
  std::string IpOf(const std::shared_ptr<gw::Session>& s) {
    const Envelope list = api.Get("GET", "/session/online", "");
    for (const auto& row : list.result())
      if (row["token"] == s->Token) return row["ip"];
    return "";
  }

  ConsoleEnv env;
  ConsoleArea api{env, "/api/v1/vpn"};
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> gateway_;
  std::vector<std::shared_ptr<gw::Session>> made_;
};

TEST_F(SessionTest, ListFiltersAndNamesRows) {
  const std::string ann = "65e2000000000000000000a1", gone = "65e2000000000000000000b2";
  env.InsertJson(tv::model::AccountTableName, json{{"_id", {{"$oid", ann}}}, {"name", "ann"}, {"status", 1}}.dump());
  auto a = Live(ann), b = Live(gone);
  Live("not-an-id");
  Live("");
  const std::string ip_a = IpOf(a);
  ASSERT_FALSE(ip_a.empty());
  struct Case {
    std::string query;
    std::vector<std::string> tokens;  // in the gateway's order, sorted here
  } cases[] = {
      {"", {a->Token, b->Token}},
      {"accountId=" + ann, {a->Token}},
      {"accountId=" + ann.substr(0, 20), {}},
      {"ip=" + ip_a, {a->Token}},
      {"ip=192.0.2.", {a->Token, b->Token}},
      {"ip=198.51.100", {}},
  };
  for (auto& c : cases) {
    Envelope r = api.Get("GET", "/session/online", c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.raw;
    std::vector<std::string> tokens;
    for (const auto& row : r.result()) {
      tokens.push_back(row["token"]);
      EXPECT_EQ(row["accountName"], row["accountId"] == ann ? "ann" : "") << c.query;
    }
    std::sort(tokens.begin(), tokens.end());
    std::sort(c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(tokens, c.tokens) << c.query;
    EXPECT_EQ(r.body["total"], c.tokens.size()) << c.query;
  }
}

TEST_F(SessionTest, DisconnectReconnectAndGatewayFailures) {
  auto ended = Live("65e2000000000000000000a1"), dropped = Live("65e2000000000000000000a2");
  ASSERT_EQ(api.Call("POST", "/session/disconnect", {{"token", ended->Token}}).message(), "OK");
  EXPECT_FALSE(gw::Token2Sess(ended->Token)) << "the session ended";
  ASSERT_EQ(api.Call("POST", "/session/reconnect", {{"token", dropped->Token}}).message(), "OK");
  EXPECT_EQ(gw::Token2Sess(dropped->Token), dropped) << "the session stays";
  EXPECT_FALSE(dropped->IsActive) << "only the tunnel closed";
  EXPECT_EQ(api.Call("POST", "/session/disconnect", json::object()).code(), 10000) << "token is required";

  // The gateway refuses (success false): its message after the code's text.
  PointAt(fmt::format("http://127.0.0.1:{}", gateway_->Port()), "fedcba9876543210");
  for (const auto& [method, path] : {std::pair{"GET", "/session/online"}, std::pair{"POST", "/session/disconnect"},
                                     std::pair{"POST", "/session/reconnect"}}) {
    Envelope r = std::string(method) == "GET" ? api.Get(method, path, "")
                                              : api.Call(method, path, {{"token", dropped->Token}});
    EXPECT_EQ(r.message(), "参数错误: 参数错误: 请求签名不合法，请检查请求参数") << path;
    EXPECT_TRUE(r.result().is_null()) << path;
  }
  EXPECT_EQ(gw::Token2Sess(dropped->Token), dropped);
  // The gateway down: the transport's failure, never a partial list.
  asio::ip::tcp::acceptor closed(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string base = fmt::format("http://127.0.0.1:{}", closed.local_endpoint().port());
  closed.close();
  PointAt(base, kSecret);
  Envelope down = api.Get("GET", "/session/online", "");
  EXPECT_EQ(down.code(), 10000);
  EXPECT_TRUE(down.message().starts_with("参数错误: GET " + base + "/v1/adminapi/session/online?")) << down.message();
  EXPECT_EQ(down.message().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace tadmin::controller::vpn
