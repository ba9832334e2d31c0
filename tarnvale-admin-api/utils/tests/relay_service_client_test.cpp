// The relay management client against the service's double on 127.0.0.1:
// the wire format of each call, the reply rules and what is printed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"
#include "tests/relay_service_double/admin_settings.h"
#include "tests/relay_service_double/relay_service_double.h"

namespace tadmin::utils {
namespace {

namespace asio = boost::asio;
namespace zel = model::zel;
using tests::relay_service_double::RelayServiceDouble;
using Result = std::expected<void, std::string>;

constexpr auto PointAt = tests::relay_service_double::UseRelayService;

class ZelClientTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test that points the client elsewhere does not affect the next
  // one.
  void SetUp() override { PointAt(relay.Base()); }
  // Runs the call on the I/O thread's context and blocks the test's thread until it ends; an
  // exception thrown in the coroutine comes out of get(). Calling it on the I/O thread itself
  // would block the very thread that has to finish the work.
  template <class T>
  T Await(asio::awaitable<T> aw) {
    return asio::co_spawn(io.io(), std::move(aw), asio::use_future).get();
  }
  // Declared before the double, which is built on its context and must be destroyed first.
  tv::testkit::IoThread io;
  RelayServiceDouble relay{io.io(), {.ServerAddr = "relay.example", .ServerPort = 7000, .ProductCode = "p1",
                                     .Token = "tk"}};
};

TEST_F(ZelClientTest, ListSendsEveryFilterInOrderAndKeepsTheRowsAsSent) {
  // The list is checked against a mapping made through the client itself, so the double has a row
  // to return.
  nlohmann::json create = {{"code", "246810"}, {"desc", "office web"}, {"expireTime", "0001-01-01T00:00:00Z"},
                           {"localIp", "127.0.0.1"}, {"localPort", 80}, {"name", "web"}, {"productCode", "p1"},
                           {"type", "tcp"}, {"weight", 1}};
  ASSERT_TRUE(Await(CreateZelProxy(create)));

  auto rows = Await(GetZelProxyList("p1", "", ""));
  ASSERT_TRUE(rows) << rows.error();
  auto req = relay.Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "desc=&name=&productCode=p1") << "empty filters are still sent, before productCode";
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json") << "also on a GET";
  EXPECT_EQ(req.headers.Get("App-Name"), "tarnvale-admin");
  EXPECT_EQ(req.headers.Get("App-Version"), "0.0.1");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "web");
  EXPECT_EQ((*rows)[0].ServerAddr, "relay.example");
  EXPECT_EQ((*rows)[0].CreateTime, "2026-01-02T03:04:05+08:00") << "the zone offset stays";

  // The arguments are product code, name and description, but the query goes out in sorted key
  // order. Values are form-encoded: the space becomes "+", "&" becomes %26 and "é" its two UTF-8
  // bytes. No row matches, and that is an empty list, not an error.
  rows = Await(GetZelProxyList("p1", "a b&c", "é"));
  EXPECT_EQ(relay.Requests().back().query, "desc=%C3%A9&name=a+b%26c&productCode=p1");
  EXPECT_TRUE(rows && rows->empty());
}

