// The port-mapping and SMS routes through the program's route table, with
// the relay management service's double and a tunnel that only records.
#include <gtest/gtest.h>

#include "lib/testkit/io_thread.h"
#include "tarnvale-admin-api/utils/relay_control.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"
#include "tests/console_env/console_env.h"
#include "tests/relay_service_double/admin_settings.h"
#include "tests/relay_service_double/relay_service_double.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace zel = model::zel;
using nlohmann::json;
using tests::console_env::ConsoleArea;
using tests::console_env::ConsoleEnv;
using tests::relay_service_double::RelayServiceDouble;

// Stands in for the tunnel and keeps a text for each start and reload. A record renders as the
// server address and port followed by the proxy names, so with one mapping called web the text is
// "relay.example:7000 web", and with none it is the address alone. The tests read the last text to
// learn which mappings a refresh handed over.
class RecordingTunnel : public utils::RelayTunnel {
 public:
  std::expected<std::string, std::string> Render(zel::ClientConfig& r) override {
    std::string text = r.ServerAddr + ":" + std::to_string(r.ServerPort);
    for (const auto& p : r.Proxies) text += " " + p.Name;
    return text;
  }
  asio::awaitable<std::expected<void, std::string>> Start(std::string text) override {
    Add("start " + text);
    co_return std::expected<void, std::string>{};
  }
  std::expected<void, std::string> Reload(std::string text) override {
    Add("reload " + text);
    return {};
  }
  void Stop() override {}
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Guards calls, since the control is given the io thread's executor while the tests read from
  // their own thread. Calls() returns a copy for the same reason.
  std::mutex mu;
  std::vector<std::string> calls;
};

class ZelProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { On(relay.Base()); }
  // Runs before the members are destroyed, so no control built on this fixture's executor stays
  // registered for the next test.
  void TearDown() override { utils::SetRelayControl(nullptr); }

  // The relay as the program sets it up at start.
  void On(const std::string& base) {
    // The service address is set before Boot, because the control's fetch callback goes through
    // the service client.
    tests::relay_service_double::UseRelayService(base);
    auto control = std::make_shared<utils::RelayControl>(io.io().get_executor(), tunnel,
                                                         [] { return utils::FetchZelConfig(); });
    control->Boot({.ServerAddr = "relay.example", .ServerPort = 7000, .ProductCode = "p1"}, [] {});
    utils::SetRelayControl(control);
  }

  ConsoleEnv env;
  ConsoleArea sys{env, "/api/v1/sys"};
  // Declared before relay, which takes its io context on construction. Destruction runs in
  // reverse, so the double goes first and the thread after it.
  tv::testkit::IoThread io;
  RelayServiceDouble relay{io.io(), {.ServerAddr = "relay.example", .ServerPort = 7000, .ProductCode = "p1"}};
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
};

// A body the create route accepts. The changes replace or add keys but cannot remove one, so the
// case without weight erases it by hand.
json Mapping(json changes = json::object()) {
  json m = {{"name", "web"}, {"type", "tcp"}, {"localIp", "127.0.0.1"}, {"localPort", 80}, {"weight", 1},
            {"code", "246810"}};
  m.update(changes);
  return m;
}

TEST_F(ZelProxyTest, CreateChangeListAndDeleteRefreshTheTunnel) {
  auto r = sys.Call("POST", "/client/proxy", Mapping({{"desc", "intranet"}}));
  ASSERT_EQ(r.code(), 200) << r.raw;
  EXPECT_TRUE(r.result().is_null());
  // A successful change makes two requests, the change itself and then the config fetch of the
  // refresh, so the change is the last but one.
  auto create = relay.Requests().at(relay.Requests().size() - 2);
  EXPECT_EQ(create.body,
            R"({"code":"246810","desc":"intranet","expireTime":"0001-01-01T00:00:00Z","localIp":"127.0.0.1",)"
            R"("localPort":80,"name":"web","productCode":"p1","type":"tcp","weight":1})")
      << "no expiry sent: the zero time, never left out";
  EXPECT_EQ(relay.Requests().back().path, "/api/v1/openapi/client/config") << "the refresh fetched the record";
  EXPECT_EQ(tunnel->Calls().back(), "reload relay.example:7000 web");

  auto list = sys.Get("GET", "/client/proxy", "");
  ASSERT_EQ(list.code(), 200) << list.raw;
  ASSERT_EQ(list.result().size(), 1u);
  // Creation answers null, so the new id has to be read from the list.
  const std::string id = list.result()[0]["id"];
  EXPECT_EQ(list.result()[0]["createTime"], "2026-01-02T03:04:05+08:00");
  // Pins the number of fields, so one added to or dropped from the answer fails here.
  EXPECT_EQ(list.result()[0].size(), 13u) << list.raw;

  r = sys.Call("PUT", "/client/proxy",
               Mapping({{"id", id}, {"name", "web2"}, {"expireTime", "2027-05-06T07:08:09+02:00"}}));
  ASSERT_EQ(r.code(), 200) << r.raw;
  auto change = json::parse(relay.Requests().at(relay.Requests().size() - 2).body);
  // The offset is folded into UTC: 07:08:09 at +02:00 becomes 05:08:09Z.
  EXPECT_EQ(change["expireTime"], "2027-05-06T05:08:09Z");
  EXPECT_EQ(change["id"], id);
  EXPECT_FALSE(change.contains("productCode"));
  EXPECT_EQ(tunnel->Calls().back(), "reload relay.example:7000 web2");

  // The route takes ids and code from the query and sends them to the service as a JSON body. The
  // text after ids= splits at the commas into three entries: the id, an empty one and x.
  r = sys.Get("DELETE", "/client/proxy", "ids=" + id + ",,x&code=246810");
  ASSERT_EQ(r.code(), 200) << r.raw;
  auto del = relay.Requests().at(relay.Requests().size() - 2);
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(json::parse(del.body), (json{{"code", "246810"}, {"ids", {id, "", "x"}}})) << "every entry, the empty one too";
  EXPECT_EQ(tunnel->Calls().back(), "reload relay.example:7000");
  EXPECT_TRUE(relay.Mappings().empty());
}

