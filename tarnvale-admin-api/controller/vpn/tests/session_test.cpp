// Live tunnels through the admin program's routes against the gateway's own
// internal admin API, served here on 127.0.0.1 with sessions put in its
// registry by hand; both programs on one tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"
#include "tests/gateway_api_double/gateway_api_double.h"

namespace tadmin::controller::vpn {
namespace {

namespace gw = tests::gateway_api_double::gw;
using tests::console_env::ConsoleArea;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using nlohmann::json;
using GatewayApi = tests::gateway_api_double::GatewayApiDouble;

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<gw::Session> Live(const std::string& account) { return gateway.Live(account); }
  // Looks the address up through the listing route, matching rows by token. A session that is not
  // listed gives an empty string, which the caller has to check before using it in a filter.
  std::string IpOf(const std::shared_ptr<gw::Session>& s) {
    const Envelope list = api.Get("GET", "/session/online", "");
    for (const auto& row : list.result())
      if (row["token"] == s->Token) return row["ip"];
    return "";
  }

  // Members are built in this order, and api is constructed from env, so env has to stay above it.
  ConsoleEnv env;
  ConsoleArea api{env, "/api/v1/vpn"};
  GatewayApi gateway;
};

TEST_F(SessionTest, ListFiltersAndNamesRows) {
  const std::string ann = "65e2000000000000000000a1", gone = "65e2000000000000000000b2";
  // Only ann gets an account document. The session of gone has a well-formed id with no account
  // behind it, so its row is still listed but with an empty name.
  env.InsertJson(tv::model::AccountTableName, json{{"_id", {{"$oid", ann}}}, {"name", "ann"}, {"status", 1}}.dump());
  auto a = Live(ann), b = Live(gone);
  // These two sessions carry account ids that are not object ids. The unfiltered case expects just
  // two tokens, so such sessions must be left out of the list and of its total.
  Live("not-an-id");
  Live("");
  const std::string ip_a = IpOf(a);
  ASSERT_FALSE(ip_a.empty());
  // The account filter is exact: the first 20 of ann's 24 digits find nothing. The address filter
  // accepts a part, so "192.0.2." finds both sessions.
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
    // Both sides are sorted, so the comparison checks which sessions came back and not their
    // order.
    std::sort(tokens.begin(), tokens.end());
    std::sort(c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(tokens, c.tokens) << c.query;
    // The total counts the rows left after filtering, so it is 0 for a filter that matches
    // nothing.
    EXPECT_EQ(r.body["total"], c.tokens.size()) << c.query;
  }
}

TEST_F(SessionTest, DisconnectReconnectAndGatewayFailures) {
  auto ended = Live("65e2000000000000000000a1"), dropped = Live("65e2000000000000000000a2");
  // The token comes from the live session object, and the effect is then read from the gateway's
  // registry in this process rather than from another route.
  ASSERT_EQ(api.Call("POST", "/session/disconnect", {{"token", ended->Token}}).message(), "OK");
  EXPECT_FALSE(gw::Token2Sess(ended->Token)) << "the session ended";
  ASSERT_EQ(api.Call("POST", "/session/reconnect", {{"token", dropped->Token}}).message(), "OK");
  EXPECT_EQ(gw::Token2Sess(dropped->Token), dropped) << "the session stays";
  EXPECT_FALSE(dropped->IsActive) << "only the tunnel closed";
  EXPECT_EQ(api.Call("POST", "/session/disconnect", json::object()).code(), 10000) << "token is required";

  // The gateway refuses (success false): its message after the code's text.
  GatewayApi::PointAt(gateway.Base(), "fedcba9876543210");
  // The key set above differs from the gateway's, so each signed call is refused. The expected
  // text holds the prefix twice: once from the admin program and once inside the gateway's own
  // message.
  for (const auto& [method, path] : {std::pair{"GET", "/session/online"}, std::pair{"POST", "/session/disconnect"},
                                     std::pair{"POST", "/session/reconnect"}}) {
    Envelope r = std::string(method) == "GET" ? api.Get(method, path, "")
                                              : api.Call(method, path, {{"token", dropped->Token}});
    EXPECT_EQ(r.message(), "参数错误: 参数错误: 请求签名不合法，请检查请求参数") << path;
    EXPECT_TRUE(r.result().is_null()) << path;
  }
  // The refused disconnect and reconnect calls named this token, so finding the same session shows
  // that neither took effect.
  EXPECT_EQ(gw::Token2Sess(dropped->Token), dropped);
  // The gateway down: the transport's failure, never a partial list.
  const std::string base = gateway.DeadBase();
  // The right secret is put back, which leaves the unreachable address as the one cause of
  // failure.
  GatewayApi::PointAt(base, GatewayApi::kSecret);
  Envelope down = api.Get("GET", "/session/online", "");
  EXPECT_EQ(down.code(), 10000);
  EXPECT_TRUE(down.message().starts_with("参数错误: 网关连接失败: ")) << down.message();
  // The message explains the connection failure to a console user, so it must carry neither the
  // internal address nor the signing secret.
  EXPECT_EQ(down.message().find(base), std::string::npos) << "no internal URL: " << down.message();
  EXPECT_EQ(down.message().find(GatewayApi::kSecret), std::string::npos);
}

}  // namespace
}  // namespace tadmin::controller::vpn
