// The local admin API of a service started from a configuration file,
// asked with curl while the service runs against the relay double.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
using namespace relay_double_test;
using namespace std::chrono_literals;
using tv::testkit::Curl;

// Asks the system for an unused port by binding port 0, and frees it when the acceptor goes out of
// scope. The number must be known before the service exists, because it is written into the
// configuration file.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// `more` goes in ahead of the first [[proxies]] header, since in TOML a key after a table header
// belongs to that table. Proxy b is written before a, so the sorted status differs from the file's
// order.
std::string ConfigText(std::uint16_t relay, std::uint16_t web, const std::string& more = "") {
  return "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay) +
         "\nuser = \"p1\"\nauth.token = \"t0k\"\nloginFailExit = false\ntransport.tls.enable = false\n"
         "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(web) +
         "\nwebServer.user = \"admin\"\nwebServer.password = \"pw\"\n" + more +
         "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 9002\nremotePort = 6002\n"
         "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 9001\nremotePort = 6001\n";
}

TEST(AdminApi, RoutesOfARunningService) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  tv::testkit::TempDir dir;
  const auto path = (dir / "zelc.toml").string();
  tv::testkit::IoThread io(1);
  rd::RelayDouble relay(io.io().get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  const auto web = FreePort();
  std::ofstream(path) << ConfigText(relay.Port(), web);
  auto loaded = config::LoadClientConfig(path, false);
  ASSERT_TRUE(loaded) << loaded.error().What();
  client::ServiceOptions o;
  o.Common = loaded->common;
  o.ProxyCfgs = loaded->proxies;
  o.ConfigFilePath = path;
  auto made = client::Service::NewService(io.io(), std::move(o));
  ASSERT_TRUE(made) << made.error().What();
  auto svc = *made;
  // Set when Run ends. The coroutine holds it by reference but the service by value, so the
  // service lives as long as its run.
  std::promise<bool> ran;
  asio::co_spawn(io.io(), [svc, &ran]() -> asio::awaitable<void> {
    auto r = co_await svc->Run();
    ran.set_value(bool(r));
  }, asio::detached);

  const std::string base = "http://127.0.0.1:" + std::to_string(web);
  const std::vector<std::string> auth = {"-u", "admin:pw"};
  // Asked without credentials and still answered, unlike the /api routes below.
  auto healthz = Curl("GET", base + "/healthz");
  EXPECT_EQ(healthz.status, 200) << healthz.err;
  EXPECT_EQ(healthz.body, "");

  auto t0 = std::chrono::steady_clock::now();
  auto refused = Curl("GET", base + "/api/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms) << "a refusal waits";

  // Both proxies running: sorted by name, remote address behind the server's.
  nlohmann::json status;
  // Up to 400 tries with 10 ms between them, about four seconds plus the requests. Parsing with
  // exceptions off turns a bad body into a discarded value, whose contains() is false, so it just
  // leads to another try.
  for (int i = 0; i < 400; ++i) {
    auto r = Curl("GET", base + "/api/status", auth);
    status = nlohmann::json::parse(r.body, nullptr, false);
    if (status.contains("tcp") && status["tcp"].size() == 2 && status["tcp"][0]["status"] == "running" &&
        status["tcp"][1]["status"] == "running") {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Fatal, because indexing a discarded value below would throw.
  ASSERT_TRUE(status.contains("tcp")) << status.dump();
  // The configured user is put in front of the name: user p1 and proxy a give p1.a.
  EXPECT_EQ(status["tcp"][0]["name"], "p1.a");
  EXPECT_EQ(status["tcp"][1]["name"], "p1.b");
  EXPECT_EQ(status["tcp"][0]["local_addr"], "127.0.0.1:9001");
  EXPECT_EQ(status["tcp"][0]["plugin"], "");
  EXPECT_EQ(status["tcp"][0]["err"], "");
  EXPECT_TRUE(status["tcp"][0]["remote_addr"].get<std::string>().starts_with("127.0.0.1:")) << status.dump();
  std::vector<std::string> keys;
  // Comparing the whole sorted key set makes an added field fail as well as a missing one.
  for (auto it = status["tcp"][0].begin(); it != status["tcp"][0].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"err", "local_addr", "name", "plugin", "remote_addr", "status", "type"}));

  // The file: read, refused empty, replaced; a strict reload refuses the
  // unknown key, a lenient one takes the new proxy.
  auto got = Curl("GET", base + "/api/config", auth);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ConfigText(relay.Port(), web));
  auto empty = Curl("PUT", base + "/api/config", {"-u", "admin:pw", "--data-binary", ""});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "body can't be empty");
  // The unknown key lands at the top level and proxy c is appended last, so a reload that takes
  // the file ends with three proxies.
  const std::string next = ConfigText(relay.Port(), web, "unknownKey = 1\n") +
                           "[[proxies]]\nname = \"c\"\ntype = \"tcp\"\nlocalPort = 9003\nremotePort = 6003\n";
  auto put = Curl("PUT", base + "/api/config", {"-u", "admin:pw", "--data-binary", next});
  EXPECT_EQ(put.status, 200) << put.body;
  // Reads the file the PUT has just replaced. The value True turns strict checking on, while yes
  // below leaves it off, so the same file passes there.
  auto strict = Curl("GET", base + "/api/reload?strictConfig=True", auth);
  EXPECT_EQ(strict.status, 400);
  EXPECT_NE(strict.body.find("unknownKey"), std::string::npos) << strict.body;
  auto lenient = Curl("GET", base + "/api/reload?strictConfig=yes", auth);
  EXPECT_EQ(lenient.status, 200) << lenient.body;
  // The new list reaches the session after the reload has answered, so the count is polled. The
  // third proxy need not be running yet.
  for (int i = 0; i < 400; ++i) {
    status = nlohmann::json::parse(Curl("GET", base + "/api/status", auth).body, nullptr, false);
    if (status.contains("tcp") && status["tcp"].size() == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["tcp"].size(), 3u) << status.dump();

  auto root = Curl("GET", base + "/", auth);
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.Header("Location"), "/static/");
  // A GET must be refused without stopping the service, or the POST after it would find nobody to
  // answer.
  EXPECT_EQ(Curl("GET", base + "/api/stop", auth).status, 405);
  auto stop = Curl("POST", base + "/api/stop", auth);
  EXPECT_EQ(stop.status, 200);
  auto f = ran.get_future();
  // The bounded wait reports a service that does not stop, where a bare get() would block. The
  // value is true because Run gives no error after a stop.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // Posted so that the double is stopped on the thread that runs it, not on the test's.
  asio::post(io.io(), [&] { relay.Stop(); });
  io.Stop();
}

}  // namespace