TEST_F(ZelClientTest, CreateWireFormatAndTheReplyRules) {
  // Compact, members in sorted key order, whatever order they were given in.
  nlohmann::json members = {{"weight", 2}, {"type", "tcp"}, {"code", "246810"}, {"name", "w"}, {"productCode", "p1"},
                            {"localPort", 22}, {"localIp", "10.0.0.1"}, {"expireTime", "0001-01-01T00:00:00Z"},
                            {"desc", "<ssh>"}};
  ASSERT_TRUE(Await(CreateZelProxy(members)));
  auto req = relay.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/openapi/client/proxy");
  EXPECT_EQ(req.body,
            R"({"code":"246810","desc":"\u003cssh\u003e","expireTime":"0001-01-01T00:00:00Z","localIp":"10.0.0.1",)"
            R"("localPort":22,"name":"w","productCode":"p1","type":"tcp","weight":2})");

  // One scripted reply to a create call and the outcome it must give; `what` names the case when
  // an expectation fails.
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    std::string error;  // "*": any text
  } cases[] = {
      {"refused: the message exactly", R"({"success":false,"code":400,"message":"验证码错误","result":null})", false,
       "验证码错误"},
      {"refused without a message", R"({"success":false})", false, ""},
      {"a result object fails even with success", R"({"success":true,"code":200,"message":"ok","result":{}})", false,
       "json: cannot read the object \"result\" as a text"},
      {"a text result", R"({"success":true,"code":200,"message":"ok","result":"id1"})", true, ""},
      {"a null result", R"({"success":true,"code":200,"message":"ok","result":null})", true, ""},
      {"not JSON", "<html>", false, "the relay management service's answer (HTTP 200) is not JSON"},
      {"success of the wrong type", R"({"success":"true"})", false, "*"},
  };
  for (const auto& c : cases) {
    relay.Script("POST", "proxy", c.reply);
    testing::internal::CaptureStdout();
    auto r = Await(CreateZelProxy(members));
    std::string printed = testing::internal::GetCapturedStdout();
    // This has to be an ASSERT: the lines below read r.error(), which is valid only when the call
    // failed.
    ASSERT_EQ(bool(r), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(printed, "") << c.what;
      continue;
    }
    // The wildcard leaves the wording of a type error open. The check after it still holds the
    // printed line to that same error; for the refusal without a message, where the error is
    // empty, that means a bare newline.
    if (c.error != "*") EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(printed, r.error() + "\n") << c.what << ": create prints its failure";
  }

  // Change prints as create does; the SMS request does not.
  relay.Script("PUT", "proxy", R"({"success":false,"message":"no such mapping"})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Await(UpdateZelProxy({{"id", "x"}})), Result(std::unexpected(std::string("no such mapping"))));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no such mapping\n");
  // The SMS call returns the refusal to its caller in the same way, but the captured output must
  // stay empty.
  relay.Script("POST", "sendSMSCode", R"({"success":false,"message":"too many codes"})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Await(SendSmsCode({{"productCode", "p1"}, {"scene", "confirm"}, {"phone", ""}})),
            Result(std::unexpected(std::string("too many codes"))));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // An empty phone is still sent as a member, not left out.
  EXPECT_EQ(relay.Requests().back().body, R"({"phone":"","productCode":"p1","scene":"confirm"})");
}

// The confirmation code and the ids travel in the body of the DELETE, with the ids in the order
// given.
TEST_F(ZelClientTest, DeleteSendsTheCodeAndEveryId) {
  EXPECT_TRUE(Await(DeleteZelProxy({"a", "b"}, "246810")));
  auto req = relay.Requests().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, R"({"code":"246810","ids":["a","b"]})");
}

