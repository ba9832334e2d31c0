// A port mapping made in the console of the real tarnvale-admin-api: the
// admin program forwards it to the relay management service's double,
// fetches the relay record again and hands the new proxy to its tunnel,
// which the relay server's double publishes on a public port that reaches
// a local echo service of the test. All on 127.0.0.1, with
// tarnvale-docstore as the database.
//
//   curl ──console──▶ tarnvale-admin-api ──HTTP──▶ service double (record, mappings)
//                          │ tunnel (TLS, multiplexed)
//                          ▼
//   user ──TCP──▶ relay double public port ══work conn══▶ admin ──▶ echo service
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "lib/jwt/hmac_token.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tests/common/echo_service.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_service_double/relay_service_double.h"

namespace {

namespace asio = boost::asio;
using tests::EchoService;
namespace rd = tests::relay_double;
using tcp = asio::ip::tcp;
using nlohmann::json;
using tests::relay_service_double::RelayServiceDouble;
using namespace std::chrono_literals;

const std::string kBinary = std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api";
// Argv puts this into the program's environment and Console signs its tokens with it, so both must
// use the same value or the tokens would not verify.
constexpr const char* kJwtKey = "jwt-key-for-portmap";
constexpr const char* kToken = "relay-secret";

// The fixture brings up the database and the relay double; a case starts the admin program itself,
// because Argv needs the address of a service that the case chooses.
class PortMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tv::testkit::DocstoreProcess::Start({"tarnvale", "Db-pa55", ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    ASSERT_TRUE(relay.Start());
    port = tv::testkit::FreeLoopbackPort();
  }
  // The I/O thread ends before the doubles it serves are destroyed.
  void TearDown() override { io.Stop(); }

  // Runs the program through env: -i empties the inherited environment, so the machine's settings
  // cannot leak in, and the binary follows the pairs because env takes the first argument without
  // an equals sign as the command. SetUp must have filled store.
  std::vector<std::string> Argv(const std::string& service) const {
    std::vector<std::string> argv = {"env", "-i", "-C", tmp.path().string()};
    for (const auto& kv : std::vector<std::string>{
             "PATH=/usr/bin:/bin", "MONGOC_DISABLE_SHM=1", "ADMIN_SERVER_HOST=127.0.0.1",
             "ADMIN_SERVER_PORT=" + std::to_string(port), std::string("ADMIN_JWT_SECRET_KEY=") + kJwtKey,
             "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678", "VPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef",
             "VPN_API_SECRET=0123456789abcdef", "ADMIN_INITIAL_PASSWORD=Initial-Pa55",
             "MONGO_HOST=127.0.0.1", "MONGO_USERNAME=tarnvale", "MONGO_PASSWORD=Db-pa55", "MONGO_PORT=" + std::to_string(store->Port()), "MONGO_DATABASE=portmap",
             "UPLOAD_FILE_PATH=" + (tmp / "static").string(), "ADMIN_RELAY_SERVICE_URL=" + service})
      argv.push_back(kv);
    argv.push_back(kBinary);
    return argv;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Polls up to 400 times with 50 ms between tries, about 20 seconds plus the requests themselves.
  // It gives up early once the program has ended; Wait(0s) returns -1 while it runs.
  bool WaitServing(tv::testkit::Process& p) {
    for (int i = 0; i < 400; ++i) {
      if (tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "2"}).status == 200) return true;
      if (p.Wait(0s) != -1) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The console, signed in as the built-in administrator.
  json Console(const std::string& method, const std::string& path, const json& body) {
    const int64_t now = std::time(nullptr);
    json claims = {{"exp", now + 3600}, {"id", "5db002504da8ad2e24d0052d"}, {"orig_iat", now}, {"roleIds", ""}};
    std::vector<std::string> args = {"-H", "X-Access-Token: tarnvale-admin-api " + tv::jwt::SignHS256(claims.dump(), kJwtKey)};
    std::string url = Base() + "/api/v1/sys" + path;
    // For these two methods body is a JSON string holding the finished query, such as
    // "name=&desc="; it is appended unescaped, and any other JSON type makes get throw.
    if (method == "GET" || method == "DELETE") {
      url += "?" + body.get<std::string>();
    } else {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    auto r = tv::testkit::Curl(method, url, args);
    // Without exceptions a broken reply parses to a discarded value, which is no object. The
    // failure is recorded and an empty object returned, so a caller's r.value("code", 0) gives 0
    // and its own check fails too.
    auto answer = json::parse(r.body, nullptr, false);
    if (!answer.is_object()) ADD_FAILURE() << method << " " << url << ": " << r.status_line << r.body << r.err;
    return answer.is_object() ? answer : json::object();
  }
  template <class T>
  T Await(asio::awaitable<T> aw, std::chrono::seconds limit = 30s) {
    // The coroutine runs on the I/O thread while the test's thread blocks. Called from the I/O
    // thread this would stall until the limit, since io has no second thread. get() rethrows what
    // the coroutine threw.
    auto f = asio::co_spawn(io.io(), std::move(aw), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time\n" << (program ? program->Out() : "");
      return T{};
    }
    return f.get();
  }
  template <class F>
  static bool Eventually(F ok) {
    // At most 600 pauses of 50 ms, 30 seconds in all. The closing call decides the result, so ok
    // runs again after a success and must bear repeated calls.
    for (int i = 0; i < 600 && !ok(); ++i) std::this_thread::sleep_for(50ms);
    return ok();
  }

  tv::testkit::TempDir tmp;
  // One thread: the relay double's connections are not shared across threads.
  tv::testkit::IoThread io{1};
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  rd::RelayDouble relay{io.io().get_executor(), {.tls = rd::TlsOptions{}, .mux = true}};
  int port = 0;
  tv::testkit::Process* program = nullptr;  // its output goes with a failure
};

// The arguments are taken by value because the coroutine's frame outlives the call that creates
// it. The read wants exactly text.size() bytes; a connection error is thrown and reaches the test
// through Await.
asio::awaitable<std::string> EchoThrough(std::uint16_t port, std::string text) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
  std::string back(text.size(), '\0');
  co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

TEST_F(PortMapTest, AMappingMadeInTheConsoleCarriesTrafficThroughTheRelay) {
  EchoService echo(io.io());
  RelayServiceDouble service(io.io(), {.ServerAddr = "127.0.0.1", .ServerPort = relay.Port(),
                                       .ProductCode = "p-test", .Token = kToken});
  tv::testkit::Process admin(Argv(service.Base()), tmp.path());
  program = &admin;
  ASSERT_TRUE(WaitServing(admin)) << admin.Out() << admin.Err();
  // The tunnel must be logged in before the mapping is made, so that the later count of one login
  // shows the proxy joined the running tunnel.
  ASSERT_TRUE(Eventually([&] { return relay.Logins().size() == 1; })) << admin.Out();
  EXPECT_EQ(relay.Logins()[0].User, "p-test");
  EXPECT_EQ(relay.Logins()[0].Metas["token"], kToken) << "the relay credential travels as login metadata";

  auto r = Console("POST", "/client/sendSMSCode", {{"scene", "confirm"}});
  ASSERT_EQ(r.value("code", 0), 200) << r;
  r = Console("POST", "/client/proxy", {{"name", "web"}, {"type", "tcp"}, {"localIp", "127.0.0.1"},
                                        {"localPort", echo.Port()}, {"weight", 1}, {"code", "246810"}});
  ASSERT_EQ(r.value("code", 0), 200) << r << admin.Out();

  // The proxy's name is the product code, a dot and the mapping's name. The port is asked of the
  // relay double, not read from the mapping, whose RemotePort is 7001 here.
  const std::uint16_t pub = Await(relay.PublicPort("p-test.web"));
  EXPECT_EQ(Await(EchoThrough(pub, "through the relay and back")), "through the relay and back");
  EXPECT_EQ(relay.ProxyFrames(), (std::vector<std::string>{"NewProxy p-test.web"}));
  EXPECT_EQ(relay.Logins().size(), 1u) << "the same server: a hot reload, no new login";

  auto list = Console("GET", "/client/proxy", "name=&desc=");
  ASSERT_EQ(list["result"].size(), 1u) << list;
  r = Console("DELETE", "/client/proxy", "ids=" + list["result"][0]["id"].get<std::string>() + "&code=246810");
  ASSERT_EQ(r.value("code", 0), 200) << r;
  // The frame comes through the tunnel, apart from the console's reply, so it may arrive later.
  // Two frames are the earlier NewProxy and this CloseProxy.
  EXPECT_TRUE(Eventually([&] { return relay.ProxyFrames().size() == 2; })) << admin.Out();
  EXPECT_EQ(relay.ProxyFrames().back(), "CloseProxy p-test.web");

  // A new relay server in the record: the tunnel restarts there.
  rd::RelayDouble moved(io.io().get_executor(), {.tls = rd::TlsOptions{}, .mux = true});
  ASSERT_TRUE(moved.Start());
  // Alters the record alone; the program learns of the new port when the next mapping makes it
  // fetch the record.
  service.SetServer("127.0.0.1", moved.Port());
  r = Console("POST", "/client/proxy", {{"name", "ssh"}, {"type", "tcp"}, {"localIp", "127.0.0.1"},
                                        {"localPort", echo.Port()}, {"weight", 1}, {"code", "246810"}});
  ASSERT_EQ(r.value("code", 0), 200) << r;
  const std::uint16_t moved_pub = Await(moved.PublicPort("p-test.ssh"));
  EXPECT_EQ(Await(EchoThrough(moved_pub, "after the restart")), "after the restart");
  EXPECT_EQ(admin.Wait(0s), -1) << "still running";
  if (HasFailure()) std::cout << admin.Out();
  // The I/O thread is stopped last, but still in this body: TearDown would be too late, as it runs
  // after the locals here are destroyed.
  admin.Stop();
  moved.Stop();
  relay.Stop();
  io.Stop();  // before the echo service and the doubles of this case go
}

TEST_F(PortMapTest, AnUnreachableRelayServerAtStartEndsTheProgram) {
  RelayServiceDouble service(io.io(), {.ServerAddr = "127.0.0.1", .ServerPort = tv::testkit::FreeLoopbackPort(),
                                       .ProductCode = "p-test", .Token = kToken});
  // The service answers, but its record names a port where nothing listens, so the login fails.
  // Run waits for the program to end by itself, for up to 60 seconds.
  auto r = tv::testkit::Run(Argv(service.Base()), {}, 60s);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("login to the server failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("With loginFailExit enabled, no additional retries will be attempted\n"), std::string::npos)
      << r.out;
  relay.Stop();
}

// Here the record itself cannot be fetched, which, unlike a failed login, must not end the
// program. The console still replies, with code 50000 for the list.
TEST_F(PortMapTest, AnUnreachableServiceAtStartLeavesTheProgramServing) {
  tv::testkit::Process admin(Argv("http://127.0.0.1:" + std::to_string(tv::testkit::FreeLoopbackPort())),
                             tmp.path());
  ASSERT_TRUE(WaitServing(admin)) << admin.Out();
  EXPECT_NE(admin.Out().find("relay configuration not fetched, running without a relay tunnel: GET http://127.0.0.1:"),
            std::string::npos) << admin.Out();
  auto r = Console("GET", "/client/proxy", "");
  EXPECT_EQ(r.value("code", 0), 50000) << r;
  admin.Stop();
  relay.Stop();
}

}  // namespace