TEST_F(ZelProxyTest, RefusalsAndTheirCodes) {
  // Counted after SetUp instead of taken as zero, so requests made while the relay starts do not
  // matter.
  const auto requests = relay.Requests().size();
  struct Case {
    const char* what;
    json body;
  } refused[] = {
      {"localPort 0", Mapping({{"localPort", 0}})},
      {"weight missing", [] { auto m = Mapping(); m.erase("weight"); return m; }()},
      {"code empty", Mapping({{"code", ""}})},
      {"a date that is not RFC 3339", Mapping({{"expireTime", "2027-05-06 07:08:09"}})},
  };
  for (const auto& c : refused) EXPECT_EQ(sys.Call("POST", "/client/proxy", c.body).code(), 10000) << c.what;
  EXPECT_EQ(sys.Get("DELETE", "/client/proxy", "ids=a").code(), 10000);
  EXPECT_EQ(relay.Requests().size(), requests) << "refused before any call";

  // The service refuses: 50000 with its message, and the tunnel is not touched.
  const auto calls = tunnel->Calls();
  // The code is wrong but not empty, so it passes the local check and the refusal comes from the
  // service.
  auto r = sys.Call("POST", "/client/proxy", Mapping({{"code", "000000"}}));
  EXPECT_EQ(r.code(), 50000);
  EXPECT_EQ(r.message(), "云端返回错误: 验证码错误");
  EXPECT_EQ(tunnel->Calls(), calls);

  // The change is accepted, the refresh fails: 50000, the mapping stays.
  relay.Script("GET", "config", R"({"success":false,"message":"config unavailable"})");
  r = sys.Call("POST", "/client/proxy", Mapping());
  EXPECT_EQ(r.message(), "云端返回错误: config unavailable");
  EXPECT_EQ(relay.Mappings().size(), 1u);

  relay.Script("GET", "proxy", R"({"success":false,"message":"list unavailable"})");
  EXPECT_EQ(sys.Get("GET", "/client/proxy", "").message(), "云端返回错误: list unavailable");
}

TEST_F(ZelProxyTest, SmsCodes) {
  // Missing fields are sent on as empty strings, and the product code is added from the boot
  // record.
  auto r = sys.Call("POST", "/client/sendSMSCode", json::object());
  ASSERT_EQ(r.code(), 200) << r.raw;
  EXPECT_EQ(relay.Requests().back().body, R"({"phone":"","productCode":"p1","scene":""})") << "forwarded without scene";
  r = sys.Call("POST", "/client/sendSMSCode", {{"scene", "confirm"}, {"phone", "13800000000"}});
  EXPECT_EQ(relay.Requests().back().body, R"({"phone":"13800000000","productCode":"p1","scene":"confirm"})");
  relay.Script("POST", "sendSMSCode", R"({"success":false,"message":"too many codes"})");
  r = sys.Call("POST", "/client/sendSMSCode", {{"scene", "confirm"}});
  // A refusal by the service answers 10000 with the parameter prefix here, where the mapping
  // routes answer 50000 with the cloud prefix.
  EXPECT_EQ(r.code(), 10000);
  EXPECT_EQ(r.message(), "参数错误: too many codes");
}

TEST_F(ZelProxyTest, TheRelayOff) {
  // Clears the service address and then the control that On registers, so the routes find neither.
  // The bodies and the delete query are otherwise complete, so the relay being off is the only
  // reason left to refuse.
  On("");
  utils::SetRelayControl(nullptr);
  const std::string off = "云端返回错误: " + std::string(utils::kRelayOff);
  EXPECT_EQ(sys.Get("GET", "/client/proxy", "").message(), off);
  EXPECT_EQ(sys.Call("POST", "/client/proxy", Mapping()).message(), off);
  EXPECT_EQ(sys.Get("DELETE", "/client/proxy", "ids=a&code=1").message(), off);
  EXPECT_EQ(sys.Call("POST", "/client/sendSMSCode", json::object()).message(), "参数错误: " + std::string(utils::kRelayOff));
}

}  // namespace
}  // namespace tadmin::controller::system