// An https base URL: the SMS code goes over TLS to a service whose
// certificate the (test) CA store vouches for.
TEST_F(ZelClientTest, AnHttpsServiceIsReachedOverTls) {
  tv::testkit::TempDir dir;
  ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "ca", "tarnvale-test-ca"));
  // The certificate carries the loopback address as an IP name, because a client that reaches a
  // service by address checks the certificate against that address and not against the common
  // name.
  ASSERT_TRUE(tv::testkit::IssueCert(dir.path(), "relay", "ca", "relay-service", {"IP:127.0.0.1"}));
  // OpenSSL looks at this variable when the default CA locations are loaded, so it is set before
  // the call is made. The scope of the object limits the change to this test.
  tv::testkit::ScopedEnv trust("SSL_CERT_FILE", (dir / "ca.pem").string());
  RelayServiceDouble secure(io.io(), {.ProductCode = "p1", .Token = "tk"},
                            tests::relay_service_double::TlsFiles{(dir / "relay.pem").string(),
                                                                  (dir / "relay.key").string()});
  // rfind with position 0 can match only at the start, so this is a prefix test. It makes sure the
  // call below really goes over TLS.
  ASSERT_EQ(secure.Base().rfind("https://", 0), 0u);
  PointAt(secure.Base());
  auto r = Await(SendSmsCode({{"phone", "13800000000"}, {"productCode", "p1"}, {"scene", "proxy"}}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(secure.Requests().size(), 1u);
  EXPECT_EQ(secure.Requests()[0].path, "/api/v1/openapi/client/sendSMSCode");
  // The fixture's plain HTTP double is running as well and must have seen nothing.
  EXPECT_TRUE(relay.Requests().empty());
}

TEST_F(ZelClientTest, TransportFailuresAndTheRelayOff) {
  // The test relies on nothing listening at this port when the call is made.
  const int closed = tv::testkit::FreeLoopbackPort();
  PointAt("http://127.0.0.1:" + std::to_string(closed));
  auto r = Await(DeleteZelProxy({"a"}, "c"));
  ASSERT_FALSE(r);
  // Just the front of the error is pinned: method, full URL and a colon. What follows describes
  // the transport failure and may differ between systems.
  EXPECT_EQ(r.error().rfind("DELETE http://127.0.0.1:" + std::to_string(closed) + "/api/v1/openapi/client/proxy: ", 0),
            0u) << r.error();

  PointAt("");
  // The count is taken just before the two calls, so its staying the same shows that neither of
  // them reached the double.
  const auto before = relay.Requests().size();
  EXPECT_EQ(Await(GetZelProxyList("p1", "", "")).error(), kRelayOff);
  EXPECT_EQ(Await(FetchZelConfig()).error(), kRelayOff);
  EXPECT_EQ(relay.Requests().size(), before);
}

TEST_F(ZelClientTest, FetchLeavesOutWhatTheTunnelCannotPublish) {
  nlohmann::json rec = {{"serverAddr", "relay.example"}, {"serverPort", 7000}, {"productCode", "p1"},
                        {"token", "tk"}, {"maxBandwidth", 100}};
  // The defaults make a row valid, remote port 6000 included, so each bad row below fails for a
  // single reason.
  auto row = [](const char* name, const char* type, const char* ip, int port, int remote = 6000) {
    return nlohmann::json{{"id", name}, {"name", name}, {"type", type}, {"localIp", ip}, {"localPort", port},
                          {"remotePort", remote}, {"weight", 1}};
  };
  // Three of the nine rows can be published: a TCP one, a UDP one with a host name and one with an
  // IPv6 address. The other six fail on the type, a space in the address, port 0, port 65536,
  // remote port 70000, and a quote with a line break in the address.
  rec["proxies"] = {row("tcp", "tcp", "127.0.0.1", 80),         row("udp", "udp", "db.internal", 53),
                    row("v6", "tcp", "::1", 22),                row("http", "http", "127.0.0.1", 80),
                    row("noaddr", "tcp", "a b", 80),            row("port0", "tcp", "127.0.0.1", 0),
                    row("bigport", "udp", "127.0.0.1", 65536),  row("remote", "tcp", "127.0.0.1", 80, 70000),
                    row("inject", "tcp", "1.2.3.4\"\nx=1", 80)};
  relay.Script("GET", "config", nlohmann::json{{"success", true}, {"code", 200}, {"message", "ok"}, {"result", rec}}.dump());
  testing::internal::CaptureStdout();
  auto got = Await(FetchZelConfig());
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(relay.Requests().back().path, "/api/v1/openapi/client/config");
  EXPECT_EQ(got->ServerAddr, "relay.example");
  EXPECT_EQ(got->ServerPort, 7000);
  EXPECT_EQ(got->Token, "tk");
  EXPECT_EQ(got->MaxBandwidth, 100);
  // Bad rows are dropped one by one without failing the fetch, and the rest keep the order in
  // which they came.
  std::vector<std::string> kept;
  for (const auto& p : got->Proxies) kept.push_back(p.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"tcp", "udp", "v6"}));
  // One line for each of the six dropped rows. The line break inside the last row's address must
  // not be printed raw, or the count would be 7.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 6) << printed;
  EXPECT_NE(printed.find("relay mapping \"http\" not published: type \"http\" is neither tcp nor udp\n"),
            std::string::npos) << printed;

  // A result that is a text and not an object fails the whole fetch, even though the reply reports
  // success.
  relay.Script("GET", "config", R"({"success":true,"result":"text"})");
  EXPECT_FALSE(Await(FetchZelConfig()));
}

}  // namespace
}  // namespace tadmin::utils
